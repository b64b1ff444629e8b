/*
 * Keeps the installed message handlers as process-wide statics and routes each box through them.
 * AskMessage prefers the asynchronous handler; otherwise it falls back to ShowMessage and calls
 * done at once. Without a handler, ShowMessage prints "caption: text" to the error stream and
 * answers No to a yes-or-no question, Ok otherwise.
 */
#include "platform/Messages.h"

#include <cstdio>

namespace talvik {
namespace {
MessageHandler& handler()
{
    static MessageHandler h;
    return h;
}
AsyncMessageHandler& asyncHandler()
{
    static AsyncMessageHandler h;
    return h;
}
}  // namespace

AsyncMessageHandler SetAsyncMessageHandler(AsyncMessageHandler h) { return std::exchange(asyncHandler(), std::move(h)); }

void AskMessage(const QString& text, const QString& caption, MsgIcon icon, MsgButtons buttons, MessageDone done)
{
    if (asyncHandler()) return asyncHandler()(text, caption, icon, buttons, std::move(done));
    const MsgResult result = ShowMessage(text, caption, icon, buttons);
    if (done) done(result);
}

MessageHandler SetMessageHandler(MessageHandler h)
{
    return std::exchange(handler(), std::move(h));
}

MsgResult ShowMessage(const QString& text, const QString& caption, MsgIcon icon, MsgButtons buttons)
{
    if (handler()) return handler()(text, caption, icon, buttons);
    std::fprintf(stderr, "%s: %s\n", caption.toUtf8().constData(), text.toUtf8().constData());
    return buttons == MsgButtons::YesNo ? MsgResult::No : MsgResult::Ok;
}

}  // namespace talvik
