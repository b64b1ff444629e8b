#pragma once
// The viewer's list of sites (station databases on Firebird servers), kept
// under its settings root: \Objects\Count and one key \Objects\Object<n>
// per site with the values Descroption, Host, DBPath, Pass (scrambled) and
// User (SYSDBA when absent, so that older lists keep working) and
// ConnectTimeout (seconds, 5 when absent).
#include <QAbstractTableModel>
#include <QString>

#include <vector>

namespace talvik::viewer {

struct Site {
    QString Description;  // at most 20 characters in the table
    QString Host;
    QString DBPath;
    QString Pass;  // plain in the table
    QString User = QStringLiteral("SYSDBA");  // the Firebird user the viewer connects as
    int ConnectTimeout = 5;                     // seconds to reach the server, 1 to 120
};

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
