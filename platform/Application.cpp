#include "platform/Application.h"

#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Messages.h"

namespace talvik {

void ShowErrorText(const QString& text)
{
    Log(LogLevel::Error, text);
    AskMessage(text, QApplication::applicationDisplayName(), MsgIcon::Error, MsgButtons::Ok);
}

void RunGuarded(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const Error& e) {
        ShowErrorText(e.text());
    } catch (const std::exception& e) {
        ShowErrorText(QString::fromUtf8(e.what()));
    }
}

bool TalvikApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const Error& e) {
        ShowErrorText(e.text());
    } catch (const std::exception& e) {
        ShowErrorText(QString::fromUtf8(e.what()));
    }
    return true;
}

}  // namespace talvik
