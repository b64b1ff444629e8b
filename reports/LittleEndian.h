#pragma once
// Little-endian writing for the binary file formats of the exports.
#include <QByteArray>

#include <cstring>

namespace talvik::le {

inline void put16(QByteArray& b, quint16 v)
{
    b.append(char(v & 0xFF));
    b.append(char(v >> 8));
}

inline void put32(QByteArray& b, quint32 v)
{
    put16(b, quint16(v & 0xFFFF));
    put16(b, quint16(v >> 16));
}

inline void putFloat(QByteArray& b, float f)
{
    quint32 v;
    std::memcpy(&v, &f, 4);
    put32(b, v);
}

}  // namespace talvik::le
