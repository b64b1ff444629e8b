#pragma once
// An Excel 97-2003 workbook (BIFF8 records in an OLE2 compound file) of one
// sheet: a title row of text, then rows whose cells are numbers where they
// read as numbers and text otherwise.
#include <QByteArray>
#include <QStringList>

#include <vector>

namespace talvik {

QByteArray WorkbookBytes(const QStringList& titles, const std::vector<QStringList>& rows);

}  // namespace talvik
