/*
 * Adds the analyst's figures to report tables and builds a flat export. ReadReceipts loads hourly
 * till receipts from SALES, RowReceipts spreads them over a table's rows by hour, day, week or
 * month, and WithSales appends receipt and conversion columns from that result. Compared sets an
 * earlier period's counts beside a table and closes it with a totals row, and
 * LabelledTablesToBytes joins several labelled tables into one file with a single byte-order mark.
 * FlatRows gathers every device's slot counts plus the site's receipts into FlatRow records.
 * FlatCsv and FlatXlsx write those records with the same kFlatColumns order.
 */
#include "tools/AnalystTables.h"

#include "platform/Error.h"
#include "platform/NumericLocale.h"
#include "platform/Translations.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <xlsxwriter.h>

#include <cstdio>
#include <limits>
#include <list>
#include <tuple>

namespace talvik::report {

namespace {

const QString kReceiptsTitle = QStringLiteral("Чеки");
const QString kConversionTitle = QStringLiteral("Конверсия, %");

// The last day of the period of kind that holds date.
QDate periodEnd(ReportKind kind, const QDate& date) { return ReportDays(kind, date).second; }

QDate periodStart(ReportKind kind, const QDate& date) { return ReportDays(kind, date).first; }

// Starts at hour 0 of first and sums every hour up to the end of last. *any becomes true once any
// entry exists, even one with zero receipts, so a recorded zero differs from no record. It is
// never reset, so the caller must start it at false.
qint64 receiptsOfDays(const Receipts& receipts, const QDate& first, const QDate& last, bool* any)
{
    qint64 sum = 0;
    for (auto it = receipts.lower_bound({first, 0}); it != receipts.end() && it->first.first <= last; ++it) {
        sum += it->second;
        *any = true;
    }
    return sum;
}

// A share in per cent with one decimal, as a Russian reader writes it.
QString percent(double value) { return QString::number(value, 'f', 1).replace(u'.', u','); }

// For example, 45 receipts over 300 entries gives "15,0". With no entries the cell is empty rather
// than a division by zero.
QString conversion(qint64 receipts, qint64 entries) { return entries > 0 ? percent(100.0 * double(receipts) / double(entries)) : QString(); }

QString difference(qint64 now, qint64 before)
{
    // For example, 120 before and 150 now gives "+25,0", 90 now gives "-25,0", and equal counts
    // give "0,0" with no sign. With no earlier count the cell is empty.
    if (before <= 0) return {};
    const QString d = percent(100.0 * double(now - before) / double(before));
    return now > before ? u'+' + d : d;
}

// The count is a row's last column. A row holding only its key counts as 0.
qint64 countOf(const std::vector<QVariant>& row) { return row.size() > 1 ? row.back().toLongLong() : 0; }

// A text cell of the flat export, quoted only when it must be.
QByteArray csvText(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    // Quoting doubles any inner quote, so a"b becomes "a""b".
    if (!bytes.contains(',') && !bytes.contains('"') && !bytes.contains('\n') && !bytes.contains('\r')) return bytes;
    return '"' + bytes.replace("\"", "\"\"") + '"';
}

}  // namespace

std::pair<QDate, QDate> ReportedDays(ReportKind kind, const std::vector<QDate>& dates)
{
    // No dates gives a pair of null dates.
    if (dates.empty()) return {};
    return {periodStart(kind, dates.front()), periodEnd(kind, dates.back())};
}

Receipts ReadReceipts(fb::Connection& database, const QDate& first, const QDate& last)
{
    Receipts receipts;
    // A database without SALES gives no receipts and prints no message.
    if (!fb::TableExists(database, QStringLiteral("SALES"))) return receipts;
    try {
        fb::Transaction t(database, fb::Transaction::ReadCommitted);
        fb::Query q(database, t);
        q.SetSQL(QStringLiteral("SELECT SALE_DATE, SALE_HOUR, RECEIPTS FROM SALES WHERE SALE_DATE BETWEEN :F AND :L"));
        q.SetParam(QStringLiteral("F"), first);
        q.SetParam(QStringLiteral("L"), last);
        q.Open();
        t.Commit();
        // A second row for the same date and hour replaces the first.
        for (const auto& row : q.Rows()) receipts[{row[0].toDate(), int(row[1].toLongLong())}] = row[2].toLongLong();
    } catch (const Error& e) {
        // A viewer's user made before the sales may not read them: the report stands without them.
        std::fprintf(stderr, "talvik-report: %s\n",
                     Tr("talvik-report", "the receipts are left out: %1").arg(e.text()).toUtf8().constData());
    }
    return receipts;
}

std::vector<std::optional<qint64>> RowReceipts(const ReportTable& table, ReportKind kind, const QDate& date, const Receipts& receipts)
{
    std::vector<std::optional<qint64>> out(table.rows.size());
    const ReportKindInfo& info = Describe(kind);
    // Receipts come by the hour: rows of less than an hour have none.
    if (receipts.empty() || (info.rows == ReportRowSpan::Minutes && info.rowMinutes < 60)) return out;
    for (size_t r = 0; r < table.rows.size(); ++r) {
        const QVariant& key = table.rows[r].front();
        bool any = false;
        qint64 sum = 0;
        // Hourly rows take that hour of the table's own date.
        if (info.rowMinutes == 60 && key.typeId() == QMetaType::QTime) {
            const auto it = receipts.find({date, key.toTime().hour()});
            if (it != receipts.end()) sum = it->second, any = true;
        } else if (key.typeId() == QMetaType::QDate) {
            const QDate day = key.toDate();
            // A month row runs to the month's last day and a week row to its Sunday, but neither
            // runs past the end of the period. A week or month cut by the period counts only its
            // days inside it. Other date rows are a single day.
            const QDate last = info.rows == ReportRowSpan::Month  ? std::min(day.addMonths(1).addDays(-1), periodEnd(kind, date))
                               : info.rows == ReportRowSpan::Week ? std::min(WeekMonday(day).addDays(6), periodEnd(kind, date))
                                                                  : day;
            sum = receiptsOfDays(receipts, day, last, &any);
        }
        // Rows with other key types, or with no receipts recorded, stay empty.
        if (any) out[r] = sum;
    }
    return out;
}

ExportTable WithSales(const ReportTable& table, const std::vector<std::optional<qint64>>& receipts)
{
    ExportTable shown = ShownTable(table);
    // When no row has receipts, the table gets no extra columns.
    if (std::none_of(receipts.begin(), receipts.end(), [](const auto& r) { return r.has_value(); })) return shown;
    shown.titles << kReceiptsTitle << kConversionTitle;
    for (size_t r = 0; r < shown.rows.size(); ++r) {
        // Rows beyond the receipts vector get blank cells.
        const qint64 sold = r < receipts.size() ? receipts[r].value_or(-1) : -1;  // -1: none
        shown.rows[r] << (sold >= 0 ? QString::number(sold) : QString())
                      << (sold >= 0 ? conversion(sold, countOf(table.rows[r])) : QString());
        // Only a positive receipts cell is emphasised; conversion cells never are.
        shown.emphasised[r].push_back(sold > 0);
        shown.emphasised[r].push_back(false);
    }
    return shown;
}

ExportTable Compared(const ReportTable& table, const ReportTable& earlier, ReportKind kind, Comparison comparison)
{
    ExportTable shown = ShownTable(table);
    shown.titles << QStringLiteral("%1 (%2)").arg(comparison == Comparison::WeekAgo ? QStringLiteral("Неделя назад")
                                                                                     : QStringLiteral("Год назад"),
                                                  earlier.sheet)
                 << QStringLiteral("Разница, %");
    qint64 total = 0, earlierTotal = 0;
    // The earlier total counts every earlier row, matched or not.
    for (const auto& row : earlier.rows) earlierTotal += countOf(row);
    for (size_t r = 0; r < table.rows.size(); ++r) {
        const QVariant& key = table.rows[r].front();
        const std::vector<QVariant>* match = nullptr;
        // In day periods rows are matched by equal key. If several earlier rows match, the last
        // one wins.
        if (Describe(kind).period == ReportPeriod::Day)
            for (const auto& row : earlier.rows)
                if (row.front() == key) match = &row;
        // Days, weeks and months by place; so are the hours of several days in one table, which say their day.
        if (!match && key.typeId() != QMetaType::QTime && r < earlier.rows.size() && earlier.rows[r].front().typeId() == key.typeId())
            match = &earlier.rows[r];
        const qint64 now = countOf(table.rows[r]);
        total += now;
        shown.rows[r] << (match ? QString::number(countOf(*match)) : QString()) << (match ? difference(now, countOf(*match)) : QString());
        shown.emphasised[r].push_back(false);
        shown.emphasised[r].push_back(false);
    }
    QStringList totals{kTotalRow};
    // Blanks pad the totals row so its three figures land under the last three columns. For
    // example, a key-and-count table grows to 4 titles, gets no blanks, and yields [total label,
    // total, earlier total, difference].
    for (qsizetype c = 1; c + 1 < shown.titles.size() - 2; ++c) totals << QString();
    totals << QString::number(total) << QString::number(earlierTotal) << difference(total, earlierTotal);
    shown.rows.push_back(totals);
    // The totals row is never emphasised.
    shown.emphasised.emplace_back(size_t(totals.size()), false);
    return shown;
}

QByteArray LabelledTablesToBytes(const std::vector<std::pair<QString, ExportTable>>& tables, TableFormat format)
{
    // A single table is written as is, with no label.
    if (tables.size() == 1) return TableToBytes(tables.front().second, format);
    static const QByteArray kMark("\xEF\xBB\xBF");
    // Each piece from TableToBytes has its first kMark.size() bytes cut, so the mark appears only
    // once, at the start.
    QByteArray out = kMark;
    for (size_t i = 0; i < tables.size(); ++i) {
        ExportTable label;
        label.titles << tables[i].first;
        // A blank line separates each table from the one before it.
        if (i > 0) out += "\r\n";
        out += TableToBytes(label, format).mid(kMark.size()) + TableToBytes(tables[i].second, format).mid(kMark.size());
    }
    return out;
}

std::vector<FlatRow> FlatRows(const QString& site, fb::Connection& database, const Request& r)
{
    // The span runs from the first day of the first date's period to the last day of the last
    // date's period.
    const auto [first, last] = ReportedDays(r.kind, r.dates);
    const int slot = Describe(r.kind).rowMinutes;  // minutes; 0: a day
    // The day kinds' spans, as the report procedures take them.
    const int firstMinute = slot ? SnapTo10Minutes(r.start, false) : 0;
    // Snapped end minus one makes the span inclusive of its last minute. The day kinds take 0 to
    // 1439.
    int lastMinute = slot ? SnapTo10Minutes(ReportEndTime(r.end), false) - 1 : 24 * 60 - 1;
    // An end at 23:49 or later stretches to 1439, so the day's final slot counts in full.
    if (lastMinute >= 23 * 60 + 49) lastMinute = 24 * 60 - 1;

    fb::Transaction t(database, fb::Transaction::ReadCommitted);
    fb::Query names(database, t);
    names.SetSQL(QStringLiteral("SELECT NET_NUM, NAME FROM DEVICES"));
    names.Open();
    std::map<qint64, QString> deviceNames;
    for (const auto& row : names.Rows()) deviceNames[row[0].toLongLong()] = row[1].toString();
    fb::Query q(database, t);
    const QString device = r.device ? QStringLiteral(" AND NET_NUM = :N") : QString();
    // The day kinds read DAY_TOTALS with a fixed 00:00 time, so all their rows fall at minute 0.
    q.SetSQL(slot ? QStringLiteral("SELECT NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER FROM COUNTERS "
                                   "WHERE REC_DATE BETWEEN :F AND :L") + device
                  : QStringLiteral("SELECT NET_NUM, REC_DATE, CAST('00:00' AS TIME), INCOUNTER, OUTCOUNTER FROM DAY_TOTALS "
                                   "WHERE REC_DATE BETWEEN :F AND :L") + device);
    q.SetParam(QStringLiteral("F"), first);
    q.SetParam(QStringLiteral("L"), last);
    if (r.device) q.SetParam(QStringLiteral("N"), r.device);
    q.Open();
    t.Commit();

    // By date, minute of the slot's start and device; the site's receipts after its devices.
    constexpr qint64 kSales = std::numeric_limits<qint64>::max();
    // kSales as the device part of the key sorts the receipts after every device of the same date
    // and slot.
    std::map<std::tuple<QDate, int, qint64>, std::pair<qint64, qint64>> spans;
    for (const auto& row : q.Rows()) {
        const int minute = row[2].toTime().msecsSinceStartOfDay() / 60000;
        if (minute < firstMinute || minute > lastMinute) continue;
        // The slot start is the minute rounded down. For example, 14:47 (887) in 30-minute slots
        // becomes 870 (14:30). Rows of the same slot and device add up.
        auto& s = spans[{row[1].toDate(), slot ? minute - minute % slot : 0, row[0].toLongLong()}];
        s.first += row[3].toLongLong();
        s.second += row[4].toLongLong();
    }
    for (const auto& [hour, receipts] : ReadReceipts(database, first, last)) {
        const int minute = hour.second * 60;
        // An hour is kept when any of its minutes overlaps the span. For example, hour 8 (480 to
        // 539) is kept with firstMinute 510. Receipts go to the hour's start minute, or to minute
        // 0 for the day kinds.
        if (slot && (minute + 59 < firstMinute || minute > lastMinute)) continue;
        spans[{hour.first, slot ? minute : 0, kSales}].first += receipts;
    }
    std::vector<FlatRow> rows;
    for (const auto& [key, counts] : spans) {
        const auto& [date, minute, net] = key;
        FlatRow row{site, std::nullopt, QString(), date, QTime(0, 0).addSecs(minute * 60)};
        if (net == kSales) {
            row.receipts = counts.first;
        } else {
            row.netNum = net;
            // A device number missing from DEVICES gets an empty name.
            row.device = deviceNames[net];
            row.in = counts.first;
            row.out = counts.second;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// FlatXlsx writes each field at its index in this list.
const char* const kFlatColumns[] = {"site", "device", "net_num", "start", "date", "time", "iso_week", "weekday", "in", "out", "receipts"};

QString isoWeek(const QDate& date)
{
    int year = 0;
    const int week = date.weekNumber(&year);
    // The year is the ISO week's year, which can differ from the calendar year near New Year. The
    // week is padded to two digits, so week 5 gives "-W05".
    return QStringLiteral("%1-W%2").arg(year).arg(week, 2, 10, QChar(u'0'));
}

}  // namespace

QByteArray FlatCsv(const std::vector<FlatRow>& rows)
{
    QByteArray out;
    // The newline follows the last column; a comma follows every other one.
    for (const char* column : kFlatColumns) out += QByteArray(column) + (column == kFlatColumns[std::size(kFlatColumns) - 1] ? "\n" : ",");
    for (const FlatRow& row : rows) {
        const QByteArray date = row.date.toString(Qt::ISODate).toLatin1(), time = row.time.toString(QStringLiteral("HH:mm")).toLatin1();
        // The start column joins date and time with 'T'. A receipts row has no device and an empty
        // net_num.
        out += csvText(row.site) + ',' + csvText(row.device) + ',' + (row.netNum ? QByteArray::number(*row.netNum) : QByteArray()) +
               ',' + date + 'T' + time + ',' + date + ',' + time + ',' + isoWeek(row.date).toLatin1() + ',' +
               QByteArray::number(row.date.dayOfWeek()) + ',';
        // Device rows leave receipts empty, and receipts rows leave in and out empty.
        if (row.netNum) out += QByteArray::number(row.in) + ',' + QByteArray::number(row.out) + ",\n";
        else out += ",," + QByteArray::number(row.receipts) + '\n';
    }
    return out;
}

QByteArray FlatXlsx(const std::vector<FlatRow>& rows)
{
    const CNumericLocale numbersWithAPoint;  // the same file in every locale
    const QTemporaryDir dir;
    if (!dir.isValid()) throw Error(ErrorKind::File, QStringLiteral("Не удается создать временную папку: ") + dir.errorString());
    const QString file = dir.filePath(QStringLiteral("flat.xlsx"));
    std::list<QByteArray> keep;  // the texts handed to the library live until the book is closed
    auto text = [&keep](const QString& s) { return keep.emplace_back(s.toUtf8()).constData(); };
    auto check = [](lxw_error e) {
        if (e != LXW_NO_ERROR)
            throw Error(ErrorKind::File, QStringLiteral("Не удается составить книгу XLSX: ") + QString::fromUtf8(lxw_strerror(e)));
    };
    lxw_workbook_options options{};
    // The library's scratch files go into the temporary folder, so they are removed with it.
    options.tmpdir = const_cast<char*>(text(QDir::toNativeSeparators(dir.path())));
    options.constant_memory = LXW_TRUE;  // a year of slots is written row by row
    lxw_workbook* book = workbook_new_opt(text(file), &options);
    if (!book) throw Error(ErrorKind::File, QStringLiteral("Не удается составить книгу XLSX."));
    lxw_format* stamp = workbook_add_format(book);
    format_set_num_format(stamp, "yyyy-mm-dd hh:mm");
    lxw_format* date = workbook_add_format(book);
    format_set_num_format(date, "yyyy-mm-dd");
    lxw_format* time = workbook_add_format(book);
    format_set_num_format(time, "hh:mm");
    lxw_worksheet* sheet = workbook_add_worksheet(book, "flat");
    // Row 0 holds the header, which freeze_panes keeps in view.
    for (size_t c = 0; c < std::size(kFlatColumns); ++c) check(worksheet_write_string(sheet, 0, lxw_col_t(c), kFlatColumns[c], nullptr));
    worksheet_freeze_panes(sheet, 1, 0);
    lxw_row_t at = 1;
    for (const FlatRow& row : rows) {
        lxw_datetime day{row.date.year(), row.date.month(), row.date.day(), 0, 0, 0};
        lxw_datetime start{row.date.year(), row.date.month(), row.date.day(), row.time.hour(), row.time.minute(), 0};
        // With its date fields at zero, this value is only a time of day.
        lxw_datetime clock{0, 0, 0, row.time.hour(), row.time.minute(), 0};
        check(worksheet_write_string(sheet, at, 0, text(row.site), nullptr));
        // Receipts rows leave device and net_num blank.
        if (row.netNum) {
            check(worksheet_write_string(sheet, at, 1, text(row.device), nullptr));
            check(worksheet_write_number(sheet, at, 2, double(*row.netNum), nullptr));
        }
        check(worksheet_write_datetime(sheet, at, 3, &start, stamp));
        check(worksheet_write_datetime(sheet, at, 4, &day, date));
        check(worksheet_write_datetime(sheet, at, 5, &clock, time));
        check(worksheet_write_string(sheet, at, 6, text(isoWeek(row.date)), nullptr));
        check(worksheet_write_number(sheet, at, 7, row.date.dayOfWeek(), nullptr));
        if (row.netNum) {
            check(worksheet_write_number(sheet, at, 8, double(row.in), nullptr));
            check(worksheet_write_number(sheet, at, 9, double(row.out), nullptr));
        } else {
            check(worksheet_write_number(sheet, at, 10, double(row.receipts), nullptr));
        }
        ++at;
    }
    worksheet_set_column(sheet, 0, 1, 20, nullptr);
    worksheet_set_column(sheet, 3, 3, 17, nullptr);
    worksheet_set_column(sheet, 4, 4, 11, nullptr);
    // Closing writes the file. Any error is thrown before the file is read back, and the temporary
    // folder goes when the function returns.
    check(workbook_close(book));
    QFile out(file);
    if (!out.open(QIODevice::ReadOnly)) throw Error(ErrorKind::File, QStringLiteral("Не удается прочитать книгу XLSX: ") + out.errorString());
    return out.readAll();
}

}  // namespace talvik::report
