#include "reports/ChartDrawing.h"

#include "reports/ReportRows.h"

#include <QLinearGradient>
#include <QLocale>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace talvik {

namespace {

QString formatNumber(double v, int decimals)
{
    static const QLocale russian(QLocale::Russian, QLocale::Russia);
    QString s = russian.toString(v, 'f', decimals);
    if (decimals > 0 && s.contains(russian.decimalPoint())) {  // "#" digits: no trailing zeros
        while (s.endsWith(u'0')) s.chop(1);
        if (s.endsWith(russian.decimalPoint())) s.chop(1);
    }
    return s;
}

double niceStep(double maxValue, int ticks)
{
    if (maxValue <= 0) return 1;
    const double raw = maxValue / ticks;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * magnitude) return std::max(1.0, m * magnitude);
    return 10 * magnitude;
}

}  // namespace

const std::array<QColor, 7> kSlotColours = {QColor(0, 0, 160),   QColor(0, 128, 0),   QColor(255, 0, 255),
                                             QColor(255, 0, 0),   QColor(0, 255, 255), QColor(128, 128, 0),
                                             QColor(255, 255, 0)};

QColor PartColour(size_t part)
{
    if (part < kSlotColours.size()) return kSlotColours[part];
    // Further hues a golden angle apart, darker than the slot colours.
    return QColor::fromHsv(int((part * 137 + 20) % 360), 220, 170);
}

QBrush UnlinkedBrush() { return QBrush(QColor(200, 60, 60, 140), Qt::BDiagPattern); }

QString ChartDrawing::MarkText(const ChartSeries& s, size_t point) const
{
    const double v = s.values[point];
    if (!PercentMarks) return formatNumber(v, 3);
    double sum = 0;
    for (double x : s.values) sum += x;
    return formatNumber(sum == 0 ? 0 : v * 100.0 / sum, 2) + QStringLiteral(" %");
}

