#pragma once
// An Excel 97-2003 workbook (BIFF8 records in an OLE2 compound file) of one
// sheet: the heading's lines as text with a blank row under them (none when
// it is empty), a title row of text, then rows whose cells are numbers where
// they read as numbers and text otherwise.
#include <QByteArray>
#include <QStringList>

#include <vector>

namespace talvik {

QByteArray WorkbookBytes(const QStringList& heading, const QStringList& titles, const std::vector<QStringList>& rows);

}  // namespace talvik
