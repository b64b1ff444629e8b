#pragma once
// The viewer's list of sites (station databases on Firebird servers, and
// hubs: a chain's central PostgreSQL store), kept under its settings root:
// \Objects\Count and one key \Objects\Object<n> per entry with the values
// Descroption, Kind ("hub" for a hub; absent or "firebird" for a station
// database, so that older lists keep working), Host, DBPath, HubUri (the
// hub's libpq URI, never with a password), Pass (scrambled), User (SYSDBA
// when absent; a hub's analyst login) and ConnectTimeout (seconds, 5 when
// absent).
#include <QAbstractTableModel>
#include <QString>

#include <vector>

namespace talvik::viewer {

enum class SiteKind { Firebird, Hub };

struct Site {
    QString Description;  // at most 20 characters in the table
    QString Host;
    QString DBPath;
    QString Pass;  // plain in the table
    QString User = QStringLiteral("SYSDBA");  // the Firebird user the viewer connects as
    int ConnectTimeout = 5;                     // seconds to reach the server, 1 to 120
    SiteKind Kind = SiteKind::Firebird;
    QString HubUri{};  // a hub's libpq URI (postgresql://host:port/db), without a password
};

// Why a hub's URI cannot be used (it carries a password, or cannot be read); empty when it can.
QString HubUriProblem(const QString& uri);

QString CutDescription(const QString& text);
std::vector<Site> LoadObjects();
void SaveObjects(const std::vector<Site>& sites);

// The site table of the list dialog's grid: Description and Host.
class SiteTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    std::vector<Site> Sites;
    void Reset(std::vector<Site> sites);
    void Append(Site site);
    void Replace(int row, Site site);
    void Remove(int row);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
};

}  // namespace talvik::viewer
