/*
 * Sets up the windowed programs' application object and their general error display. The
 * constructor stores the title in a file-level variable, installs a style that masks passwords
 * with '*', sets the classic font and loads Qt's Russian translations with a small translator for
 * texts they lack. ShowError and ShowErrorText log the text and show it in a message box under
 * that title. RunGuarded and notify both catch Error and std::exception, send them to that display
 * and let the program go on.
 */
#include "platform/Application.h"

#include "platform/Dialogs.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Messages.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QProxyStyle>
#include <QTranslator>

namespace talvik {

namespace {
// Shared by the constructor, which sets it, ApplicationTitle and ShowErrorText, which read it; it
// is empty until a TalvikApplication is built.
QString title;

// The desktop style with the programs' own habits: a password field masks
// with "*".
class ProgramStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter) return u'*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};
}  // namespace

TalvikApplication::TalvikApplication(int& argc, char** argv, const QString& applicationTitle) : QApplication(argc, argv)
{
    title = applicationTitle;
    // setStyle takes ownership of the style, so it is not deleted here.
    setStyle(new ProgramStyle);
    UseClassicFont();
    InstallQtTranslations();
}

QString ApplicationTitle() { return title; }

namespace {
// What Debian's Russian Qt translations lack: the file dialogs' type column
// ("Folder" and the like) is translated in a context they do not have.
class MissingQtTexts : public QTranslator {
public:
    using QTranslator::QTranslator;
    // It loads no file, so it reports itself as not empty to be treated as a translator that holds
    // texts.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        // An empty result means no translation here, so Qt goes on to the other translators.
        if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return {};
        static const char* const kTexts[][2] = {
            {"Folder", "Папка"}, {"File Folder", "Папка"}, {"Drive", "Диск"},
        };
        for (const auto& text : kTexts)
            if (qstrcmp(source, text[0]) == 0) return QString::fromUtf8(text[1]);
        return {};
    }
};
}  // namespace

bool InstallQtTranslations()
{
    auto* translator = new QTranslator(qApp);
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        Log(LogLevel::Warning, QStringLiteral("Qt's Russian translations are not installed (qt6-translations-l10n)"));
        return false;
    }
    // Installed before the qtbase translator: Qt asks the most recently installed translator
    // first, so these texts are used only where qtbase has none. Neither is installed when qtbase
    // fails to load.
    QCoreApplication::installTranslator(new MissingQtTexts(qApp));
    return QCoreApplication::installTranslator(translator);
}

void ShowErrorText(const QString& text)
{
    Log(LogLevel::Error, text);
    AskMessage(text, title, MsgIcon::Error, MsgButtons::Ok);
}

void ShowError(const Error& e)
{
    const QString shown = e.shown();
    // The log gets the system's own reason only when it differs from the shown words, so the same
    // line is not logged twice.
    if (shown != e.text()) Log(LogLevel::Error, e.text());
    ShowErrorText(shown);
}

void RunGuarded(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const Error& e) {
        ShowError(e);
    } catch (const std::exception& e) {
        ShowErrorText(QString::fromUtf8(e.what()));
    }
}

bool TalvikApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const Error& e) {
        ShowError(e);
    } catch (const std::exception& e) {
        ShowErrorText(QString::fromUtf8(e.what()));
    }
    // After an exception the event counts as handled, and the event loop goes on.
    return true;
}

}  // namespace talvik
