#pragma once
// The one exception type of the system. Device operations never throw (they
// return false with a result code); what does throw reaches the programs'
// general error handler, which shows text() in a message box.
#include <QByteArray>
#include <QString>
#include <exception>
#include <optional>
#include <utility>

namespace talvik {

enum class ErrorKind {
    InvalidDataType,  // a setting holds another registry type than the read asks for
    Database,         // anything the database server or client library reports
    File,             // a file the user asked for cannot be read or written
};

class Error : public std::exception {
public:
    Error(ErrorKind kind, QString text) : kind_(kind), text_(std::move(text)), utf8_(text_.toUtf8()) {}
    ErrorKind kind() const noexcept { return kind_; }
    const QString& text() const noexcept { return text_; }
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    ErrorKind kind_;
    QString text_;
    QByteArray utf8_;
};

// Runs work at a task's boundary, where what it throws must stop: nothing
// when it went through, else the reason (an Error's own text, another
// exception's message).
template <class Work>
std::optional<QString> FailureOf(Work&& work) noexcept
{
    try {
        std::forward<Work>(work)();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
    return std::nullopt;
}

}  // namespace talvik
