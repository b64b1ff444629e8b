#pragma once
// Code page 1251, the text encoding of device names, stored strings and the
// database connection. Every byte 1..255 maps to one Unicode character and
// back (the undefined byte 0x98 maps to U+0098), so scrambled bytes survive.
#include <QByteArray>
#include <QString>

namespace talvik {

QByteArray toCp1251(QStringView text);  // characters outside the code page become '?'
QString fromCp1251(QByteArrayView bytes);
bool fitsCp1251(QStringView text);

}  // namespace talvik
