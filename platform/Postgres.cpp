/*
 * Wraps libpq for the rest of the program. Connection opens a session from a conninfo string plus
 * keyword options. exec sends one statement with its parameters as UTF-8 text, passes the reply to
 * check, and returns it owned by a Result whose getters read cells by row and column. A failed
 * reply, or a misuse caught on the client side, throws DatabaseError: server errors carry their
 * SQLSTATE, and errors found here carry an empty state. Transaction sends BEGIN, COMMIT and
 * ROLLBACK through its connection's exec and tracks whether it is still open, so its destructor
 * knows whether to roll back.
 */
#include "platform/Postgres.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>

namespace talvik::pg {

DatabaseTrouble TroubleOf(const QString& sqlstate)
{
    // SQLSTATEs are matched either by their two-character class or by exact code, and the first
    // test that matches returns. For example, "08006" starts with "08" and gives Unreachable,
    // while "57P03" is taken out of the 57P codes that otherwise mean Shutdown. Any other code
    // gives Other.
    if (sqlstate.startsWith(QLatin1String("08")) || sqlstate == QLatin1String("57P03")) return DatabaseTrouble::Unreachable;
    if (sqlstate.startsWith(QLatin1String("28"))) return DatabaseTrouble::Login;
    if (sqlstate == QLatin1String("3D000")) return DatabaseTrouble::DatabaseFile;
    if (sqlstate == QLatin1String("53100")) return DatabaseTrouble::DiskFull;
    if (sqlstate == QLatin1String("57P01") || sqlstate == QLatin1String("57P02")) return DatabaseTrouble::Shutdown;
    if (sqlstate == QLatin1String("40001") || sqlstate == QLatin1String("40P01") || sqlstate == QLatin1String("55P03"))
        return DatabaseTrouble::Conflict;
    return DatabaseTrouble::Other;
}

namespace {

// libpq returns null pointers for absent fields and messages; mapping them to "" lets callers
// simply test isEmpty().
QString utf8(const char* text) { return QString::fromUtf8(text ? text : ""); }

// The server's words of a failed statement: its primary message, and the
// detail and hint when it gave them, on one line.
QString serverMessage(const PGresult* result, const PGconn* connection)
{
    // Text is taken in fallback steps: the primary field first, then the whole error message of
    // the result (or of the connection when exec got no result at all), then the connection's
    // message. This way a lost connection still produces words.
    QString text = utf8(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)).trimmed();
    if (text.isEmpty()) text = utf8(result ? PQresultErrorMessage(result) : PQerrorMessage(connection)).trimmed();
    if (text.isEmpty()) text = utf8(PQerrorMessage(connection)).trimmed();
    // Detail and hint are appended with "; " between them, giving "primary; detail; hint".
    // simplified() then folds any line breaks in the server's text into single spaces.
    for (int field : {PG_DIAG_MESSAGE_DETAIL, PG_DIAG_MESSAGE_HINT}) {
        const QString more = utf8(PQresultErrorField(result, field)).trimmed();
        if (!more.isEmpty()) text += QStringLiteral("; ") + more;
    }
    return text.simplified();
}

// Errors found here rather than by the server carry no SQLSTATE, so DatabaseError leaves out the
// SQLSTATE suffix and the trouble kind.
[[noreturn]] void failClient(const QString& text) { throw DatabaseError(text, QString()); }

// Where the password was looked for: the passfile's line that would match.
QString missingPasswordHint(pg_conn* c)
{
    // The passfile in effect is read from the connection's own options, else from PGPASSFILE, else
    // the default path is shown as written. The hint quotes the host:port:database:user line that
    // would have matched, with an empty host shown as localhost.
    QString passfile;
    if (PQconninfoOption* options = PQconninfo(c)) {
        for (PQconninfoOption* o = options; o->keyword; ++o)
            if (std::strcmp(o->keyword, "passfile") == 0 && o->val) passfile = utf8(o->val);
        PQconninfoFree(options);
    }
    if (passfile.isEmpty()) passfile = qEnvironmentVariable("PGPASSFILE", QStringLiteral("~/.pgpass"));
    const QString host = utf8(PQhost(c));
    return QStringLiteral("(the server wants a password for %1, and the passfile %2 has no readable line matching "
                          "%3:%4:%5:%1 — host:port:database:user, * for any; a host given as a name must be written "
                          "the same way in the passfile, and the passfile must be a regular file of mode 600)")
        .arg(utf8(PQuser(c)), passfile, host.isEmpty() ? QStringLiteral("localhost") : host, utf8(PQport(c)), utf8(PQdb(c)));
}

}  // namespace

