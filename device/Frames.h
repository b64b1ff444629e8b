#pragma once
// The line format of the counter device: address byte, checksum, packed BCD.
#include <cstddef>
#include <cstdint>

namespace talvik {

// 255 minus the 8-bit sum of the bytes (the one's complement of the sum).
constexpr uint8_t FrameChecksum(const uint8_t* bytes, size_t size)
{
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i) sum += bytes[i];
    return uint8_t(255 - (sum & 0xFF));
}

constexpr uint8_t ToBcd(int value) { return uint8_t(((value / 10) % 10) << 4 | (value % 10)); }
constexpr bool IsBcd(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }
constexpr int FromBcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// The network number modulo 256 in decimal, padded to two digits, its first
// two digits packed as BCD: 7 -> 0x07, 100 -> 0x10, 256 -> 0x00, 9999 -> 0x15.
constexpr uint8_t AddressByte(int netNumber)
{
    int n = ((netNumber % 256) + 256) % 256;
    if (n >= 100) n /= 10;
    return ToBcd(n);
}

// A request frame: length, command, parameters, checksum.
struct RequestFrame {
    uint8_t bytes[10] = {};
    uint8_t size = 0;

    RequestFrame(uint8_t command, const uint8_t* params, uint8_t count)
    {
        bytes[0] = uint8_t(count + 1);
        bytes[1] = command;
        for (uint8_t i = 0; i < count; ++i) bytes[2 + i] = params[i];
        size = uint8_t(count + 3);
        bytes[size - 1] = FrameChecksum(bytes, size - 1u);
    }
    uint8_t checksum() const { return bytes[size - 1]; }
};

}  // namespace talvik
