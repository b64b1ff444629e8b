#pragma once
// Our access layer over libpq for the chain's hub: a connection, statements
// with text parameters (values never go into the SQL text), their results,
// a transaction scope, and the array literals that carry a batch in one
// parameter. Every failure throws pg::DatabaseError (an Error of kind
// Database) with the server's message and its SQLSTATE. Text is UTF-8 on the
// connection and Unicode here.
#include "platform/Error.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace talvik::pg {

// What a server's SQLSTATE means to a person.
DatabaseTrouble TroubleOf(const QString& sqlstate);

// The error of a server or of the client library. sqlstate() tells a refused
// right ("42501") from a lost server ("08006") or a bad value ("22...").
class DatabaseError : public Error {
public:
    DatabaseError(const QString& message, QString sqlstate)
        : Error(ErrorKind::Database, sqlstate.isEmpty() ? message : message + " (SQLSTATE " + sqlstate + ")",
                sqlstate.isEmpty() ? std::nullopt : std::optional(TroubleOf(sqlstate))),
          message_(message), sqlstate_(std::move(sqlstate))
    {
    }
    const QString& message() const noexcept { return message_; }
    const QString& sqlstate() const noexcept { return sqlstate_; }

private:
    QString message_;
    QString sqlstate_;
};

// The SQLSTATEs callers act on.
inline constexpr const char* kInsufficientPrivilege = "42501";
inline constexpr const char* kConnectionFailure = "08006";
inline constexpr const char* kUnableToConnect = "08001";

using Param = std::optional<QString>;  // nullopt is NULL
using Params = std::vector<Param>;
using Option = std::pair<QString, QString>;  // a libpq keyword and its value

// The rows of one statement, all in memory.
class Result {
public:
    Result() = default;
    explicit Result(pg_result* result) : r_(result) {}
    ~Result();
    Result(Result&& other) noexcept : r_(std::exchange(other.r_, nullptr)) {}
    Result& operator=(Result&& other) noexcept;
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    int rows() const;
    int columns() const;
    QString columnName(int column) const;
    int column(const char* name) const;  // unknown names throw
    qint64 affected() const;             // rows an INSERT, UPDATE or DELETE touched
    QString command() const;             // the command tag: "INSERT 0 3", "COMMIT", ...
    bool isNull(int row, int column) const;
    QString text(int row, int column) const;  // NULL gives a null QString
    // The typed getters throw on NULL and on text that is not of the type.
    qint64 int64(int row, int column) const;
    double dbl(int row, int column) const;
    bool boolean(int row, int column) const;

private:
    void checkCell(int row, int column) const;
    pg_result* r_ = nullptr;
};

class Connection {
public:
    // conninfo: a "key=value ..." string or a postgresql:// URI; options
    // follow it and win over what it says (passfile, connect_timeout,
    // application_name, keepalives, ...). client_encoding is always UTF8.
    explicit Connection(const QString& conninfo, const std::vector<Option>& options = {});
    ~Connection();
    Connection(Connection&& other) noexcept
        : c_(std::exchange(other.c_, nullptr)), cancel_(std::exchange(other.cancel_, nullptr))
    {
    }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One statement; $1, $2, ... take params as text.
    Result exec(const QString& sql, const Params& params = {});
    // Several statements without parameters in one round trip (a schema script).
    void execScript(const QString& sql);
    // Asks the server to cancel what this connection runs now; safe from another thread.
    void cancel();
    bool broken() const;  // the server went away or the link broke
    QString user() const;
    // The SCRAM-SHA-256 verifier of a role's password, made here so that the
    // password itself never reaches the server (nor its log).
    QString encryptPassword(const QString& password, const QString& role);

private:
    [[noreturn]] void fail(pg_result* result) const;
    void check(pg_result* result) const;
    pg_conn* c_ = nullptr;
    pg_cancel* cancel_ = nullptr;  // made with the connection: cancel() only reads it
};

// A transaction for a scope: begun by the constructor, rolled back by the
// destructor unless commit() went through.
class Transaction {
public:
    enum class Access { ReadWrite, ReadOnly };
    explicit Transaction(Connection& connection, Access access = Access::ReadWrite);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Throws when the server rolled the transaction back instead (an earlier
    // statement of it failed).
    void commit();
    void rollback();

private:
    enum class State { Open, Committed, RolledBack };
    Connection& connection_;
    State state_ = State::Open;
};

// Whether a conninfo string or URI carries a password (programs take the
// password from a passfile or PGPASSWORD, never from a setting or a command
// line). Throws when the text cannot be parsed.
bool ConninfoHasPassword(const QString& conninfo);
// The keywords a conninfo string or URI sets, with their values; throws when
// the text cannot be parsed.
std::vector<Option> ConninfoOptions(const QString& conninfo);

// PostgreSQL array literals for one parameter: '{1,2,NULL}', text elements
// always double-quoted with " and \ escaped. Dates as YYYY-MM-DD, timestamps
// as YYYY-MM-DD HH:MM:SS.mmm (their zone is ignored: the hub stores local
// wall-clock times). An invalid date or time throws.
QString ArrayLiteral(const std::vector<int>& values);
QString ArrayLiteral(const std::vector<qint64>& values);
QString ArrayLiteral(const std::vector<short>& values);
QString ArrayLiteral(const std::vector<bool>& values);
QString ArrayLiteral(const std::vector<QString>& values);
QString ArrayLiteral(const std::vector<std::optional<QString>>& values);
QString ArrayLiteral(const std::vector<std::optional<qint64>>& values);
QString ArrayLiteral(const std::vector<QDate>& values);
QString ArrayLiteral(const std::vector<QDateTime>& values);

// The text forms of one value, as the parameters take them.
QString DateText(const QDate& date);
QString TimestampText(const QDateTime& timestamp);

}  // namespace talvik::pg
