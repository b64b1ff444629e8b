/*
 * Converts opening hours between the text of talvik-hub-init's --hours option and WeekdayHours
 * rows, and stores and loads those rows in talvik.site_hours. ParseHours yields one row per
 * weekday in weekday order, and HoursText writes one item per row in a form ParseHours reads back.
 * Bad input is thrown through refuse as a pg::DatabaseError, so callers handle it like a refusal
 * from the database.
 */
#include "hub/SiteHours.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <map>

namespace talvik::hub {

namespace {

// Three-letter day names, indexed by ISO weekday minus one.
constexpr std::array<const char*, 7> kDays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Throws with SQLSTATE 22023, PostgreSQL's invalid-parameter-value code.
[[noreturn]] void refuse(const QString& why) { throw pg::DatabaseError(why, QStringLiteral("22023")); }

// Gives the ISO weekday of a lowercase day name, or 0 for an unknown name, which callers treat as
// an error.
int dayNumber(const QString& name)
{
    for (int i = 0; i < 7; ++i)
        if (name == QLatin1String(kDays[size_t(i)])) return i + 1;
    return 0;
}

}  // namespace

// The text is trimmed and lowercased first, so "Mon-Fri" is accepted; an empty text splits into
// one empty item and is refused. An hour may have one digit: "8:00" is padded to "08:00", while
// "25:00" fails the QTime check. A range must run forward, so "sat-mon" is refused, as is a day
// named in two items. The std::map orders the result by weekday.
std::vector<WeekdayHours> ParseHours(const QString& text)
{
    const QString all = text.trimmed().toLower();
    if (all == QLatin1String("none")) return {};
    static const QRegularExpression item(
        QStringLiteral("^([a-z]{3})(?:-([a-z]{3}))?\\s+(\\d{1,2}:\\d{2})\\s*-\\s*(\\d{1,2}:\\d{2})$"));
    std::map<int, WeekdayHours> days;
    for (const QString& part : all.split(u',')) {
        const QString trimmed = part.trimmed();
        const QRegularExpressionMatch m = item.match(trimmed);
        if (!m.hasMatch())
            refuse(QStringLiteral("\"%1\" is not days and hours such as \"mon-fri 08:00-21:00\"").arg(trimmed));
        const QTime open = QTime::fromString(m.captured(3).rightJustified(5, u'0'), QStringLiteral("HH:mm"));
        const QTime close = QTime::fromString(m.captured(4).rightJustified(5, u'0'), QStringLiteral("HH:mm"));
        if (!open.isValid() || !close.isValid()) refuse(QStringLiteral("\"%1\" holds a time that is not HH:MM").arg(trimmed));
        int first = 0, last = 0;
        // "all" alone means every day; "all" inside a range reaches dayNumber, gets 0 and is
        // refused.
        if (m.captured(1) == QLatin1String("all") && m.captured(2).isEmpty()) {
            first = 1;
            last = 7;
        } else {
            first = dayNumber(m.captured(1));
            last = m.captured(2).isEmpty() ? first : dayNumber(m.captured(2));
        }
        if (first == 0 || last == 0 || last < first)
            refuse(QStringLiteral("\"%1\": days are mon, tue, wed, thu, fri, sat, sun, a range of them or all").arg(trimmed));
        for (int d = first; d <= last; ++d)
            if (!days.emplace(d, WeekdayHours{d, open, close}).second)
                refuse(QStringLiteral("\"%1\" names %2 a second time").arg(trimmed, QLatin1String(kDays[size_t(d - 1)])));
    }
    std::vector<WeekdayHours> out;
    for (const auto& [d, h] : days) out.push_back(h);
    return out;
}

// Out-of-range weekdays are clamped instead of rejected, and times are written with two-digit
// hours.
QString HoursText(const std::vector<WeekdayHours>& hours)
{
    QStringList items;
    for (const WeekdayHours& h : hours)
        items << QStringLiteral("%1 %2-%3")
                     .arg(QLatin1String(kDays[size_t(std::clamp(h.weekday, 1, 7) - 1)]), h.open.toString(QStringLiteral("HH:mm")),
                          h.close.toString(QStringLiteral("HH:mm")));
    return items.isEmpty() ? QStringLiteral("none") : items.join(QStringLiteral(", "));
}

// FOR UPDATE locks the site row until commit, and an unknown site is refused before anything is
// deleted. The old rows are deleted, and the new ones are inserted in one statement by unnesting
// three parallel arrays; an empty list leaves the site with no rows.
void SetSiteHours(pg::Connection& connection, int siteId, const std::vector<WeekdayHours>& hours)
{
    const QString id = QString::number(siteId);
    pg::Transaction t(connection);
    if (connection.exec(QStringLiteral("SELECT 1 FROM talvik.sites WHERE site_id = $1 FOR UPDATE"), {id}).rows() == 0)
        refuse(QStringLiteral("the hub has no site %1").arg(siteId));
    connection.exec(QStringLiteral("DELETE FROM talvik.site_hours WHERE site_id = $1"), {id});
    std::vector<int> days;
    std::vector<QString> opens, closes;
    for (const WeekdayHours& h : hours) {
        days.push_back(h.weekday);
        opens.push_back(h.open.toString(QStringLiteral("HH:mm")));
        closes.push_back(h.close.toString(QStringLiteral("HH:mm")));
    }
    connection.exec(QStringLiteral("INSERT INTO talvik.site_hours (site_id, weekday, open_time, close_time) "
                                   "SELECT $1, d, o::time, c::time FROM unnest($2::smallint[], $3::text[], $4::text[]) AS x(d, o, c)"),
                    {id, pg::ArrayLiteral(days), pg::ArrayLiteral(opens), pg::ArrayLiteral(closes)});
    t.commit();
}

// Rows come sorted by site and weekday, so a new pair starts whenever the site id changes; sites
// without rows do not appear.
std::vector<std::pair<int, std::vector<WeekdayHours>>> AllSiteHours(pg::Connection& connection)
{
    const pg::Result r = connection.exec(QStringLiteral(
        "SELECT site_id, weekday, to_char(open_time, 'HH24:MI'), to_char(close_time, 'HH24:MI') FROM talvik.site_hours "
        "ORDER BY site_id, weekday"));
    std::vector<std::pair<int, std::vector<WeekdayHours>>> out;
    for (int i = 0; i < r.rows(); ++i) {
        const int site = int(r.int64(i, 0));
        if (out.empty() || out.back().first != site) out.push_back({site, {}});
        out.back().second.push_back({int(r.int64(i, 1)), QTime::fromString(r.text(i, 2), QStringLiteral("HH:mm")),
                                     QTime::fromString(r.text(i, 3), QStringLiteral("HH:mm"))});
    }
    return out;
}

}  // namespace talvik::hub
