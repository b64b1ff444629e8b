/*
 * Stores the viewer's site list in settings and serves it to the list dialog's grid as a
 * two-column table. LoadObjects reads only the Object<n> subkeys that exist and whose n is within
 * Count, fills unset values with defaults and clamps the time-out. SaveObjects writes Count and
 * then Object1 up to the list's size, so the entries are renumbered in list order. SiteTableModel
 * owns the Sites vector, and each of its edit methods signals the change so that an attached view
 * stays in step.
 */
#include "viewer/SiteList.h"

#include "platform/Postgres.h"
#include "settings/Passwords.h"
#include "settings/QuickReg.h"

#include <algorithm>

namespace talvik::viewer {

namespace {
// The key ends in a backslash so value names can be appended straight on: for n = 3 this is
// RegRoot() + "\Objects\Object3\".
QString siteKey(int n) { return RegRoot() + QStringLiteral("\\Objects\\Object%1\\").arg(n); }

// The n of the ObjectN keys the settings hold, from 1 up to count, in
// order. Only keys that are there are walked: a hand-edited Count of
// 2147483647 beside one key Object2147483647 is one site, not a loop over
// every number below it.
std::vector<int> sitesPresent(int count)
{
    // RegRoot() is split at its first backslash into the hive name and the path inside it: "A\B\C"
    // loads hive "A" and walks "B\C\Objects".
    const qsizetype cut = RegRoot().indexOf(u'\\');
    const std::optional<RegistryHive> hive = Registry().load(RegRoot().left(cut));
    std::vector<int> numbers;
    // A hive that cannot be loaded gives an empty list, so LoadObjects returns no sites.
    if (!hive) return numbers;
    for (const QString& name : hive->subkeyNames(RegRoot().mid(cut + 1) + QLatin1String("\\Objects"))) {
        bool ok = false;
        const int n = name.startsWith(QLatin1String("Object"), Qt::CaseInsensitive) ? name.mid(6).toInt(&ok) : 0;
        // The round trip through "Object%1" drops padded or signed spellings such as Object07,
        // which toInt would read as 7. Keys above a lowered Count are skipped here.
        if (ok && n >= 1 && n <= count && QStringLiteral("Object%1").arg(n).compare(name, Qt::CaseInsensitive) == 0)
            numbers.push_back(n);
    }
    // The subkey order is not numeric, for example Object10 before Object2. Sorting puts site 2
    // before site 10.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}
}  // namespace

// Keeps the first 20 characters. A shorter text comes back whole.
QString CutDescription(const QString& text) { return text.left(20); }

// Returns an empty string when the URI can be used. A blank or whitespace-only URI fails first,
// before it is parsed.
QString HubUriProblem(const QString& uri)
{
    if (uri.trimmed().isEmpty()) return QStringLiteral("Не указан адрес сервера сводных данных.");
    QString problem;
    // If parsing the URI fails, FailureOf's text replaces any password message.
    if (const auto failure = FailureOf([&] {
            if (pg::ConninfoHasPassword(uri))
                problem = QStringLiteral("Адрес сервера сводных данных не должен содержать пароль: "
                                         "пароль указывается в поле \"Пароль доступа к БД\".");
        }))
        problem = QStringLiteral("Адрес сервера сводных данных не читается: ") + *failure;
    return problem;
}

std::vector<Site> LoadObjects()
{
    std::vector<Site> sites;
    // If Count is absent it reads as 0, which gives no sites.
    for (const int n : sitesPresent(ReadRegInteger(RegRoot() + QLatin1String("\\Objects\\Count"), 0))) {
        const QString key = siteKey(n);
        // The initializers follow Site's field order. A time-out of 0 loads as 1 and 300 loads as
        // 120. Any Kind other than "hub" in any case, including an absent one, is a station
        // database.
        sites.push_back({CutDescription(ReadRegString(key + QLatin1String("Descroption"), QString())),
                         ReadRegString(key + QLatin1String("Host"), QString()),
                         ReadRegString(key + QLatin1String("DBPath"), QString()),
                         ReadScrambledPassword(key + QLatin1String("Pass")),
                         ReadRegString(key + QLatin1String("User"), QStringLiteral("SYSDBA")),
                         std::clamp(ReadRegInteger(key + QLatin1String("ConnectTimeout"), 5), 1, 120),
                         ReadRegString(key + QLatin1String("Kind"), QString()).compare(QLatin1String("hub"), Qt::CaseInsensitive) == 0
                             ? SiteKind::Hub
                             : SiteKind::Firebird,
                         ReadRegString(key + QLatin1String("HubUri"), QString())});
    }
    return sites;
}

void SaveObjects(const std::vector<Site>& sites)
{
    // Count is always the list's size. Keys left above it from a longer list are ignored on load
    // because of the n <= count test.
    WriteRegInteger(RegRoot() + QLatin1String("\\Objects\\Count"), int(sites.size()), true);
    for (size_t i = 0; i < sites.size(); ++i) {
        // Entries are renumbered: after the second of three sites is deleted, the former third is
        // saved as Object2.
        const QString key = siteKey(int(i) + 1);
        WriteRegString(key + QLatin1String("Descroption"), sites[i].Description, true);
        WriteRegString(key + QLatin1String("Host"), sites[i].Host, true);
        WriteRegString(key + QLatin1String("DBPath"), sites[i].DBPath, true);
        // The password is stored through the scrambling helper, not as plain text.
        WriteScrambledPassword(key + QLatin1String("Pass"), sites[i].Pass);
        WriteRegString(key + QLatin1String("User"), sites[i].User, true);
        WriteRegInteger(key + QLatin1String("ConnectTimeout"), sites[i].ConnectTimeout, true);
        // Written for every entry: a key that held a hub before may now hold a station database.
        WriteRegString(key + QLatin1String("Kind"),
                       sites[i].Kind == SiteKind::Hub ? QStringLiteral("hub") : QStringLiteral("firebird"), true);
        WriteRegString(key + QLatin1String("HubUri"), sites[i].HubUri, true);
    }
}

// The reset signals make views drop every cached row before the vector is swapped.
void SiteTableModel::Reset(std::vector<Site> sites)
{
    beginResetModel();
    Sites = std::move(sites);
    endResetModel();
}

void SiteTableModel::Append(Site site)
{
    const int row = int(Sites.size());
    // The new row's index is the old size: with 4 sites, row 4 is inserted.
    beginInsertRows({}, row, row);
    Sites.push_back(std::move(site));
    endInsertRows();
}

void SiteTableModel::Replace(int row, Site site)
{
    // row must be in range, because nothing here checks it. Both displayed columns are reported as
    // changed.
    Sites[size_t(row)] = std::move(site);
    emit dataChanged(index(row, 0), index(row, 1));
}

void SiteTableModel::Remove(int row)
{
    // row must be an existing row.
    beginRemoveRows({}, row, row);
    Sites.erase(Sites.begin() + row);
    endRemoveRows();
}

// The table is flat: a valid parent has no children.
int SiteTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(Sites.size()); }
int SiteTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant SiteTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || role != Qt::DisplayRole || index.row() >= rowCount()) return {};
    const Site& s = Sites[size_t(index.row())];
    if (index.column() == 0) return s.Description;
    // Column 1 shows a hub's URI and a station's host.
    return s.Kind == SiteKind::Hub ? s.HubUri : s.Host;
}

QVariant SiteTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal sections 0 and 1 have headers, with centred text.
    if (orientation != Qt::Horizontal || section < 0 || section > 1) return {};
    if (role == Qt::DisplayRole) return section == 0 ? QStringLiteral("Описание") : QStringLiteral("Имя сервера");
    if (role == Qt::TextAlignmentRole) return Qt::AlignCenter;
    return {};
}

}  // namespace talvik::viewer
