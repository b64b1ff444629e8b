#include "reports/ReportRows.h"

#include "reports/LinkGaps.h"
#include "reports/OpeningHours.h"

#include <QDateTime>

#include <algorithm>

namespace talvik {

const QString kOutsideHoursRow = QStringLiteral("Вне часов работы");
const QString kNoteTitle = QStringLiteral("Примечание");
const QString kTotalRow = QStringLiteral("Итого");

QString ChartTitle(int kind, HoursView view)
{
    if (kind < 0 || kind >= kReportKinds) return {};
    return ReportTitles[size_t(kind)] + (view == HoursView::OpenOnly ? QStringLiteral(" (только часы работы)") : QString());
}

QString HoursText(HoursView view)
{
    return view == HoursView::OpenOnly ? QStringLiteral("только часы работы объекта; проходы вне их — строкой \"") +
                                             kOutsideHoursRow + u'"'
                                       : QStringLiteral("все проходы");
}

namespace {

// The first and last day a report of kind reads.
std::pair<QDate, QDate> reportDays(int kind, const QDate& date)
{
    if (IsYearKind(kind)) return {QDate(date.year(), 1, 1), QDate(date.year(), 12, 31)};
    if (kind == 3) return {QDate(date.year(), date.month(), 1), QDate(date.year(), date.month(), date.daysInMonth())};
    if (kind == 4) return {WeekMonday(date), WeekMonday(date).addDays(6)};
    return {date, date};
}

// Takes the passes outside the opening hours out of each row (the row whose
// start is the last at or before the record's) and adds them as a last row.
void keepOpenHours(fb::Connection& database, int kind, const ReportInputs& inputs, const OpeningHours& hours, SlotRows& out)
{
    const auto [first, last] = reportDays(kind, inputs.date);
    fb::Transaction t(database);
    t.Params = fb::Transaction::ReadCommitted;
    t.StartTransaction();
    fb::Query q(database, t);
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
    int lastMinute = SnapTo10Minutes(ReportEndTime(inputs.end), false) - 1;
    if (lastMinute >= 23 * 60 + 49) lastMinute = 24 * 60 - 1;
    const qsizetype counter = out.fieldNames.size() - 1;
    qint64 outside = 0;
    for (int r = 0; r < q.RecordCount(); ++r) {
        const QDate date = q.FieldAt(r, 0).value().toDate();
        const QTime time = q.FieldAt(r, 1).value().toTime();
        if (hours.IsOpen(date, time)) continue;
        const qint64 passes = q.FieldAt(r, 2).AsInteger();
        const QVariant key = IsDayKind(kind) ? QVariant(time) : QVariant(date);
        if (IsDayKind(kind)) {
            const int minute = time.hour() * 60 + time.minute();
            if (minute < firstMinute || minute > lastMinute) continue;
        }
        auto row = std::upper_bound(out.rows.begin(), out.rows.end(), key, [](const QVariant& k, const std::vector<QVariant>& candidate) {
            return QVariant::compare(k, candidate.front()) == QPartialOrdering::Less;
        });
        if (row == out.rows.begin()) continue;
        --row;
        (*row)[size_t(counter)] = (*row)[size_t(counter)].toLongLong() - passes;
        outside += passes;
    }
    std::vector<QVariant> outsideRow(size_t(out.fieldNames.size()));
    outsideRow.front() = kOutsideHoursRow;
    outsideRow.back() = outside;
    out.rows.push_back(std::move(outsideRow));
    if (!out.unlinked.empty()) out.unlinked.push_back(false);
}

}  // namespace

SlotRows ReadSlotRows(fb::Connection& database, fb::Transaction& reportTrans, int kind, const ReportInputs& inputs, HoursView view)
{
    fb::Query query(database, reportTrans);
    query.SetSQL(ReportSQL[size_t(kind)]);
    RunReportQuery(query, reportTrans, kind, inputs);
    SlotRows out{query.FieldNames(), query.Rows(), {}, {}};
    if (IsDayKind(kind) && database.Connected()) {
        std::vector<QTime> starts;
        for (int r = 0; r < query.RecordCount(); ++r)
            starts.push_back(query.FieldByName(r, QStringLiteral("R_DATE")).value().toTime());
        out.unlinked = UnlinkedRows(database, inputs.date, starts, kind == 5 ? 60 : kind == 6 ? 30 : 10, inputs.netNum,
                                    QDateTime::currentDateTime());
    }
    const bool dayByDay = kind == 2 || kind == 3 || kind == 4;
    if (view == HoursView::All && !dayByDay) return out;
    OpeningHours hours;
    try {
        hours = LoadOpeningHours(database);
    } catch (const Error&) {
        // A viewer's user made before the hours may not read them: the
        // report stands without its marks; only asking for the hours fails.
        if (view == HoursView::OpenOnly) throw;
    }
    if (dayByDay && !hours.exceptions.empty()) {
        for (const auto& row : out.rows) out.marks.push_back(DayMark(hours, row.front().toDate()));
    }
    if (view == HoursView::OpenOnly) {
        if (!hours.Defined()) throw Error(ErrorKind::Database, QStringLiteral("Часы работы объекта не заданы."));
        keepOpenHours(database, kind, inputs, hours, out);
        if (!out.marks.empty()) out.marks.push_back(QString());
    }
    return out;
}

QString CellText(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::QDate: return ShortDate(v.toDate());
    case QMetaType::QTime: return v.toTime().toString(QStringLiteral("hh:mm"));
    default: return v.toString();
    }
}

QStringList TableTitles(const QStringList& fieldNames)
{
    QStringList titles{QStringLiteral("Дата/Время")};
    for (qsizetype c = 1; c + 1 < fieldNames.size(); ++c) titles << fieldNames[c];
    titles << (fieldNames.size() > 2 ? QStringLiteral("Итого") : QStringLiteral("Проходы"));
    return titles;
}

}  // namespace talvik
