#pragma once
// The platform's date-time value: a double counting days since 30 December
// 1899, the fraction being the time of day (for negative values the fraction
// still counts forward from midnight). All conversions live here.
#include <QDate>
#include <QDateTime>
#include <QTime>

namespace talvik {

using TDateTime = double;

TDateTime toTDateTime(const QDate& date, const QTime& time = QTime(0, 0));
TDateTime toTDateTime(const QDateTime& dt);
QDateTime fromTDateTime(TDateTime value);
QDate dateOf(TDateTime value);
QTime timeOf(TDateTime value);
TDateTime nowTDateTime();

}  // namespace talvik
