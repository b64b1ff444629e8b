/*
 * A Qt table model over the live rows: five columns, read-only display, replaced whole by setRows
 * or edited in place by update.
 */
#include "station/core/MainTable.h"

namespace talvik {

int MainTable::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
int MainTable::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant MainTable::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()) || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    const Row& r = rows_[size_t(index.row())];
    // An empty optional becomes a null QVariant, so a view shows a blank cell, not 0.
    auto opt = [](const std::optional<int>& v) { return v ? QVariant(*v) : QVariant(); };
    switch (index.column()) {
    case Name: return r.name;
    case NetNum: return r.netNum;
    case Status: return opt(r.status);
    case InCounter: return opt(r.inCounter);
    case OutCounter: return opt(r.outCounter);
    default: return {};
    }
}

QVariant MainTable::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const kNames[] = {"Name", "NetNum", "Status", "InCounter", "OutCounter"};
    // Any section outside 0 to 4 gets no caption.
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(kNames[section]) : QVariant();
}

void MainTable::setRows(std::vector<Row> rows)
{
    // The reset tells views to drop every cached row, so the row count may change.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

void MainTable::update(const std::function<void(std::vector<Row>&)>& change)
{
    change(rows_);
    // One signal covers every cell. The callback must not add or remove rows, because no row-count
    // change is announced.
    if (!rows_.empty()) emit dataChanged(index(0, 0), index(int(rows_.size()) - 1, ColumnCount - 1));
}

}  // namespace talvik
