#pragma once
// The windowed programs' application object: every exception that reaches
// the event loop is shown in a message box with its text, and the program goes on.
#include <QApplication>

namespace talvik {

class TalvikApplication : public QApplication {
public:
    TalvikApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

// The general error handler's box, for code that catches an error itself
// but must still show it (timer handlers that switch themselves on again).
void ShowErrorText(const QString& text);

}  // namespace talvik
