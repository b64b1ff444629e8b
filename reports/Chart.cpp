/*
 * Shows the chart in a widget. Each paint draws through ChartDrawing::Draw and keeps the placement
 * it reports. Tooltip events look up the pointer's column in that kept placement, so the tooltip
 * follows the last paint.
 */
#include "reports/Chart.h"

#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>

namespace talvik {

TChart::TChart(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DBChart"));
    setMinimumSize(200, 150);
}

QString TChart::ColumnText(const QPoint& at) const
{
    const QRect& plot = placed_.plot;
    // Only the x coordinate is tested against the plot, so any height within a column's span
    // counts.
    if (placed_.points == 0 || !plot.contains(at.x(), plot.center().y())) return {};
    // The column comes from the pointer's share of the plot width. With left 100, width 400 and 10
    // points, x 250 gives 3.75, so column 3. min keeps the right edge on the last column.
    const size_t column = std::min(placed_.points - 1, size_t((at.x() - plot.left()) * double(placed_.points) / plot.width()));
    QStringList lines;
    for (const ChartSeries& s : Series) {
        if (!s.active || column >= s.values.size()) continue;
        // The label comes from the first shown series that has this column.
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
        // Returning true consumes the event, so an empty text hides the tooltip.
        return true;
    }
    return QWidget::event(event);
}

void TChart::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    Draw(p, rect(), &placed_);
}

}  // namespace talvik
