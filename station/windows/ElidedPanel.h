#pragma once
// A status bar panel that gives way when the bar is short of room: its text
// is cut with "…" rather than taking the room of the panels before it, and
// its tool tip then says the whole text.
#include <QLabel>
#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace talvik {

class ElidedPanel : public QLabel {
public:
    using QLabel::QLabel;

    // What the tool tip says besides the text (when, by whom, ...).
    void SetDetail(const QString& detail)
    {
        detail_ = detail;
        updateTip();
    }
    void SetText(const QString& text)
    {
        setText(text);
        updateTip();
        updateGeometry();
    }
    bool Elided() const { return fontMetrics().horizontalAdvance(text()) > contentsRect().width(); }

    QSize minimumSizeHint() const override
    {
        const QSize whole = QLabel::minimumSizeHint();
        return {std::min(whole.width(), fontMetrics().horizontalAdvance(QStringLiteral(" …")) + 2 * frameWidth()),
                whole.height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        updateTip();
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        drawFrame(&painter);
        const QRect room = contentsRect();
        style()->drawItemText(&painter, room, int(alignment()), palette(), isEnabled(),
                              fontMetrics().elidedText(text(), Qt::ElideRight, room.width()), foregroundRole());
    }

private:
    void updateTip()
    {
        QString tip = detail_;
        if (Elided()) tip = text().trimmed() + (tip.isEmpty() ? QString() : QStringLiteral("\n") + tip);
        setToolTip(tip);
    }
    QString detail_;
};

}  // namespace talvik
