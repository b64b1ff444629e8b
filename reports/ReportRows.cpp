/*
 * Reads one report into plain rows that a window can show, then adjusts them for the way a day is
 * shown and counted. ReadSlotRows drives the steps in a fixed order. It runs the kind's query,
 * then redraws a day report's rows on a day the clock changes, then marks the rows where a device
 * was unlinked. Next it adds holiday and clock-change notes to a day-by-day report, and last it
 * moves the passes outside opening hours into a final row. The unlinked flags are computed only
 * after the clock-change step has dropped or merged rows, so there is one flag per final row.
 * keepOpenHours appends a row and pads the unlinked and mark lists to match it.
 */
#include "reports/ReportRows.h"

#include "platform/DateTime.h"
#include "reports/LinkGaps.h"
#include "reports/OpeningHours.h"

#include <QDateTime>

#include <algorithm>

namespace talvik {

const QString kOutsideHoursRow = QStringLiteral("Вне часов работы");
const QString kNoteTitle = QStringLiteral("Примечание");
const QString kTotalRow = QStringLiteral("Итого");

QString ChartTitle(ReportKind kind, HoursView view)
{
    // The suffix is added only for the opening-hours view, so an all-passes chart keeps the kind's
    // own title.
    return Describe(kind).chartTitle + (view == HoursView::OpenOnly ? QStringLiteral(" (только часы работы)") : QString());
}

QString HoursText(HoursView view)
{
    // The outside row's label is quoted from kOutsideHoursRow, so the heading names the row
    // exactly as the table shows it.
    return view == HoursView::OpenOnly ? QStringLiteral("только часы работы объекта; проходы вне их — строкой \"") +
                                             kOutsideHoursRow + u'"'
                                       : QStringLiteral("все проходы");
}

QString HoursLine(HoursView view) { return QStringLiteral("Часы: ") + HoursText(view); }

namespace {

// Takes the passes outside the opening hours out of each row (the row whose
// start is the last at or before the record's) and adds them as a last row.
void keepOpenHours(fb::Connection& database, ReportKind kind, const ReportInputs& inputs, const OpeningHours& hours, SlotRows& out)
{
    // ReportDays gives the first and last date of the kind's period, and the records are re-read
    // over that span.
    const auto [first, last] = ReportDays(kind, inputs.date);
    fb::Transaction t(database, fb::Transaction::ReadCommitted);
    fb::Query q(database, t);
    // Passes are summed over devices for each stored date and time. The NET_NUM clause and its
    // parameter are added only when a net is chosen, and both checks must stay in step.
    q.SetSQL(QStringLiteral("SELECT REC_DATE, REC_TIME, SUM(INCOUNTER) FROM COUNTERS WHERE REC_DATE BETWEEN :F AND :L") +
             (inputs.netNum.isNull() ? QString() : QStringLiteral(" AND NET_NUM = :N")) +
             QStringLiteral(" GROUP BY REC_DATE, REC_TIME"));
    q.SetParam(QStringLiteral("F"), first);
    q.SetParam(QStringLiteral("L"), last);
    if (!inputs.netNum.isNull()) q.SetParam(QStringLiteral("N"), inputs.netNum);
    q.Open();
    t.Commit();
    // The day kinds' spans, as the procedures take them.
    const int firstMinute = SnapTo10Minutes(inputs.start, false);
    // The last minute counted is the one before the snapped end. If the end snaps to 23:50 or
    // later, lastMinute is 1429 or more and is pushed to 1439, so the last slot of the day is
    // taken whole.
    int lastMinute = SnapTo10Minutes(ReportEndTime(inputs.end), false) - 1;
    if (lastMinute >= 23 * 60 + 49) lastMinute = 24 * 60 - 1;
    // Only the last column, the total, is reduced. Any per-part columns keep their counts.
    const qsizetype counter = out.fieldNames.size() - 1;
    const bool dayKind = Describe(kind).period == ReportPeriod::Day;
    qint64 outside = 0;
    for (int r = 0; r < q.RecordCount(); ++r) {
        const QDate date = q.FieldAt(r, 0).value().toDate();
        const QTime time = q.FieldAt(r, 1).value().toTime();
        if (hours.IsOpen(date, time)) continue;
        const qint64 passes = q.FieldAt(r, 2).AsInteger();
        // Day reports have a time of day in the first column, while other kinds have a date. The
        // key must have the same type for QVariant::compare to order it against that column.
        const QVariant key = dayKind ? QVariant(time) : QVariant(date);
        if (dayKind) {
            const int minute = time.hour() * 60 + time.minute();
            // A day report's rows cover only the chosen start–end span, so records outside it
            // belong to no row.
            if (minute < firstMinute || minute > lastMinute) continue;
        }
        // This needs the rows in ascending order of their first column. upper_bound finds the
        // first row that starts after the record, and the step back gives the row the record falls
        // in. For example, with rows at 10:00 and 10:30, a record at 10:17 finds 10:30 and steps
        // back to 10:00.
        auto row = std::upper_bound(out.rows.begin(), out.rows.end(), key, [](const QVariant& k, const std::vector<QVariant>& candidate) {
            return QVariant::compare(k, candidate.front()) == QPartialOrdering::Less;
        });
        // A record earlier than every row's start is neither subtracted nor counted in the outside
        // row.
        if (row == out.rows.begin()) continue;
        --row;
        (*row)[size_t(counter)] = (*row)[size_t(counter)].toLongLong() - passes;
        outside += passes;
    }
    // The middle cells of the outside row stay null. Only the label in the first cell and the
    // summed total in the last are set.
    std::vector<QVariant> outsideRow(size_t(out.fieldNames.size()));
    outsideRow.front() = kOutsideHoursRow;
    outsideRow.back() = outside;
    out.rows.push_back(std::move(outsideRow));
    // The unlinked list, when present, must stay one flag per row. The outside row is never marked
    // unlinked.
    if (!out.unlinked.empty()) out.unlinked.push_back(false);
}

// The rows of a day report on a day the clock changes, as the clock showed
// them: a span the clock skipped is left out (passes a device counted in it
// before its clock was set again go to the first span after), and the spans
// holding a skipped or a repeated time say so; the records stay as stored.
void showClockChange(const QDate& date, SlotRows& out)
{
    // Only a day that is not 1440 minutes long is reworked. All other days keep their rows as
    // read.
    if (dayMinutes(date) == 24 * 60) return;
    // Each minute of the day: how often the clock showed it.
    std::vector<int> shown(24 * 60);
    // A minute the clock skipped has no instant and counts 0. A minute the clock showed twice
    // counts 2.
    for (int m = 0; m < 24 * 60; ++m) shown[size_t(m)] = int(wallInstants(date, m).size());
    auto range = [&](int count) {
        const auto first = std::find(shown.begin(), shown.end(), count);
        const auto last = std::find(shown.rbegin(), shown.rend(), count);
        if (first == shown.end()) return QString();
        const auto at = [](qsizetype m) { return QTime(int(m / 60), int(m % 60)).toString(QStringLiteral("hh:mm")); };
        // The end printed is the minute after the last match, because rend() minus a reverse
        // iterator gives that index plus one. A skipped hour from 02:00 to 02:59 therefore prints
        // as "02:00–03:00". A count that never occurs yields an empty text.
        return QStringLiteral("%1–%2").arg(at(first - shown.begin()), at(shown.rend() - last));
    };
    const QString skipped = QStringLiteral("часы переведены вперёд, %1 не было").arg(range(0));
    const QString repeated = QStringLiteral("часы переведены назад, %1 было дважды, проходы вместе").arg(range(2));
    std::vector<std::vector<QVariant>> rows;
    std::vector<QString> marks;
    std::vector<qint64> carried;  // the counts of spans left out, for the next span kept
    for (size_t r = 0; r < out.rows.size(); ++r) {
        std::vector<QVariant> row = std::move(out.rows[r]);
        const QTime start = row.front().toTime();
        const QTime next = r + 1 < out.rows.size() ? out.rows[r + 1].front().toTime() : QTime();
        // A row whose first cell is not a time has no span to test, so it is kept as it is, with
        // its mark.
        if (!start.isValid()) {
            rows.push_back(std::move(row));
            marks.push_back(r < out.marks.size() ? out.marks[r] : QString());
            continue;
        }
        const int from = start.msecsSinceStartOfDay() / 60000;
        // A row's span runs from its own start to the next row's start. The last row runs to the
        // end of the day.
        const int to = next.isValid() ? next.msecsSinceStartOfDay() / 60000 : 24 * 60;
        int none = 0, twice = 0;
        for (int m = from; m < to; ++m) {
            if (shown[size_t(m)] == 0) ++none;
            if (shown[size_t(m)] == 2) ++twice;
        }
        // A row whose whole span was skipped is dropped. Its counts, from column 1 on, wait in
        // carried for the next row that is kept.
        if (to > from && none == to - from) {
            carried.resize(row.size());
            for (size_t c = 1; c < row.size(); ++c) carried[c] += row[c].toLongLong();
            continue;
        }
        const bool afterGap = !carried.empty();
        for (size_t c = 1; c < carried.size() && c < row.size(); ++c) row[c] = row[c].toLongLong() + carried[c];
        carried.clear();
        QStringList notes;
        if (r < out.marks.size() && !out.marks[r].isEmpty()) notes << out.marks[r];
        // The row after a dropped span also gets the skipped note, because the carried passes were
        // added to it.
        if (none || afterGap) notes << skipped;
        if (twice) notes << repeated;
        rows.push_back(std::move(row));
        marks.push_back(notes.join(QStringLiteral("; ")));
    }
    out.rows = std::move(rows);
    out.marks = std::move(marks);
}

}  // namespace

SlotRows ReadSlotRows(fb::Connection& database, fb::Transaction& reportTrans, ReportKind kind, const ReportInputs& inputs,
                      HoursView view)
{
    // Describe gives the kind's period and row span, and these choose every step below.
    const ReportKindInfo& info = Describe(kind);
    fb::Query query(database, reportTrans);
    query.SetSQL(ReportQueryText(kind));
    RunReportQuery(query, reportTrans, kind, inputs);
    SlotRows out{query.FieldNames(), query.Rows(), {}, {}};
    const bool dayKind = info.period == ReportPeriod::Day;
    // The clock-change step runs before the unlinked rows are computed, because it can drop rows.
    // The flags are built from the final row starts.
    if (dayKind) showClockChange(inputs.date, out);
    if (dayKind && database.Connected()) {
        std::vector<QTime> starts;
        for (const auto& row : out.rows) starts.push_back(row.front().toTime());
        out.unlinked = UnlinkedRows(database, inputs.date, starts, info.rowMinutes, inputs.netNum,
                                    QDateTime::currentDateTime());
    }
    const bool dayByDay = info.rows == ReportRowSpan::Day;
    // The full view of a kind that is not day-by-day needs no opening hours, so the hours table is
    // not read at all.
    if (view == HoursView::All && !dayByDay) return out;
    OpeningHours hours;
    try {
        hours = LoadOpeningHours(database);
    } catch (const Error&) {
        // A viewer's user made before the hours may not read them: the
        // report stands without its marks; only asking for the hours fails.
        if (view == HoursView::OpenOnly) throw;
    }
    // Holiday and other-hours marks are added only when the hours hold exceptions. Otherwise marks
    // stays empty and the table shows no notes column.
    if (dayByDay && !hours.exceptions.empty()) {
        for (const auto& row : out.rows) out.marks.push_back(DayMark(hours, row.front().toDate()));
    }
    if (dayByDay) {
        // Days the clock changes are 23 or 25 hours long.
        for (size_t r = 0; r < out.rows.size(); ++r) {
            const QString note = ClockChangeNote(out.rows[r].front().toDate());
            if (note.isEmpty()) continue;
            // Marks may still be empty here. They are sized to the rows only when a clock-change
            // note has to be placed.
            out.marks.resize(out.rows.size());
            out.marks[r] = out.marks[r].isEmpty() ? note : out.marks[r] + QStringLiteral("; ") + note;
        }
    }
    if (view == HoursView::OpenOnly) {
        // The view needs defined hours. When they are missing, the build fails rather than moving
        // every pass into the outside row.
        if (!hours.Defined()) throw Error(ErrorKind::Database, QStringLiteral("Часы работы объекта не заданы."));
        keepOpenHours(database, kind, inputs, hours, out);
        // The outside row gets an empty mark, so that marks stays the same length as rows.
        if (!out.marks.empty()) out.marks.push_back(QString());
    }
    return out;
}

QString CellText(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::QDate: return ShortDate(v.toDate());
    case QMetaType::QTime: return v.toTime().toString(QStringLiteral("hh:mm"));
    // Any other type, such as the passes or the outside row's label, uses QVariant's own text.
    default: return v.toString();
    }
}

QStringList TableTitles(const QStringList& fieldNames)
{
    QStringList titles{QStringLiteral("Дата/Время")};
    // The columns between the first and the last are the parts, titled by their field names.
    for (qsizetype c = 1; c + 1 < fieldNames.size(); ++c) titles << fieldNames[c];
    // For example, fields R_DATE, A, B and R_COUNTER give "Дата/Время", A, B and "Итого". R_DATE
    // and R_COUNTER alone give "Дата/Время" and "Проходы".
    titles << (fieldNames.size() > 2 ? QStringLiteral("Итого") : QStringLiteral("Проходы"));
    return titles;
}

}  // namespace talvik
