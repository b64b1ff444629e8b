#pragma once
// A paint device that records what is painted on it and writes it as a
// Windows metafile (WMF) or an enhanced metafile (EMF), vector records as
// in Microsoft's published formats: pens, brushes, fonts, rectangles,
// polygons, polylines and text. Gradients are written in their end colour.
#include <QPaintDevice>
#include <QString>

#include <memory>

namespace talvik {

class MetafileEngine;

class MetafileDevice : public QPaintDevice {
public:
    explicit MetafileDevice(const QSize& size);
    ~MetafileDevice() override;

    QPaintEngine* paintEngine() const override;
    QByteArray Emf() const;
    QByteArray Wmf() const;

protected:
    int metric(PaintDeviceMetric metric) const override;

private:
    QSize size_;
    std::unique_ptr<MetafileEngine> engine_;
};

}  // namespace talvik
