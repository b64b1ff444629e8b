/*
 * Shows the station controller's firing alerts in two ways: a red label in the main window
 * (TAlertsMark) and a table dialog (TAlertsForm). Each listens to alertsChanged and rebuilds its
 * whole content from the firing list it is given. Clicking the label reuses a list dialog already
 * open under the same window or creates one. A created dialog deletes itself when closed.
 */
#include "station/windows/AlertsForm.h"

#include "station/controller/StationController.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <QTableWidget>
#include <QVBoxLayout>

namespace talvik {

namespace {
// Day, month, year, hours and minutes, with no seconds; both the grid and the tooltip use it.
QString clock(const QDateTime& t) { return t.toString(QStringLiteral("dd.MM.yyyy HH:mm")); }
}  // namespace

TAlertsForm::TAlertsForm(StationController& station, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("AlertsForm"));
    setWindowTitle(QStringLiteral("Тревоги"));
    resize(720, 300);
    // Four columns: since when, title, passes not counted, details. The first three fit their
    // content and the details column takes the remaining width.
    AlertsGrid = new QTableWidget(0, 4, this);
    AlertsGrid->setObjectName(QStringLiteral("AlertsGrid"));
    AlertsGrid->setHorizontalHeaderLabels({QStringLiteral("С"), QStringLiteral("Что"), QStringLiteral("Не учтено проходов"),
                                           QStringLiteral("Подробно")});
    for (int c : {0, 1, 2}) AlertsGrid->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    AlertsGrid->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    QFont titles = AlertsGrid->horizontalHeader()->font();
    titles.setBold(true);
    AlertsGrid->horizontalHeader()->setFont(titles);
    AlertsGrid->verticalHeader()->hide();
    AlertsGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    AlertsGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    AlertsGrid->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(AlertsGrid);
    connect(&station, &StationController::alertsChanged, this, &TAlertsForm::showAlerts);
    // The signal reports only later changes, so the grid is filled here once from the alerts
    // firing now.
    showAlerts(station.Alerts().Firing());
}

void TAlertsForm::showAlerts(const std::vector<alerts::Alert>& firing)
{
    // setRowCount trims or extends the grid to the new list, and every cell is then replaced, so
    // no row from an earlier list survives.
    AlertsGrid->setRowCount(int(firing.size()));
    for (int r = 0; r < int(firing.size()); ++r) {
        const alerts::Alert& a = firing[size_t(r)];
        // Without a missed-pass count the cell stays empty, which differs from a known count of 0,
        // shown as "0".
        const QStringList cells{clock(a.since), a.title, a.missedPasses ? QString::number(*a.missedPasses) : QString(), a.text};
        for (int c = 0; c < cells.size(); ++c) AlertsGrid->setItem(r, c, new QTableWidgetItem(cells[c]));
    }
    // Run after all cells are filled, so wrapped details text gets the row height it needs.
    AlertsGrid->resizeRowsToContents();
}

TAlertsMark::TAlertsMark(StationController& station, QWidget* parent) : QLabel(parent), station_(station)
{
    setObjectName(QStringLiteral("AlertsMark"));
    setAutoFillBackground(true);
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setCursor(Qt::PointingHandCursor);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(0xff, 0x40, 0x40));
    p.setColor(QPalette::WindowText, Qt::white);
    setPalette(p);
    // Hidden at the start; showAlerts makes it visible only while at least one alert fires, so it
    // stays hidden until the first signal.
    QLabel::hide();
    connect(&station, &StationController::alertsChanged, this, &TAlertsMark::showAlerts);
}

void TAlertsMark::showAlerts(const std::vector<alerts::Alert>& firing)
{
    // The count is padded with a space on each side so the text does not touch the sunken frame;
    // for example, three alerts show 3.
    setText(QStringLiteral(" Тревоги: %1 ").arg(firing.size()));
    QStringList lines;
    for (const alerts::Alert& a : firing) lines << QStringLiteral("%1, с %2").arg(a.title, clock(a.since));
    // One tooltip line per alert, giving its title and since when it has fired.
    setToolTip(lines.join(u'\n'));
    setVisible(!firing.empty());
}

void TAlertsMark::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    // An open list under the same window is raised instead of a second one being made. After it
    // closes and deletes itself, the next click builds a new one.
    auto* list = window()->findChild<TAlertsForm*>();
    if (!list) {
        list = new TAlertsForm(station_, window());
        list->setAttribute(Qt::WA_DeleteOnClose);
    }
    list->show();
    list->raise();
    list->activateWindow();
}

}  // namespace talvik