Result::~Result() { PQclear(r_); }

Result& Result::operator=(Result&& other) noexcept
{
    // Self-assignment is skipped because clearing first would free the very result being moved in.
    if (this != &other) {
        PQclear(r_);
        r_ = std::exchange(other.r_, nullptr);
    }
    return *this;
}

// A default or moved-from Result reads as 0 rows and 0 columns, so any cell access on it fails in
// checkCell.
int Result::rows() const { return r_ ? PQntuples(r_) : 0; }
int Result::columns() const { return r_ ? PQnfields(r_) : 0; }

QString Result::columnName(int column) const
{
    if (column < 0 || column >= columns()) failClient(QStringLiteral("no column %1 in the result").arg(column));
    return utf8(PQfname(r_, column));
}

// Linear search by exact, case-sensitive name; when column names repeat, the first match wins.
// failClient never returns, so no return follows the loop.
int Result::column(const char* name) const
{
    for (int i = 0; i < columns(); ++i)
        if (std::strcmp(PQfname(r_, i), name) == 0) return i;
    failClient(QStringLiteral("no column %1 in the result").arg(utf8(name)));
}

QString Result::command() const { return r_ ? utf8(PQcmdStatus(r_)) : QString(); }

qint64 Result::affected() const
{
    // PQcmdTuples gives an empty string for commands that report no row count; those, and a
    // missing result, give 0.
    const char* n = r_ ? PQcmdTuples(r_) : "";
    return *n ? QByteArray(n).toLongLong() : 0;
}

void Result::checkCell(int row, int column) const
{
    // Every cell getter reaches this check through isNull before libpq reads the cell. The message
    // states the result's size, for example "no cell (3, 0) in a result of 2 rows and 4 columns".
    if (row < 0 || row >= rows() || column < 0 || column >= columns())
        failClient(QStringLiteral("no cell (%1, %2) in a result of %3 rows and %4 columns")
                       .arg(row).arg(column).arg(rows()).arg(columns()));
}

bool Result::isNull(int row, int column) const
{
    checkCell(row, column);
    return PQgetisnull(r_, row, column) != 0;
}

QString Result::text(int row, int column) const
{
    // NULL and empty text stay distinct: NULL gives a null QString, and an empty value gives an
    // empty but non-null one.
    if (isNull(row, column)) return QString();
    return QString::fromUtf8(PQgetvalue(r_, row, column), PQgetlength(r_, row, column));
}

qint64 Result::int64(int row, int column) const
{
    // Results arrive in text format, so the number is parsed from the cell's text. "42" gives 42;
    // "4.2", or digits beyond the qint64 range, clear ok and throw an error naming the column and
    // quoting its text.
    if (isNull(row, column)) failClient(QStringLiteral("%1 is NULL where a number was expected").arg(columnName(column)));
    bool ok = false;
    const qint64 v = QByteArray(PQgetvalue(r_, row, column)).toLongLong(&ok);
    if (!ok) failClient(QStringLiteral("%1 is not an integer: %2").arg(columnName(column), text(row, column)));
    return v;
}

double Result::dbl(int row, int column) const
{
    if (isNull(row, column)) failClient(QStringLiteral("%1 is NULL where a number was expected").arg(columnName(column)));
    bool ok = false;
    const double v = QByteArray(PQgetvalue(r_, row, column)).toDouble(&ok);
    if (!ok) failClient(QStringLiteral("%1 is not a number: %2").arg(columnName(column), text(row, column)));
    return v;
}

