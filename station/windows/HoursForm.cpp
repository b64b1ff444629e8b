/*
 * Builds the opening-hours dialog: seven weekday rows, each a check box that switches its pair of
 * time edits on or off, and a four-column table of dated exceptions with buttons to add and delete
 * rows. Show fills the widgets from an OpeningHours value, and Chosen reads them back, checking
 * each exception row. OkButtonClick accepts the dialog only when Chosen succeeds; otherwise it
 * shows the problem and the dialog stays open. The widgets hold all the state, and until Show runs
 * the boxes are unchecked while their time edits are still enabled.
 */
#include "station/windows/HoursForm.h"

#include "platform/Dialogs.h"
#include "platform/Messages.h"
#include "settings/FormPlacement.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace talvik {

namespace {
// Index 0 is Monday, matching the order of hours.week and of the OpenBoxes, OpenEdits and
// CloseEdits arrays.
const char* const kDays[7] = {"Понедельник", "Вторник", "Среда", "Четверг", "Пятница", "Суббота", "Воскресенье"};
const QString kCaption = QStringLiteral("Часы работы");
}  // namespace

THoursForm::THoursForm(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("HoursForm"));
    setWindowTitle(kCaption);
    auto* week = new QGridLayout;
    week->addWidget(new QLabel(QStringLiteral("Открыто с"), this), 0, 1);
    week->addWidget(new QLabel(QStringLiteral("до"), this), 0, 2);
    // Row 0 of the grid holds the column titles, so day d goes on grid row d+1. Object names count
    // from 1, so Monday's widgets are OpenBox1, OpenEdit1 and CloseEdit1.
    for (int d = 0; d < 7; ++d) {
        OpenBoxes[size_t(d)] = new QCheckBox(QString::fromUtf8(kDays[d]), this);
        OpenBoxes[size_t(d)]->setObjectName(QStringLiteral("OpenBox%1").arg(d + 1));
        OpenEdits[size_t(d)] = new QTimeEdit(this);
        OpenEdits[size_t(d)]->setObjectName(QStringLiteral("OpenEdit%1").arg(d + 1));
        CloseEdits[size_t(d)] = new QTimeEdit(this);
        CloseEdits[size_t(d)]->setObjectName(QStringLiteral("CloseEdit%1").arg(d + 1));
        for (QTimeEdit* t : {OpenEdits[size_t(d)], CloseEdits[size_t(d)]}) t->setDisplayFormat(QStringLiteral("HH:mm"));
        week->addWidget(OpenBoxes[size_t(d)], d + 1, 0);
        week->addWidget(OpenEdits[size_t(d)], d + 1, 1);
        week->addWidget(CloseEdits[size_t(d)], d + 1, 2);
        // d is captured by value so that each box enables only its own day's pair. toggled fires
        // only on a change, which is why Show also sets the enabled state directly.
        connect(OpenBoxes[size_t(d)], &QCheckBox::toggled, this, [this, d](bool on) {
            OpenEdits[size_t(d)]->setEnabled(on);
            CloseEdits[size_t(d)]->setEnabled(on);
        });
    }
    auto* note = new QLabel(QStringLiteral("Время закрытия раньше открытия — работа после полуночи."), this);
    note->setWordWrap(true);
    ExceptionsTable = Named(new QTableWidget(0, 4, this), "ExceptionsTable");
    ExceptionsTable->setHorizontalHeaderLabels(
        {QStringLiteral("Дата"), QStringLiteral("С"), QStringLiteral("До"), QStringLiteral("Примечание")});
    ExceptionsTable->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    ExceptionsTable->verticalHeader()->hide();
    ExceptionsTable->setToolTip(QStringLiteral("Дата ДД.ММ.ГГГГ; без времени — выходной (праздник)"));
    AddExceptionButton = Named(new QPushButton(QStringLiteral("Добавить день"), this), "AddExceptionButton");
    DeleteExceptionButton = Named(new QPushButton(QStringLiteral("Удалить день"), this), "DeleteExceptionButton");
    OkButton = Named(new QPushButton(QStringLiteral("OK"), this), "OkButton");
    OkButton->setDefault(true);
    CancelButton = Named(new QPushButton(QStringLiteral("Отмена"), this), "CancelButton");

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(week);
    layout->addWidget(note);
    layout->addWidget(new QLabel(QStringLiteral("Особые дни"), this));
    layout->addWidget(ExceptionsTable);
    layout->addLayout(RightAlignedRow({AddExceptionButton, DeleteExceptionButton}));
    layout->addLayout(RightAlignedRow({OkButton, CancelButton}));
    resize(460, 520);

    // Every column gets an empty item so that cell lookups and editing find an item. The new row
    // goes at the end, and its date cell opens for typing straight away.
    connect(AddExceptionButton, &QPushButton::clicked, this, [this] {
        const int row = ExceptionsTable->rowCount();
        ExceptionsTable->insertRow(row);
        for (int c = 0; c < 4; ++c) ExceptionsTable->setItem(row, c, new QTableWidgetItem);
        ExceptionsTable->setCurrentCell(row, 0);
        ExceptionsTable->editItem(ExceptionsTable->item(row, 0));
    });
    connect(DeleteExceptionButton, &QPushButton::clicked, this, [this] {
        // currentRow is -1 when no cell is current, and then nothing is removed.
        if (ExceptionsTable->currentRow() >= 0) ExceptionsTable->removeRow(ExceptionsTable->currentRow());
    });
    // OK goes through OkButtonClick, so invalid exception rows never close the dialog.
    connect(OkButton, &QPushButton::clicked, this, &THoursForm::OkButtonClick);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void THoursForm::Show(const OpeningHours& hours)
{
    // A day without hours is unchecked and disabled but still shows 9:00 to 21:00, so checking it
    // later starts from those times.
    for (size_t d = 0; d < 7; ++d) {
        const auto& day = hours.week[d];
        OpenBoxes[d]->setChecked(day.has_value());
        OpenEdits[d]->setTime(day ? day->open : QTime(9, 0));
        CloseEdits[d]->setTime(day ? day->close : QTime(21, 0));
        OpenEdits[d]->setEnabled(day.has_value());
        CloseEdits[d]->setEnabled(day.has_value());
    }
    // Within the screen with OK and Отмена, also at a large scale: the table of special days gives way.
    resize(460, 520);
    FitOnScreen(*this);
    // Emptying the table first keeps a repeated Show from adding rows to those left by an earlier
    // call.
    ExceptionsTable->setRowCount(0);
    for (const auto& [date, e] : hours.exceptions) {
        const int row = ExceptionsTable->rowCount();
        ExceptionsTable->insertRow(row);
        // A closed day leaves both time cells empty, which Chosen reads back as closed.
        const QStringList cells{date.toString(QStringLiteral("dd.MM.yyyy")), e.hours ? e.hours->open.toString(QStringLiteral("HH:mm")) : QString(),
                                e.hours ? e.hours->close.toString(QStringLiteral("HH:mm")) : QString(), e.note};
        for (int c = 0; c < 4; ++c) ExceptionsTable->setItem(row, c, new QTableWidgetItem(cells[c]));
    }
}

