// Window placement saved and restored through the settings.
#include "testsupport/TempConfig.h"
#include "settings/FormPlacement.h"
#include "settings/QuickReg.h"

#include <QApplication>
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

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
