/*
 * Keeps alerts in the ALERTS table through the Firebird wrappers. Firing and Recent share one
 * reader that turns each row into an Alert. Keep gathers changed alerts in memory, keyed by uid.
 * Flush writes them all in one transaction with UPDATE OR INSERT matching ALERT_UID, and empties
 * the set only once that commits.
 */
#include "station/alerts/AlertStore.h"

#include "platform/Error.h"

namespace talvik::alerts {

namespace {
// read() takes fields by position 0 to 11, and Flush binds :U to :MS in this same order, so a
// column added or moved here must change in both places.
const QString kColumns = QStringLiteral(
    "ALERT_UID, ALERT_KEY, RULE_NAME, NET_NUM, DEVICE_NAME, TITLE, MESSAGE, SINCE, FIRED_AT, NOTIFIED_AT, RESOLVED_AT, MISSED");

// An invalid time binds as a null QVariant, so the column gets NULL rather than some made-up time.
QVariant timeParam(const QDateTime& t) { return t.isValid() ? QVariant(t) : QVariant(); }

std::vector<Alert> read(fb::Connection& database, const QString& sql)
{
    fb::Transaction t(database, fb::Transaction::ReadCommitted);
    fb::Query q(database, t);
    q.SetSQL(sql);
    q.Open();
    t.Commit();
    std::vector<Alert> out;
    for (int r = 0; r < q.RecordCount(); ++r) {
        // A row whose rule name RuleFromName does not know is skipped, so such a row never reaches
        // the caller.
        const std::optional<Rule> rule = RuleFromName(q.FieldAt(r, 2).AsString().trimmed());
        if (!rule) continue;  // written by a later version
        Alert a;
        a.uid = q.FieldAt(r, 0).AsString().trimmed();
        a.key = q.FieldAt(r, 1).AsString();
        a.rule = *rule;
        // A NULL NET_NUM reads back as device 0, which matches Flush writing NULL for any device
        // of 0 or less.
        a.device = q.FieldAt(r, 3).IsNull() ? 0 : int(q.FieldAt(r, 3).AsInteger());
        a.deviceName = q.FieldAt(r, 4).AsString();
        a.title = q.FieldAt(r, 5).AsString();
        a.text = q.FieldAt(r, 6).AsString();
        a.since = q.FieldAt(r, 7).value().toDateTime();
        a.firedAt = q.FieldAt(r, 8).value().toDateTime();
        a.notifiedAt = q.FieldAt(r, 9).value().toDateTime();
        // resolvedAt and missedPasses stay unset when their columns are NULL, the same form Flush
        // writes for unset values.
        if (!q.FieldAt(r, 10).IsNull()) a.resolvedAt = q.FieldAt(r, 10).value().toDateTime();
        if (!q.FieldAt(r, 11).IsNull()) a.missedPasses = int(q.FieldAt(r, 11).AsInteger());
        out.push_back(std::move(a));
    }
    return out;
}
}  // namespace

bool AlertStore::Kept(fb::Connection& database) { return fb::TableExists(database, QStringLiteral("ALERTS")); }

std::vector<Alert> AlertStore::Firing(fb::Connection& database)
{
    // Oldest first by FIRED_AT.
    return read(database, QStringLiteral("SELECT %1 FROM ALERTS WHERE RESOLVED_AT IS NULL ORDER BY FIRED_AT").arg(kColumns));
}

std::vector<Alert> AlertStore::Recent(fb::Connection& database, int limit)
{
    // %1 takes the columns and %2 the limit, with negative limits clamped to 0: for example, a
    // limit of -3 becomes FIRST 0 and returns no rows.
    return read(database, QStringLiteral("SELECT FIRST %2 %1 FROM ALERTS WHERE RESOLVED_AT IS NOT NULL "
                                         "ORDER BY RESOLVED_AT DESC")
                              .arg(kColumns)
                              .arg(std::max(limit, 0)));
}

void AlertStore::Keep(const std::vector<Alert>& changed)
{
    // The latest state wins: an alert kept as fired and then as resolved before the next Flush is
    // written once, as resolved.
    for (const Alert& a : changed) waiting_[a.uid] = a;
}

bool AlertStore::Flush(fb::Connection& database, QString* problem)
{
    // With nothing waiting this succeeds without looking at the database, even when none is
    // connected.
    if (waiting_.empty()) return true;
    if (!database.Connected()) {
        if (problem) *problem = QStringLiteral("no database");
        return false;
    }
    fb::Transaction t(database);
    // nowait makes a lock conflict fail at once rather than block the caller; the alerts then stay
    // waiting for the next Flush.
    t.Params = {QStringLiteral("write"), QStringLiteral("nowait"), QStringLiteral("rec_version"),
                QStringLiteral("read_committed")};
    fb::Query q(database, t);
    q.SetSQL(QStringLiteral("UPDATE OR INSERT INTO ALERTS (%1) VALUES (:U, :K, :R, :N, :DN, :T, :M, :S, :F, :NT, :RS, :MS) "
                            "MATCHING (ALERT_UID)")
                 .arg(kColumns));
    try {
        t.StartTransaction();
        for (const auto& [uid, a] : waiting_) {
            q.SetParam(QStringLiteral("U"), a.uid);
            // Texts are cut to 100, 50, 200 and 1000 characters before binding.
            q.SetParam(QStringLiteral("K"), a.key.left(100));
            q.SetParam(QStringLiteral("R"), QString::fromLatin1(RuleName(a.rule)));
            // No device (0 or less) writes NULL for both the number and the name.
            q.SetParam(QStringLiteral("N"), a.device > 0 ? QVariant(a.device) : QVariant());
            q.SetParam(QStringLiteral("DN"), a.device > 0 ? QVariant(a.deviceName.left(50)) : QVariant());
            q.SetParam(QStringLiteral("T"), a.title.left(200));
            q.SetParam(QStringLiteral("M"), a.text.left(1000));
            q.SetParam(QStringLiteral("S"), timeParam(a.since));
            q.SetParam(QStringLiteral("F"), timeParam(a.firedAt));
            q.SetParam(QStringLiteral("NT"), timeParam(a.notifiedAt));
            q.SetParam(QStringLiteral("RS"), timeParam(a.resolvedAt));
            q.SetParam(QStringLiteral("MS"), a.missedPasses ? QVariant(*a.missedPasses) : QVariant());
            q.ExecSQL();
        }
        t.Commit();
    } catch (const Error& e) {
        // After a rollback waiting_ is untouched, so the next Flush tries the whole set again.
        if (t.Active()) t.Rollback();
        if (problem) *problem = e.text();
        return false;
    }
    // Cleared only after the commit, so no alert is lost to a failed write.
    waiting_.clear();
    return true;
}

}  // namespace talvik::alerts
