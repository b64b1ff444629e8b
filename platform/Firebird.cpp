/*
 * Wraps the Firebird client's object interface in a small layer of connections, transactions,
 * queries and stored procedures, with script execution and a streaming backup through the services
 * manager. A Connection owns the attachment, keeps a list of its live Transactions and counts a
 * generation that each successful attach raises; an older generation silently ends transactions
 * and makes Queries prepare again. A Query turns ":NAME" parameters into "?" with SqlTokens,
 * prepares within an active transaction, writes QVariants into the engine's message buffer with
 * writeField and reads every fetched row into memory with readField. Engine failures become Error
 * with a DatabaseTrouble decoded from the status vector. SQL text and string values go to the
 * engine in Windows-1251, and database names in UTF-8.
 */
#include "platform/Firebird.h"

#include "platform/Cp1251.h"

#include <QIODevice>
#include <QStringDecoder>

#include <firebird/Interface.h>
#include <dlfcn.h>
#include <ibase.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace talvik::fb {

using namespace Firebird;

namespace {

// Fetched once on first use; the function-local static makes that first call thread-safe.
IMaster* master()
{
    static IMaster* const m = fb_get_master_interface();
    return m;
}

// Registered as the shutdown callback. For a shutdown caused by a signal it answers nonzero, so
// the client library keeps its connections when the process gets a signal. Any other reason
// returns 0 and the shutdown goes on.
int vetoSignalShutdown(int reason, int, void*)
{
    return reason == fb_shutrsn_signal ? 1 : 0;  // not FB_SUCCESS: the shutdown is called off
}
}  // namespace

void KeepConnectionsOnSignals()
{
    ISC_STATUS_ARRAY status{};
    // fb_shut_confirmation has the callback consulted before a shutdown. The returned status is
    // not checked.
    fb_shutdown_callback(status, vetoSignalShutdown, fb_shut_confirmation, nullptr);
}

