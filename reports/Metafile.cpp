/*
 * Records Qt painting as a flat list of pen, brush, font, shape and text operations, then writes
 * that list as an EMF or a WMF file. The engine applies the painter's transform to every
 * coordinate as it records, so the stored points are already in device pixels. MetafileDevice owns
 * the engine and reports a fixed 96 dpi geometry. Emf() and Wmf() each replay the same list into
 * their own record stream, re-creating a fixed set of object slots whenever the pen, brush or font
 * changes, and then prefix a header built from the body's size.
 */
#include "reports/Metafile.h"

#include "platform/Cp1251.h"
#include "reports/LittleEndian.h"

#include <QPaintEngine>
#include <QPainterPath>
#include <QTextItem>

#include <cmath>
#include <cstring>
#include <variant>
#include <vector>

namespace talvik {

namespace {

// Packs red into the low byte, green into the next and blue into the third, and drops alpha. For
// example, (255, 128, 0) gives 0x000080FF.
quint32 colorRef(const QColor& c) { return quint32(c.red()) | quint32(c.green()) << 8 | quint32(c.blue()) << 16; }

struct PenOp {
    QColor colour;
    // Always at least 1, because updateState rounds the pen width and clamps it to 1.
    int width = 0;
    bool none = false;
};
struct BrushOp {
    QColor colour;
    bool none = false;
};
struct FontOp {
    int pixelHeight = 0;
    bool bold = false;
    QString family;
    int escapement = 0;  // tenths of a degree, counter-clockwise
};
struct ShapeOp {
    enum Kind { Rect, Polygon, Polyline } kind = Rect;
    std::vector<QPoint> points;  // a rectangle as its two corners
};
struct TextOp {
    QPoint at;  // baseline start
    QString text;
    QColor colour;
    // One pixel advance for each QChar of text, taken from the font's metrics when the text was
    // drawn.
    std::vector<int> advances;
};
using Op = std::variant<PenOp, BrushOp, FontOp, ShapeOp, TextOp>;

using le::put16;
using le::put32;
using le::putFloat;

}  // namespace

class MetafileEngine : public QPaintEngine {
public:
    // Advertising every feature makes QPainter hand gradients, paths and transforms straight to
    // this engine instead of emulating them.
    MetafileEngine() : QPaintEngine(AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    Type type() const override { return User; }

    // The pen is kept because text takes its colour from the current pen. A gradient brush is
    // reduced to the colour of its last stop, and the transform is kept to map later coordinates.
    void updateState(const QPaintEngineState& changed) override
    {
        if (changed.state() & DirtyTransform) transform_ = changed.transform();
        if (changed.state() & DirtyPen) {
            pen_ = changed.pen();
            // A width of 0.4 rounds to 0 and is raised to 1, so a cosmetic pen still draws one
            // pixel wide.
            ops.emplace_back(PenOp{pen_.color(), std::max(1, int(std::lround(pen_.widthF()))), pen_.style() == Qt::NoPen});
        }
        if (changed.state() & DirtyBrush) {
            const QBrush b = changed.brush();
            QColor c = b.color();
            if (b.gradient() && !b.gradient()->stops().isEmpty()) c = b.gradient()->stops().last().second;
            ops.emplace_back(BrushOp{c, b.style() == Qt::NoBrush});
        }
    }

    void drawRects(const QRectF* rects, int count) override
    {
        for (int i = 0; i < count; ++i) {
            // Only an identity or pure translation keeps a rectangle axis-aligned at the same
            // size. Under scaling, rotation or shear it is written as a four-corner polygon
            // instead.
            if (transform_.type() <= QTransform::TxTranslate) {
                const QRect r = transform_.mapRect(rects[i]).toRect();
                // The stored corner is exclusive: QRect(10, 10, 20, 5) is stored as (10, 10) and
                // (30, 15).
                ops.emplace_back(ShapeOp{ShapeOp::Rect, {r.topLeft(), r.bottomRight() + QPoint(1, 1)}});
            } else {
                drawPolygon(QPolygonF(rects[i]).data(), 4, ConvexMode);
            }
        }
    }

    void drawPolygon(const QPointF* points, int count, PolygonDrawMode mode) override
    {
        // Every mode except PolylineMode becomes a filled polygon; the fill rule itself is not
        // kept.
        ShapeOp op{mode == PolylineMode ? ShapeOp::Polyline : ShapeOp::Polygon, {}};
        for (int i = 0; i < count; ++i) op.points.push_back(transform_.map(points[i]).toPoint());
        ops.emplace_back(std::move(op));
    }

    void drawLines(const QLineF* lines, int count) override
    {
        for (int i = 0; i < count; ++i) {
            const QPointF pts[2] = {lines[i].p1(), lines[i].p2()};
            // Each line becomes its own two-point polyline, so a run of lines produces one shape
            // per line.
            drawPolygon(pts, 2, PolylineMode);
        }
    }

    void drawPath(const QPainterPath& path) override
    {
        // toSubpathPolygons flattens curves into straight segments. Closed subpaths are filled and
        // open ones become polylines.
        for (const QPolygonF& poly : path.toSubpathPolygons())
            drawPolygon(poly.data(), int(poly.size()), poly.isClosed() ? OddEvenMode : PolylineMode);
    }

    // Pixmaps produce no operation, so images painted on this device do not appear in either file.
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}

