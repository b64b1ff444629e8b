#pragma once
// Google Test shows Qt's texts, lists, variants and times as what they say,
// not as bytes, so that a failed comparison of texts or record sets tells
// where they differ. Included in every test (see CMakeLists.txt).
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '{';
    for (qsizetype i = 0; i < list.size(); ++i) {
        *os << (i ? ", " : " ");
        PrintTo(list[i], os);
    }
    *os << (list.isEmpty() ? "}" : " }");
}

inline void PrintTo(const QDate& d, std::ostream* os) { *os << d.toString(Qt::ISODate).toStdString(); }
inline void PrintTo(const QTime& t, std::ostream* os) { *os << t.toString(Qt::ISODateWithMs).toStdString(); }
inline void PrintTo(const QDateTime& t, std::ostream* os) { *os << t.toString(Qt::ISODateWithMs).toStdString(); }

inline void PrintTo(const QVariant& v, std::ostream* os)
{
    if (v.isNull()) *os << "NULL";
    else *os << v.typeName() << ' ' << v.toString().toStdString();
}