namespace {
// The embedded engine's threads can outlive an attach it refused (a file
// another process's engine holds); the plugin manager unloading the module
// under them crashes the process at its exit. Once loaded, the module stays.
void keepEngineLoaded()
{
    static std::atomic<bool> kept{false};
    // RTLD_NOLOAD only looks up a module that is already loaded, and RTLD_NODELETE pins it. The
    // flag is set only after a success, so calls made before the engine is loaded keep trying. The
    // returned handle is never closed, which keeps that extra reference.
    if (!kept.load(std::memory_order_relaxed) && ::dlopen("libEngine12.so", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
        kept.store(true, std::memory_order_relaxed);
}

// The dispatcher lives as long as the process: releasing it at exit would
// race the client library's own shutdown.
IProvider* dispatcher()
{
    static IProvider* const p = master()->getDispatcher();
    return p;
}

// Errors raised by this layer itself carry no DatabaseTrouble, and their texts are English, so
// Error::shown reports them in the general database words.
[[noreturn]] void fail(const QString& text) { throw Error(ErrorKind::Database, text); }

// Owns one engine status object for a run of calls. Several calls may record into it, and only
// check() turns a recorded error into an Error. The wrapper is what the interface methods take.
class Status {
public:
    Status() : raw_(master()->getStatus()), wrap_(raw_) {}
    ~Status() { raw_->dispose(); }
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;
    CheckStatusWrapper* get() { return &wrap_; }
    bool failed() { return (wrap_.getState() & IStatus::STATE_ERRORS) != 0; }
    QString text()
    {
        // formatStatus is limited to this 4096-byte buffer, which is then read as a NUL-terminated
        // string.
        char buf[4096];
        master()->getUtilInterface()->formatStatus(buf, sizeof buf, &wrap_);
        const QByteArray bytes(buf);
        // The text is tried as UTF-8 first. Any invalid sequence makes the whole text be reread as
        // Windows-1251.
        QStringDecoder utf8(QStringDecoder::Utf8);
        QString decoded = utf8.decode(bytes);
        if (utf8.hasError()) decoded = fromCp1251(bytes);
        return decoded.trimmed();
    }
    void check()
    {
        // The thrown Error carries both the engine's text, for the log, and the trouble decoded
        // from the same status.
        if (failed()) throw Error(ErrorKind::Database, text(), trouble());
    }
    // What the engine's error codes mean to a person.
    DatabaseTrouble trouble()
    {
        // The system's own error first: a full disk fails a write whatever the engine calls it.
        for (const intptr_t* v = wrap_.getErrors(); v && *v != isc_arg_end; v += *v == isc_arg_cstring ? 3 : 2)
            if (*v == isc_arg_unix && v[1] == ENOSPC) return DatabaseTrouble::DiskFull;
        // The vector is a series of tag/value pairs ending at isc_arg_end; isc_arg_cstring carries
        // a length and a pointer, hence its step of 3. Only gds codes count in this pass. The
        // first recognised code in vector order decides, and unknown codes are skipped. Example:
        // network_error followed by net_read_err gives Unreachable on the first.
        for (const intptr_t* v = wrap_.getErrors(); v && *v != isc_arg_end; v += *v == isc_arg_cstring ? 3 : 2) {
            if (*v != isc_arg_gds) continue;
            switch (v[1]) {
            // Never reaching the server, losing the connection, or having it refused all map to
            // Unreachable.
            case isc_network_error:
            case isc_net_connect_err:
            case isc_net_read_err:
            case isc_net_write_err:
            case isc_conn_lost:
            case isc_lost_db_connection:
            case isc_att_shutdown:
            case isc_connect_reject:
                return DatabaseTrouble::Unreachable;
            case isc_login:
                return DatabaseTrouble::Login;
            // Failures of the server to read or accept the named file map to DatabaseFile.
            case isc_io_error:
            case isc_bad_db_format:
            case isc_unavailable:
                return DatabaseTrouble::DatabaseFile;
            case isc_shutdown:
                return DatabaseTrouble::Shutdown;
            case isc_lock_conflict:
            case isc_deadlock:
            case isc_update_conflict:
                return DatabaseTrouble::Conflict;
            default:
                break;
            }
        }
        // Reached when no code is recognised or the vector is empty.
        return DatabaseTrouble::Other;
    }

private:
    // Owned; disposed in the destructor, which is why copying is deleted.
    IStatus* raw_;
    // Wraps raw_ so that interface calls record their errors instead of throwing them.
    CheckStatusWrapper wrap_;
};

// Deleter for engine interfaces. The requires-expression picks at compile time: reference-counted
// objects are released, the rest disposed. A null pointer is ignored.
template <class T>
struct Releaser {
    void operator()(T* p) const
    {
        if (!p) return;
        if constexpr (requires { p->release(); }) p->release();
        else p->dispose();  // builders are disposable, not counted
    }
};
// When an engine call such as commit or detach has already freed the object, the Ref must be
// release()d rather than reset, or the object would be freed twice.
template <class T>
using Ref = std::unique_ptr<T, Releaser<T>>;

// Firebird dates count days from 17 November 1858, times 1/10000 seconds.
constexpr qint64 kJulianOfFirebirdEpoch = 2400001;

// Example: ISC date 0 plus 2400001 is Julian day 2400001, which QDate reads as 17 November 1858.
QDate toQDate(ISC_DATE d) { return QDate::fromJulianDay(qint64(d) + kJulianOfFirebirdEpoch); }
ISC_DATE toIscDate(const QDate& d) { return ISC_DATE(d.toJulianDay() - kJulianOfFirebirdEpoch); }
// ISC time counts 1/10000 s, so dividing by 10 gives milliseconds and drops the fourth decimal.
// Example: 360000000 units is 36000000 ms, which is 10:00.
QTime toQTime(ISC_TIME t) { return QTime::fromMSecsSinceStartOfDay(int(t / 10)); }
// QTime keeps only milliseconds, so the last decimal digit written is always 0.
ISC_TIME toIscTime(const QTime& t) { return ISC_TIME(t.msecsSinceStartOfDay()) * 10; }

// Accepts a date or a date-time (its time dropped). Any other variant, strings included, throws.
QDate variantDate(const QVariant& v)
{
    if (v.typeId() == QMetaType::QDateTime) return v.toDateTime().date();
    if (v.typeId() == QMetaType::QDate) return v.toDate();
    fail(QStringLiteral("a date is expected, not '%1'").arg(v.toString()));
}

// Accepts a time or a date-time (its date dropped). Any other variant throws.
QTime variantTime(const QVariant& v)
{
    if (v.typeId() == QMetaType::QDateTime) return v.toDateTime().time();
    if (v.typeId() == QMetaType::QTime) return v.toTime();
    fail(QStringLiteral("a time is expected, not '%1'").arg(v.toString()));
}

template <class Int>
void putInteger(unsigned char* at, const QVariant& v, int scale)
{
    bool ok = false;
    double value = v.toDouble(&ok);
    if (!ok) fail(QStringLiteral("a number is expected, not '%1'").arg(v.toString()));
    value = std::round(value * std::pow(10.0, -scale));
    if (value < double(std::numeric_limits<Int>::min()) || value > double(std::numeric_limits<Int>::max()))
        fail(QStringLiteral("arithmetic exception, numeric overflow, or string truncation"));
    const Int x = Int(value);
    std::memcpy(at, &x, sizeof x);
}

// Scale 0 gives a qint64 variant and any other scale gives a double. Example: 1234 at scale -2
// reads as 12.34, to double precision.
template <class Int>
QVariant getInteger(const unsigned char* at, int scale)
{
    Int x;
    std::memcpy(&x, at, sizeof x);
    if (scale == 0) return QVariant(qint64(x));
    return QVariant(double(x) * std::pow(10.0, scale));
}

// Where one field of a message lives and what it holds, read once at prepare time.
struct FieldDesc {
    // Offsets point into the message buffer that the metadata describes. nullOffset locates a
    // short null indicator. writeField and readField treat length as the room for the value, with
    // VARYING's 2-byte count stored before it.
    unsigned type, offset, nullOffset, length;
    int scale;
};

// One Status serves every getter call and is checked once at the end. Values read after a failed
// call are never used, because check() throws. Metadata with no fields gives an empty vector.
std::vector<FieldDesc> describe(IMessageMetadata* meta)
{
    Status st;
    std::vector<FieldDesc> out(meta->getCount(st.get()));
    for (unsigned i = 0; i < out.size(); ++i)
        out[i] = {meta->getType(st.get(), i), meta->getOffset(st.get(), i), meta->getNullOffset(st.get(), i),
                  meta->getLength(st.get(), i), meta->getScale(st.get(), i)};
    st.check();
    return out;
}

// Fills one field of a message buffer from a QVariant. A null variant sets the indicator to -1 and
// leaves the data bytes as they were.
void writeField(const FieldDesc& desc, unsigned char* buf, const QVariant& v)
{
    const unsigned type = desc.type, offset = desc.offset, nullOffset = desc.nullOffset, length = desc.length;
    const int scale = desc.scale;
    auto* null = reinterpret_cast<short*>(buf + nullOffset);
    unsigned char* at = buf + offset;
    if (v.isNull()) {
        *null = -1;
        return;
    }
    *null = 0;
    switch (type) {
    case SQL_SHORT: putInteger<int16_t>(at, v, scale); break;
    case SQL_LONG: putInteger<int32_t>(at, v, scale); break;
    case SQL_INT64: putInteger<int64_t>(at, v, scale); break;
    case SQL_FLOAT: {
        const float f = v.toFloat();
        std::memcpy(at, &f, sizeof f);
        break;
    }
    case SQL_DOUBLE: {
        const double d = v.toDouble();
        std::memcpy(at, &d, sizeof d);
        break;
    }
    // Whatever QVariant::toBool makes of the value is stored as one byte, 1 or 0.
    case SQL_BOOLEAN: *at = v.toBool() ? 1 : 0; break;
    case SQL_TEXT:
    case SQL_VARYING: {
        // The limit is checked in Windows-1251 bytes, one per character. Example: "Иванов" is 6
        // bytes, so it fails for a field of length 5.
        const QByteArray bytes = toCp1251(v.toString());
        if (unsigned(bytes.size()) > length)
            fail(QStringLiteral("arithmetic exception, numeric overflow, or string truncation\n"
                                "string right truncation: '%1' is longer than %2 characters")
                     .arg(v.toString()).arg(length));
        // VARYING gets its 2-byte count and then the bytes. CHAR is filled with spaces over its
        // whole length before the text is copied, so it is always full width.
        if (type == SQL_VARYING) {
            const uint16_t n = uint16_t(bytes.size());
            std::memcpy(at, &n, sizeof n);
            std::memcpy(at + 2, bytes.constData(), n);
        } else {
            std::memset(at, ' ', length);
            std::memcpy(at, bytes.constData(), size_t(bytes.size()));
        }
        break;
    }
    case SQL_TYPE_DATE: {
        const ISC_DATE d = toIscDate(variantDate(v));
        std::memcpy(at, &d, sizeof d);
        break;
    }
    case SQL_TYPE_TIME: {
        const ISC_TIME t = toIscTime(variantTime(v));
        std::memcpy(at, &t, sizeof t);
        break;
    }
    case SQL_TIMESTAMP: {
        // A plain QDate becomes midnight of that day. Anything else is read through toDateTime.
        const QDateTime dt = v.typeId() == QMetaType::QDate ? QDateTime(v.toDate(), QTime(0, 0)) : v.toDateTime();
        ISC_TIMESTAMP ts{toIscDate(dt.date()), toIscTime(dt.time())};
        std::memcpy(at, &ts, sizeof ts);
        break;
    }
    // Types not listed above, BLOBs among them, are refused with an Error.
    default: fail(QStringLiteral("parameter type %1 is not supported").arg(type));
    }
}

// A NULL column gives an invalid QVariant, for which isNull() is true. Other values come back in
// Qt types: integers as qint64 or double by scale, text decoded from Windows-1251, and dates and
// times as QDate, QTime or QDateTime.
QVariant readField(const FieldDesc& desc, const unsigned char* buf)
{
    const unsigned type = desc.type, offset = desc.offset, nullOffset = desc.nullOffset, length = desc.length;
    const int scale = desc.scale;
    if (*reinterpret_cast<const short*>(buf + nullOffset)) return {};
    const unsigned char* at = buf + offset;
    switch (type) {
    case SQL_SHORT: return getInteger<int16_t>(at, scale);
    case SQL_LONG: return getInteger<int32_t>(at, scale);
    case SQL_INT64: return getInteger<int64_t>(at, scale);
    case SQL_FLOAT: {
        float f;
        std::memcpy(&f, at, sizeof f);
        return double(f);
    }
    case SQL_DOUBLE: {
        double d;
        std::memcpy(&d, at, sizeof d);
        return d;
    }
    // BOOLEAN comes back as the integer 0 or 1, not as a bool.
    case SQL_BOOLEAN: return qint64(*at != 0);
    case SQL_TEXT: {
        // CHAR arrives padded to its full length, and the trailing spaces are stripped. A value
        // that really ended in spaces loses them too.
        QByteArray bytes(reinterpret_cast<const char*>(at), int(length));
        while (bytes.endsWith(' ')) bytes.chop(1);
        return fromCp1251(bytes);
    }
    case SQL_VARYING: {
        uint16_t n;
        std::memcpy(&n, at, sizeof n);
        return fromCp1251(QByteArrayView(reinterpret_cast<const char*>(at + 2), n));
    }
    case SQL_TYPE_DATE: {
        ISC_DATE d;
        std::memcpy(&d, at, sizeof d);
        return toQDate(d);
    }
    case SQL_TYPE_TIME: {
        ISC_TIME t;
        std::memcpy(&t, at, sizeof t);
        return toQTime(t);
    }
    case SQL_TIMESTAMP: {
        ISC_TIMESTAMP ts;
        std::memcpy(&ts, at, sizeof ts);
        // The QDateTime is built in local time, with no time zone taken from the engine.
        return QDateTime(toQDate(ts.timestamp_date), toQTime(ts.timestamp_time));
    }
    default: fail(QStringLiteral("column type %1 is not supported").arg(type));
    }
}

}  // namespace

// ---- connection ----

struct Connection::Impl {
    // Changes of the handle, and the cancellation from another thread, hold
    // it; the connection's own calls (on its one thread) need not.
    std::mutex handle;
    // Null while not connected; Connected() tests only this.
    Ref<IAttachment> attachment;
    // Each Transaction adds itself here in its constructor and removes itself in its destructor,
    // so Close, TakeOver and DropDatabase can roll back what is still running. The pointers are
    // not owned.
    std::vector<Transaction*> transactions;
    int generation = 0;  // changes with every opening, so statements are prepared anew
};

Connection::Connection() : d_(std::make_unique<Impl>()) {}
Connection::~Connection()
{
    // A destructor must not throw, so an Error from closing is swallowed here.
    try {
        Close();
    } catch (const Error&) {
        // the attachment is released below in any case
    }
}

namespace {

// Builds the database parameter block from "name=value" strings. Names are trimmed and compared in
// lower case, and an unknown name throws. The value is everything after the first "=", untrimmed.
// Example: "password=a=b" gives the value "a=b".
Ref<IXpbBuilder> connectionBlock(const QStringList& params, int dialect)
{
    Status st;
    Ref<IXpbBuilder> dpb(master()->getUtilInterface()->getXpbBuilder(st.get(), IXpbBuilder::DPB, nullptr, 0));
    st.check();
    // Declares the database name UTF-8, matching the toUtf8 encoding in Open and Create.
    dpb->insertTag(st.get(), isc_dpb_utf8_filename);
    for (const QString& p : params) {
        const QString name = p.section(u'=', 0, 0).trimmed().toLower();
        const QByteArray value = p.section(u'=', 1).toUtf8();
        if (name == QLatin1String("set_page_buffers")) {  // the database's own page cache, kept in its header
            bool ok = false;
            const int pages = value.toInt(&ok);
            // A non-number, or fewer than 50 pages, throws before any connection is tried.
            if (!ok || pages < 50) fail(QStringLiteral("a page cache of '%1' pages").arg(QString::fromUtf8(value)));
            dpb->insertInt(st.get(), isc_dpb_set_page_buffers, pages);
            continue;
        }
        if (name == QLatin1String("connect_timeout")) {  // seconds to reach a server
            bool ok = false;
            const int seconds = value.toInt(&ok);
            if (!ok || seconds < 1) fail(QStringLiteral("a connect time-out of '%1' seconds").arg(QString::fromUtf8(value)));
            dpb->insertInt(st.get(), isc_dpb_connect_timeout, seconds);
            continue;
        }
        // The remaining names map to string tags; 0 marks a name not in this list.
        const unsigned char tag = name == QLatin1String("user_name")       ? isc_dpb_user_name
                                  : name == QLatin1String("password")      ? isc_dpb_password
                                  : name == QLatin1String("lc_ctype")      ? isc_dpb_lc_ctype
                                  : name == QLatin1String("sql_role_name") ? isc_dpb_sql_role_name
                                                                            : 0;
        if (!tag) fail(QStringLiteral("unknown connection parameter '%1'").arg(name));
        dpb->insertString(st.get(), tag, value.constData());
    }
    // The dialect is added after all the user's parameters.
    dpb->insertInt(st.get(), isc_dpb_sql_dialect, dialect);
    st.check();
    return dpb;
}

}  // namespace

// Does nothing when already attached, so a changed DatabaseName takes effect only after Close.
// Each successful attach raises the generation, which ends transactions and invalidates prepared
// statements of any earlier attachment.
void Connection::Open()
{
    if (Connected()) return;
    Ref<IXpbBuilder> dpb = connectionBlock(Params, SQLDialect);
    Status st;
    const QByteArray name = DatabaseName.toUtf8();
    IAttachment* a = dispatcher()->attachDatabase(st.get(), name.constData(), dpb->getBufferLength(st.get()),
                                                  dpb->getBuffer(st.get()));
    // Pinned right after the attach call and before the status is checked, so the engine is also
    // pinned when the attach failed.
    keepEngineLoaded();
    st.check();
    {
        // Only the handle's swap is locked, so CancelOperation on another thread sees either no
        // attachment or a whole one.
        std::lock_guard lock(d_->handle);
        d_->attachment.reset(a);
    }
    ++d_->generation;
}

// Rolls back the active transactions first and swallows their errors. A failed detach still drops
// the handle, so after Close the connection is always disconnected.
void Connection::Close()
{
    if (!d_->attachment) return;
    for (Transaction* t : d_->transactions)
        if (t->Active()) {
            try {
                t->Rollback();
            } catch (const Error&) {
                // the connection may be gone already; detaching ends the transaction
            }
        }
    Status st;
    d_->attachment->detach(st.get());
    std::lock_guard lock(d_->handle);
    if (st.failed()) {
        d_->attachment.reset();  // a lost connection: just let go of the handle
        return;
    }
    (void)d_->attachment.release();  // detach released it
}

bool Connection::Connected() const { return bool(d_->attachment); }

// Pings the server and returns true only if the round trip succeeds. On failure the engine's text
// goes to why when it is given, and the attachment is kept.
bool Connection::Alive(QString* why) const
{
    if (!d_->attachment) {
        if (why) *why = QStringLiteral("the database is not connected");
        return false;
    }
    Status st;
    d_->attachment->ping(st.get());
    if (!st.failed()) return true;
    if (why) *why = st.text();
    return false;
}

namespace {
// The attachment, held for a call from another thread while its own may let go of it.
Ref<IAttachment> borrowed(std::mutex& handle, const Ref<IAttachment>& attachment)
{
    std::lock_guard lock(handle);
    if (!attachment) return nullptr;
    // addRef under the lock gives the caller its own reference, so the object survives even if the
    // owning thread closes the connection meanwhile. The returned Ref drops that reference when it
    // goes.
    attachment->addRef();
    return Ref<IAttachment>(attachment.get());
}
}  // namespace

void Connection::CancelOperation()
{
    const Ref<IAttachment> a = borrowed(d_->handle, d_->attachment);
    if (!a) return;
    Status st;
    // fb_cancel_raise makes the call now running fail with a cancellation error. The status is not
    // checked.
    a->cancelOperation(st.get(), fb_cancel_raise);  // nothing running to cancel is no fault
}

void Connection::AbortOperation()
{
    const Ref<IAttachment> a = borrowed(d_->handle, d_->attachment);
    if (!a) return;
    Status st;
    // A server that does not answer never sees a cancellation: the client's
    // end of the connection is shut instead, and the call waiting on it fails.
    a->cancelOperation(st.get(), fb_cancel_abort);
}

// Moves other's attachment and settings into this connection. This one is closed first. Other's
// active transactions are rolled back, and here a failed rollback throws. Both generations are
// raised, so every transaction and prepared query of either side is taken as ended. Other is left
// disconnected.
void Connection::TakeOver(Connection& other)
{
    if (&other == this) return;
    Close();
    for (Transaction* t : other.d_->transactions)
        if (t->Active()) t->Rollback();
    {
        // scoped_lock takes both mutexes without deadlock even when two threads take over in
        // opposite directions.
        std::scoped_lock lock(d_->handle, other.d_->handle);
        d_->attachment = std::move(other.d_->attachment);
    }
    DatabaseName = other.DatabaseName;
    Params = other.Params;
    SQLDialect = other.SQLDialect;
    ++d_->generation;
    ++other.d_->generation;
}

// A failed rollback throws before the drop, and a failed drop throws with the attachment still
// held.
void Connection::DropDatabase()
{
    if (!d_->attachment) fail(QStringLiteral("the database is not connected"));
    for (Transaction* t : d_->transactions)
        if (t->Active()) t->Rollback();
    Status st;
    d_->attachment->dropDatabase(st.get());
    st.check();
    std::lock_guard lock(d_->handle);
    (void)d_->attachment.release();  // dropping released it
}

// Creates and attaches in one step, refusing an open connection. The generation is raised as in
// Open.
void Connection::Create()
{
    if (Connected()) fail(QStringLiteral("the connection is open already"));
    Ref<IXpbBuilder> dpb = connectionBlock(Params, SQLDialect);
    Status st;
    // New databases get WIN1251 as their default character set, matching the Windows-1251 text
    // this layer sends.
    dpb->insertString(st.get(), isc_dpb_set_db_charset, "WIN1251");
    // One database page to one memory page: a process killed in the middle of
    // writing a larger page can leave half of it on disk (the kernel stops a
    // killed writer between memory pages), and the engine has no defence
    // against a torn page; a 4 KiB write is never torn.
    dpb->insertInt(st.get(), isc_dpb_page_size, 4096);
    st.check();
    const QByteArray name = DatabaseName.toUtf8();
    IAttachment* a = dispatcher()->createDatabase(st.get(), name.constData(), dpb->getBufferLength(st.get()),
                                                  dpb->getBuffer(st.get()));
    keepEngineLoaded();
    st.check();
    std::lock_guard lock(d_->handle);
    d_->attachment.reset(a);
    ++d_->generation;
}

// ---- transaction ----

struct Transaction::Impl {
    Ref<ITransaction> handle;
    // The connection's generation when this transaction started; Active() compares it with the
    // current one.
    int generation = 0;
};

// Registers itself with the connection and keeps a reference to it, so the connection must outlive
// the transaction.
Transaction::Transaction(Connection& connection) : connection_(connection), d_(std::make_unique<Impl>())
{
    connection_.impl().transactions.push_back(this);
}

// Starts at once. Once the delegated-to constructor has finished, a throw from StartTransaction
// still runs the destructor, so the registration is undone.
Transaction::Transaction(Connection& connection, const QStringList& params) : Transaction(connection)
{
    Params = params;
    StartTransaction();
}

// Rolls back an active transaction without throwing. If that rollback fails, the Ref releases the
// handle when Impl is destroyed.
Transaction::~Transaction()
{
    if (Active()) {
        Status st;
        d_->handle->rollback(st.get());
        if (!st.failed()) (void)d_->handle.release();
    }
    auto& list = connection_.impl().transactions;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void Transaction::StartTransaction()
{
    // Each parameter is trimmed and matched case-sensitively, and an unknown one throws. Example:
    // ReadCommitted gives the block version3, read, nowait, rec_version, read_committed, in that
    // order.
    if (Active()) fail(QStringLiteral("the transaction is already active"));
    if (!connection_.Connected()) fail(QStringLiteral("the database is not connected"));
    // The block always starts with the version byte. Empty Params give that byte alone, leaving
    // the engine's defaults.
    QByteArray tpb(1, char(isc_tpb_version3));
    for (const QString& p : Params) {
        static const std::pair<const char*, char> kTags[] = {
            {"read", isc_tpb_read},
            {"write", isc_tpb_write},
            {"nowait", isc_tpb_nowait},
            {"wait", isc_tpb_wait},
            {"rec_version", isc_tpb_rec_version},
            {"no_rec_version", isc_tpb_no_rec_version},
            {"read_committed", isc_tpb_read_committed},
            {"concurrency", isc_tpb_concurrency},
            {"consistency", isc_tpb_consistency},
        };
        const auto it = std::find_if(std::begin(kTags), std::end(kTags),
                                     [&](const auto& t) { return p.trimmed() == QLatin1String(t.first); });
        if (it == std::end(kTags)) fail(QStringLiteral("unknown transaction parameter '%1'").arg(p));
        tpb.append(it->second);
    }
    Status st;
    // Uses the attachment directly; Connected() was checked above.
    ITransaction* t = connection_.impl().attachment->startTransaction(
        st.get(), unsigned(tpb.size()), reinterpret_cast<const unsigned char*>(tpb.constData()));
    st.check();
    d_->handle.reset(t);
    // Ties the handle to the current attachment, for Active().
    d_->generation = connection_.impl().generation;
}

// If commit fails, check() throws and the handle is kept, so the transaction stays active and can
// still be rolled back.
void Transaction::Commit()
{
    if (!Active()) fail(QStringLiteral("the transaction is not active"));
    Status st;
    d_->handle->commit(st.get());
    st.check();
    (void)d_->handle.release();  // commit released it
}

// A failed rollback drops the handle before throwing, so the transaction ends inactive either way.
void Transaction::Rollback()
{
    if (!Active()) fail(QStringLiteral("the transaction is not active"));
    Status st;
    d_->handle->rollback(st.get());
    if (st.failed()) {
        d_->handle.reset();
        st.check();
    }
    (void)d_->handle.release();
}

// Const, yet it drops a stale handle through Impl; the handle is released, not rolled back.
// Example: started at generation 1, then Close and Open raise the connection to 2. The next
// Active() drops the handle and returns false.
bool Transaction::Active() const
{
    // A transaction of an earlier attachment ended with it.
    if (d_->handle && d_->generation != connection_.impl().generation) d_->handle.reset();
    return bool(d_->handle);
}

// ---- fields ----

QString Field::AsString() const
{
    // Dates show as dd.MM.yyyy and times as hh:mm, without seconds. Anything else uses QVariant's
    // own conversion, so NULL gives an empty string.
    switch (v_.typeId()) {
    case QMetaType::QDate: return v_.toDate().toString(QStringLiteral("dd.MM.yyyy"));
    case QMetaType::QTime: return v_.toTime().toString(QStringLiteral("hh:mm"));
    default: return v_.toString();
    }
}

// A bare time is combined with 30 December 1899. Anything that is not a date or time is read as a
// plain number, so NULL gives 0.
TDateTime Field::AsDateTime() const
{
    switch (v_.typeId()) {
    case QMetaType::QDate: return toTDateTime(v_.toDate());
    case QMetaType::QTime: return toTDateTime(QDate(1899, 12, 30), v_.toTime());
    case QMetaType::QDateTime: return toTDateTime(v_.toDateTime());
    default: return v_.toDouble();
    }
}

// ---- query ----

struct Query::Prepared {
    Ref<IStatement> statement;
    Ref<IMessageMetadata> in, out;
    // One description per "?", in placeholder order, read once per prepare.
    std::vector<FieldDesc> inFields, outFields;
    // Upper-cased names in text order, one per placeholder, repeats included.
    QStringList names;
    // Sized from the metadata and reused for every execution.
    std::vector<unsigned char> inBuf, outBuf;
    // The connection's generation at prepare time; prepare() runs again when it differs.
    int generation = 0;
};

// Keeps references, so the connection and the transaction must outlive the query.
Query::Query(Connection& connection, Transaction& transaction) : connection_(connection), transaction_(transaction) {}
Query::~Query() = default;

// ---- SQL text ----

namespace {

// SQL text in the pieces that matter to finding parameters and splitting
// scripts: quoted text ('...' and "...", a doubled quote being two quoted
// pieces side by side), comments (-- to the line's end, /* */), ":NAME"
// parameters, a statement terminator, and everything else a character at a
// time. Quotes and comments left open run to the end of the text.
class SqlTokens {
public:
    // Terminator is produced only when Next was given a non-empty terminator.
    enum class Kind { Other, Quoted, Comment, Parameter, Terminator, End };
    struct Token {
        Kind kind = Kind::End;
        qsizetype start = 0, size = 0;
    };

    // Holds a reference to text, so the string must outlive the tokenizer.
    explicit SqlTokens(const QString& text) : text_(text) {}

    // The next piece; terminator (empty: none) is what ends a statement now.
    Token Next(const QString& terminator)
    {
        const qsizetype n = text_.size(), i = at_;
        // Once the text is used up, every call returns an End token of size 0.
        if (i >= n) return {Kind::End, n, 0};
        const QChar c = text_[i];
        auto token = [&](Kind kind, qsizetype stop) {
            at_ = stop;
            return Token{kind, i, stop - i};
        };
        auto until = [&](const QString& close, qsizetype from, bool includeClose) {
            const qsizetype end = text_.indexOf(close, from);
            return end < 0 ? n : end + (includeClose ? close.size() : 0);
        };
        // A quote runs to the next quote of the same kind, so a ";" or ":X" inside it is never
        // seen.
        if (c == u'\'' || c == u'"') return token(Kind::Quoted, until(QString(c), i + 1, true));
        // A line comment stops before the newline, so the newline becomes an Other token and stays
        // in the text.
        if (c == u'-' && i + 1 < n && text_[i + 1] == u'-') return token(Kind::Comment, until(QStringLiteral("\n"), i, false));
        if (c == u'/' && i + 1 < n && text_[i + 1] == u'*') return token(Kind::Comment, until(QStringLiteral("*/"), i + 2, true));
        auto terminatorAt = [&](qsizetype j) {
            return !terminator.isEmpty() && QStringView(text_).mid(j, terminator.size()) == terminator;
        };
        // Checked after quotes and comments, so a terminator inside them never ends a statement.
        // An empty terminator never matches.
        if (terminatorAt(i)) return token(Kind::Terminator, i + terminator.size());
        // ":" must be followed by a letter or "_", so ":1" stays Other. Example: ":CLIENT_ID,"
        // gives the parameter ":CLIENT_ID" and stops at the comma.
        if (c == u':' && i + 1 < n && (text_[i + 1].isLetter() || text_[i + 1] == u'_')) {
            qsizetype j = i + 1;
            while (j < n && (text_[j].isLetterOrNumber() || text_[j] == u'_' || text_[j] == u'$') && !terminatorAt(j)) ++j;
            return token(Kind::Parameter, j);
        }
        return token(Kind::Other, i + 1);
    }

private:
    const QString& text_;
    qsizetype at_ = 0;
};

}  // namespace

// Replaces each :NAME outside quotes and comments with "?" and keeps the rest of the text,
// comments included. Names are upper-cased in order of appearance. Example: "B = :a OR C = :A"
// gives "B = ? OR C = ?" and the names [A, A]. With no terminator, ";" passes through as text.
std::pair<QString, QStringList> parseNamedParams(const QString& sql)
{
    QString out;
    QStringList names;
    SqlTokens tokens(sql);
    for (SqlTokens::Token t; (t = tokens.Next({})).kind != SqlTokens::Kind::End;) {
        if (t.kind == SqlTokens::Kind::Parameter) {
            names << sql.mid(t.start + 1, t.size - 1).toUpper();
            out += u'?';
        } else {
            out += QStringView(sql).mid(t.start, t.size);
        }
    }
    return {out, names};
}

// The same text changes nothing, so rows and the prepared statement are kept. New text drops both
// and resets the parameters to NULL, one per placeholder.
void Query::SetSQL(const QString& sql)
{
    if (sql == sql_) return;
    Close();
    sql_ = sql;
    prepared_.reset();
    params_.assign(size_t(parseNamedParams(sql).second.size()), QVariant());
}

QStringList Query::ParamNames() const { return parseNamedParams(sql_).second; }

// Every placeholder with that name, in any case, gets the value, so a name used twice is set in
// both places. An unknown name throws.
void Query::SetParam(const QString& name, const QVariant& value)
{
    const QStringList names = prepared_ ? prepared_->names : ParamNames();
    bool found = false;
    for (qsizetype i = 0; i < names.size(); ++i)
        if (names[i] == name.toUpper()) {
            params_[size_t(i)] = value;
            found = true;
        }
    if (!found) fail(QStringLiteral("parameter %1 not found").arg(name));
}

// The index counts placeholders in text order, from 0.
void Query::SetParamAt(int index, const QVariant& value)
{
    if (index < 0 || size_t(index) >= params_.size()) fail(QStringLiteral("no parameter %1").arg(index));
    params_[size_t(index)] = value;
}

void Query::ClearParams() { std::fill(params_.begin(), params_.end(), QVariant()); }

// Prepares only when nothing is prepared yet or the connection has attached anew since.
void Query::prepare()
{
    // Never starts the transaction itself; an inactive one throws.
    if (!transaction_.Active()) fail(QStringLiteral("the transaction is not active"));
    if (prepared_ && prepared_->generation == connection_.impl().generation) return;
    auto p = std::make_unique<Prepared>();
    const auto [text, names] = parseNamedParams(sql_);
    p->names = names;
    Status st;
    const QByteArray bytes = toCp1251(text);
    // The SQL goes in Windows-1251 with the connection's dialect, and the metadata is fetched
    // together with the prepare.
    p->statement.reset(connection_.impl().attachment->prepare(st.get(), transaction_.impl().handle.get(), 0,
                                                              bytes.constData(), unsigned(connection_.SQLDialect),
                                                              IStatement::PREPARE_PREFETCH_METADATA));
    st.check();
    p->in.reset(p->statement->getInputMetadata(st.get()));
    st.check();
    p->out.reset(p->statement->getOutputMetadata(st.get()));
    st.check();
    p->inBuf.assign(p->in->getMessageLength(st.get()), 0);
    p->outBuf.assign(p->out->getMessageLength(st.get()), 0);
    st.check();
    p->inFields = describe(p->in.get());
    p->outFields = describe(p->out.get());
    // Keeps the one-to-one pairing of names, params_ and inFields that Open and ExecSQL index by
    // position.
    if (p->inFields.size() != size_t(names.size()))
        fail(QStringLiteral("the statement takes %1 parameters, the text names %2").arg(p->inFields.size()).arg(names.size()));
    // Each column is named by its alias when it has one, else by its field name.
    fieldNames_.clear();
    const unsigned columns = p->out->getCount(st.get());
    for (unsigned i = 0; i < columns; ++i) {
        const char* alias = p->out->getAlias(st.get(), i);
        fieldNames_ << QString::fromUtf8(alias && *alias ? alias : p->out->getField(st.get(), i));
    }
    st.check();
    // prepared_ is replaced only after every step succeeded, so a failed prepare keeps the
    // previous statement.
    p->generation = connection_.impl().generation;
    prepared_ = std::move(p);
}

// Reads the whole result set into rows_ before returning, so memory grows with the row count. The
// cursor is closed before the call ends.
void Query::Open()
{
    Close();
    prepare();
    Prepared& p = *prepared_;
    // params_ and inFields have the same size here, as prepare checked.
    for (size_t i = 0; i < params_.size(); ++i) writeField(p.inFields[i], p.inBuf.data(), params_[i]);
    Status st;
    Ref<IResultSet> cursor(p.statement->openCursor(st.get(), transaction_.impl().handle.get(), p.in.get(),
                                                   p.inBuf.data(), p.out.get(), 0));
    st.check();
    const unsigned columns = unsigned(fieldNames_.size());
    // fetchNext stops at the end of data or on an error. An error is thrown by the check below,
    // and active_ then stays false.
    while (cursor->fetchNext(st.get(), p.outBuf.data()) == IStatus::RESULT_OK) {
        std::vector<QVariant> row(columns);
        for (unsigned c = 0; c < columns; ++c) row[c] = readField(p.outFields[c], p.outBuf.data());
        rows_.push_back(std::move(row));
    }
    st.check();
    cursor->close(st.get());
    // A successful close frees the cursor, so only then is the Ref released. Otherwise the Ref
    // frees it.
    if (!st.failed()) (void)cursor.release();
    st.check();
    active_ = true;
}

// Fills the query with given rows without the engine and marks it active.
void Query::SetRows(const QStringList& fieldNames, std::vector<std::vector<QVariant>> rows)
{
    fieldNames_ = fieldNames;
    rows_ = std::move(rows);
    active_ = true;
}

// Only rows are cleared; the prepared statement and the parameter values are kept.
void Query::Close()
{
    rows_.clear();
    active_ = false;
}

// Executes once. A statement with outputs fills row 0 from the single output message.
void Query::ExecSQL()
{
    Close();
    prepare();
    Prepared& p = *prepared_;
    for (size_t i = 0; i < params_.size(); ++i) writeField(p.inFields[i], p.inBuf.data(), params_[i]);
    Status st;
    p.statement->execute(st.get(), transaction_.impl().handle.get(), p.in.get(), p.inBuf.data(), p.out.get(),
                         p.outBuf.data());
    st.check();
    if (!fieldNames_.isEmpty()) {  // EXECUTE PROCEDURE returns its outputs as one row
        std::vector<QVariant> row(size_t(fieldNames_.size()));
        for (size_t c = 0; c < row.size(); ++c) row[c] = readField(p.outFields[c], p.outBuf.data());
        rows_.push_back(std::move(row));
    }
    active_ = true;
}

// Out-of-range indices throw an Error.
Field Query::FieldAt(int row, int column) const
{
    if (row < 0 || row >= RecordCount() || column < 0 || column >= FieldCount())
        fail(QStringLiteral("no field %1 in row %2").arg(column).arg(row));
    return Field(rows_[size_t(row)][size_t(column)]);
}

// The name is upper-cased and then matched exactly.
Field Query::FieldByName(int row, const QString& name) const
{
    const qsizetype column = fieldNames_.indexOf(name.toUpper());
    if (column < 0) fail(QStringLiteral("Field %1 not found").arg(name));
    return FieldAt(row, int(column));
}

// ---- stored procedure ----

StoredProc::StoredProc(Connection& connection, Transaction& transaction)
    : connection_(connection), transaction_(transaction)
{
}

StoredProc::~StoredProc() = default;

// Names are kept upper-cased, and only a changed name drops the built call.
void StoredProc::SetProcName(const QString& name)
{
    if (name.toUpper() == name_) return;
    name_ = name.toUpper();
    call_.reset();
}

// Builds the call once per name from the catalogue, starting the transaction if needed because the
// lookup query requires one. Example: a procedure with inputs A and B gives "EXECUTE PROCEDURE
// NAME(:A,:B)"; one with no inputs gets no parentheses.
void StoredProc::prepareCall()
{
    if (call_) return;
    if (!transaction_.Active()) transaction_.StartTransaction();
    // The procedure's input parameters, in declaration order.
    Query lookup(connection_, transaction_);
    lookup.SetSQL(QStringLiteral("SELECT TRIM(RDB$PARAMETER_NAME) FROM RDB$PROCEDURE_PARAMETERS "
                                 "WHERE RDB$PROCEDURE_NAME = :NAME AND RDB$PARAMETER_TYPE = 0 "
                                 "ORDER BY RDB$PARAMETER_NUMBER"));
    lookup.SetParam(QStringLiteral("NAME"), name_);
    lookup.Open();
    inputs_.clear();
    QStringList placeholders;
    for (int r = 0; r < lookup.RecordCount(); ++r) {
        inputs_ << lookup.FieldAt(r, 0).AsString();
        placeholders << u':' + inputs_.back();
    }
    auto call = std::make_unique<Query>(connection_, transaction_);
    call->SetSQL(QStringLiteral("EXECUTE PROCEDURE ") + name_
                 + (placeholders.isEmpty() ? QString() : u'(' + placeholders.join(u',') + u')'));
    call_ = std::move(call);
}

// Accepts only the procedure's input names found in the catalogue, compared upper-cased.
void StoredProc::SetParam(const QString& name, const QVariant& value)
{
    prepareCall();
    if (!inputs_.contains(name.toUpper()))
        fail(QStringLiteral("Parameter %1 not found in procedure %2").arg(name, name_));
    call_->SetParam(name, value);
}

// Outputs are copied out of the call's single row before the parameters are cleared. With
// AutoCommit, success commits, and a failure rolls back and rethrows the Error.
void StoredProc::ExecProc()
{
    prepareCall();
    if (!transaction_.Active()) transaction_.StartTransaction();
    try {
        call_->ExecSQL();
        outputNames_ = call_->FieldNames();
        outputs_.clear();
        // A procedure without outputs leaves outputs_ empty.
        for (int c = 0; c < call_->FieldCount(); ++c) outputs_.push_back(call_->FieldAt(0, c).value());
        call_->ClearParams();  // a parameter the next call does not set is NULL
        if (AutoCommit) transaction_.Commit();
    } catch (const Error&) {
        call_->ClearParams();
        // Rollback throws when the transaction is not active, so this test keeps the original
        // Error from being replaced.
        if (AutoCommit && transaction_.Active()) transaction_.Rollback();
        throw;
    }
}

// Looks up the upper-cased name among the last ExecProc's outputs. Before any ExecProc the list is
// empty, so every name throws.
Field StoredProc::ParamByName(const QString& outputName) const
{
    const qsizetype i = outputNames_.indexOf(outputName.toUpper());
    if (i < 0) fail(QStringLiteral("Parameter %1 not found in procedure %2").arg(outputName, name_));
    return Field(outputs_[size_t(i)]);
}

// ---- scripts ----

QStringList SplitScript(const QString& script)
{
    // Splits an isql-style script at the current terminator and drops comments. SET TERM changes
    // the terminator. COMMIT and other SET commands are skipped.
    QStringList statements;
    QString terminator = QStringLiteral(";");
    QString statement;
    auto end = [&] {
        const QString sql = statement.trimmed();
        statement.clear();
        if (sql.isEmpty()) return;
        const QString upper = sql.toUpper().simplified();
        if (upper.startsWith(QLatin1String("SET TERM "))) {
            // Example: "SET TERM ^ ;" is ended by the old ";", and the third word of "SET TERM ^"
            // makes "^" the new terminator.
            terminator = sql.simplified().section(u' ', 2, 2);
            return;
        }
        // Tested after SET TERM, so any other SET line, such as SET SQL DIALECT, is dropped along
        // with COMMIT.
        if (upper == QLatin1String("COMMIT") || upper.startsWith(QLatin1String("SET "))) return;  // isql's own
        statements << sql;
    };
    SqlTokens tokens(script);
    // Each Next gets the terminator of that moment, so a change applies right after its SET TERM.
    for (SqlTokens::Token t; (t = tokens.Next(terminator)).kind != SqlTokens::Kind::End;) {
        if (t.kind == SqlTokens::Kind::Terminator) end();
        else if (t.kind != SqlTokens::Kind::Comment) statement += QStringView(script).mid(t.start, t.size);
    }
    // A last statement with no terminator is still kept.
    end();
    return statements;
}

// Read-only and read-write read-committed settings that report a lock conflict at once instead of
// waiting.
const QStringList Transaction::ReadCommitted = {QStringLiteral("read"), QStringLiteral("nowait"),
                                                QStringLiteral("rec_version"), QStringLiteral("read_committed")};
const QStringList Transaction::WriteCommitted = {QStringLiteral("write"), QStringLiteral("nowait"),
                                                 QStringLiteral("rec_version"), QStringLiteral("read_committed")};

// Uses its own read transaction, which its destructor rolls back. The name is compared exactly, so
// a table stored upper-case must be asked for in upper case.
bool TableExists(Connection& connection, const QString& table)
{
    Transaction t(connection, Transaction::ReadCommitted);
    Query q(connection, t);
    q.SetSQL(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :T"));
    q.SetParam(QStringLiteral("T"), table);
    q.Open();
    return q.FieldAt(0, 0).AsInteger() > 0;
}

// Runs one statement without a Query, with no parameters or results. Starts the transaction if
// needed and leaves it open.
void ExecuteImmediate(Transaction& transaction, const QString& sql)
{
    if (!transaction.Active()) transaction.StartTransaction();
    Connection& connection = transaction.connection();
    Status st;
    const QByteArray bytes = toCp1251(sql);
    connection.impl().attachment->execute(st.get(), transaction.impl().handle.get(), 0, bytes.constData(),
                                          unsigned(connection.SQLDialect), nullptr, nullptr, nullptr, nullptr);
    st.check();
}

// With oneTransaction, all statements share one transaction committed only at the end, and an
// Error leaves it to be rolled back by its destructor. Otherwise each statement commits alone, so
// a failure keeps the ones before it.
void ExecuteStatements(Connection& connection, const QStringList& statements, bool oneTransaction)
{
    Transaction whole(connection);  // started by its first statement
    whole.Params = Transaction::WriteCommitted;
    for (const QString& sql : statements) {
        if (oneTransaction) {
            ExecuteImmediate(whole, sql);
            continue;
        }
        Transaction own(connection, Transaction::WriteCommitted);
        ExecuteImmediate(own, sql);
        own.Commit();
    }
    if (whole.Active()) whole.Commit();
}

void ExecuteScript(Connection& connection, const QString& script)
{
    ExecuteStatements(connection, SplitScript(script), false);
}

}  // namespace talvik::fb

namespace talvik::fb {

namespace {

// Builds the service block like connectionBlock, but only user_name and password are accepted.
Ref<IService> attachService(const QString& service, const QStringList& params)
{
    Status st;
    Ref<IXpbBuilder> spb(master()->getUtilInterface()->getXpbBuilder(st.get(), IXpbBuilder::SPB_ATTACH, nullptr, 0));
    st.check();
    spb->insertTag(st.get(), isc_spb_utf8_filename);
    for (const QString& p : params) {
        const QString name = p.section(u'=', 0, 0).trimmed().toLower();
        const QByteArray value = p.section(u'=', 1).toUtf8();
        const unsigned char tag = name == QLatin1String("user_name") ? isc_spb_user_name
                                  : name == QLatin1String("password") ? isc_spb_password
                                                                       : 0;
        if (!tag) fail(QStringLiteral("unknown service parameter '%1'").arg(name));
        spb->insertString(st.get(), tag, value.constData());
    }
    st.check();
    const QByteArray name = service.toUtf8();
    IService* s = dispatcher()->attachServiceManager(st.get(), name.constData(), spb->getBufferLength(st.get()),
                                                     spb->getBuffer(st.get()));
    // The engine is pinned here as well, before the status is checked.
    keepEngineLoaded();
    st.check();
    return Ref<IService>(s);
}

}  // namespace

// The backup's file is "stdout": what the service sends is written to out
// until the service has ended; its errors come with the last answers.
void BackupDatabase(const QString& service, const QString& database, const QStringList& params, QIODevice& out,
                    const std::atomic<bool>* cancel)
{
    Ref<IService> svc = attachService(service, params);
    Status st;
    Ref<IXpbBuilder> start(master()->getUtilInterface()->getXpbBuilder(st.get(), IXpbBuilder::SPB_START, nullptr, 0));
    st.check();
    start->insertTag(st.get(), isc_action_svc_backup);
    // The database name is sent in UTF-8, as declared when the service was attached.
    start->insertString(st.get(), isc_spb_dbname, database.toUtf8().constData());
    start->insertString(st.get(), isc_spb_bkp_file, "stdout");
    st.check();
    svc->start(st.get(), start->getBufferLength(st.get()), start->getBuffer(st.get()));
    st.check();

    // Whether the service still runs is asked with every read: it may fall
    // silent for a while, and detaching from it before its end cancels it.
    const unsigned char items[] = {isc_info_svc_to_eof, isc_info_svc_running};
    // Each question waits a second at most for an answer, so that a
    // cancellation is seen while the engine works on something big.
    const unsigned char wait[] = {isc_info_svc_timeout, 4, 0, 1, 0, 0, 0};
    std::vector<unsigned char> answer(32 * 1024);  // the length travels in 16 bits
    for (bool more = true; more;) {
        // Tested between questions, so a cancellation is seen within about a second of waiting.
        // The throw detaches from the service when svc goes out of scope.
        if (cancel && *cancel) fail(QStringLiteral("the backup was cancelled"));
        svc->query(st.get(), sizeof wait, wait, sizeof items, items, unsigned(answer.size()), answer.data());
        st.check();
        // Reset for each answer and set again by any output or a running service. The loop ends
        // only after an answer that has no data and reports the service stopped.
        more = false;
        for (const unsigned char* p = answer.data(); p < answer.data() + answer.size() && *p != isc_info_end;) {
            const unsigned char item = *p++;
            switch (item) {
            case isc_info_svc_to_eof: {
                // isc_portable_integer reads the little-endian count whatever the platform, and
                // that many bytes of backup follow.
                const auto length = unsigned(isc_portable_integer(p, 2));
                p += 2;
                if (length > 0) {
                    // A short write throws with the device's error text.
                    if (out.write(reinterpret_cast<const char*>(p), length) != qint64(length)) fail(out.errorString());
                    more = true;
                }
                p += length;
                break;
            }
            case isc_info_svc_running:
                if (isc_portable_integer(p, 4) != 0) more = true;
                p += 4;
                break;
            // These items carry no data; they only mean "ask again".
            case isc_info_truncated:
            case isc_info_data_not_ready:
            case isc_info_svc_timeout:
                more = true;
                break;
            default:
                // An item this loop does not know has no known length to skip, so the answer
                // cannot be read further and the call throws.
                fail(QStringLiteral("the services manager answered with an unknown item %1").arg(item));
            }
        }
    }
}

}  // namespace talvik::fb
