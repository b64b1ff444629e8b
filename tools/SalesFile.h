#pragma once
// A till's sales export read into hours: a CSV (";", "," or tab separated,
// UTF-8 or code page 1251) or the first sheet of an XLSX workbook, its
// columns named in its first row (date, hour or time, receipts, revenue;
// Russian or English names, other columns ignored), dates dd.mm.yyyy or
// yyyy-mm-dd. Rows of the same date and hour add up (several tills), and
// rows named "Итого"/"Total" are the export's own sums, left out. Stored
// into the station database's SALES in one transaction, each hour replacing
// what was there.
#include "platform/Firebird.h"

#include <QByteArray>
#include <QDate>
#include <QStringList>

#include <optional>
#include <vector>

namespace talvik {

struct SalesHour {
    QDate date;
    int hour = 0;
    qint64 receipts = 0;
    std::optional<qint64> revenueCents;  // none when the export has no revenue column
};

struct SalesFile {
    std::vector<SalesHour> hours;  // by date and hour
    QStringList errors;            // one per bad line, naming it; none when the whole file is good
};

// Throws Error (ErrorKind::File) for a file that is no sales export at all:
// not a readable workbook, or no first row that names the columns needed.
SalesFile ReadSalesFile(const QByteArray& bytes);

// Writes the hours in one transaction, each replacing the row of its date
// and hour; all or nothing. Throws Error.
void StoreSales(fb::Connection& database, const std::vector<SalesHour>& hours);

}  // namespace talvik
