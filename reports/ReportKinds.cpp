#include "reports/ReportKinds.h"

#include "platform/DateTime.h"

namespace talvik {

const std::array<QString, kReportKinds> ReportSQL = {
    QStringLiteral("SELECT * FROM SPC_REPORT_YEAR_MONTH(:YEAR,:NET_NUM)"),
    QStringLiteral("SELECT * FROM SPC_REPORT_YEAR_WEEK(:YEAR,:NET_NUM)"),
    QStringLiteral("SELECT * FROM SPC_REPORT_YEAR_DAY(:YEAR,:NET_NUM)"),
    QStringLiteral("SELECT * FROM SPC_REPORT_MONTH_DAY(:YEAR,:MONTH,:NET_NUM)"),
    QStringLiteral("SELECT * FROM SPC_REPORT_WEEK_DAY(:REP_DATE,:NET_NUM)"),
    QStringLiteral("SELECT * FROM SPC_REPORT_DAY_HOUR(:REP_DATE,:START_TIME,:END_TIME,:NET_NUM)"),
    QStringLiteral("SELECT * FROM SPC_REPORT_DAY_30MIN(:REP_DATE,:START_TIME,:END_TIME,:NET_NUM)"),
    QStringLiteral("SELECT * FROM SPC_REPORT_DAY_10MIN(:REP_DATE,:START_TIME,:END_TIME,:NET_NUM)"),
};

const std::array<QString, kReportKinds> ReportTitles = {
    QStringLiteral("Отчет за год по месяцам"),   QStringLiteral("Отчет за год по неделям"),
    QStringLiteral("Отчет за год по дням"),      QStringLiteral("Отчет за месяц по дням"),
    QStringLiteral("Отчет за неделю по дням"),   QStringLiteral("Отчет за день по часам"),
    QStringLiteral("Отчет за день по 30 минут"), QStringLiteral("Отчет за день по 10 минут"),
};

const std::array<QString, kReportKinds> ReportItems = {
    QStringLiteral("за год по месяцам"),   QStringLiteral("за год по неделям"),
    QStringLiteral("за год по дням"),      QStringLiteral("за месяц по дням"),
    QStringLiteral("за неделю по дням"),   QStringLiteral("за день по часам"),
    QStringLiteral("за день по 30 минут"), QStringLiteral("за день по 10 минут"),
};

int SnapTo10Minutes(const QTime& time, bool add)
{
    const int minutes = time.hour() * 60 + time.minute() / 10 * 10;
    return add ? minutes + 10 : minutes;
}

QTime ReportStartTime(const QTime& start)
{
    const int m = SnapTo10Minutes(start, false);
    return QTime(m / 60, m % 60);
}

QTime ReportEndTime(const QTime& end)
{
    if (end >= QTime(23, 50)) return QTime(23, 50);
    const int m = SnapTo10Minutes(end, true);
    return QTime(m / 60, m % 60);
}

QDate WeekMonday(const QDate& date)
{
    QDate d = date;
    while (d.dayOfWeek() > 1) d = d.addDays(-1);
    return d;
}

void SetReportParams(fb::Query& query, int kind, const ReportInputs& in)
{
    if (IsYearKind(kind)) {
        query.SetParam(QStringLiteral("YEAR"), in.date.year());
    } else if (kind == 3) {
        query.SetParam(QStringLiteral("YEAR"), in.date.year());
        query.SetParam(QStringLiteral("MONTH"), in.date.month());
    } else if (kind == 4) {
        query.SetParam(QStringLiteral("REP_DATE"), in.date);
    } else if (IsDayKind(kind)) {
        query.SetParam(QStringLiteral("REP_DATE"), in.date);
        query.SetParam(QStringLiteral("START_TIME"), ReportStartTime(in.start));
        query.SetParam(QStringLiteral("END_TIME"), ReportEndTime(in.end));
    }
    query.SetParam(QStringLiteral("NET_NUM"), in.netNum);
}

void RunReportQuery(fb::Query& query, fb::Transaction& reportTrans, int kind, const ReportInputs& inputs)
{
    if (reportTrans.Active()) reportTrans.Commit();
    reportTrans.StartTransaction();
    SetReportParams(query, kind, inputs);
    query.Open();
    reportTrans.Commit();
}

QString ShortDate(const QDate& date) { return date.toString(QStringLiteral("dd.MM.yyyy")); }

QString PeriodLabel(int kind, const QDate& date, bool forButton)
{
    // The short month names of the Russian locale, as the system writes them.
    static const char* const kMonths[] = {"янв", "фев", "мар", "апр", "май", "июн",
                                          "июл", "авг", "сен", "окт", "ноя", "дек"};
    if (IsYearKind(kind)) return QString::number(date.year());
    if (kind == 3) return QString::fromUtf8(kMonths[date.month() - 1]) + u'.' + QString::number(date.year());
    if (kind == 4) {
        const QDate monday = WeekMonday(date);
        return ShortDate(monday) + (forButton ? QStringLiteral("-") : QStringLiteral(" - ")) + ShortDate(monday.addDays(6));
    }
    const QString note = forButton ? QString() : ClockChangeNote(date);
    return note.isEmpty() ? ShortDate(date) : QStringLiteral("%1 (%2)").arg(ShortDate(date), note);
}

QString ClockChangeNote(const QDate& date)
{
    const int minutes = dayMinutes(date);
    if (minutes == 24 * 60) return {};
    const QString length = minutes % 60 ? QStringLiteral("%1 ч %2 мин").arg(minutes / 60).arg(minutes % 60)
                                        : QStringLiteral("%1 ч").arg(minutes / 60);
    return length + QStringLiteral(", перевод часов");
}

}  // namespace talvik
