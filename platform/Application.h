#pragma once
// The windowed programs' application object: every exception that reaches
// the event loop is shown in a message box with its text, and the program goes on.
#include <QApplication>

#include <functional>

namespace talvik {

class Error;

// The programs' application object: Qt's own texts (standard dialogs,
// context menus) in Russian like everything else, and no exception through
// the event loop. The title is the caption of the general error display;
// window captions are the windows' own, with nothing appended.
class TalvikApplication : public QApplication {
public:
    TalvikApplication(int& argc, char** argv, const QString& title);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Loads Qt's Russian translations into the running application; false when
// they are not installed (Debian's qt6-translations-l10n).
bool InstallQtTranslations();
QString ApplicationTitle();

// The general error display: a box with the error's text that does not hold
// up the program, and the same line in the log.
void ShowErrorText(const QString& text);
// The same for an error: a person reads its words (Error::shown), the log
// keeps the system's own reason too.
void ShowError(const Error& e);

// Runs a handler so that no exception leaves it through the event loop:
// an error goes to the general error display and the program goes on.
void RunGuarded(const std::function<void()>& handler);
template <class Object, class Handler>
auto Guarded(Object* object, Handler handler)
{
    return [object, handler] { RunGuarded([&] { (object->*handler)(); }); };
}

}  // namespace talvik