namespace {

// One drawing: where it paints, what it shows, and what it has placed so far.
struct Frame {
    Frame(QPainter& painter, const QRect& whole, const ChartDrawing& drawn)
        : p(painter), area(whole), chart(drawn), fm(painter.font()), plot(whole.adjusted(10, 8, -12, -8))
    {
    }
    QPainter& p;
    const QRect area;
    const ChartDrawing& chart;
    const QFontMetrics fm;
    std::vector<const ChartSeries*> shown;
    QRect plot;
    std::vector<QRectF> taken;  // what a mark must not cover
    ChartDrawing::Placed placed;
    // The scale, once the legend and title have their room.
    size_t points = 0;
    std::vector<QString> labels;
    double step = 1, top = 1;
    int depth = 0;
    double slotW = 0, barW = 0;
    std::vector<const ChartSeries*> barSeries;
    // The passes outside the opening hours, a last point that is no day or
    // hour: set apart by half a column, and always named.
    size_t apart = size_t(-1);
    // Marks much wider than a column would climb over one another into a
    // block: then each keeps near its point, one to a stretch of the axis,
    // or is left out.
    bool denseMarks = false;
    double yOf(double v) const { return plot.bottom() - v / top * plot.height(); }
    double slotLeft(size_t i) const { return plot.left() + slotW * (double(i) + (i >= apart ? 0.5 : 0.0)); }
};

struct Mark {
    QPointF at;
    int arrow;
    QString text;
};
constexpr int kBarArrow = 20;  // a bar's mark stands this far above it

void drawTitle(Frame& f)
{
    if (f.chart.Title.isEmpty()) return;
    QFont t = f.p.font();
    t.setPixelSize(14);
    t.setBold(true);
    const QFont base = f.p.font();
    f.p.setFont(t);
    const int h = QFontMetrics(t).height();
    f.p.setPen(Qt::black);
    const QRect titleRect(f.plot.left(), f.plot.top(), f.plot.width(), h);
    f.p.drawText(titleRect, Qt::AlignCenter, f.chart.Title);
    f.taken.push_back(QRectF(f.p.boundingRect(titleRect, Qt::AlignCenter, f.chart.Title)));
    f.plot.setTop(f.plot.top() + h + 6);
    f.p.setFont(base);
}

// Legend at the right: the active series by title and colour. As wide as
// its titles, but never more than a quarter of the chart: longer titles (a
// site and a device in the viewer) wrap. Entries that do not fit the plot's
// height (a chain of sites side by side) go on in further columns of one
// line each, elided to keep within half the chart.
void drawLegend(Frame& f)
{
    if (!f.chart.LegendVisible || f.shown.empty()) return;
    const QFontMetrics& fm = f.fm;
    int w = 0;
    for (const ChartSeries* s : f.shown)
        w = std::min(std::max(80, f.area.width() / 4 - 34), std::max(w, fm.horizontalAdvance(s->title) + 1));
    const int room = std::max(fm.height() + 12, f.plot.height() - 20);
    std::vector<int> heights;
    int boxH = 8;
    for (const ChartSeries* s : f.shown) {
        heights.push_back(std::max(fm.height(), fm.boundingRect(QRect(0, 0, w, 10000), Qt::TextWordWrap, s->title).height()));
        boxH += heights.back() + 4;
    }
    size_t perColumn = f.shown.size();
    if (boxH > room) {
        perColumn = size_t(std::max(1, (room - 8) / (fm.height() + 4)));
        const int columns = int((f.shown.size() + perColumn - 1) / perColumn);
        w = std::min(w, std::max(40, f.area.width() / 2 / columns - 34));
        std::fill(heights.begin(), heights.end(), fm.height());
        boxH = 8 + int(std::min(perColumn, f.shown.size())) * (fm.height() + 4);
    }
    const int columns = int((f.shown.size() + perColumn - 1) / perColumn), columnW = w + 34;
    const QRect box(f.plot.right() - columnW * columns, f.plot.top() + 10, columnW * columns, boxH);
    f.p.setPen(Qt::black);
    f.p.setBrush(Qt::white);
    f.p.drawRect(box);
    const bool elided = perColumn < f.shown.size();
    int y = box.top() + 6;
    for (size_t k = 0; k < f.shown.size(); ++k) {
        if (k > 0 && k % perColumn == 0) y = box.top() + 6;
        const int x = box.left() + int(k / perColumn) * columnW;
        f.p.setBrush(f.shown[k]->colour);
        f.p.drawRect(QRect(x + 6, y + 2, 16, fm.height() - 4));
        f.p.drawText(QRect(x + 28, y, w, heights[k]), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                     elided ? fm.elidedText(f.shown[k]->title, Qt::ElideRight, w) : f.shown[k]->title);
        y += heights[k] + 4;
    }
    f.placed.legend = box;
    f.taken.push_back(QRectF(box));
    f.plot.setRight(box.left() - 12);
}

// The value scale and the room for the axis labels; false when no plot is left.
bool scale(Frame& f)
{
    double maxValue = 0;
    for (const ChartSeries* s : f.shown) {
        if (s->values.size() > f.points) {
            f.points = s->values.size();
            f.labels = s->labels;
        }
        for (double v : s->values) maxValue = std::max(maxValue, v);
    }
    f.step = niceStep(maxValue, 5);
    f.top = std::max(f.step, std::ceil(maxValue / f.step) * f.step);
    f.depth = f.chart.View3D ? 12 : 0;
    const int yLabelW = f.fm.horizontalAdvance(formatNumber(f.top * 2, 0)) + 8;
    int xLabelH = f.fm.height() + 4;
    if (f.chart.VerticalLabels)
        for (const QString& l : f.labels) xLabelH = std::max(xLabelH, f.fm.horizontalAdvance(l) + 8);
    f.plot.adjust(yLabelW, f.depth, -f.depth, -xLabelH);
    if (f.plot.width() < 10 || f.plot.height() < 10) return false;
    // Headroom for the marks of the highest points: an arrow and a mark
    // between the highest point and the plot's top.
    const double room = kBarArrow + f.fm.height() + 4 + f.depth;
    if (f.chart.MarksVisible && maxValue > 0 && room < f.plot.height() / 2.0)
        f.top = std::max(f.top, maxValue / (1 - room / f.plot.height()));
    return true;
}

// Walls: the left and bottom axes, pushed back by the depth in 3D; no fill.
void drawWalls(Frame& f)
{
    QPainter& p = f.p;
    const int depth = f.depth;
    const QRect& plot = f.plot;
    p.setPen(QPen(Qt::gray, 1));
    p.setBrush(Qt::NoBrush);
    for (double v = 0; v <= f.top + 1e-9; v += f.step) {
        const double y = f.yOf(v);
        p.setPen(QPen(QColor(200, 200, 200), 1, Qt::DotLine));
        p.drawLine(QPointF(plot.left() + depth, y - depth), QPointF(plot.right() + depth, y - depth));
        p.setPen(Qt::black);
        p.drawText(QRectF(f.area.left(), y - f.fm.height() / 2.0, plot.left() - f.area.left() - 4, f.fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, formatNumber(v, 0));
    }
    p.setPen(QPen(Qt::black, 1));
    if (depth > 0) {
        p.drawLine(QPointF(plot.left(), plot.bottom()), QPointF(plot.left() + depth, plot.bottom() - depth));
        p.drawLine(QPointF(plot.left(), plot.top()), QPointF(plot.left() + depth, plot.top() - depth));
        p.drawLine(QPointF(plot.right(), plot.bottom()), QPointF(plot.right() + depth, plot.bottom() - depth));
        p.drawLine(QPointF(plot.left() + depth, plot.bottom() - depth), QPointF(plot.right() + depth, plot.bottom() - depth));
        p.drawLine(QPointF(plot.left() + depth, plot.top() - depth), QPointF(plot.left() + depth, plot.bottom() - depth));
    }
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    p.drawLine(plot.topLeft(), plot.bottomLeft());
}

// Bottom labels, left out where they would run into the previous one.
// Turned labels read from bottom to top. They and the value axis' labels
// are no place for marks.
void drawBottomLabels(Frame& f)
{
    const QRect& plot = f.plot;
    const QFontMetrics& fm = f.fm;
    f.taken.push_back(QRectF(QPointF(f.area.left(), f.area.top()), QPointF(plot.left() - 1, f.area.bottom())));
    f.taken.push_back(QRectF(QPointF(f.area.left(), plot.bottom() + 1), QPointF(f.area.right(), f.area.bottom())));
    double lastEnd = -1e9;
    if (f.apart < f.labels.size()) {
        // The separate point: a dashed line before it and its name, which the day labels give way to.
        const double x = f.slotLeft(f.apart) - f.slotW * 0.25;
        f.p.setPen(QPen(Qt::gray, 1, Qt::DashLine));
        f.p.drawLine(QPointF(x, plot.top() - f.depth), QPointF(x, plot.bottom() + fm.height()));
        const QString& l = f.labels[f.apart];
        const double w = fm.horizontalAdvance(l), cx = f.slotLeft(f.apart) + f.slotW / 2;
        const QRectF box(std::min(cx - w / 2, f.area.right() - w), plot.bottom() + 3, w, fm.height());
        f.p.setPen(Qt::black);
        f.p.drawText(box, Qt::AlignCenter, l);
        f.placed.labels.push_back(box);
        f.taken.push_back(box);
    }
    const double apartLeft = f.apart < f.labels.size() ? f.placed.labels.back().left() - 6 : 1e9;
    for (size_t i = 0; i < f.labels.size() && i < f.apart; ++i) {
        const double cx = f.slotLeft(i) + f.slotW / 2;
        const QString& l = f.labels[i];
        const double w = fm.horizontalAdvance(l);
        if (!f.chart.VerticalLabels && cx + w / 2 > apartLeft) break;
        if (f.chart.VerticalLabels && cx + fm.height() / 2.0 > apartLeft) break;
        f.p.setPen(Qt::black);
        if (f.chart.VerticalLabels) {
            if (cx - fm.height() / 2.0 < lastEnd) continue;
            f.p.save();
            f.p.translate(cx + fm.ascent() / 2.0 - 2, plot.bottom() + 4 + w);
            f.p.rotate(-90);
            f.p.drawText(0, 0, l);
            f.p.restore();
            f.placed.labels.push_back(QRectF(cx - fm.height() / 2.0, plot.bottom() + 4, fm.height(), w));
            lastEnd = cx + fm.height() / 2.0 + 2;
        } else {
            if (cx - w / 2 < lastEnd) continue;
            f.p.drawText(QPointF(cx - w / 2, plot.bottom() + fm.ascent() + 3), l);
            f.placed.labels.push_back(QRectF(cx - w / 2, plot.bottom() + 3, w, fm.height()));
            lastEnd = cx + w / 2 + 6;
        }
    }
}

// Spans when a device did not answer, hatched behind their bar (or the
// whole column for a line) over the plot's height.
void drawUnlinked(Frame& f)
{
    for (const ChartSeries* sp : f.shown) {
        const auto b = std::find(f.barSeries.begin(), f.barSeries.end(), sp);
        for (size_t i = 0; i < sp->unlinked.size() && i < f.points; ++i) {
            if (!sp->unlinked[i]) continue;
            const double x = b != f.barSeries.end()
                                 ? f.slotLeft(i) + f.slotW * 0.1 + f.barW * double(b - f.barSeries.begin())
                                 : f.slotLeft(i);
            const double w = b != f.barSeries.end() ? std::max(1.0, f.barW - 1) : f.slotW;
            f.p.fillRect(QRectF(x, f.plot.top(), w, f.plot.height()), UnlinkedBrush());
        }
    }
}

// Bars, side by side per row.
void drawBars(Frame& f, std::vector<Mark>& marks)
{
    QPainter& p = f.p;
    for (size_t b = 0; b < f.barSeries.size(); ++b) {
        const ChartSeries& s = *f.barSeries[b];
        for (size_t i = 0; i < s.values.size(); ++i) {
            const double x = f.slotLeft(i) + f.slotW * 0.1 + f.barW * double(b);
            const double y = f.yOf(s.values[i]);
            const QRectF front(x, y, std::max(1.0, f.barW - 1), f.plot.bottom() - y);
            QLinearGradient g(front.topLeft(), front.topRight());
            // The passes outside the hours in a paler tone of the series' colour.
            const QColor colour = i == f.apart ? s.colour.lighter(150) : s.colour;
            g.setColorAt(0, colour.lighter(160));
            g.setColorAt(1, colour);
            p.setPen(QPen(s.colour.darker(150), 0.5));
            p.setBrush(g);
            if (f.depth > 0 && s.values[i] > 0) {
                const double d = std::min<double>(f.depth, f.barW * 0.6);
                QPolygonF topFace({front.topLeft(), front.topLeft() + QPointF(d, -d), front.topRight() + QPointF(d, -d),
                                   front.topRight()});
                QPolygonF side({front.topRight(), front.topRight() + QPointF(d, -d), front.bottomRight() + QPointF(d, -d),
                                front.bottomRight()});
                p.setBrush(s.colour.lighter(130));
                p.drawPolygon(topFace);
                p.setBrush(s.colour.darker(130));
                p.drawPolygon(side);
                p.setBrush(g);
            }
            p.drawRect(front);
            if (f.chart.MarksVisible && s.values[i] != 0)
                marks.push_back({QPointF(front.center().x(), y), kBarArrow, f.chart.MarkText(s, i)});
        }
    }
}

// Lines without symbols.
void drawLines(Frame& f, std::vector<Mark>& marks)
{
    for (const ChartSeries* sp : f.shown) {
        const ChartSeries& s = *sp;
        if (s.bars) continue;
        QPolygonF line;
        for (size_t i = 0; i < s.values.size(); ++i)
            line << QPointF(f.slotLeft(i) + f.slotW * 0.5 + f.depth / 2.0, f.yOf(s.values[i]) - f.depth / 2.0);
        f.p.setPen(QPen(s.colour, 2));
        f.p.setBrush(Qt::NoBrush);
        // The separate point is no next hour or day: a dot of its own, not joined to the line.
        const qsizetype joined = std::min<qsizetype>(line.size(), qsizetype(f.apart));
        f.p.drawPolyline(line.constData(), int(joined));
        if (joined < line.size()) {
            f.p.setBrush(s.colour);
            f.p.drawEllipse(line.back(), 3, 3);
        }
        if (f.chart.MarksVisible)
            for (size_t i = 0; i < s.values.size(); ++i)
                if (s.values[i] != 0) marks.push_back({line[int(i)], 8, f.chart.MarkText(s, i)});
    }
}

// Marks on their arrows (none for a zero): where a mark would cover
// another, it climbs above it; one that finds no room within the plot (its
// 3D top included) is left out, never drawn over the title or the legend
// (the column's tooltip still tells it).
void drawMarks(Frame& f, const std::vector<Mark>& marks)
{
    QPainter& p = f.p;
    const double ceiling = f.plot.top() - f.depth;
    const double h = f.fm.height() + 2;
    for (const Mark& m : marks) {
        const double w = f.fm.horizontalAdvance(m.text) + 6;
        const double left = std::clamp(m.at.x() - w / 2, double(f.plot.left()), double(f.area.right()) - w);
        const double highest = f.denseMarks ? m.at.y() - m.arrow - h : -1e9;
        // Dense: one mark to a stretch of the axis, every few points, never a column of them.
        if (f.denseMarks && std::any_of(f.placed.marks.begin(), f.placed.marks.end(), [&](const QRectF& r) {
                return r.left() < left + w + 4 && left < r.right() + 4;
            }))
            continue;
        for (double bottom = m.at.y() - m.arrow; bottom - h >= ceiling && bottom >= highest; bottom -= 2) {
            const QRectF box(left, bottom - h, w, h);
            if (std::any_of(f.taken.begin(), f.taken.end(), [&](const QRectF& r) { return r.intersects(box); })) continue;
            p.setPen(QPen(Qt::black, 1));
            p.drawLine(m.at, QPointF(m.at.x(), bottom));
            p.setBrush(QColor(255, 255, 225));
            p.drawRect(box);
            p.drawText(box, Qt::AlignCenter, m.text);
            f.taken.push_back(box);
            f.placed.marks.push_back(box);
            break;
        }
    }
}

void drawChart(Frame& f)
{
    drawTitle(f);
    drawLegend(f);
    if (!scale(f)) return;
    drawWalls(f);
    if (f.points == 0) return;
    if (!f.labels.empty() && f.labels.back() == kOutsideHoursRow) f.apart = f.labels.size() - 1;
    f.slotW = double(f.plot.width()) / (double(f.points) + (f.apart < f.points ? 0.5 : 0.0));
    for (const ChartSeries* s : f.shown)
        if (s->bars) f.barSeries.push_back(s);
    f.barW = f.barSeries.empty() ? 0 : f.slotW * 0.8 / double(f.barSeries.size());
    double widest = 0;
    for (const ChartSeries* s : f.shown)
        for (size_t i = 0; i < s->values.size(); ++i) widest = std::max<double>(widest, f.fm.horizontalAdvance(f.chart.MarkText(*s, i)));
    f.denseMarks = widest + 6 > 2 * f.slotW;
    f.placed.plot = f.plot;
    f.placed.points = f.points;
    drawBottomLabels(f);
    std::vector<Mark> marks;
    drawUnlinked(f);
    drawBars(f, marks);
    drawLines(f, marks);
    drawMarks(f, marks);
}

}  // namespace

void ChartDrawing::Draw(QPainter& p, const QRect& area, Placed* where) const
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(area, Qt::white);
    QFont base(QStringLiteral("Arial"));
    base.setPixelSize(11);
    p.setFont(base);
    Frame f(p, area, *this);
    for (const ChartSeries& s : Series)
        if (s.active) f.shown.push_back(&s);
    drawChart(f);
    p.restore();
    if (where) *where = f.placed;
}

}  // namespace talvik
