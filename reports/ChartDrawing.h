#pragma once
// The report chart as a picture: bar or line series (the report window's
// slots, or a slot's columns one by one) with value or percent marks on
// arrows, a legend, bottom labels at 0 or 90 degrees and a 3D look. Draw()
// paints on any paint device (a window, a bitmap, a metafile, a PDF page);
// no widgets.
#include <QBrush>
#include <QColor>
#include <QPainter>
#include <QRect>
#include <QString>

#include <array>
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

// The colours of the seven report slots, and of a slot's parts (a site of
// a chain side by side): the slot colours, then further hues.
extern const std::array<QColor, 7> kSlotColours;
QColor PartColour(size_t part);

// The hatching of a span when a device did not answer, in the chart and the table.
QBrush UnlinkedBrush();

class ChartDrawing {
public:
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
};

}  // namespace talvik
