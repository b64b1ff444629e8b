/*
 * Turns a till's sales export into per-hour totals and writes them to SALES. ReadSalesFile picks a
 * reader by the zip signature (ReadFirstSheet for XLSX, else csvRows over decodeText), maps
 * first-row titles to Column kinds through columnNamed, then parses each later row with dateOf,
 * hourOf, receiptsOf and centsOf. Instead of stopping at the first bad line, it collects that
 * line's complaints and skips it. Good rows are summed in a map keyed by date and hour, so
 * duplicate hours merge and the list comes out sorted, ready for StoreSales to upsert in one
 * transaction.
 */
#include "tools/SalesFile.h"

#include "platform/Cp1251.h"
#include "platform/Error.h"
#include "platform/Translations.h"
#include "tools/XlsxSheet.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <map>

namespace talvik {

namespace {


// UTF-8 (with or without its mark) when the bytes are valid UTF-8, else code page 1251.
QString decodeText(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8(bytes);
    // Any invalid UTF-8 sequence sends the whole file to code page 1251; plain ASCII decodes the
    // same either way, so only non-ASCII bytes decide it.
    if (utf8.hasError()) text = fromCp1251(bytes);
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    return text;
}

// The separator the first row uses: the most frequent of ";", tab and "," outside quotes.
QChar separatorOf(const QString& text)
{
    int semicolons = 0, tabs = 0, commas = 0;
    bool quoted = false;
    for (QChar c : text) {
        // Quotes toggle, so separators and line breaks inside a quoted title are neither counted
        // nor taken as the end of the first row.
        if (c == u'"') quoted = !quoted;
        if (quoted) continue;
        if (c == u'\n') break;
        semicolons += c == u';';
        tabs += c == u'\t';
        commas += c == u',';
    }
    // Ties go to ';', then tab; with none of the three in the first row the file is one column and
    // ',' is returned. E.g. "Дата;Час;Сумма, руб" counts two ';' and one ',' and picks ';'.
    if (semicolons >= tabs && semicolons >= commas && semicolons > 0) return u';';
    return tabs >= commas && tabs > 0 ? QChar(u'\t') : QChar(u',');
}

// The CSV's records with the line each starts on; quotes may hold separators, line breaks and doubled quotes.
std::vector<SheetRow> csvRows(const QString& text)
{
    const QChar separator = separatorOf(text);
    std::vector<SheetRow> rows;
    SheetRow row{1, {}};
    QString cell;
    // any marks a record holding a quote or a non-space character; records of only blanks and
    // separators, such as an empty line or ";;;", are dropped by endRow.
    bool quoted = false, any = false;
    int line = 1;
    auto endCell = [&] {
        row.cells.push_back({cell, false});
        cell.clear();
    };
    auto endRow = [&] {
        endCell();
        if (any) rows.push_back(std::move(row));
        row = SheetRow{line, {}};
        any = false;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote is one literal quote and skips its twin; a single
            // quote closes quoting. A quote never closed keeps the rest of the file in one cell.
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"') cell += c, ++i;
            else if (c == u'"') quoted = false;
            else {
                // Breaks inside a quoted cell still advance line, so each later record reports the
                // line it truly starts on.
                if (c == u'\n') ++line;
                cell += c;
            }
        } else if (c == u'"') {
            // A quote opens quoting even mid-cell, and makes the record count even when the quoted
            // text is empty.
            quoted = any = true;
        } else if (c == separator) {
            endCell();
        } else if (c == u'\n' || c == u'\r') {
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            ++line;
            endRow();
        } else {
            cell += c;
            if (!c.isSpace()) any = true;
        }
    }
    // Flushes a last record not followed by a line break; after a final break it is empty and
    // dropped.
    endRow();
    return rows;
}

enum class Column { Date, Hour, Time, Receipts, Revenue };

// What a title in the first row names, if anything the import reads.
std::optional<Column> columnNamed(QString title)
{
    // Matching is by substring after case folding and ё→е, so a title need only contain a stem.
    title = title.trimmed().toLower().replace(u'ё', u'е');
    auto has = [&title](std::initializer_list<const char*> words) {
        return std::any_of(words.begin(), words.end(), [&title](const char* w) { return title.contains(QString::fromUtf8(w)); });
    };
    if (has({"средн", "average", "avg"})) return std::nullopt;  // an average receipt is no count of them
    // The order of the checks settles titles holding two stems: "Дата и время" is a date, "Время
    // (час)" a time, "Сумма чеков" revenue rather than receipts.
    if (has({"дата", "date"})) return Column::Date;
    if (has({"время", "time"})) return Column::Time;
    if (has({"час", "hour"})) return Column::Hour;
    if (has({"выручк", "сумм", "revenue", "amount", "sales"})) return Column::Revenue;
    if (has({"чек", "receipt", "check", "transaction"})) return Column::Receipts;
    return std::nullopt;
}

// Indexed by int(Column), so the order must follow the enum; the names are translated only where
// an error names the column.
const char* const kColumnNames[] = {QT_TRANSLATE_NOOP("talvik-sales-import", "date"),
                                    QT_TRANSLATE_NOOP("talvik-sales-import", "hour"),
                                    QT_TRANSLATE_NOOP("talvik-sales-import", "time"),
                                    QT_TRANSLATE_NOOP("talvik-sales-import", "receipts"),
                                    QT_TRANSLATE_NOOP("talvik-sales-import", "revenue")};

// A spreadsheet's serial day: days since 30 December 1899, the fraction the time of day.
QDate serialDate(double v) { return QDate(1899, 12, 30).addDays(qint64(std::floor(v))); }
// The 1e-6 keeps a time stored a hair under a whole hour in that hour. E.g. 45658.4375: 0.4375 ×
// 24 = 10.5 gives hour 10.
int serialHour(double v) { return int(std::floor((v - std::floor(v)) * 24 + 1e-6)); }

// A date, with the hour when the cell carries a time too ("05.01.2026 10:00").
std::optional<std::pair<QDate, std::optional<int>>> dateOf(const SheetCell& cell)
{
    if (cell.number) {
        bool ok = false;
        const double v = cell.text.toDouble(&ok);
        if (!ok || v < 1 || v > 2958465) return std::nullopt;
        // Only a fractional serial carries an hour, so a time of exactly midnight reads as a date
        // alone.
        const bool timed = v != std::floor(v);
        return std::pair{serialDate(v), timed ? std::optional<int>(serialHour(v)) : std::nullopt};
    }
    // Day first with '.' or '/' (the two may differ), or yyyy-mm-dd; anchored only at the start so
    // a time may follow.
    static const QRegularExpression shape(QStringLiteral(R"(^\s*(\d{1,2})[./](\d{1,2})[./](\d{4})|^\s*(\d{4})-(\d{2})-(\d{2}))"));
    const QRegularExpressionMatch m = shape.match(cell.text);
    if (!m.hasMatch()) return std::nullopt;
    const QDate date = m.capturedLength(1) ? QDate(m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt())
                                           : QDate(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!date.isValid()) return std::nullopt;
    const QString rest = cell.text.mid(m.capturedEnd()).trimmed();
    if (rest.isEmpty()) return std::pair{date, std::optional<int>()};
    // After the date only an optional T or space and H:MM with optional seconds may follow;
    // minutes and seconds do not change the hour, and any other trailing text refuses the whole
    // date.
    static const QRegularExpression time(QStringLiteral(R"(^[T ]?(\d{1,2}):(\d{2})(:\d{2})?$)"));
    const QRegularExpressionMatch t = time.match(rest);
    if (!t.hasMatch() || t.captured(1).toInt() > 23 || t.captured(2).toInt() > 59) return std::nullopt;
    return std::pair{date, std::optional<int>(t.captured(1).toInt())};
}

// An hour of the day: "10", "10:00", "10:37", "10:00-11:00", "10-11", or a
// spreadsheet's whole number or time of day.
std::optional<int> hourOf(const SheetCell& cell)
{
    if (cell.number) {
        bool ok = false;
        const double v = cell.text.toDouble(&ok);
        if (!ok || v < 0) return std::nullopt;
        // A fraction below 1 is a time of day; 0 falls through and is hour 0, while a full
        // date-and-time serial above 1 is refused.
        if (v < 1 && v != 0) return serialHour(v);
        if (v != std::floor(v) || v > 23) return std::nullopt;
        return int(v);
    }
    // The first number is the hour; minutes are range-checked but dropped, and a range's end is
    // matched but never checked or used, so "10:37" and "10-11" both give 10.
    static const QRegularExpression shape(QStringLiteral(R"(^\s*(\d{1,2})(:(\d{2})(:\d{2})?)?\s*(-\s*\d{1,2}(:\d{2})?\s*)?$)"));
    const QRegularExpressionMatch m = shape.match(cell.text);
    if (!m.hasMatch() || m.captured(1).toInt() > 23 || (m.capturedLength(3) && m.captured(3).toInt() > 59)) return std::nullopt;
    return m.captured(1).toInt();
}

QString withoutSpaces(QString text)
{
    // Strips ordinary, no-break and narrow no-break spaces used as thousands separators: "1 234"
    // becomes "1234".
    text.remove(QRegularExpression(QStringLiteral("[\\s\\x{00A0}\\x{202F}]")));
    return text;
}

std::optional<qint64> receiptsOf(const SheetCell& cell)
{
    bool ok = false;
    if (cell.number) {
        const double v = cell.text.toDouble(&ok);
        if (!ok || v < 0 || v != std::floor(v) || v > 1e9) return std::nullopt;
        return qint64(v);
    }
    const QString text = withoutSpaces(cell.text);
    // One to nine digits only, so signs, decimals and separators are refused and toLongLong cannot
    // overflow.
    static const QRegularExpression digits(QStringLiteral("^\\d{1,9}$"));
    if (!digits.match(text).hasMatch()) return std::nullopt;
    return text.toLongLong(&ok);
}

// A sum in kopecks: "12 345,67", "12345.67", "-100" (a refund); a currency sign after it is allowed.
std::optional<qint64> centsOf(const SheetCell& cell)
{
    QString text = cell.number ? cell.text : withoutSpaces(cell.text);
    if (!cell.number) {
        // Up to 13 whole digits, an optional minus and one or two decimals after '.' or ',';
        // "12.345,67" does not match.
        static const QRegularExpression sum(QStringLiteral("^(-?\\d{1,13})([.,](\\d{1,2}))?(₽|р\\.?|руб\\.?|rub)?$"),
                                            QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch m = sum.match(text);
        if (!m.hasMatch()) return std::nullopt;
        const qint64 whole = m.captured(1).toLongLong();
        const qint64 part = m.captured(3).leftJustified(2, u'0').toLongLong();
        // The sign is read from the text because "-0,50" has whole 0: 0 − 50 = −50. One decimal
        // means tenths: "12,5" pads to "50", giving 1250.
        return whole * 100 + (m.captured(1).startsWith(u'-') ? -part : part);
    }
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || std::fabs(v) > 1e13) return std::nullopt;
    return qint64(std::llround(v * 100));
}

bool isTotalRow(const SheetCell& cell)
{
    // Only the date column's cell is checked, by its start, so "Итого за день" or "Total:" is
    // skipped before its date could be reported.
    const QString t = cell.text.trimmed().toLower();
    return t.startsWith(QStringLiteral("итого")) || t.startsWith(QStringLiteral("всего")) || t.startsWith(QStringLiteral("total"));
}

}  // namespace

