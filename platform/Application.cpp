#include "platform/Application.h"

#include "platform/Error.h"
#include "platform/Messages.h"

namespace talvik {

void ShowErrorText(const QString& text)
{
    ShowMessage(text, QApplication::applicationDisplayName(), MsgIcon::Error);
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