// Only checked days get hours; unchecked days stay empty in the result. Weekday times are not
// compared, so a close time at or before the open time is kept as typed.
std::optional<OpeningHours> THoursForm::Chosen(QString& problem) const
{
    OpeningHours hours;
    for (size_t d = 0; d < 7; ++d)
        if (OpenBoxes[d]->isChecked()) hours.week[d] = DayHours{OpenEdits[d]->time(), CloseEdits[d]->time()};
    // A missing item counts as an empty cell.
    auto cell = [this](int row, int column) {
        const QTableWidgetItem* item = ExceptionsTable->item(row, column);
        return item ? item->text().trimmed() : QString();
    };
    for (int row = 0; row < ExceptionsTable->rowCount(); ++row) {
        const QString dateText = cell(row, 0), from = cell(row, 1), to = cell(row, 2);
        const QDate date = QDate::fromString(dateText, QStringLiteral("dd.MM.yyyy"));
        if (!date.isValid()) {
            problem = QStringLiteral("Неверная дата особого дня: \"%1\".").arg(dateText);
            return std::nullopt;
        }
        // A date already taken by an earlier row is rejected, so the first row with that date is
        // the only one ever stored.
        if (hours.exceptions.count(date)) {
            problem = QStringLiteral("День %1 указан дважды.").arg(dateText);
            return std::nullopt;
        }
        HoursException e;
        // The note is cut to its first 100 characters.
        e.note = cell(row, 3).left(100);
        // Both time cells empty means a closed day with no hours. If only one is filled, the empty
        // one fails to parse and the whole row is rejected. "H:mm" also accepts a one-digit hour,
        // e.g. 9:30.
        if (!from.isEmpty() || !to.isEmpty()) {
            const QTime open = QTime::fromString(from, QStringLiteral("H:mm")), close = QTime::fromString(to, QStringLiteral("H:mm"));
            if (!open.isValid() || !close.isValid()) {
                problem = QStringLiteral("Неверное время работы %1: укажите оба времени ЧЧ:ММ или ни одного.").arg(dateText);
                return std::nullopt;
            }
            e.hours = DayHours{open, close};
        }
        hours.exceptions[date] = e;
    }
    return hours;
}

void THoursForm::OkButtonClick()
{
    QString problem;
    // Chosen's result is used here only as a check; the hours themselves are not kept.
    if (!Chosen(problem)) {
        ShowMessage(problem, kCaption, MsgIcon::Warning);
        return;
    }
    accept();
}

}  // namespace talvik
