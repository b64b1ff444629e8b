#pragma once
// Our access layer over the Firebird client library's OO API: a connection,
// transactions with explicit parameter lists, a query data set that keeps
// its rows after the commit, a stored-procedure component and a plain
// statement. Every database error throws Error(ErrorKind::Database) with
// the server's message. Text is WIN1251 on the connection and Unicode here.
// A database name that is a file path opens it with the embedded engine;
// "host:path" goes through a Firebird server.
#include "platform/DateTime.h"
#include "platform/Error.h"

#include <QStringList>
#include <QVariant>

class QIODevice;

#include <atomic>
#include <memory>
#include <vector>

namespace talvik::fb {

class Transaction;

// The client library shuts every connection down when the process gets
// SIGINT or SIGTERM, leaving the program without its database. Programs
// that stop cleanly on those signals themselves call this first.
void KeepConnectionsOnSignals();

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    QString DatabaseName;
    QStringList Params;  // "user_name=SYSDBA", "password=...", "lc_ctype=WIN1251", "set_page_buffers=1024"
    int SQLDialect = 3;

    void Open();
    void Close();  // ends every active transaction of this connection first (rolled back)
    bool Connected() const;
    // Asks the server whether the attachment still stands (a round trip).
    bool Alive(QString* why = nullptr) const;  // why: the server's words when not
    // Called from another thread: the statement this connection runs now
    // fails with the server's "operation was cancelled"; nothing when none runs.
    void CancelOperation();
    // Called from another thread: the call this connection waits in now
    // fails at once, even when its server does not answer; the connection
    // is lost (Close it).
    void AbortOperation();
    // Takes over other's attachment (one made on a worker thread), closing
    // this one's first; other is left closed, without active transactions.
    void TakeOver(Connection& other);
    void DropDatabase();  // deletes the connected database

    // Makes a new database at DatabaseName (default character set WIN1251)
    // and stays connected to it; fails when one exists.
    void Create();

    struct Impl;
    Impl& impl() const { return *d_; }

private:
    std::unique_ptr<Impl> d_;
};

class Transaction {
public:
    explicit Transaction(Connection& connection);
    // One started at once with these parameters: the usual way to work in a
    // transaction of one's own (fb::Transaction t(c, fb::Transaction::ReadCommitted)).
    Transaction(Connection& connection, const QStringList& params);
    ~Transaction();  // an active transaction is rolled back
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    QStringList Params;  // "read"/"write", "nowait", "rec_version", "read_committed", ...
    // A read-only transaction that sees what others have committed and waits for nothing.
    static const QStringList ReadCommitted;
    // A writer that sees what others have committed and waits for no lock.
    static const QStringList WriteCommitted;
    void StartTransaction();
    void Commit();
    void Rollback();
    bool Active() const;

    Connection& connection() const { return connection_; }
    struct Impl;
    Impl& impl() const { return *d_; }

private:
    Connection& connection_;
    std::unique_ptr<Impl> d_;
};

// One field value: NULL, an integer, a floating number, text, a date, a
// time of day or a timestamp (QVariant of qint64, double, QString, QDate, QTime, QDateTime).
class Field {
public:
    Field() = default;
    explicit Field(QVariant v) : v_(std::move(v)) {}
    bool IsNull() const { return v_.isNull(); }
    qint64 AsInteger() const { return v_.toLongLong(); }
    QString AsString() const;
    TDateTime AsDateTime() const;  // dates at 00:00; times on day 0
    const QVariant& value() const { return v_; }

private:
    QVariant v_;
};

// A prepared statement with named parameters (":YEAR"), prepared once and
// kept while its text stays the same.
class Query {
public:
    Query(Connection& connection, Transaction& transaction);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    void SetSQL(const QString& sql);
    const QString& SQL() const { return sql_; }
    QStringList ParamNames() const;
    void SetParam(const QString& name, const QVariant& value);  // unknown names throw
    void SetParamAt(int index, const QVariant& value);         // by position in the text
    void ClearParams();  // every parameter NULL

    void Open();  // runs the query and fetches every row into memory
    void Close();
    bool Active() const { return active_; }
    // Rows made elsewhere (a sum over several databases), held as if fetched.
    void SetRows(const QStringList& fieldNames, std::vector<std::vector<QVariant>> rows);
    const std::vector<std::vector<QVariant>>& Rows() const { return rows_; }
    void ExecSQL();  // a statement without rows, or EXECUTE PROCEDURE with its one row of outputs

    int RecordCount() const { return int(rows_.size()); }
    int FieldCount() const { return int(fieldNames_.size()); }
    const QStringList& FieldNames() const { return fieldNames_; }
    Field FieldAt(int row, int column) const;
    Field FieldByName(int row, const QString& name) const;  // unknown names throw

private:
    void prepare();
    Connection& connection_;
    Transaction& transaction_;
    QString sql_;
    struct Prepared;
    std::unique_ptr<Prepared> prepared_;
    std::vector<QVariant> params_;
    QStringList fieldNames_;
    std::vector<std::vector<QVariant>> rows_;
    bool active_ = false;
};

// An executable stored procedure by name. Parameters are set by name (an
// unset one is NULL); outputs are read by name after ExecProc. The call
// starts its transaction when none is active and commits after it unless
// AutoCommit is off.
class StoredProc {
public:
    StoredProc(Connection& connection, Transaction& transaction);
    ~StoredProc();
    StoredProc(const StoredProc&) = delete;
    StoredProc& operator=(const StoredProc&) = delete;

    void SetProcName(const QString& name);
    bool AutoCommit = true;
    void SetParam(const QString& name, const QVariant& value);
    void ExecProc();
    Field ParamByName(const QString& outputName) const;

private:
    void prepareCall();
    Connection& connection_;
    Transaction& transaction_;
    QString name_;
    std::unique_ptr<Query> call_;
    QStringList inputs_;
    std::vector<QVariant> outputs_;
    QStringList outputNames_;
};

// Splits ":NAME" parameters out of SQL text (not inside quotes or comments):
// the text with "?" in their place and the names in order, upper-cased.
std::pair<QString, QStringList> parseNamedParams(const QString& sql);

// Runs a script in the form isql takes (SET TERM, statements ended by the
// terminator, comments), committing after every statement.
void ExecuteScript(Connection& connection, const QString& script);
// Runs one statement without parameters in the transaction (started when
// it is not), in a single round trip to a server.
void ExecuteImmediate(Transaction& transaction, const QString& sql);
// The statements of an isql script (SET TERM followed, comments dropped).
QStringList SplitScript(const QString& script);
// Runs statements each in its own transaction, or all of them in one that
// commits only when every one has run.
void ExecuteStatements(Connection& connection, const QStringList& statements, bool oneTransaction);
// Whether the database has the table (an older one may lack a newer table),
// asked in a read transaction of its own.
bool TableExists(Connection& connection, const QString& table);

// Backs a database up through the services manager of the engine that
// holds it ("service_mgr" for the embedded engine, the one way to reach a
// file this process holds; "host:service_mgr" for a server). The backup is
// streamed through this process, so its file is written with this process's
// rights wherever the server runs. params: "user_name=...", "password=...".
// Throws Error with the engine's words. Once *cancel is set (from any
// thread) the backup ends within about a second, detached from the service,
// which ends it on the engine's side, and throws.
void BackupDatabase(const QString& service, const QString& database, const QStringList& params, QIODevice& out,
                    const std::atomic<bool>* cancel = nullptr);

}  // namespace talvik::fb
