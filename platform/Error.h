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

// What went wrong with a database, as far as a person can act on it.
enum class DatabaseTrouble {
    Unreachable,   // the server does not answer, or the connection to it broke
    Login,         // the server refused the user name or password
    DatabaseFile,  // the server cannot open the database named
    DiskFull,      // no room left on the database's disk
    Shutdown,      // the database is shut down on the server
    Conflict,      // another program holds the same data
    Other,
};

// The words of our own that a person reads for a database trouble: what
// failed and what to do.
QString TroubleWords(DatabaseTrouble trouble);

class Error : public std::exception {
public:
    // text is the system's own reason (the engine's text, for the log); a
    // database trouble, where known, is what a person is told of it.
    Error(ErrorKind kind, QString text, std::optional<DatabaseTrouble> trouble = std::nullopt)
        : kind_(kind), text_(std::move(text)), trouble_(trouble), utf8_(text_.toUtf8())
    {
    }
    ErrorKind kind() const noexcept { return kind_; }
    std::optional<DatabaseTrouble> trouble() const noexcept { return trouble_; }
    const QString& text() const noexcept { return text_; }
    const char* what() const noexcept override { return utf8_.constData(); }
    // What a person reads in a box: the words of our own for a known
    // trouble; a database failure with none is told in general words (the
    // reason goes to the log); any other error is its text.
    QString shown() const;

private:
    ErrorKind kind_;
    QString text_;
    std::optional<DatabaseTrouble> trouble_;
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
