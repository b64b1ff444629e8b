#include "station/windows/LinkJournalForm.h"

#include "station/controller/StationController.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace talvik {

TLinkJournalForm::TLinkJournalForm(StationController& station, QWidget* parent) : QDialog(parent), station_(station)
{
    setWindowTitle(QStringLiteral("Журнал связи"));
    resize(640, 360);
    DeviceCB = new QComboBox(this);
    DeviceCB->setObjectName(QStringLiteral("DeviceCB"));
    for (const MainTable::Row& row : station.Table().rows())
        DeviceCB->addItem(QStringLiteral("%1 (№%2)").arg(row.name).arg(row.netNum), row.netNum);
    EventsGrid = new QTableWidget(0, 3, this);
    EventsGrid->setObjectName(QStringLiteral("EventsGrid"));
    EventsGrid->setHorizontalHeaderLabels({QStringLiteral("Время"), QStringLiteral("Состояние"), QStringLiteral("Причина")});
    // Time and state as wide as they need, the reason the rest; titles bold as in every grid.
    EventsGrid->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    EventsGrid->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    EventsGrid->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    QFont titles = EventsGrid->horizontalHeader()->font();
    titles.setBold(true);
    EventsGrid->horizontalHeader()->setFont(titles);
    EventsGrid->verticalHeader()->hide();
    EventsGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    EventsGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    ProblemLabel = new QLabel(this);
    ProblemLabel->setObjectName(QStringLiteral("ProblemLabel"));
    ProblemLabel->hide();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(DeviceCB);
    layout->addWidget(EventsGrid);
    layout->addWidget(ProblemLabel);
    connect(DeviceCB, &QComboBox::currentIndexChanged, this, &TLinkJournalForm::showDevice);
    showDevice();
}

void TLinkJournalForm::showDevice()
{
    if (DeviceCB->currentIndex() < 0) return;
    const int net = DeviceCB->currentData().toInt();
    QPointer<TLinkJournalForm> self(this);
    station_.LinkHistory(net, [self, net](std::vector<LinkEvent> events, QString problem) {
        if (!self || self->DeviceCB->currentData().toInt() != net) return;  // closed, or another device chosen since
        // Each start of polling writes the state it finds: a state that goes
        // on from the row before is no change and is listed once, from when it began.
        const auto same = [](const LinkEvent& a, const LinkEvent& b) {
            return a.state == b.state && (a.state == LinkState::Linked || a.reason == b.reason);
        };
        events.erase(std::unique(events.begin(), events.end(), same), events.end());
        QTableWidget* grid = self->EventsGrid;
        grid->setRowCount(int(events.size()));
        // Newest first: what the operator looks for is what happened lately.
        for (size_t i = 0; i < events.size(); ++i) {
            const LinkEvent& e = events[events.size() - 1 - i];
            const int row = int(i);
            grid->setItem(row, 0, new QTableWidgetItem(e.time.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"))));
            auto* state = new QTableWidgetItem(LinkStateText(e.state));
            if (e.state != LinkState::Linked) state->setForeground(Qt::red);
            grid->setItem(row, 1, state);
            grid->setItem(row, 2, new QTableWidgetItem(e.state == LinkState::Linked ? QString() : e.reason));
        }
        self->ProblemLabel->setText(problem);
        self->ProblemLabel->setVisible(!problem.isEmpty());
        emit self->shown();
    });
}

}  // namespace talvik