bool Result::boolean(int row, int column) const
{
    if (isNull(row, column)) failClient(QStringLiteral("%1 is NULL where a truth value was expected").arg(columnName(column)));
    const char* v = PQgetvalue(r_, row, column);
    // PostgreSQL's text output for a boolean is "t" or "f". Any other text, for example from a
    // column of another type, throws.
    if (std::strcmp(v, "t") == 0) return true;
    if (std::strcmp(v, "f") == 0) return false;
    failClient(QStringLiteral("%1 is not a truth value: %2").arg(columnName(column), text(row, column)));
}

Connection::Connection(const QString& conninfo, const std::vector<Option>& options)
{
    std::vector<QByteArray> storage;
    // storage is reserved up front so push_back never reallocates while keys and values hold
    // pointers into it. The reserve covers two entries per option plus the fixed dbname and
    // client_encoding pairs, which make the 4.
    storage.reserve(2 * options.size() + 4);
    std::vector<const char*> keys;
    std::vector<const char*> values;
    auto add = [&](const QByteArray& key, const QByteArray& value) {
        storage.push_back(key);
        keys.push_back(storage.back().constData());
        storage.push_back(value);
        values.push_back(storage.back().constData());
    };
    // The first dbname is expanded as the conninfo; later keywords win over it.
    add("dbname", conninfo.toUtf8());
    // Options are added after dbname in their given order, so a later keyword overrides what the
    // conninfo set. client_encoding is added last, so no option can change it.
    for (const auto& [key, value] : options) add(key.toUtf8(), value.toUtf8());
    add("client_encoding", "UTF8");
    // libpq reads both arrays up to a null key, so each array gets a terminating null.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The final 1 is expand_dbname: the first dbname value is parsed as a full conninfo string or
    // URI.
    c_ = PQconnectdbParams(keys.data(), values.data(), 1);
    if (!c_) failClient(QStringLiteral("out of memory for a PostgreSQL connection"));
    // On failure the handle is finished here, because a constructor that throws never reaches the
    // destructor. The error carries kUnableToConnect.
    if (PQstatus(c_) != CONNECTION_OK) {
        QString why = utf8(PQerrorMessage(c_)).simplified();
        // libpq says only "no password supplied" when no passfile line matched.
        if (PQconnectionNeedsPassword(c_)) why += u' ' + missingPasswordHint(c_);
        PQfinish(std::exchange(c_, nullptr));
        throw DatabaseError(why, kUnableToConnect);
    }
    // The cancel object is made once, while the connection is known good, so cancel() can use it
    // without touching c_.
    cancel_ = PQgetCancel(c_);
}

Connection::~Connection()
{
    PQfreeCancel(cancel_);
    PQfinish(c_);
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        PQfreeCancel(cancel_);
        PQfinish(c_);
        c_ = std::exchange(other.c_, nullptr);
        cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
}

void Connection::fail(PGresult* result) const
{
    // The result is wrapped first so it is freed even though this function always leaves by
    // throwing.
    Result owned(result);  // freed on the way out
    QString state = utf8(PQresultErrorField(result, PG_DIAG_SQLSTATE));
    // A reply without a SQLSTATE on a dead connection is reported as kConnectionFailure, which
    // lets callers tell a lost server from other client errors.
    if (state.isEmpty() && PQstatus(c_) == CONNECTION_BAD) state = kConnectionFailure;
    throw DatabaseError(serverMessage(result, c_), state);
}

void Connection::check(PGresult* result) const
{
    // A null reply is treated as a fatal error. EMPTY_QUERY counts as success, so empty SQL text
    // passes.
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) fail(result);
}

