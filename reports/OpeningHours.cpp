/*
 * Answers whether a site is open at a given moment, and loads and saves its hours. HoursOn prefers
 * a dated exception over the weekday entry. IsOpen checks the day's own hours and then the
 * previous day's hours that run past midnight. Weekday hours and exceptions live in two tables,
 * which SaveOpeningHours rewrites whole inside one transaction. DayMark labels exceptional days
 * for the day-by-day reports.
 */
#include "reports/OpeningHours.h"

namespace talvik {

// Hours count as defined as soon as any weekday has hours or any exception exists.
bool OpeningHours::Defined() const
{
    for (const auto& d : week)
        if (d) return true;
    return !exceptions.empty();
}

std::optional<DayHours> OpeningHours::HoursOn(const QDate& date) const
{
    // An exception wins even when it is closed, so a closed exception returns no hours instead of
    // falling back to the weekday.
    if (const auto e = exceptions.find(date); e != exceptions.end()) return e->second.hours;
    // QDate::dayOfWeek returns 1 for Monday, which maps to index 0.
    return week[size_t(date.dayOfWeek() - 1)];
}

// Example: Friday runs 20:00 to 02:00, and the time is 01:00 on Saturday. If Saturday's own hours
// do not cover 01:00, the check falls to Friday's hours. There close <= open and 01:00 < 02:00, so
// the site is open. Equal open and close times mean open from that time until the same time the
// next day.
bool OpeningHours::IsOpen(const QDate& date, const QTime& time) const
{
    if (const auto today = HoursOn(date)) {
        if (today->close > today->open) {
            if (time >= today->open && time < today->close) return true;
        } else if (time >= today->open) {
            return true;
        }
    }
    // The previous day's hours that pass midnight.
    const auto yesterday = HoursOn(date.addDays(-1));
    return yesterday && yesterday->close <= yesterday->open && time < yesterday->close;
}

OpeningHours LoadOpeningHours(fb::Connection& database)
{
    OpeningHours hours;
    if (!fb::TableExists(database, QStringLiteral("OPENING_HOURS"))) return hours;
    fb::Transaction t(database, fb::Transaction::ReadCommitted);
    fb::Query week(database, t), exceptions(database, t);
    week.SetSQL(QStringLiteral("SELECT WEEKDAY, OPEN_TIME, CLOSE_TIME FROM OPENING_HOURS"));
    week.Open();
    exceptions.SetSQL(QStringLiteral("SELECT EX_DATE, OPEN_TIME, CLOSE_TIME, NOTE FROM OPENING_EXCEPTIONS"));
    exceptions.Open();
    t.Commit();
    for (int r = 0; r < week.RecordCount(); ++r) {
        const int day = int(week.FieldAt(r, 0).AsInteger());
        // A weekday outside 1 to 7 is ignored, and a later row for the same weekday overwrites an
        // earlier one.
        if (day >= 1 && day <= 7)
            hours.week[size_t(day - 1)] = DayHours{week.FieldAt(r, 1).value().toTime(), week.FieldAt(r, 2).value().toTime()};
    }
    for (int r = 0; r < exceptions.RecordCount(); ++r) {
        HoursException e;
        // A null open time makes the exception a closed day, and its close time is then not read.
        if (!exceptions.FieldAt(r, 1).value().isNull())
            e.hours = DayHours{exceptions.FieldAt(r, 1).value().toTime(), exceptions.FieldAt(r, 2).value().toTime()};
        e.note = exceptions.FieldAt(r, 3).value().toString();
        hours.exceptions[exceptions.FieldAt(r, 0).value().toDate()] = e;
    }
    return hours;
}

void SaveOpeningHours(fb::Connection& database, const OpeningHours& hours)
{
    // Both tables are cleared first, so after the commit only the given hours remain.
    fb::Transaction t(database, fb::Transaction::WriteCommitted);  // rolled back by its end when a statement fails
    fb::Query q(database, t);
    q.SetSQL(QStringLiteral("DELETE FROM OPENING_HOURS"));
    q.ExecSQL();
    q.SetSQL(QStringLiteral("DELETE FROM OPENING_EXCEPTIONS"));
    q.ExecSQL();
    q.SetSQL(QStringLiteral("INSERT INTO OPENING_HOURS (WEEKDAY, OPEN_TIME, CLOSE_TIME) VALUES (:D, :O, :C)"));
    for (size_t d = 0; d < hours.week.size(); ++d) {
        if (!hours.week[d]) continue;
        // Weekdays are written as 1 to 7, the numbering LoadOpeningHours expects back.
        q.SetParam(QStringLiteral("D"), int(d + 1));
        q.SetParam(QStringLiteral("O"), hours.week[d]->open);
        q.SetParam(QStringLiteral("C"), hours.week[d]->close);
        q.ExecSQL();
    }
    q.SetSQL(QStringLiteral("INSERT INTO OPENING_EXCEPTIONS (EX_DATE, OPEN_TIME, CLOSE_TIME, NOTE) VALUES (:D, :O, :C, :N)"));
    for (const auto& [date, e] : hours.exceptions) {
        q.SetParam(QStringLiteral("D"), date);
        // A closed exception is stored with null times, which LoadOpeningHours reads back as
        // closed.
        q.SetParam(QStringLiteral("O"), e.hours ? QVariant(e.hours->open) : QVariant());
        q.SetParam(QStringLiteral("C"), e.hours ? QVariant(e.hours->close) : QVariant());
        // The note is cut to 100 characters before it is stored.
        q.SetParam(QStringLiteral("N"), e.note.left(100));
        q.ExecSQL();
    }
    t.Commit();
}

QString DayMark(const OpeningHours& hours, const QDate& date)
{
    const auto e = hours.exceptions.find(date);
    if (e == hours.exceptions.end()) return {};
    // A closed exception gives the holiday mark and any other exception gives the special-hours
    // mark. A non-empty note is appended after a colon.
    const QString mark = e->second.hours ? QStringLiteral("особые часы") : QStringLiteral("праздник");
    return e->second.note.isEmpty() ? mark : mark + QStringLiteral(": ") + e->second.note;
}

}  // namespace talvik
