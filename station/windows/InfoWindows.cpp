/*
 * Builds the splash window, the about box and the help window. The splash is a frameless window
 * sized to its picture and centred on the primary screen's available area. The about box is a
 * fixed-size dialog with two shadowed teal titles beside the emblem. ShowHelp checks that the file
 * exists, then shows it in a modal text browser and blocks until that window is closed.
 */
#include "station/windows/InfoWindows.h"

#include "platform/Dialogs.h"
#include "platform/Messages.h"
#include "station/windows/Pictures.h"

#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace talvik {

TSplashForm::TSplashForm(QWidget* parent) : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("SplashForm"));
    auto* frame = new QLabel(this);
    frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    frame->setLineWidth(2);
    frame->setPixmap(pictures::Splash());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    // The window must take its final size before it is moved, because centring subtracts
    // rect().center() from the screen's centre.
    adjustSize();
    // Without a primary screen the window keeps its default position.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("AboutForm"));
    setWindowTitle(QStringLiteral("О программе"));
    // Only a title, a system menu and a close button are requested, so the window has no minimize
    // or maximize buttons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    UseClassicDialogFont(*this);
    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("ProgramIcon"));
    picture->setPixmap(pictures::Emblem(96));
    auto shadowed = [this](const QString& text, int pixelSize, const char* name) {
        auto* l = new QLabel(text, this);
        l->setObjectName(QLatin1String(name));
        QFont f = l->font();
        f.setBold(true);
        f.setPixelSize(pixelSize);
        l->setFont(f);
        l->setStyleSheet(QStringLiteral("color: teal"));
        auto* shadow = new QGraphicsDropShadowEffect(l);
        shadow->setOffset(2, 2);
        // A blur of 0 gives a hard grey copy of the text, 2 px right and 2 px down.
        shadow->setBlurRadius(0);
        shadow->setColor(QColor(120, 120, 120));
        l->setGraphicsEffect(shadow);
        return l;
    };
    auto* product = shadowed(QStringLiteral("Талвик"), 26, "ProductName");
    auto* line = shadowed(QStringLiteral("Статистика посещений"), 15, "Comments");
    auto* version = new QLabel(QStringLiteral("Версия 2.1"), this);
    version->setObjectName(QStringLiteral("Version"));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("OKButton"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* texts = new QVBoxLayout;
    texts->addWidget(product);
    texts->addWidget(line);
    texts->addWidget(version);
    texts->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(picture);
    top->addLayout(texts);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
    // The drop shadows fall outside the labels' own size hints, so extra room is added before the
    // size is fixed.
    setFixedSize(sizeHint() + QSize(16, 4));  // room for the shadows
}

void ShowHelp(QWidget* parent, const QString& file)
{
    // A missing file gives only a warning, and no window opens.
    if (!QFileInfo::exists(file)) {
        ShowMessage(QStringLiteral("Файл справки %1 не найден.").arg(file), QStringLiteral("Справка"), MsgIcon::Warning);
        return;
    }
    // The dialog lives on the stack, and the browser and layout it parents go with it when exec
    // returns.
    QDialog window(parent);
    window.setObjectName(QStringLiteral("HelpWindow"));
    window.setWindowTitle(QStringLiteral("Справка: Талвик"));
    auto* browser = new QTextBrowser(&window);
    browser->setObjectName(QStringLiteral("HelpBrowser"));
    browser->setSource(QUrl::fromLocalFile(file));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(browser);
    window.resize(640, 520);
    window.exec();
}

}  // namespace talvik