SalesFile ReadSalesFile(const QByteArray& bytes)
{
    std::vector<SheetRow> rows = LooksLikeZip(bytes) ? ReadFirstSheet(bytes) : csvRows(decodeText(bytes));
    if (rows.empty()) throw Error(ErrorKind::File, Tr("talvik-sales-import", "the file is empty"));
    // The header is the first record the readers kept, and its line is the one errors report.
    const SheetRow& header = rows.front();
    std::map<Column, size_t> at;
    for (size_t c = 0; c < header.cells.size(); ++c) {
        const auto column = columnNamed(header.cells[c].text);
        if (!column) continue;
        // Two titles of one kind are refused rather than guessed between, e.g. "Дата" and "Дата
        // чека" both read as date.
        if (at.count(*column))
            throw Error(ErrorKind::File, Tr("talvik-sales-import", "line %1: two columns of the %2 (%3 and %4)")
                                             .arg(header.line)
                                             .arg(Tr("talvik-sales-import", kColumnNames[int(*column)]), header.cells[at[*column]].text.trimmed(),
                                                  header.cells[c].text.trimmed()));
        at[*column] = c;
    }
    QStringList missing;
    if (!at.count(Column::Date)) missing << Tr("talvik-sales-import", "date (\"Дата\", \"Date\")");
    if (!at.count(Column::Receipts)) missing << Tr("talvik-sales-import", "receipts (\"Чеки\", \"Receipts\")");
    if (!missing.isEmpty())
        throw Error(ErrorKind::File, Tr("talvik-sales-import", "line %1 names no column of the %2: the first row names the columns")
                                         .arg(header.line)
                                         .arg(missing.join(Tr("talvik-sales-import", " and "))));
    const bool revenue = at.count(Column::Revenue) > 0;  // an hour without a sum in it has no revenue
    // The hour from its own column, else from the time, else from the date's own time.
    const qsizetype hourColumn = at.count(Column::Hour) ? qsizetype(at[Column::Hour])
                                 : at.count(Column::Time) ? qsizetype(at[Column::Time])
                                                          : -1;
    SalesFile out;
    std::map<std::pair<QDate, int>, SalesHour> hours;
    for (size_t r = 1; r < rows.size(); ++r) {
        const SheetRow& row = rows[r];
        // Cells past the end of a short row read as empty, so a missing value becomes a parse
        // error rather than an out-of-range access.
        auto cell = [&row](size_t c) { return c < row.cells.size() ? row.cells[c] : SheetCell(); };
        if (isTotalRow(cell(at[Column::Date]))) continue;
        // All problems of one line are joined by "; "; that line is left out while the rest still
        // imports.
        QStringList wrong;
        const auto date = dateOf(cell(at[Column::Date]));
        if (!date) wrong << Tr("talvik-sales-import", "the date \"%1\" is not dd.mm.yyyy or yyyy-mm-dd").arg(cell(at[Column::Date]).text.trimmed());
        std::optional<int> hour;
        if (hourColumn >= 0) {
            hour = hourOf(cell(size_t(hourColumn)));
            if (!hour)
                wrong << Tr("talvik-sales-import", "the hour \"%1\" is not an hour from 0 to 23").arg(cell(size_t(hourColumn)).text.trimmed());
        } else if (date) {
            hour = date->second;
            if (!hour) wrong << Tr("talvik-sales-import", "no hour: the date has no time and no column names the hour");
        }
        const auto receipts = receiptsOf(cell(at[Column::Receipts]));
        if (!receipts) wrong << Tr("talvik-sales-import", "the receipts \"%1\" are not a whole number from 0").arg(cell(at[Column::Receipts]).text.trimmed());
        std::optional<qint64> cents;
        // An empty revenue cell is no error: the row adds receipts only, and its hour keeps no
        // revenue unless another row of that hour has some.
        if (revenue && !cell(at[Column::Revenue]).text.trimmed().isEmpty()) {
            cents = centsOf(cell(at[Column::Revenue]));
            if (!cents) wrong << Tr("talvik-sales-import", "the revenue \"%1\" is not a sum").arg(cell(at[Column::Revenue]).text.trimmed());
        }
        if (!wrong.isEmpty()) {
            out.errors << Tr("talvik-sales-import", "line %1: %2").arg(row.line).arg(wrong.join(QStringLiteral("; ")));
            continue;
        }
        // Rows of one date and hour add up: two rows for 05.01.2026 10:00 with 12 and 8 receipts
        // give one hour of 20.
        SalesHour& h = hours[{date->first, *hour}];
        h.date = date->first;
        h.hour = *hour;
        h.receipts += *receipts;
        if (cents) h.revenueCents = h.revenueCents.value_or(0) + *cents;
    }
    for (auto& [key, h] : hours) out.hours.push_back(h);
    return out;
}

void StoreSales(fb::Connection& database, const std::vector<SalesHour>& hours)
{
    fb::Transaction t(database, fb::Transaction::WriteCommitted);
    fb::Query q(database, t);
    // MATCHING replaces a stored row of the same date and hour instead of adding to it, so
    // importing one file twice leaves the same totals.
    q.SetSQL(QStringLiteral("UPDATE OR INSERT INTO SALES (SALE_DATE, SALE_HOUR, RECEIPTS, REVENUE) "
                            "VALUES (:D, :H, :R, :V) MATCHING (SALE_DATE, SALE_HOUR)"));
    for (const SalesHour& h : hours) {
        q.SetParam(QStringLiteral("D"), h.date);
        q.SetParam(QStringLiteral("H"), h.hour);
        q.SetParam(QStringLiteral("R"), h.receipts);
        // Kopecks are bound as rubles, 10050 as 100.5; an hour without revenue binds an empty
        // QVariant.
        q.SetParam(QStringLiteral("V"), h.revenueCents ? QVariant(double(*h.revenueCents) / 100) : QVariant());
        q.ExecSQL();
    }
    // Commit is reached only after every hour has executed; a throwing ExecSQL leaves it uncalled.
    t.Commit();
}

}  // namespace talvik
