#pragma once
// The one seam every message box of the programs goes through. The
// windowed programs install a handler that shows a real box; tests install
// one that records and answers. Without a handler the text goes to the
// error stream and the default answer is given.
#include <QString>

#include <functional>

namespace talvik {

enum class MsgIcon { None, Information, Warning, Error, Question };
enum class MsgButtons { Ok, YesNo };
enum class MsgResult { Ok, Yes, No };

using MessageHandler = std::function<MsgResult(const QString& text, const QString& caption, MsgIcon, MsgButtons)>;

using MessageDone = std::function<void(MsgResult)>;
using AsyncMessageHandler =
    std::function<void(const QString& text, const QString& caption, MsgIcon, MsgButtons, MessageDone done)>;

// Returns the previous handler, so a test can put it back.
MessageHandler SetMessageHandler(MessageHandler handler);
MsgResult ShowMessage(const QString& text, const QString& caption, MsgIcon icon, MsgButtons buttons = MsgButtons::Ok);

// A box that does not wait for its answer: done (if any) gets it later, on
// the same thread. Without an asynchronous handler the handler above
// answers at once.
AsyncMessageHandler SetAsyncMessageHandler(AsyncMessageHandler handler);
void AskMessage(const QString& text, const QString& caption, MsgIcon icon, MsgButtons buttons, MessageDone done = {});

}  // namespace talvik
