// Window placement saved and restored through the settings.
#include "testsupport/TempConfig.h"
#include "settings/FormPlacement.h"
#include "settings/QuickReg.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

using namespace talvik;

TEST(FormPlacement, RestoresNormalGeometryAndMaximisedState)
{
    TempConfig cfg;
    const QString key = kFormStorageKey + "\\MainForm";
    QWidget fresh;
    EXPECT_FALSE(RestoreFormPlacement(fresh, key));

    QWidget window;
    window.setGeometry(40, 50, 634, 460);
    SaveFormPlacement(window, key);
    QWidget again;
    ASSERT_TRUE(RestoreFormPlacement(again, key));
    EXPECT_EQ(again.geometry(), QRect(40, 50, 634, 460));
    EXPECT_FALSE(again.windowState() & Qt::WindowMaximized);

    WriteRegBool(key + "\\Maximized", true, true);
    QWidget maximised;
    ASSERT_TRUE(RestoreFormPlacement(maximised, key));
    EXPECT_TRUE(maximised.windowState() & Qt::WindowMaximized);
    // The report window's placement is kept apart from the main window's.
    EXPECT_FALSE(RestoreFormPlacement(fresh, kFormStorageKey + "\\ReportForm"));
}

// A placement saved on a larger screen comes back within this one's area
// (the test's offscreen screen is smaller than 1024 by 768): moved, and
// shrunk where it must be and may; a fixed-size window is only moved.
TEST(FormPlacement, APlacementFromALargerScreenIsBroughtOntoThisOne)
{
    TempConfig cfg;
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_LT(area.width(), 1024);
    ASSERT_LT(area.height(), 1060);
    const QString key = kFormStorageKey + "\\MainForm";
    struct Case {
        QRect saved;
        bool fixed;
        QRect expected;
    };
    const int w = area.width(), h = area.height();
    const Case cases[] = {
        {{279, 354, 586, 400}, false, {std::min(279, w - 586), std::min(354, h - 400), 586, 400}},  // moved back
        {{-300, -50, 586, 400}, false, {0, 0, 586, 400}},              // past the top left
        {{100, 100, 1200, 900}, false, {0, 0, w, h}},                  // larger than the screen: shrunk
        {{500, 600, 634, 460}, true, {w - 634, h - 460, 634, 460}},    // fixed size: moved only
        {{40, 50, 300, 200}, false, {40, 50, 300, 200}},               // on the screen: as saved
    };
    for (const Case& c : cases) {
        QWidget saved;
        saved.setGeometry(c.saved);
        SaveFormPlacement(saved, key);
        QWidget window;
        if (c.fixed) window.setFixedSize(c.saved.size());
        ASSERT_TRUE(RestoreFormPlacement(window, key));
        const QRect g = window.geometry();
        EXPECT_EQ(g, c.expected) << g.x() << ',' << g.y() << ' ' << g.width() << 'x' << g.height();
    }
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