    void drawTextItem(const QPointF& p, const QTextItem& item) override
    {
        const QFont f = item.font();
        const double angle = std::atan2(transform_.m12(), transform_.m11()) * 180.0 / M_PI;
        // The angle is negated because Qt's y axis points down, while escapement counts
        // counter-clockwise. Adding 3600 before the modulo keeps the result within 0 to 3599.
        // Example: rotate(-90) gives m11 = 0 and m12 = -1, an angle of -90, and an escapement of
        // (900 + 3600) % 3600 = 900.
        const int escapement = int(std::lround(-angle * 10 + 3600)) % 3600;
        // A font sized in points is converted at 96 dpi, so 9 pt becomes lround(9 * 96 / 72) = 12
        // px. A font operation is emitted before every text, even when the font has not changed.
        ops.emplace_back(FontOp{f.pixelSize() > 0 ? f.pixelSize() : int(std::lround(f.pointSizeF() * 96 / 72)), f.bold(),
                             f.family(), escapement});
        const QFontMetrics fm(f);
        // Only the start point goes through the transform; the glyphs themselves are neither
        // scaled nor skewed.
        TextOp t{transform_.map(p).toPoint(), item.text(), pen_.color(), {}};
        for (QChar c : t.text) t.advances.push_back(fm.horizontalAdvance(c));
        ops.emplace_back(std::move(t));
    }

