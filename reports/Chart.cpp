#include "reports/Chart.h"

#include <QLinearGradient>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QHelpEvent>
#include <QToolTip>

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

QBrush UnlinkedBrush() { return QBrush(QColor(200, 60, 60, 140), Qt::BDiagPattern); }

TChart::TChart(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DBChart"));
    setMinimumSize(200, 150);
}

QString TChart::MarkText(const ChartSeries& s, size_t point) const
{
    const double v = s.values[point];
    if (!PercentMarks) return formatNumber(v, 3);
    double sum = 0;
    for (double x : s.values) sum += x;
    return formatNumber(sum == 0 ? 0 : v * 100.0 / sum, 2) + QStringLiteral(" %");
}

QString TChart::ColumnText(const QPoint& at) const
{
    const QRect& plot = placed_.plot;
    if (placed_.points == 0 || !plot.contains(at.x(), plot.center().y())) return {};
    const size_t column = std::min(placed_.points - 1, size_t((at.x() - plot.left()) * double(placed_.points) / plot.width()));
    QStringList lines;
    for (const ChartSeries& s : Series) {
        if (!s.active || column >= s.values.size()) continue;
        if (lines.isEmpty() && column < s.labels.size()) lines << s.labels[column];
        lines << s.title + QStringLiteral(": ") + MarkText(s, column) +
                     (column < s.unlinked.size() && s.unlinked[column] ? QStringLiteral(" (нет связи с прибором)") : QString());
    }
    return lines.join(u'\n');
}

bool TChart::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QString text = ColumnText(help->pos());
        if (text.isEmpty()) QToolTip::hideText();
        else QToolTip::showText(help->globalPos(), text, this);
        return true;
    }
    return QWidget::event(event);
}

void TChart::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    Draw(p, rect(), &placed_);
}

