#pragma once
// The live table: one row per active device, in the order of the names:
// Name, NetNum, Status (1 linked, 0 not), InCounter, OutCounter. Status and
// the counters are empty until the first refresh, which is not the same as 0.
#include <QAbstractTableModel>

#include <functional>
#include <optional>
#include <vector>

namespace talvik {

class MainTable : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Name, NetNum, Status, InCounter, OutCounter, ColumnCount };
    struct Row {
        QString name;
        int netNum = 0;
        std::optional<int> status;
        std::optional<int> inCounter;
        std::optional<int> outCounter;
    };

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    const std::vector<Row>& rows() const { return rows_; }
    void setRows(std::vector<Row> rows);
    // Changes rows in place; the views hear of it once, at the end.
    void update(const std::function<void(std::vector<Row>&)>& change);

private:
    std::vector<Row> rows_;
};

}  // namespace talvik
