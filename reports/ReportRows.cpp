#include "reports/ReportRows.h"

#include "reports/LinkGaps.h"

#include <QDateTime>

namespace talvik {

SlotRows ReadSlotRows(fb::Connection& database, fb::Transaction& reportTrans, int kind, const ReportInputs& inputs)
{
    fb::Query query(database, reportTrans);
    query.SetSQL(ReportSQL[size_t(kind)]);
    RunReportQuery(query, reportTrans, kind, inputs);
    SlotRows out{query.FieldNames(), query.Rows(), {}};
    if (IsDayKind(kind) && database.Connected()) {
        std::vector<QTime> starts;
        for (int r = 0; r < query.RecordCount(); ++r)
            starts.push_back(query.FieldByName(r, QStringLiteral("R_DATE")).value().toTime());
        out.unlinked = UnlinkedRows(database, inputs.date, starts, kind == 5 ? 60 : kind == 6 ? 30 : 10, inputs.netNum,
                                    QDateTime::currentDateTime());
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