Result Connection::exec(const QString& sql, const Params& params)
{
    if (!c_) failClient(QStringLiteral("the PostgreSQL connection is closed"));
    // As in the constructor, the reserve keeps the pointers taken into values valid. NULL
    // parameters get a null pointer and no storage, so storage never outgrows the reserve.
    std::vector<QByteArray> storage;
    storage.reserve(params.size());
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) {
        if (!p) {
            values.push_back(nullptr);
            continue;
        }
        storage.push_back(p->toUtf8());
        values.push_back(storage.back().constData());
    }
    // With a null types array the server infers the type of each $n. Null lengths and formats mean
    // text parameters, and the final 0 asks for text results, which the Result getters parse.
    PGresult* r = PQexecParams(c_, sql.toUtf8().constData(), int(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    check(r);
    return Result(r);
}

void Connection::execScript(const QString& sql)
{
    if (!c_) failClient(QStringLiteral("the PostgreSQL connection is closed"));
    // Without parameters PQexec accepts several semicolon-separated statements in one string; only
    // the result it returns is checked.
    PGresult* r = PQexec(c_, sql.toUtf8().constData());
    check(r);
    PQclear(r);
}

void Connection::cancel()
{
    if (!cancel_) return;
    // PQcancel writes any error text into why, and that text is dropped, so a cancel request that
    // fails goes unreported.
    char why[256];
    PQcancel(cancel_, why, sizeof why);
}

bool Connection::broken() const { return !c_ || PQstatus(c_) == CONNECTION_BAD; }

QString Connection::encryptPassword(const QString& password, const QString& role)
{
    if (!c_) failClient(QStringLiteral("the PostgreSQL connection is closed"));
    // The verifier is computed on the client for the named algorithm. The buffer libpq returns is
    // copied into a QString and then released with PQfreemem.
    char* verifier = PQencryptPasswordConn(c_, password.toUtf8().constData(), role.toUtf8().constData(), "scram-sha-256");
    if (!verifier) failClient(utf8(PQerrorMessage(c_)).simplified());
    const QString out = utf8(verifier);
    PQfreemem(verifier);
    return out;
}

QString Connection::user() const { return c_ ? utf8(PQuser(c_)) : QString(); }

Transaction::Transaction(Connection& connection, Access access) : connection_(connection)
{
    // BEGIN goes through exec, so a failure throws from the constructor, and since the object
    // never exists no destructor rollback follows.
    connection_.exec(access == Access::ReadOnly ? QStringLiteral("BEGIN READ ONLY") : QStringLiteral("BEGIN"));
}

Transaction::~Transaction()
{
    // Only a transaction still open is rolled back; the rollback runs through FailureOf, and its
    // outcome is discarded.
    if (state_ == State::Open) (void)FailureOf([this] { rollback(); });
}

void Transaction::commit()
{
    if (state_ != State::Open) failClient(QStringLiteral("the transaction is no longer open"));
    // The state is set before COMMIT is sent, so if COMMIT throws, the destructor sends no
    // ROLLBACK afterwards.
    state_ = State::Committed;
    // A transaction in which a statement failed ends in a rollback that the
    // server reports as a COMMIT that went through, with the tag ROLLBACK.
    if (connection_.exec(QStringLiteral("COMMIT")).command() == QLatin1String("ROLLBACK"))
        throw DatabaseError(QStringLiteral("the transaction was rolled back: a statement in it had failed"),
                            QStringLiteral("25P02"));
}

void Transaction::rollback()
{
    // Calling rollback again, or after commit, does nothing.
    if (state_ != State::Open) return;
    // The state is set before ROLLBACK is sent, so the destructor does not retry a ROLLBACK that
    // threw.
    state_ = State::RolledBack;
    connection_.exec(QStringLiteral("ROLLBACK"));
}

std::vector<Option> ConninfoOptions(const QString& conninfo)
{
    char* why = nullptr;
    // PQconninfoParse only parses the text: it does not connect and adds no defaults or
    // environment values, so the list holds what the text itself sets.
    PQconninfoOption* options = PQconninfoParse(conninfo.toUtf8().constData(), &why);
    if (!options) {
        // A null result without error text is reported as out of memory.
        const QString text = why ? utf8(why).simplified() : QStringLiteral("out of memory");
        PQfreemem(why);
        failClient(QStringLiteral("the connection string cannot be read: %1").arg(text));
    }
    std::vector<Option> given;
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (o->val && *o->val) given.emplace_back(utf8(o->keyword), utf8(o->val));
    PQconninfoFree(options);
    return given;
}

bool ConninfoHasPassword(const QString& conninfo)
{
    const std::vector<Option> given = ConninfoOptions(conninfo);
    return std::any_of(given.begin(), given.end(), [](const Option& o) { return o.first == QLatin1String("password"); });
}

QString DateText(const QDate& date)
{
    // Only valid dates in years 1 to 9999 pass, so the ISO form always has a four-digit year; year
    // 0 or year 10000 throws.
    if (!date.isValid() || date.year() < 1 || date.year() > 9999)
        failClient(QStringLiteral("a date out of the range the hub keeps"));
    return date.toString(Qt::ISODate);
}

QString TimestampText(const QDateTime& timestamp)
{
    if (!timestamp.isValid()) failClient(QStringLiteral("an invalid timestamp"));
    // The zone is dropped: date and time are taken as the QDateTime holds them, to the
    // millisecond. An invalid timestamp throws here, and an out-of-range year throws in DateText.
    return DateText(timestamp.date()) + u' ' + timestamp.time().toString(QStringLiteral("HH:mm:ss.zzz"));
}

namespace {

// Inside an array literal only a double quote and a backslash need escaping, so a"b becomes
// "a\"b".
QString quoted(const QString& s)
{
    QString out;
    out.reserve(s.size() + 2);
    out += u'"';
    for (QChar ch : s) {
        if (ch == u'"' || ch == u'\\') out += u'\\';
        out += ch;
    }
    out += u'"';
    return out;
}

QString element(int v) { return QString::number(v); }
QString element(qint64 v) { return QString::number(v); }
QString element(short v) { return QString::number(v); }
QString element(bool v) { return v ? QStringLiteral("t") : QStringLiteral("f"); }
QString element(const QString& v) { return quoted(v); }
// Dates stay unquoted because YYYY-MM-DD holds no comma, brace or space; timestamps contain a
// space, so they are quoted.
QString element(const QDate& v) { return DateText(v); }
QString element(const QDateTime& v) { return quoted(TimestampText(v)); }
template <class T>
QString element(const std::optional<T>& v)
{
    // nullopt writes the bare word NULL, which the array reads as a null element. A string "NULL"
    // goes through quoted() and so stays text.
    return v ? element(*v) : QStringLiteral("NULL");
}

template <class Values>
QString literal(const Values& values)
{
    // Elements are joined by commas inside braces, so an empty vector gives {} and three ints give
    // {1,2,3}.
    QString out = QStringLiteral("{");
    bool first = true;
    for (const auto& v : values) {
        if (!first) out += u',';
        first = false;
        out += element(v);
    }
    return out + u'}';
}

}  // namespace

QString ArrayLiteral(const std::vector<int>& values) { return literal(values); }
QString ArrayLiteral(const std::vector<qint64>& values) { return literal(values); }
QString ArrayLiteral(const std::vector<short>& values) { return literal(values); }
QString ArrayLiteral(const std::vector<QString>& values) { return literal(values); }
QString ArrayLiteral(const std::vector<std::optional<QString>>& values) { return literal(values); }
QString ArrayLiteral(const std::vector<std::optional<qint64>>& values) { return literal(values); }
QString ArrayLiteral(const std::vector<QDate>& values) { return literal(values); }
QString ArrayLiteral(const std::vector<QDateTime>& values) { return literal(values); }

// std::vector<bool> hands out proxy objects, so each one is converted to bool explicitly before
// element writes t or f.
QString ArrayLiteral(const std::vector<bool>& values)
{
    QString out = QStringLiteral("{");
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += u',';
        out += element(bool(values[i]));
    }
    return out + u'}';
}

}  // namespace talvik::pg