    // Filled in painting order and never cleared, so every painting done on the device appears in
    // each output.
    std::vector<Op> ops;

private:
    QTransform transform_;
    QPen pen_;
};

MetafileDevice::MetafileDevice(const QSize& size) : size_(size), engine_(std::make_unique<MetafileEngine>()) {}
MetafileDevice::~MetafileDevice() = default;

QPaintEngine* MetafileDevice::paintEngine() const { return engine_.get(); }

// All sizes assume 96 dpi. Millimetres are pixels * 254 / 960, so 960 px is 254 mm and 800 px is
// 211 mm after integer division.
int MetafileDevice::metric(PaintDeviceMetric metric) const
{
    switch (metric) {
    case PdmWidth: return size_.width();
    case PdmHeight: return size_.height();
    case PdmWidthMM: return size_.width() * 254 / 960;
    case PdmHeightMM: return size_.height() * 254 / 960;
    case PdmNumColors: return 1 << 24;
    case PdmDepth: return 24;
    case PdmDpiX:
    case PdmDpiY:
    case PdmPhysicalDpiX:
    case PdmPhysicalDpiY: return 96;
    case PdmDevicePixelRatio: return 1;
    case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
    default: return 0;
    }
}

// ---- EMF ----

QByteArray MetafileDevice::Emf() const
{
    QByteArray body;
    int records = 0;
    // Each record is its type followed by its total size, the 8 header bytes included. The running
    // count is needed by the header, which is built after the body.
    auto record = [&](quint32 type, const QByteArray& params) {
        QByteArray r;
        put32(r, type);
        put32(r, quint32(8 + params.size()));
        body += r + params;
        ++records;
    };
    auto bounds = [](const std::vector<QPoint>& pts, QByteArray& b) {
        int l = pts[0].x(), t = pts[0].y(), r = l, btm = t;
        for (const QPoint& p : pts) {
            l = std::min(l, p.x());
            r = std::max(r, p.x());
            t = std::min(t, p.y());
            btm = std::max(btm, p.y());
        }
        for (int v : {l, t, r, btm}) put32(b, quint32(v));
    };
    // Objects 1 (pen), 2 (brush), 3 (font) are made anew each time and the old one deleted.
    auto replace = [&](quint32 handle, quint32 createType, const QByteArray& params) {
        QByteArray sel;
        put32(sel, 0x80000000u | (handle == 1 ? 7u : handle == 2 ? 4u : 13u));  // a stock object frees ours
        record(37, sel);
        QByteArray del;
        put32(del, handle);
        record(40, del);
        QByteArray create;
        put32(create, handle);
        record(createType, create + params);
        QByteArray use;
        put32(use, handle);
        record(37, use);
    };
    // These two states are set once, before any operation, and apply to every text that follows.
    QByteArray mode;
    put32(mode, 1);  // transparent text background
    record(18, mode);
    QByteArray align;
    put32(align, 24);  // TA_BASELINE
    record(22, align);
    for (const Op& op : engine_->ops) {
        if (const auto* pen = std::get_if<PenOp>(&op)) {
            QByteArray p;
            put32(p, pen->none ? 5 : 0);
            put32(p, quint32(pen->width));
            put32(p, 0);
            put32(p, colorRef(pen->colour));
            replace(1, 38, p);
        } else if (const auto* brush = std::get_if<BrushOp>(&op)) {
            QByteArray b;
            put32(b, brush->none ? 1 : 0);
            put32(b, colorRef(brush->colour));
            put32(b, 0);
            replace(2, 39, b);
        } else if (const auto* font = std::get_if<FontOp>(&op)) {
            QByteArray f;
            // The negative height follows the LOGFONT convention of giving the character height
            // rather than the cell height. Escapement and orientation both take the same angle.
            for (quint32 v : {quint32(-font->pixelHeight), 0u, quint32(font->escapement), quint32(font->escapement),
                              quint32(font->bold ? 700 : 400)})
                put32(f, v);
            f.append(char(0));
            f.append(char(0));
            f.append(char(0));
            f.append(char(204));  // RUSSIAN_CHARSET
            f.append(QByteArray(4, '\0'));
            QByteArray face(64, '\0');
            // The face name field holds 32 UTF-16 units. Cutting the family to 31 characters
            // leaves at least one zero unit as the terminator.
            const QString family = font->family.left(31);
            for (int i = 0; i < family.size(); ++i) {
                face[2 * i] = char(family[i].unicode() & 0xFF);
                face[2 * i + 1] = char(family[i].unicode() >> 8);
            }
            replace(3, 82, f + face);
        } else if (const auto* shape = std::get_if<ShapeOp>(&op)) {
            QByteArray s;
            if (shape->kind == ShapeOp::Rect) {
                for (const QPoint& p : shape->points) {
                    put32(s, quint32(p.x()));
                    put32(s, quint32(p.y()));
                }
                // The corners come from drawRects with the right and bottom edges already
                // exclusive.
                QByteArray box;  // left, top, right, bottom
                for (int v : {shape->points[0].x(), shape->points[0].y(), shape->points[1].x(), shape->points[1].y()})
                    put32(box, quint32(v));
                record(43, box);
            } else {
                // Polygon and polyline records carry their bounding box first, then the point
                // count, then the x, y pairs.
                bounds(shape->points, s);
                put32(s, quint32(shape->points.size()));
                for (const QPoint& p : shape->points) {
                    put32(s, quint32(p.x()));
                    put32(s, quint32(p.y()));
                }
                record(shape->kind == ShapeOp::Polygon ? 3 : 4, s);
            }
        } else if (const auto* text = std::get_if<TextOp>(&op)) {
            // The text colour is set before every text, since each TextOp carries its own colour.
            QByteArray colour;
            put32(colour, colorRef(text->colour));
            record(24, colour);
            const int n = int(text->text.size());
            QByteArray t;
            for (int v : {0, 0, -1, -1}) put32(t, quint32(v));  // bounds: not given
            put32(t, 1);
            putFloat(t, 1.0f);
            putFloat(t, 1.0f);
            put32(t, quint32(text->at.x()));
            put32(t, quint32(text->at.y()));
            put32(t, quint32(n));
            // The string starts 76 bytes into the record: the 8-byte header plus the 68 parameter
            // bytes that precede it. Its size is padded to a multiple of 4, so 3 characters take 6
            // bytes padded to 8. The advances follow directly after the padded string.
            const int stringAt = 76, stringBytes = (2 * n + 3) / 4 * 4;
            put32(t, quint32(stringAt));
            put32(t, 0);
            for (int v : {0, 0, -1, -1}) put32(t, quint32(v));
            put32(t, quint32(stringAt + stringBytes));
            for (QChar c : text->text) put16(t, c.unicode());
            t.append(QByteArray(stringBytes - 2 * n, '\0'));
            for (int a : text->advances) put32(t, quint32(a));
            record(84, t);
        }
    }
    QByteArray eof;
    put32(eof, 0);
    put32(eof, 16);
    put32(eof, 20);
    record(14, eof);

    // The header is 88 bytes long. It gives the bounds in inclusive device pixels and the frame in
    // hundredths of a millimetre at 96 dpi (96 px becomes 2540). The total size adds the header to
    // the body, and the record count adds one for the header itself.
    QByteArray header;
    put32(header, 1);
    put32(header, 88);
    for (int v : {0, 0, size_.width() - 1, size_.height() - 1}) put32(header, quint32(v));
    for (int v : {0, 0, size_.width() * 2540 / 96, size_.height() * 2540 / 96}) put32(header, quint32(v));
    put32(header, 0x464D4520);
    put32(header, 0x10000);
    put32(header, quint32(88 + body.size()));
    put32(header, quint32(records + 1));
    put16(header, 4);  // handles: the table's slot 0 and our three objects
    put16(header, 0);
    put32(header, 0);
    put32(header, 0);
    put32(header, 0);
    // The reference device is given as 1024 by 768 pixels; its size in millimetres uses the same
    // 96 dpi rule, so 1024 px becomes 270 mm.
    put32(header, 1024);
    put32(header, 768);
    put32(header, 1024 * 254 / 960);
    put32(header, 768 * 254 / 960);
    return header + body;
}

// ---- WMF ----

QByteArray MetafileDevice::Wmf() const
{
    QByteArray body;
    quint32 maxRecord = 0;
    // A record's size is counted in 16-bit words: three for the size and function fields plus half
    // the parameter bytes. For this to hold, every parameter block is kept at an even length. The
    // largest size is kept because the file header needs it.
    auto record = [&](quint16 function, const QByteArray& params) {
        QByteArray r;
        const quint32 words = quint32(3 + params.size() / 2);
        put32(r, words);
        put16(r, function);
        body += r + params;
        maxRecord = std::max(maxRecord, words);
    };
    // Each value is written as a 16-bit word, so coordinates beyond the 16-bit range wrap.
    auto words = [](std::initializer_list<int> values) {
        QByteArray b;
        for (int v : values) put16(b, quint16(qint16(v)));
        return b;
    };
    // Object slots: 0 pen, 1 brush, 2 font; each is deleted before it is made again.
    bool made[3] = {false, false, false};
    // An object already made in a slot is deleted before its replacement is created. The new
    // object is then selected by the slot number.
    auto replace = [&](int slot, quint16 createFunction, const QByteArray& params) {
        if (made[slot]) record(0x01F0, words({slot}));
        record(createFunction, params);
        record(0x012D, words({slot}));
        made[slot] = true;
    };
    record(0x020B, words({0, 0}));                                  // SETWINDOWORG (y, x)
    // The window extent equals the device size, so one logical unit is one pixel.
    record(0x020C, words({size_.height(), size_.width()}));          // SETWINDOWEXT (y, x)
    record(0x0102, words({1}));                                     // SETBKMODE transparent
    record(0x012E, words({24}));                                    // SETTEXTALIGN baseline
    for (const Op& op : engine_->ops) {
        if (const auto* pen = std::get_if<PenOp>(&op)) {
            QByteArray p = words({pen->none ? 5 : 0, pen->width, 0});
            put32(p, colorRef(pen->colour));
            replace(0, 0x02FA, p);
        } else if (const auto* brush = std::get_if<BrushOp>(&op)) {
            QByteArray b = words({brush->none ? 1 : 0});
            put32(b, colorRef(brush->colour));
            b += words({0});
            replace(1, 0x02FC, b);
        } else if (const auto* font = std::get_if<FontOp>(&op)) {
            // The same font fields as in the EMF, but the face is single-byte Latin-1, ended by a
            // NUL and padded to an even length.
            QByteArray f = words({-font->pixelHeight, 0, font->escapement, font->escapement, font->bold ? 700 : 400});
            f.append(char(0));
            f.append(char(0));
            f.append(char(0));
            f.append(char(204));
            f.append(QByteArray(4, '\0'));
            QByteArray face = font->family.left(31).toLatin1();
            face.append('\0');
            if (face.size() % 2) face.append('\0');
            replace(2, 0x02FB, f + face);
        } else if (const auto* shape = std::get_if<ShapeOp>(&op)) {
            if (shape->kind == ShapeOp::Rect) {
                const QPoint a = shape->points[0], b = shape->points[1];
                record(0x041B, words({b.y(), b.x(), a.y(), a.x()}));  // bottom, right, top, left
            } else {
                // The point count comes first, then the x, y words of each point.
                QByteArray s = words({int(shape->points.size())});
                for (const QPoint& p : shape->points) s += words({p.x(), p.y()});
                record(shape->kind == ShapeOp::Polygon ? 0x0324 : 0x0325, s);
            }
        } else if (const auto* text = std::get_if<TextOp>(&op)) {
            QByteArray colour;
            put32(colour, colorRef(text->colour));
            record(0x0209, colour);
            // The text is written as CP1251 bytes, the single-byte encoding that matches the
            // charset byte in the font record. The length word counts the bytes before padding,
            // and no advances are written.
            QByteArray bytes = toCp1251(text->text);
            QByteArray t = words({text->at.y(), text->at.x(), int(bytes.size()), 0});
            if (bytes.size() % 2) bytes.append('\0');
            t += bytes;
            record(0x0A32, t);  // EXTTEXTOUT
        }
    }
    // The end record has no parameters, so it is three words long.
    record(0x0000, {});  // EOF

    // The file size is given in words: the 18-byte header plus the body, divided by two.
    QByteArray meta = words({1, 9, 0x0300});
    put32(meta, quint32((18 + body.size()) / 2));
    meta += words({3});
    put32(meta, maxRecord);
    meta += words({0});

    // The bounding box runs from 0, 0 to the device size, at 96 units per inch. The checksum XORs
    // the ten 16-bit words written before it.
    QByteArray placeable;
    put32(placeable, 0x9AC6CDD7);
    placeable += words({0, 0, 0, size_.width(), size_.height(), 96});
    put32(placeable, 0);
    quint16 checksum = 0;
    for (int i = 0; i < 20; i += 2) checksum ^= quint16(uchar(placeable[i]) | uchar(placeable[i + 1]) << 8);
    put16(placeable, checksum);
    return placeable + meta + body;
}

}  // namespace talvik
