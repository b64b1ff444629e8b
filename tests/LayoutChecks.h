#pragma once
// Geometry a person would see cut or covered, asserted: a control that runs
// out of its window or lies under another, a label that cannot show its text.
#include <QFontMetrics>
#include <QLabel>
#include <QWidget>

#include <gtest/gtest.h>

// The visible children of parent lie within it and none covers another.
inline ::testing::AssertionResult LaidOut(const QWidget& parent)
{
    std::vector<const QWidget*> shown;
    for (const QObject* o : parent.children())
        if (const auto* w = qobject_cast<const QWidget*>(o); w && !w->isWindow() && w->isVisible()) shown.push_back(w);
    const auto name = [](const QWidget* w) { return w->objectName().isEmpty() ? QString(w->metaObject()->className()) : w->objectName(); };
    const auto where = [](const QRect& r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    for (size_t i = 0; i < shown.size(); ++i) {
        if (!parent.rect().contains(shown[i]->geometry()))
            return ::testing::AssertionFailure() << name(shown[i]).toStdString() << " at " << where(shown[i]->geometry()).toStdString()
                                                 << " runs out of " << name(&parent).toStdString() << " ("
                                                 << where(parent.rect()).toStdString() << ")";
        for (size_t j = i + 1; j < shown.size(); ++j)
            if (shown[i]->geometry().intersects(shown[j]->geometry()))
                return ::testing::AssertionFailure() << name(shown[i]).toStdString() << " at " << where(shown[i]->geometry()).toStdString()
                                                     << " and " << name(shown[j]).toStdString() << " at "
                                                     << where(shown[j]->geometry()).toStdString() << " overlap";
    }
    return ::testing::AssertionSuccess();
}

// The label's whole text fits in the room it has.
inline ::testing::AssertionResult ShowsWhole(const QLabel& label)
{
    const int needed = label.fontMetrics().horizontalAdvance(label.text());
    if (needed <= label.contentsRect().width()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << '"' << label.text().toStdString() << "\" needs " << needed << " px, "
                                         << label.objectName().toStdString() << " has " << label.contentsRect().width();
}