void TChart::Draw(QPainter& p, const QRect& area, Placed* where) const
{
    Placed placed;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(area, Qt::white);
    QFont base(QStringLiteral("Arial"));
    base.setPixelSize(11);
    p.setFont(base);
    const QFontMetrics fm(base);

    std::vector<const ChartSeries*> shown;
    for (const ChartSeries& s : Series)
        if (s.active) shown.push_back(&s);

    std::vector<QRectF> taken;  // what a mark must not cover
    QRect plot = area.adjusted(10, 8, -12, -8);
    // Title.
    if (!Title.isEmpty()) {
        QFont t = base;
        t.setPixelSize(14);
        t.setBold(true);
        p.setFont(t);
        const int h = QFontMetrics(t).height();
        p.setPen(Qt::black);
        const QRect titleRect(plot.left(), plot.top(), plot.width(), h);
        p.drawText(titleRect, Qt::AlignCenter, Title);
        taken.push_back(QRectF(p.boundingRect(titleRect, Qt::AlignCenter, Title)));
        plot.setTop(plot.top() + h + 6);
        p.setFont(base);
    }
    // Legend at the right: the active series by title and colour.
    // As wide as its titles, but never more than a quarter of the chart:
    // longer titles (a site and a device in the viewer) wrap. Entries that
    // do not fit the plot's height (a chain of sites side by side) go on in
    // further columns of one line each, elided to keep within half the chart.
    if (LegendVisible && !shown.empty()) {
        int w = 0;
        for (const ChartSeries* s : shown)
            w = std::min(std::max(80, area.width() / 4 - 34), std::max(w, fm.horizontalAdvance(s->title) + 1));
        const int room = std::max(fm.height() + 12, plot.height() - 20);
        std::vector<int> heights;
        int boxH = 8;
        for (const ChartSeries* s : shown) {
            heights.push_back(std::max(fm.height(), fm.boundingRect(QRect(0, 0, w, 10000), Qt::TextWordWrap, s->title).height()));
            boxH += heights.back() + 4;
        }
        size_t perColumn = shown.size();
        if (boxH > room) {
            perColumn = size_t(std::max(1, (room - 8) / (fm.height() + 4)));
            const int columns = int((shown.size() + perColumn - 1) / perColumn);
            w = std::min(w, std::max(40, area.width() / 2 / columns - 34));
            std::fill(heights.begin(), heights.end(), fm.height());
            boxH = 8 + int(std::min(perColumn, shown.size())) * (fm.height() + 4);
        }
        const int columns = int((shown.size() + perColumn - 1) / perColumn), columnW = w + 34;
        const QRect box(plot.right() - columnW * columns, plot.top() + 10, columnW * columns, boxH);
        p.setPen(Qt::black);
        p.setBrush(Qt::white);
        p.drawRect(box);
        const bool elided = perColumn < shown.size();
        int y = box.top() + 6;
        for (size_t k = 0; k < shown.size(); ++k) {
            if (k > 0 && k % perColumn == 0) y = box.top() + 6;
            const int x = box.left() + int(k / perColumn) * columnW;
            p.setBrush(shown[k]->colour);
            p.drawRect(QRect(x + 6, y + 2, 16, fm.height() - 4));
            p.drawText(QRect(x + 28, y, w, heights[k]), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                       elided ? fm.elidedText(shown[k]->title, Qt::ElideRight, w) : shown[k]->title);
            y += heights[k] + 4;
        }
        placed.legend = box;
        taken.push_back(QRectF(box));
        plot.setRight(box.left() - 12);
    }

    size_t points = 0;
    double maxValue = 0;
    std::vector<QString> labels;
    for (const ChartSeries* s : shown) {
        if (s->values.size() > points) {
            points = s->values.size();
            labels = s->labels;
        }
        for (double v : s->values) maxValue = std::max(maxValue, v);
    }
    const double step = niceStep(maxValue, 5);
    const double top = std::max(step, std::ceil(maxValue / step) * step) * (MarksVisible ? 1.15 : 1.0);
    const int depth = View3D ? 12 : 0;

    // Axis label room.
    const int yLabelW = fm.horizontalAdvance(formatNumber(top, 0)) + 8;
    int xLabelH = fm.height() + 4;
    if (VerticalLabels)
        for (const QString& l : labels) xLabelH = std::max(xLabelH, fm.horizontalAdvance(l) + 8);
    plot.adjust(yLabelW, depth, -depth, -xLabelH);
    if (plot.width() < 10 || plot.height() < 10) {
        p.restore();
        if (where) *where = placed;
        return;
    }
    auto yOf = [&](double v) { return plot.bottom() - v / top * plot.height(); };

    // Walls: the left and bottom axes, pushed back by the depth in 3D; no fill.
    p.setPen(QPen(Qt::gray, 1));
    p.setBrush(Qt::NoBrush);
    for (double v = 0; v <= top + 1e-9; v += step) {
        const double y = yOf(v);
        p.setPen(QPen(QColor(200, 200, 200), 1, Qt::DotLine));
        p.drawLine(QPointF(plot.left() + depth, y - depth), QPointF(plot.right() + depth, y - depth));
        p.setPen(Qt::black);
        p.drawText(QRectF(area.left(), y - fm.height() / 2.0, plot.left() - area.left() - 4, fm.height()),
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
    if (points == 0) {
        p.restore();
        if (where) *where = placed;
        return;
    }

    const double slotW = double(plot.width()) / double(points);
    std::vector<const ChartSeries*> barSeries;
    for (const ChartSeries* s : shown)
        if (s->bars) barSeries.push_back(s);
    const double barW = barSeries.empty() ? 0 : slotW * 0.8 / double(barSeries.size());

    placed.plot = plot;
    placed.points = points;
    // The value axis' labels and the bottom labels are no place for marks.
    taken.push_back(QRectF(QPointF(area.left(), area.top()), QPointF(plot.left() - 1, area.bottom())));
    taken.push_back(QRectF(QPointF(area.left(), plot.bottom() + 1), QPointF(area.right(), area.bottom())));
    // Bottom labels, left out where they would run into the previous one.
    // Turned labels read from bottom to top.
    double lastEnd = -1e9;
    for (size_t i = 0; i < labels.size(); ++i) {
        const double cx = plot.left() + slotW * (double(i) + 0.5);
        const QString& l = labels[i];
        const double w = fm.horizontalAdvance(l);
        p.setPen(Qt::black);
        if (VerticalLabels) {
            if (cx - fm.height() / 2.0 < lastEnd) continue;
            p.save();
            p.translate(cx + fm.ascent() / 2.0 - 2, plot.bottom() + 4 + w);
            p.rotate(-90);
            p.drawText(0, 0, l);
            p.restore();
            placed.labels.push_back(QRectF(cx - fm.height() / 2.0, plot.bottom() + 4, fm.height(), w));
            lastEnd = cx + fm.height() / 2.0 + 2;
        } else {
            if (cx - w / 2 < lastEnd) continue;
            p.drawText(QPointF(cx - w / 2, plot.bottom() + fm.ascent() + 3), l);
            placed.labels.push_back(QRectF(cx - w / 2, plot.bottom() + 3, w, fm.height()));
            lastEnd = cx + w / 2 + 6;
        }
    }

    struct Mark {
        QPointF at;
        int arrow;
        QString text;
    };
    std::vector<Mark> marks;
    // Spans when a device did not answer, hatched behind their bar (or the
    // whole column for a line) over the plot's height.
    for (const ChartSeries* sp : shown) {
        const auto b = std::find(barSeries.begin(), barSeries.end(), sp);
        for (size_t i = 0; i < sp->unlinked.size() && i < points; ++i) {
            if (!sp->unlinked[i]) continue;
            const double x = b != barSeries.end()
                                 ? plot.left() + slotW * double(i) + slotW * 0.1 + barW * double(b - barSeries.begin())
                                 : plot.left() + slotW * double(i);
            const double w = b != barSeries.end() ? std::max(1.0, barW - 1) : slotW;
            p.fillRect(QRectF(x, plot.top(), w, plot.height()), UnlinkedBrush());
        }
    }
    // Bars, side by side per row.
    for (size_t b = 0; b < barSeries.size(); ++b) {
        const ChartSeries& s = *barSeries[b];
        for (size_t i = 0; i < s.values.size(); ++i) {
            const double x = plot.left() + slotW * double(i) + slotW * 0.1 + barW * double(b);
            const double y = yOf(s.values[i]);
            const QRectF front(x, y, std::max(1.0, barW - 1), plot.bottom() - y);
            QLinearGradient g(front.topLeft(), front.topRight());
            g.setColorAt(0, s.colour.lighter(160));
            g.setColorAt(1, s.colour);
            p.setPen(QPen(s.colour.darker(150), 0.5));
            p.setBrush(g);
            if (depth > 0 && s.values[i] > 0) {
                const double d = std::min<double>(depth, barW * 0.6);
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
            if (MarksVisible) marks.push_back({QPointF(front.center().x(), y), 20, MarkText(s, i)});
        }
    }
    // Lines without symbols.
    for (const ChartSeries* sp : shown) {
        const ChartSeries& s = *sp;
        if (s.bars) continue;
        QPolygonF line;
        for (size_t i = 0; i < s.values.size(); ++i)
            line << QPointF(plot.left() + slotW * (double(i) + 0.5) + depth / 2.0, yOf(s.values[i]) - depth / 2.0);
        p.setPen(QPen(s.colour, 2));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(line);
        if (MarksVisible)
            for (size_t i = 0; i < s.values.size(); ++i) marks.push_back({line[int(i)], 8, MarkText(s, i)});
    }
    // Marks on their arrows: where a mark would cover another, it climbs
    // above it; one that finds no room in the chart is left out (the
    // column's tooltip still tells it).
    for (const Mark& m : marks) {
        const double w = fm.horizontalAdvance(m.text) + 6, h = fm.height() + 2;
        const double left = std::clamp(m.at.x() - w / 2, double(plot.left()), double(area.right()) - w);
        for (double bottom = m.at.y() - m.arrow; bottom - h >= area.top(); bottom -= 2) {
            const QRectF box(left, bottom - h, w, h);
            if (std::any_of(taken.begin(), taken.end(), [&](const QRectF& r) { return r.intersects(box); })) continue;
            p.setPen(QPen(Qt::black, 1));
            p.drawLine(m.at, QPointF(m.at.x(), bottom));
            p.setBrush(QColor(255, 255, 225));
            p.drawRect(box);
            p.drawText(box, Qt::AlignCenter, m.text);
            taken.push_back(box);
            placed.marks.push_back(box);
            break;
        }
    }
    p.restore();
    if (where) *where = placed;
}

}  // namespace talvik
