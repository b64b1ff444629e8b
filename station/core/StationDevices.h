#pragma once
// The station's table of device objects, shared by the data module and the
// poll thread. Positions 1..DeviceCount are in use; an object, once made,
// stays at its position until the program ends. Both change only while the
// poll thread is suspended.
#include "device/Talvik.h"

#include <array>
#include <memory>

namespace talvik {

struct StationDevices {
    // Network numbers run from 1 to 255, one device each: a station keeps no more.
    static constexpr int kMaxDevices = 255;
    std::array<std::unique_ptr<TTalvik>, kMaxDevices> Devices;  // index 0 is position 1
    int DeviceCount = 0;

    TTalvik* at(int position) const { return Devices[size_t(position - 1)].get(); }
};

}  // namespace talvik
