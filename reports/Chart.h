#pragma once
// The report chart: bar or line series (the report window's slots, or a
// slot's columns one by one) with value or percent marks on arrows, a
// legend, bottom labels at 0 or 90 degrees and a 3D look. Draw() paints on
// any paint device (the window, a bitmap, a metafile).
#include <QColor>
#include <QWidget>

#include <vector>

namespace talvik {

struct ChartSeries {
    QString title;
    QColor colour;
    bool active = false;
    bool bars = true;  // line series otherwise
    std::vector<QString> labels;
    std::vector<double> values;
    // Points whose span had a device not answering: "no data" rather than
    // "nobody came". Drawn hatched behind the point.
    std::vector<bool> unlinked;
};

// The hatching of a span when a device did not answer, in the chart and the table.
QBrush UnlinkedBrush();

class TChart : public QWidget {
    Q_OBJECT
public:
    explicit TChart(QWidget* parent = nullptr);

    std::vector<ChartSeries> Series;  // drawn in this order; the inactive ones are left out
    QString Title;
    bool View3D = true;
    bool MarksVisible = true;
    bool PercentMarks = false;
    bool LegendVisible = true;
    bool VerticalLabels = false;

    // Where a drawing put things: the plot, the legend (empty when hidden),
    // the bottom labels and the marks it found room for. A mark with no room
    // is left out; the tooltip of its column tells every value.
    struct Placed {
        QRect plot;
        QRect legend;
        std::vector<QRectF> labels;
        std::vector<QRectF> marks;
        size_t points = 0;
    };
    void Draw(QPainter& painter, const QRect& area, Placed* where = nullptr) const;
    // The text of a mark: the value ("#,##0.###") or its share of its series ("##0.## %").
    QString MarkText(const ChartSeries& series, size_t point) const;
    const Placed& LastDrawn() const { return placed_; }  // on the screen
    // What the tooltip over a point of the chart says: the column's label and
    // the mark text of every shown series; empty outside the columns.
    QString ColumnText(const QPoint& at) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    Placed placed_;
};

}  // namespace talvik
