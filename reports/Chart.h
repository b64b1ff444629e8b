#pragma once
// The report chart on the screen: the drawing of ChartDrawing in a widget,
// with a tooltip that tells a column's values.
#include "reports/ChartDrawing.h"

#include <QWidget>

namespace talvik {

class TChart : public QWidget, public ChartDrawing {
    Q_OBJECT
public:
    explicit TChart(QWidget* parent = nullptr);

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
