#pragma once
// The rows of a day report when a device did not answer for part of their
// span, from the station's link history (LINK_EVENTS): so that "no data" is
// told apart from "nobody came".
#include "platform/Firebird.h"

#include <QDate>
#include <QTime>

#include <vector>

namespace talvik {

// rowStarts: the start of each row on date, each stepMinutes long. netNum:
// one device, or NULL for every active device. A database without the link
// history marks nothing. Runs in its own short read transaction.
std::vector<bool> UnlinkedRows(fb::Connection& database, const QDate& date, const std::vector<QTime>& rowStarts,
                               int stepMinutes, const QVariant& netNum, const QDateTime& now);

}  // namespace talvik
