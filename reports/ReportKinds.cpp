/*
 * Holds one row per report kind and derives everything else from it. Describe indexes that table
 * by the kind's stored value. The query text, the query parameters, the days read and the period
 * labels all branch on the kind's period. Times for day kinds are snapped to 10-minute boundaries
 * before they reach the query, and RunReportQuery wraps SetReportParams and the opening of the
 * query in a transaction of its own.
 */
#include "reports/ReportKinds.h"

#include "platform/DateTime.h"

namespace talvik {

namespace {
// Each kind goes to the same hub function.
const QString kChainReport = QStringLiteral("talvik.chain_report");
}  // namespace

// Rows must stay in the order of the enum's values. Describe reads row StoredValue(kind), so a row
// out of place describes the wrong kind.
const std::array<ReportKindInfo, kReportKinds> kReportKindTable = {{
    {ReportKind::YearMonths, QStringLiteral("за год по месяцам"), QStringLiteral("year-months"), ReportPeriod::Year,
     ReportRowSpan::Month, 0, QStringLiteral("SPC_REPORT_YEAR_MONTH"), kChainReport, QStringLiteral("Отчет за год по месяцам")},
    {ReportKind::YearWeeks, QStringLiteral("за год по неделям"), QStringLiteral("year-weeks"), ReportPeriod::Year,
     ReportRowSpan::Week, 0, QStringLiteral("SPC_REPORT_YEAR_WEEK"), kChainReport, QStringLiteral("Отчет за год по неделям")},
    {ReportKind::YearDays, QStringLiteral("за год по дням"), QStringLiteral("year-days"), ReportPeriod::Year,
     ReportRowSpan::Day, 0, QStringLiteral("SPC_REPORT_YEAR_DAY"), kChainReport, QStringLiteral("Отчет за год по дням")},
    {ReportKind::MonthDays, QStringLiteral("за месяц по дням"), QStringLiteral("month-days"), ReportPeriod::Month,
     ReportRowSpan::Day, 0, QStringLiteral("SPC_REPORT_MONTH_DAY"), kChainReport, QStringLiteral("Отчет за месяц по дням")},
    {ReportKind::WeekDays, QStringLiteral("за неделю по дням"), QStringLiteral("week-days"), ReportPeriod::Week,
     ReportRowSpan::Day, 0, QStringLiteral("SPC_REPORT_WEEK_DAY"), kChainReport, QStringLiteral("Отчет за неделю по дням")},
    {ReportKind::DayHours, QStringLiteral("за день по часам"), QStringLiteral("day-hours"), ReportPeriod::Day,
     ReportRowSpan::Minutes, 60, QStringLiteral("SPC_REPORT_DAY_HOUR"), kChainReport, QStringLiteral("Отчет за день по часам")},
    {ReportKind::Day30Min, QStringLiteral("за день по 30 минут"), QStringLiteral("day-30min"), ReportPeriod::Day,
     ReportRowSpan::Minutes, 30, QStringLiteral("SPC_REPORT_DAY_30MIN"), kChainReport,
     QStringLiteral("Отчет за день по 30 минут")},
    {ReportKind::Day10Min, QStringLiteral("за день по 10 минут"), QStringLiteral("day-10min"), ReportPeriod::Day,
     ReportRowSpan::Minutes, 10, QStringLiteral("SPC_REPORT_DAY_10MIN"), kChainReport,
     QStringLiteral("Отчет за день по 10 минут")},
}};

const ReportKindInfo& Describe(ReportKind kind) { return kReportKindTable[size_t(StoredValue(kind))]; }

// A linear scan over the eight rows; a value that no row has gives nullopt, so a stored number can
// be checked before it is used.
std::optional<ReportKind> ReportKindOf(int value)
{
    for (const ReportKindInfo& k : kReportKindTable)
        if (StoredValue(k.kind) == value) return k.kind;
    return std::nullopt;
}

QString ReportQueryText(ReportKind kind)
{
    QString params;
    switch (Describe(kind).period) {
    case ReportPeriod::Year: params = QStringLiteral(":YEAR"); break;
    case ReportPeriod::Month: params = QStringLiteral(":YEAR,:MONTH"); break;
    case ReportPeriod::Week: params = QStringLiteral(":REP_DATE"); break;
    case ReportPeriod::Day: params = QStringLiteral(":REP_DATE,:START_TIME,:END_TIME"); break;
    }
    // MonthDays gives "SELECT * FROM SPC_REPORT_MONTH_DAY(:YEAR,:MONTH,:NET_NUM)", whose names
    // SetReportParams fills.
    return QStringLiteral("SELECT * FROM %1(%2,:NET_NUM)").arg(Describe(kind).procedure, params);
}

std::pair<QDate, QDate> ReportDays(ReportKind kind, const QDate& date)
{
    switch (Describe(kind).period) {
    case ReportPeriod::Year: return {QDate(date.year(), 1, 1), QDate(date.year(), 12, 31)};
    case ReportPeriod::Month: return {QDate(date.year(), date.month(), 1), QDate(date.year(), date.month(), date.daysInMonth())};
    // A week runs from the Monday of date's week to the Sunday six days on.
    case ReportPeriod::Week: return {WeekMonday(date), WeekMonday(date).addDays(6)};
    case ReportPeriod::Day: break;
    }
    // A day kind reads only its own date.
    return {date, date};
}

// The day after the period's last day: for a week kind, the Monday after date's week.
QDate NextPeriodStart(ReportKind kind, const QDate& date) { return ReportDays(kind, date).second.addDays(1); }

bool ComparesByWeekday(ReportKind kind)
{
    const ReportPeriod p = Describe(kind).period;
    return p == ReportPeriod::Day || p == ReportPeriod::Week;
}

int SnapTo10Minutes(const QTime& time, bool add)
{
    // Minutes are cut down to tens and seconds are ignored: 14:37 gives 14 * 60 + 30 = 870, or 880
    // with add.
    const int minutes = time.hour() * 60 + time.minute() / 10 * 10;
    return add ? minutes + 10 : minutes;
}

QTime ReportStartTime(const QTime& start)
{
    // 14:37 starts at 14:30.
    const int m = SnapTo10Minutes(start, false);
    return QTime(m / 60, m % 60);
}

QTime ReportEndTime(const QTime& end)
{
    // From 23:50 on, the snapped end would be 24 * 60, which a QTime cannot hold, so the end stays
    // at 23:50.
    if (end >= QTime(23, 50)) return QTime(23, 50);
    const int m = SnapTo10Minutes(end, true);
    return QTime(m / 60, m % 60);
}

QDate WeekMonday(const QDate& date)
{
    // Qt numbers Monday 1 to Sunday 7, so a Sunday steps back six days; an invalid date's day of
    // the week is 0, and it comes back unchanged.
    QDate d = date;
    while (d.dayOfWeek() > 1) d = d.addDays(-1);
    return d;
}

void SetReportParams(fb::Query& query, ReportKind kind, const ReportInputs& in)
{
    switch (Describe(kind).period) {
    // Parameter names match the placeholders of ReportQueryText, without their colons.
    case ReportPeriod::Year: query.SetParam(QStringLiteral("YEAR"), in.date.year()); break;
    case ReportPeriod::Month:
        query.SetParam(QStringLiteral("YEAR"), in.date.year());
        query.SetParam(QStringLiteral("MONTH"), in.date.month());
        break;
    case ReportPeriod::Week: query.SetParam(QStringLiteral("REP_DATE"), in.date); break;
    case ReportPeriod::Day:
        query.SetParam(QStringLiteral("REP_DATE"), in.date);
        query.SetParam(QStringLiteral("START_TIME"), ReportStartTime(in.start));
        query.SetParam(QStringLiteral("END_TIME"), ReportEndTime(in.end));
        break;
    }
    query.SetParam(QStringLiteral("NET_NUM"), in.netNum);
}

void RunReportQuery(fb::Query& query, fb::Transaction& reportTrans, ReportKind kind, const ReportInputs& inputs)
{
    // An open report transaction is ended first, so StartTransaction always begins a new one.
    if (reportTrans.Active()) reportTrans.Commit();
    reportTrans.StartTransaction();
    SetReportParams(query, kind, inputs);
    query.Open();
    reportTrans.Commit();
}

QString ShortDate(const QDate& date) { return date.toString(QStringLiteral("dd.MM.yyyy")); }

QString PeriodLabel(ReportKind kind, const QDate& date, bool forButton)
{
    // The short month names of the Russian locale, as the system writes them.
    static const char* const kMonths[] = {"янв", "фев", "мар", "апр", "май", "июн",
                                          "июл", "авг", "сен", "окт", "ноя", "дек"};
    switch (Describe(kind).period) {
    case ReportPeriod::Year: return QString::number(date.year());
    // A month is its short name, a point and the year: March gives "мар." followed by the year.
    case ReportPeriod::Month: return QString::fromUtf8(kMonths[date.month() - 1]) + u'.' + QString::number(date.year());
    case ReportPeriod::Week: {
        const QDate monday = WeekMonday(date);
        // The button form drops the spaces around the dash to stay short.
        return ShortDate(monday) + (forButton ? QStringLiteral("-") : QStringLiteral(" - ")) + ShortDate(monday.addDays(6));
    }
    case ReportPeriod::Day: break;
    }
    // The clock change note is left off button captions.
    const QString note = forButton ? QString() : ClockChangeNote(date);
    return note.isEmpty() ? ShortDate(date) : QStringLiteral("%1 (%2)").arg(ShortDate(date), note);
}

QString ClockChangeNote(const QDate& date)
{
    const int minutes = dayMinutes(date);
    // A 24-hour day gets no note. A day of 1380 minutes gives "23 ч", and a count that is not a
    // whole number of hours adds the minutes.
    if (minutes == 24 * 60) return {};
    const QString length = minutes % 60 ? QStringLiteral("%1 ч %2 мин").arg(minutes / 60).arg(minutes % 60)
                                        : QStringLiteral("%1 ч").arg(minutes / 60);
    return length + QStringLiteral(", перевод часов");
}

}  // namespace talvik
