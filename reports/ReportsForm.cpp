/*
 * Runs a window that builds up to kSlots reports side by side. Each slot holds a query data set,
 * its unlinked flags, day marks, inputs, period label and the date it is compared from. A build
 * runs ReadSlotRows on a one-thread pool, using the window's connection and transaction. The
 * result returns to buildRead on the window, and FinishBuild stores it and fills the chart series
 * and the table. ReportTableModel shows one slot at a time through pointers it borrows from the
 * window's arrays. phase_ tracks a running build: closing waits for it to end, and
 * ChangePermission recomputes which controls are enabled after every change. Options are read from
 * the registry when the window is shown and written back when it closes.
 */
#include "reports/ReportsForm.h"

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Messages.h"
#include "settings/FormPlacement.h"
#include "settings/QuickReg.h"
#include "reports/Metafile.h"
#include "reports/TableExport.h"

#include <QApplication>
#include <QBuffer>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTabWidget>
#include <QTableView>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace talvik {

// There is one colour per slot. A slot's bar series, its line series and its button all take the
// slot's colour, except that slot 1's button text is navy.
const std::array<QColor, TReportsForm::kSlots> TReportsForm::SeriesColours = kSlotColours;

// ---- the table ----

void ReportTableModel::Show(const fb::Query* query, const std::vector<bool>* unlinked, const std::vector<QString>* marks)
{
    // The reset makes attached views drop their cached rows before the pointers change. The model
    // does not own what it points to, so the caller must keep each pointer alive while it is
    // shown.
    beginResetModel();
    query_ = query;
    unlinked_ = unlinked;
    marks_ = marks;
    endResetModel();
}

int ReportTableModel::rowCount(const QModelIndex& parent) const
{
    // The table is flat, so a child index has no rows. With no active data set it also has none.
    return parent.isValid() || !query_ || !query_->Active() ? 0 : query_->RecordCount();
}

// R_DATE, then the counts: R_COUNTER alone, or a column per part (a site of
// a chain) before R_COUNTER as their total.
int ReportTableModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid()) return 0;
    // With nothing shown there are still two columns, so the header can show the empty report's
    // titles.
    return query_ && query_->Active() ? fieldCount() + (HasNotes() ? 1 : 0) : 2;
}

int ReportTableModel::fieldCount() const { return int(query_->FieldNames().size()); }

// A day's mark (a holiday, other hours) stands in a column of its own after the counts.
bool ReportTableModel::HasNotes() const
{
    // Marks that are all empty, such as the padding of an outside row, add no notes column.
    return query_ && query_->Active() && marks_ &&
           std::any_of(marks_->begin(), marks_->end(), [](const QString& m) { return !m.isEmpty(); });
}

QString ReportTableModel::mark(int row) const
{
    // Marks can be shorter than the rows or missing, so an out-of-range row gives an empty mark.
    return marks_ && row >= 0 && size_t(row) < marks_->size() ? (*marks_)[size_t(row)] : QString();
}

QString ReportTableModel::CellText(int row, int column) const
{
    // Any column past the query's fields is the notes column.
    if (column >= fieldCount()) return mark(row);
    return talvik::CellText(query_->FieldAt(row, column).value());
}

ExportTable ReportTableModel::ExportRows() const
{
    // The table files keep their columns as programs read them: the mark after the date.
    ExportTable table;
    if (!query_ || !query_->Active()) return table;
    table.titles = TableTitles(query_->FieldNames());
    for (int r = 0; r < rowCount(); ++r) {
        QStringList cells;
        // The first flag stands for the date column and is never emphasised. Each count column is
        // then flagged when it is above zero, by the same rule that data() uses for blue bold
        // text.
        std::vector<bool> emphasised{false};
        for (int c = 0; c < fieldCount(); ++c) cells << CellText(r, c);
        // The export has no notes column. A non-empty mark is appended to the date cell in
        // parentheses.
        if (const QString m = mark(r); !m.isEmpty()) cells.front() += QStringLiteral(" (") + m + u')';
        for (int c = 1; c < fieldCount(); ++c) emphasised.push_back(query_->FieldAt(r, c).AsInteger() > 0);
        table.rows.push_back(cells);
        table.emphasised.push_back(std::move(emphasised));
    }
    return table;
}

QVariant ReportTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) return {};
    // Counts are the columns after the date and before the notes column.
    const bool counter = index.column() > 0 && index.column() < fieldCount();
    const bool emphasised = counter && query_->FieldAt(index.row(), index.column()).AsInteger() > 0;
    switch (role) {
    case Qt::DisplayRole: return CellText(index.row(), index.column());
    // Positive counts are drawn blue and bold. The bold font is built from GridFont, so it matches
    // the grid's own font.
    case Qt::ForegroundRole: return emphasised ? QVariant(QColor(0, 0, 255)) : QVariant();
    case Qt::FontRole: {
        if (!emphasised) return {};
        QFont f = GridFont;
        f.setBold(true);
        return f;
    }
    case Qt::TextAlignmentRole:
        return counter ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::BackgroundRole:
        // A row without a device link is tinted, and it gets a tooltip that says data may be
        // missing for that period.
        if (Unlinked(index.row())) return UnlinkedBrush();
        return {};
    case Qt::ToolTipRole:
        if (Unlinked(index.row())) return QStringLiteral("Нет связи с прибором в этот период: данных может не быть");
        return {};
    default: return {};
    }
}

bool ReportTableModel::Unlinked(int row) const
{
    return unlinked_ && row >= 0 && size_t(row) < unlinked_->size() && (*unlinked_)[size_t(row)];
}

QVariant ReportTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal titles are given. A section at or beyond columnCount has no title.
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    if (role == Qt::DisplayRole) {
        const bool shown = query_ && query_->Active();
        if (shown && section == fieldCount()) return kNoteTitle;
        // With nothing shown, the placeholder fields R_DATE and R_COUNTER produce the "Дата/Время"
        // and "Проходы" titles of an empty table.
        return TableTitles(shown ? query_->FieldNames() : QStringList{QStringLiteral("R_DATE"), QStringLiteral("R_COUNTER")})
            .value(section);
    }
    if (role == Qt::TextAlignmentRole) return Qt::AlignCenter;
    return {};
}

// ---- the window ----

TReportsForm::TReportsForm(fb::Connection& database, fb::Transaction& reportTrans, QWidget* parent,
                           QString placementKey)
    : QDialog(parent), database_(database), reportTrans_(reportTrans), placementKey_(std::move(placementKey))
{
    setObjectName(QStringLiteral("ReportsForm"));
    setWindowTitle(QStringLiteral("Статистика посещений"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint
                   | Qt::WindowCloseButtonHint);
    UseClassicDialogFont(*this);
    QFont bold = font();
    bold.setBold(true);

    PageControl = Named(new QTabWidget(this), "PageControl");
    PageControl->setTabPosition(QTabWidget::South);
    TableTabSheet = Named(new QWidget, "TableTabSheet");
    DBGrid = Named(new QTableView(TableTabSheet), "DBGrid");
    ReportDataSource = new ReportTableModel;
    ReportDataSource->setParent(this);
    DBGrid->setModel(ReportDataSource);
    // The model keeps its own copy of the window's font so that data() can return a bold variant
    // of it.
    ReportDataSource->GridFont = font();  // the grid takes the window's font
    DBGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DBGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    DBGrid->verticalHeader()->setDefaultSectionSize(18);
    DBGrid->horizontalHeader()->setFont(bold);
    auto* tl = new QVBoxLayout(TableTabSheet);
    tl->setContentsMargins(0, 0, 0, 0);
    tl->addWidget(DBGrid);
    GraphTabSheet = Named(new QWidget, "GraphTabSheet");
    DBChart = new TChart(GraphTabSheet);
    auto* gl = new QVBoxLayout(GraphTabSheet);
    gl->setContentsMargins(0, 0, 0, 0);
    gl->addWidget(DBChart);
    PageControl->addTab(TableTabSheet, QStringLiteral("Таблица"));
    PageControl->addTab(GraphTabSheet, QStringLiteral("Диаграмма"));

    BottomPanel = Named(new QWidget(this), "BottomPanel");
    BottomPanel->setFixedHeight(178);
    // Resizing the bottom panel re-centres the slide panel through eventFilter and FormResize.
    BottomPanel->installEventFilter(this);
    SlidePanel = Named(new QWidget(BottomPanel), "SlidePanel");
    SlidePanel->setGeometry(4, 4, 618, 170);

    SlotButtons = new QButtonGroup(this);
    SlotButtons->setExclusive(true);
    for (int n = 0; n < kSlots; ++n) {
        SB[size_t(n)] = new QToolButton(SlidePanel);
        SB[size_t(n)]->setObjectName(QStringLiteral("SB%1").arg(n + 1));
        SB[size_t(n)]->setCheckable(true);
        SB[size_t(n)]->setAutoRaise(true);
        // The buttons stand side by side, each 87 pixels wide, along the top of the slide panel.
        SB[size_t(n)]->setGeometry(4 + n * 87, 0, 87, 22);
        // The slot's colour while the button can be pressed; a disabled one greys like any other.
        QPalette p = SB[size_t(n)]->palette();
        // Only the Active and Inactive groups are recoloured. The Disabled group keeps the
        // palette's grey.
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
            p.setColor(group, QPalette::ButtonText, n == 0 ? QColor(0, 0, 128) : SeriesColours[size_t(n)]);
        SB[size_t(n)]->setPalette(p);
        // Button ids run from 1 to kSlots, so idClicked passes SBClick the slot number directly.
        SlotButtons->addButton(SB[size_t(n)], n + 1);
    }
    connect(SlotButtons, &QButtonGroup::idClicked, this, &TReportsForm::SBClick);

    ParamsGroup = Named(new QGroupBox(QStringLiteral(" Параметры отчета "), SlidePanel), "ParamsGroup");
    ParamsGroup->setGeometry(4, 24, 250, 116);
    ReportLabel = Named(new QLabel(QStringLiteral("Отчет"), ParamsGroup), "ReportLabel");
    ReportComboBox = Named(new QComboBox(ParamsGroup), "ReportComboBox");
    for (const ReportKindInfo& k : kReportKindTable) ReportComboBox->addItem(k.item);
    ReportComboBox->setMaxVisibleItems(kReportKinds);
    DateLabel = Named(new QLabel(QStringLiteral("Дата"), ParamsGroup), "DateLabel");
    DateEdit = Named(new QDateEdit(QDate::currentDate(), ParamsGroup), "DateEdit");
    DateEdit->setCalendarPopup(true);
    DateEdit->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    TimeLabel1 = Named(new QLabel(QStringLiteral("Отчет за день с"), ParamsGroup), "TimeLabel1");
    StartTimeEdit = Named(new QTimeEdit(ParamsGroup), "StartTimeEdit");
    TimeLabel2 = Named(new QLabel(QStringLiteral("по"), ParamsGroup), "TimeLabel2");
    EndTimeEdit = Named(new QTimeEdit(ParamsGroup), "EndTimeEdit");
    for (QDateTimeEdit* field : {static_cast<QDateTimeEdit*>(DateEdit), static_cast<QDateTimeEdit*>(StartTimeEdit),
                                 static_cast<QDateTimeEdit*>(EndTimeEdit)})
        field->findChild<QLineEdit*>()->installEventFilter(this);
    for (QTimeEdit* t : {StartTimeEdit, EndTimeEdit}) {
        t->setDisplayFormat(QStringLiteral("HH:mm:ss"));
        t->setButtonSymbols(QAbstractSpinBox::NoButtons);
    }
    auto* pg = new QGridLayout(ParamsGroup);
    pg->setContentsMargins(6, 4, 6, 4);
    pg->addWidget(ReportLabel, 0, 0);
    pg->addWidget(ReportComboBox, 0, 1, 1, 3);
    pg->addWidget(DateLabel, 1, 0);
    pg->addWidget(DateEdit, 1, 1, 1, 3);
    pg->addWidget(TimeLabel1, 2, 0);
    pg->addWidget(StartTimeEdit, 2, 1);
    pg->addWidget(TimeLabel2, 2, 2);
    pg->addWidget(EndTimeEdit, 2, 3);
    OpenHoursCheckBox = Named(new QCheckBox(QStringLiteral("Только часы работы"), ParamsGroup), "OpenHoursCheckBox");
    OpenHoursCheckBox->setToolTip(QStringLiteral("Проходы в часы работы объекта; проходы вне их — строкой \"Вне часов работы\""));
    pg->addWidget(OpenHoursCheckBox, 3, 1, 1, 3);

    ViewGroup = Named(new QGroupBox(QStringLiteral(" Отображение "), SlidePanel), "ViewGroup");
    ViewGroup->setGeometry(258, 24, 266, 96);
    DiagTypeLabel = Named(new QLabel(QStringLiteral("Отображать как"), ViewGroup), "DiagTypeLabel");
    DiagTypeComboBox = Named(new QComboBox(ViewGroup), "DiagTypeComboBox");
    DiagTypeComboBox->addItems({QStringLiteral("Диаграмму"), QStringLiteral("График")});
    CheckBox3D = Named(new QCheckBox(QStringLiteral("3D"), ViewGroup), "CheckBox3D");
    MarkersCheckBox = Named(new QCheckBox(QStringLiteral("Отображать маркеры как"), ViewGroup), "MarkersCheckBox");
    PercentComboBox = Named(new QComboBox(ViewGroup), "PercentComboBox");
    PercentComboBox->addItems({QStringLiteral("Значения"), QStringLiteral("Проценты")});
    LegendCheckBox = Named(new QCheckBox(QStringLiteral("Легенда"), ViewGroup), "LegendCheckBox");
    VertCheckBox = Named(new QCheckBox(QStringLiteral("Вертикальные подписи"), ViewGroup), "VertCheckBox");
    // Each row takes its own widths: a grid would give the long texts of one
    // row the column widths of another and cut them.
    auto* vg = new QVBoxLayout(ViewGroup);
    vg->setContentsMargins(6, 2, 6, 2);
    vg->setSpacing(2);
    for (const std::vector<QWidget*>& row :
         {std::vector<QWidget*>{DiagTypeLabel, DiagTypeComboBox, CheckBox3D},
          std::vector<QWidget*>{MarkersCheckBox, PercentComboBox}, std::vector<QWidget*>{LegendCheckBox, VertCheckBox}}) {
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        for (QWidget* w : row) line->addWidget(w);
        line->addStretch();
        vg->addLayout(line);
    }

    ExecButton = Named(new QPushButton(QStringLiteral("Построить"), SlidePanel), "ExecButton");
    SaveButton = Named(new QPushButton(QStringLiteral("Сохранить"), SlidePanel), "SaveButton");
    ClearButton = Named(new QPushButton(QStringLiteral("Очистить"), SlidePanel), "ClearButton");
    ExecButton->setGeometry(530, 30, 84, 25);
    SaveButton->setGeometry(530, 61, 84, 25);
    ClearButton->setGeometry(530, 92, 84, 25);
    // Retail comparisons: the shown report again beside it, for the same weekdays.
    YearAgoButton = Named(new QPushButton(QStringLiteral("Год назад"), SlidePanel), "YearAgoButton");
    YearAgoButton->setToolTip(QStringLiteral("Тот же отчет годом раньше, по тем же дням недели (на 364 дня раньше)"));
    YearAgoButton->setGeometry(258, 128, 130, 25);
    WeekAgoButton = Named(new QPushButton(QStringLiteral("Неделя назад"), SlidePanel), "WeekAgoButton");
    WeekAgoButton->setToolTip(QStringLiteral("Тот же отчет за тот же день недели неделей раньше"));
    WeekAgoButton->setGeometry(394, 128, 130, 25);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(PageControl);
    layout->addWidget(BottomPanel);
    setMinimumSize(634, 460);
    resize(634, 460);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    connect(ReportComboBox, &QComboBox::currentIndexChanged, this, &TReportsForm::ReportComboBoxChange);
    connect(ExecButton, &QPushButton::clicked, this, &TReportsForm::ExecButtonClick);
    connect(ClearButton, &QPushButton::clicked, this, &TReportsForm::ClearButtonClick);
    connect(YearAgoButton, &QPushButton::clicked, this, [this] { CompareButtonClick(Comparison::YearAgo); });
    connect(WeekAgoButton, &QPushButton::clicked, this, [this] { CompareButtonClick(Comparison::WeekAgo); });
    connect(SaveButton, &QPushButton::clicked, this, &TReportsForm::SaveButtonClick);
    connect(PageControl, &QTabWidget::currentChanged, this, &TReportsForm::ChangePermission);
    connect(DiagTypeComboBox, &QComboBox::currentIndexChanged, this, &TReportsForm::ChangeDiagType);
    for (QCheckBox* box : {CheckBox3D, MarkersCheckBox, LegendCheckBox, VertCheckBox})
        connect(box, &QCheckBox::toggled, this, &TReportsForm::applyChartOptions);
    connect(PercentComboBox, &QComboBox::currentIndexChanged, this, &TReportsForm::applyChartOptions);
    // Toggling the hours view changes only the chart title. The query is not changed, because
    // hours are applied after it, in ReadSlotRows.
    connect(OpenHoursCheckBox, &QCheckBox::toggled, this, [this] {
        if (const std::optional<ReportKind> kind = ChosenKind()) ChangeChartTitle(*kind);
    });
    // Every build shares the one connection and transaction, so the pool runs at most one build at
    // a time.
    builds_.setMaxThreadCount(1);
    // The data sets and chart series are created only after every widget exists, because
    // FormCreate sets options on those widgets.
    FormCreate();
}

TReportsForm::~TReportsForm()
{
    returns_.Withdraw();
    // While a build is still running, its database operation is cancelled before the pool is
    // waited on.
    if (phase_ != BuildPhase::Idle) database_.CancelOperation();
    builds_.waitForDone();
    // The table lets go of the data sets before they go: the widgets, destroyed
    // after them, still ask the model while they are hidden.
    ReportDataSource->Show(nullptr);
}

// Slots are numbered from 1. A slot counts as built exactly while its data set is active, and
// clearSlots ends that by closing it.
bool TReportsForm::Built(int slot) const { return ReportDataSets[size_t(slot - 1)]->Active(); }

void TReportsForm::FormCreate()
{
    // Series 0 to kSlots−1 are the slots' bars, and the next kSlots are their lines. placeSeries
    // appends any part series after these.
    DBChart->Series.resize(2 * kSlots);  // bars of slots 1..7, then their lines
    for (int n = 0; n < kSlots; ++n) {
        // Each slot's data set runs on the window's connection and report transaction. ChangeSQL
        // gives them all the same query text.
        ReportDataSets[size_t(n)] = std::make_unique<fb::Query>(database_, reportTrans_);
        ChartSeries& bars = DBChart->Series[size_t(n)];
        ChartSeries& line = DBChart->Series[size_t(n + kSlots)];
        bars.colour = line.colour = SeriesColours[size_t(n)];
        bars.bars = true;
        line.bars = false;
    }
    MarkersCheckBox->setChecked(ReadRegBool(CommonPath("Markers"), true));
    PercentComboBox->setCurrentIndex(ReadRegInteger(CommonPath("ViewValueTypeIndex"), 0));
    LegendCheckBox->setChecked(ReadRegBool(CommonPath("Legend"), true));
    CheckBox3D->setChecked(ReadRegBool(CommonPath("Diag3D"), true));
    VertCheckBox->setChecked(ReadRegBool(CommonPath("Vert"), false));
    applyChartOptions();
    if (!placementKey_.isEmpty()) RestoreFormPlacement(*this, placementKey_);
}

void TReportsForm::applyChartOptions()
{
    DBChart->MarksVisible = MarkersCheckBox->isChecked();
    DBChart->PercentMarks = PercentComboBox->currentIndex() != 0;
    DBChart->LegendVisible = LegendCheckBox->isChecked();
    DBChart->View3D = CheckBox3D->isChecked();
    DBChart->VerticalLabels = VertCheckBox->isChecked();
    DBChart->update();
}

void TReportsForm::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TReportsForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    FormActivate();
}

void TReportsForm::FormActivate()
{
    // A stored index that names no kind gives −1, which leaves the combo with no item chosen.
    const std::optional<ReportKind> kind = ReportKindOf(ReadRegInteger(CommonPath("RepIndex"), 0));
    const int item = kind ? StoredValue(*kind) : -1;
    // Setting the index the combo already has emits no change signal. The handler is called
    // directly so the SQL and chart title are still set.
    if (ReportComboBox->currentIndex() == item) ReportComboBoxChange();  // the kind's text and title all the same
    ReportComboBox->setCurrentIndex(item);
    DateEdit->setDate(dateOf(ReadRegDate(CommonPath("RepDate"), toTDateTime(QDate::currentDate()))));
    StartTimeEdit->setTime(timeOf(ReadRegTime(CommonPath("RepStartTime"), 0)));
    // Times are kept as date-times on 1899-12-30, the same day FormClose writes them with. The
    // default end is 23:59:59.
    EndTimeEdit->setTime(timeOf(ReadRegTime(CommonPath("RepEndTime"), toTDateTime(QDate(1899, 12, 30), QTime(23, 59, 59)))));
    // Only 0 and 1 are valid chart types, and any other stored value falls back to 0.
    DiagTypeComboBox->setCurrentIndex(ReadRegInteger(CommonPath("DiagTypeIndex"), 0) == 1 ? 1 : 0);
    CheckBox3D->setChecked(ReadRegBool(CommonPath("Diag3D"), true));
    // Any stored value other than 0 is taken as the percent view.
    PercentComboBox->setCurrentIndex(ReadRegInteger(CommonPath("ViewValueTypeIndex"), 0) == 0 ? 0 : 1);
    MarkersCheckBox->setChecked(ReadRegBool(CommonPath("Markers"), true));
    LegendCheckBox->setChecked(ReadRegBool(CommonPath("Legend"), true));
    VertCheckBox->setChecked(ReadRegBool(CommonPath("Vert"), false));
    OpenHoursCheckBox->setChecked(ReadRegBool(CommonPath("OpenHoursOnly"), false));
    DBGrid->setColumnWidth(0, ReadRegInteger(CommonPath("ColWidth0"), 100));
    DBGrid->setColumnWidth(1, ReadRegInteger(CommonPath("ColWidth1"), 75));
    PageControl->setCurrentIndex(ReadRegInteger(CommonPath("PageIndex"), 0) == 1 ? 1 : 0);
    // The enabled state depends on the kind and page just restored, so it is recomputed last.
    ChangePermission();
}

void TReportsForm::done(int result)
{
    // Closing waits while a build runs. The result is kept and the build is cancelled, and
    // buildRead calls done again once the phase is back to Idle.
    if (phase_ != BuildPhase::Idle) {
        // The rows would come to a closed window, and the build holds the connection.
        phase_ = BuildPhase::Closing;
        closeResult_ = result;
        database_.CancelOperation();
        return;
    }
    // Settings are written and the slots closed before the dialog actually closes.
    FormClose();
    QDialog::done(result);
}

void TReportsForm::FormClose()
{
    WriteRegInteger(CommonPath("RepIndex"), ReportComboBox->currentIndex(), true);
    WriteRegDate(CommonPath("RepDate"), toTDateTime(DateEdit->date()), true);
    WriteRegTime(CommonPath("RepStartTime"), toTDateTime(QDate(1899, 12, 30), StartTimeEdit->time()), true);
    WriteRegTime(CommonPath("RepEndTime"), toTDateTime(QDate(1899, 12, 30), EndTimeEdit->time()), true);
    WriteRegInteger(CommonPath("DiagTypeIndex"), DiagTypeComboBox->currentIndex(), true);
    WriteRegBool(CommonPath("Diag3D"), CheckBox3D->isChecked(), true);
    WriteRegInteger(CommonPath("ViewValueTypeIndex"), PercentComboBox->currentIndex(), true);
    WriteRegBool(CommonPath("Markers"), MarkersCheckBox->isChecked(), true);
    WriteRegBool(CommonPath("Legend"), LegendCheckBox->isChecked(), true);
    WriteRegBool(CommonPath("Vert"), VertCheckBox->isChecked(), true);
    WriteRegBool(CommonPath("OpenHoursOnly"), OpenHoursCheckBox->isChecked(), true);
    WriteRegInteger(CommonPath("ColWidth0"), DBGrid->columnWidth(0), true);
    // While a parts report has widened column 1, the width saved is the plain report's, which
    // showSlot kept in countWidth_.
    WriteRegInteger(CommonPath("ColWidth1"), countWidth_ >= 0 ? countWidth_ : DBGrid->columnWidth(1), true);
    WriteRegInteger(CommonPath("PageIndex"), PageControl->currentIndex(), true);
    // Closing every data set leaves no slot built for the next time the window is shown.
    clearSlots();
    if (!placementKey_.isEmpty()) SaveFormPlacement(*this, placementKey_);
}

void TReportsForm::fitCaption(QToolButton& button, const QString& text)
{
    // A week's caption is wider than its button at the panel's font: its
    // dates without their years ("07.12–13.12"), still at the window's font;
    // the whole caption in the tooltip.
    const QFontMetrics metrics(button.font());
    // The caption gets the button's width less 6 pixels. Past that, it is shortened first and then
    // elided at the right.
    const int room = button.width() - 6;
    QString shown = text;
    if (metrics.horizontalAdvance(shown) > room) {
        static const QRegularExpression kYear(QStringLiteral("(\\d\\d\\.\\d\\d)\\.\\d{4}"));
        // Only the four-digit years are removed, keeping day and month, and hyphens become en
        // dashes. Text that already fits is left unchanged.
        shown.replace(kYear, QStringLiteral("\\1")).replace(u'-', QChar(0x2013));
    }
    button.setText(metrics.elidedText(shown, Qt::ElideRight, room));
    // An empty text clears both the caption and the tooltip.
    button.setToolTip(text);
}

void TReportsForm::ChangePermission()
{
    const bool tablePage = PageControl->currentIndex() == 0;
    bool any = false;
    for (int n = 1; n <= kSlots; ++n) {
        QToolButton* b = SB[size_t(n - 1)];
        if (Built(n)) {
            any = true;
            // On the chart page all slots are shown at once, so the slot buttons that pick a table
            // are disabled there.
            b->setEnabled(tablePage);
        } else {
            fitCaption(*b, QString());
            b->setEnabled(false);
            if (b->isChecked()) {
                // An exclusive group keeps one button down: let go of it for an empty slot.
                SlotButtons->setExclusive(false);
                b->setChecked(false);
                SlotButtons->setExclusive(true);
            }
        }
    }
    const bool busy = Busy();
    const std::optional<ReportKind> kind = ChosenKind();
    // The times are a day kind's; with no kind chosen they stay as they are.
    if (kind) {
        const bool dayKind = Describe(*kind).period == ReportPeriod::Day;
        for (QWidget* w : {static_cast<QWidget*>(StartTimeEdit), static_cast<QWidget*>(TimeLabel1),
                           static_cast<QWidget*>(EndTimeEdit), static_cast<QWidget*>(TimeLabel2)})
            w->setEnabled(dayKind && !any && !busy);
    }
    SaveButton->setEnabled(any && !busy);
    // The kind is locked once any slot is built. All data sets share the kind's SQL and the
    // chart's title, so a slot of another kind cannot join them.
    ReportComboBox->setEnabled(!any && !busy);
    ReportLabel->setEnabled(!any && !busy);
    ExecButton->setEnabled(!busy);
    ClearButton->setEnabled(!busy);
    // The hours view is locked like the kind, because every built slot and the title must use the
    // same view.
    OpenHoursCheckBox->setEnabled(!any && !busy);
    YearAgoButton->setEnabled(any && !busy);
    // Week ago is offered only for kinds that ComparisonFits accepts.
    WeekAgoButton->setEnabled(any && !busy && kind && ComparisonFits(*kind, Comparison::WeekAgo));
    for (QWidget* w : {static_cast<QWidget*>(DiagTypeComboBox), static_cast<QWidget*>(CheckBox3D),
                       static_cast<QWidget*>(MarkersCheckBox), static_cast<QWidget*>(PercentComboBox),
                       static_cast<QWidget*>(LegendCheckBox), static_cast<QWidget*>(VertCheckBox),
                       static_cast<QWidget*>(DiagTypeLabel)})
        w->setEnabled(!tablePage);
}

std::optional<ReportKind> TReportsForm::ChosenKind() const { return ReportKindOf(ReportComboBox->currentIndex()); }

void TReportsForm::ChangeSQL(ReportKind kind)
{
    // Every slot's data set takes the same query text, because one window holds reports of a
    // single kind.
    for (auto& ds : ReportDataSets) ds->SetSQL(ReportQueryText(kind));
}

void TReportsForm::ChangeChartTitle(ReportKind kind)
{
    // The title names the hours when only opening hours are shown.
    DBChart->Title = ChartTitle(kind, ChosenHoursView());
    DBChart->update();
}

void TReportsForm::ReportComboBoxChange()
{
    if (const std::optional<ReportKind> kind = ChosenKind()) {
        ChangeSQL(*kind);
        ChangeChartTitle(*kind);
    }
    ChangePermission();
}

void TReportsForm::loadSeries(int slot)
{
    const fb::Query& ds = *ReportDataSets[size_t(slot - 1)];
    // Fields R_DATE and R_COUNTER give 1, so the series take the total from the last column.
    const int total = int(ds.FieldNames().size()) - 1;  // R_COUNTER comes last
    // The bar and line series of a slot get the same labels and values. placeSeries decides which
    // of them is visible.
    for (ChartSeries* s : {&DBChart->Series[size_t(slot - 1)], &DBChart->Series[size_t(slot - 1 + kSlots)]}) {
        s->labels.clear();
        s->values.clear();
        // Each series keeps the slot's unlinked flags alongside its values.
        s->unlinked = Unlinked[size_t(slot - 1)];
        for (int r = 0; r < ds.RecordCount(); ++r) {
            s->labels.push_back(CellText(ds.FieldAt(r, 0).value()));
            s->values.push_back(double(ds.FieldAt(r, total).AsInteger()));
        }
    }
}

QColor TReportsForm::PartColour(size_t part) { return talvik::PartColour(part); }

void TReportsForm::placeSeries()
{
    // Resizing back to 2·kSlots drops the part series appended last time before they are rebuilt.
    DBChart->Series.resize(2 * kSlots);
    const bool lines = DiagTypeComboBox->currentIndex() == 1;
    std::vector<ChartSeries> parts;
    for (int n = 1; n <= kSlots; ++n) {
        ChartSeries& bars = DBChart->Series[size_t(n - 1)];
        ChartSeries& line = DBChart->Series[size_t(n - 1 + kSlots)];
        const fb::Query& ds = *ReportDataSets[size_t(n - 1)];
        // The part columns are the fields other than the date and the total. A plain report has
        // none, and so does a slot that is not built.
        const int columns = Built(n) ? int(ds.FieldNames().size()) - 2 : 0;
        // A slot's own series is shown only for a plain report. The chart type decides between
        // bars and a line, and a parts report shows its part series instead.
        bars.active = Built(n) && columns <= 0 && !lines;
        line.active = Built(n) && columns <= 0 && lines;
        // A column per part (a site of a chain), then their total.
        for (int c = 1; c <= columns + 1 && columns > 0; ++c) {
            ChartSeries s;
            s.title = c <= columns ? ds.FieldNames()[c] : kTotalRow;
            s.colour = c <= columns ? PartColour(size_t(c - 1)) : QColor(64, 64, 64);
            s.active = true;
            s.bars = !lines;
            // The labels are copied from the slot's bar series, which loadSeries has already
            // filled.
            s.labels = bars.labels;
            for (int r = 0; r < ds.RecordCount(); ++r) s.values.push_back(double(ds.FieldAt(r, c).AsInteger()));
            parts.push_back(std::move(s));
        }
    }
    DBChart->Series.insert(DBChart->Series.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    DBChart->update();
}

void TReportsForm::ExecButtonClick()
{
    if (Busy()) return;
    // BeforeBuild can refuse, and then no slot is taken.
    if (!BeforeBuild()) return;
    const int slot = freeSlot();
    // freeSlot has already told the user that every slot is full.
    if (!slot) return;
    if (const std::optional<ReportKind> kind = ChosenKind()) {
        // A report built from the window is its own comparison base.
        slotBase_[size_t(slot - 1)] = DateEdit->date();
        StartBuild(slot, *kind, {DateEdit->date(), StartTimeEdit->time(), EndTimeEdit->time(), DeviceFilter()});
    }
    ChangePermission();
}

HoursView TReportsForm::ChosenHoursView() const
{
    return OpenHoursCheckBox->isChecked() ? HoursView::OpenOnly : HoursView::All;
}

int TReportsForm::freeSlot() const
{
    for (int n = 1; n <= kSlots; ++n)
        if (!Built(n)) return n;
    ShowMessage(QStringLiteral("Невозможно построить более 7 отчетов единовременно.\r\nДля построения следуещего "
                               "отчета необходимо закрыть\r\nвсе построенные отчеты при помощи кнопки \"Очистить\"."),
                QStringLiteral("Построение отчета"), MsgIcon::Information);
    return 0;
}

void TReportsForm::CompareButtonClick(Comparison comparison)
{
    const int shown = SlotButtons->checkedId();
    // A comparison repeats the report shown in the checked slot, so that slot must be built and
    // its inputs known.
    if (Busy() || shown < 1 || !Built(shown) || !slotInputs_[size_t(shown - 1)]) return;
    const std::optional<ReportKind> kind = ChosenKind();
    if (!kind) return;
    ReportInputs inputs = *slotInputs_[size_t(shown - 1)];
    // A week back is from the period the shown one compares with: after a year back, last week.
    QDate base = slotBase_[size_t(shown - 1)].isValid() ? slotBase_[size_t(shown - 1)] : inputs.date;
    // A slot built for day D has base D. Year ago from it builds a year-earlier date but keeps
    // base D. Week ago from that new slot then steps back from D, not from the year-earlier date,
    // and that result becomes the new slot's base.
    if (comparison == Comparison::WeekAgo) base = inputs.date = ComparedDate(*kind, base, comparison);
    else inputs.date = ComparedDate(*kind, inputs.date, comparison);
    const int slot = freeSlot();
    if (!slot) return;
    slotBase_[size_t(slot - 1)] = base;
    StartBuild(slot, *kind, inputs);
    ChangePermission();
}

void TReportsForm::StartBuild(int slot, ReportKind kind, const ReportInputs& inputs)
{
    // The phase is set before the task starts, so Busy blocks other builds and closing from this
    // point on.
    phase_ = BuildPhase::Reading;
    setCursor(Qt::BusyCursor);
    // The window's connection and transaction serve this one build until it ends.
    builds_.start(returns_.Task<SlotRows>(
        [&database = database_, &trans = reportTrans_, kind, inputs, view = ChosenHoursView()] {
            return ReadSlotRows(database, trans, kind, inputs, view);
        },
        [this, slot, kind, inputs](Outcome<SlotRows> outcome) { buildRead(slot, kind, inputs, std::move(outcome)); }));
}

void TReportsForm::buildRead(int slot, ReportKind kind, const ReportInputs& inputs, Outcome<SlotRows> outcome)
{
    const bool closing = phase_ == BuildPhase::Closing;
    phase_ = BuildPhase::Idle;
    unsetCursor();
    if (closing) {
        // The phase is Idle again, so this call to done closes the window, and the build's rows
        // are discarded.
        done(closeResult_);
        return;
    }
    // A failed build leaves its slot free; the report transaction it may
    // leave active is committed by the next build.
    if (outcome.value) FinishBuild(slot, kind, inputs, std::move(*outcome.value));
    else ShowErrorText(outcome.error);
    ChangePermission();
    // Listeners learn of every build's end, whether it succeeded, failed, or the window closed.
    emit buildEnded();
}

void TReportsForm::FinishBuild(int slot, ReportKind kind, const ReportInputs& inputs, SlotRows rows)
{
    // Storing the rows makes the data set active, which marks the slot as built.
    ReportDataSets[size_t(slot - 1)]->SetRows(rows.fieldNames, std::move(rows.rows));
    Unlinked[size_t(slot - 1)] = std::move(rows.unlinked);
    Marks[size_t(slot - 1)] = std::move(rows.marks);
    slotInputs_[size_t(slot - 1)] = inputs;
    const QString label = PeriodLabel(kind, inputs.date, false);
    periods_[size_t(slot - 1)] = label;
    ChartSeries& bars = DBChart->Series[size_t(slot - 1)];
    ChartSeries& line = DBChart->Series[size_t(slot - 1 + kSlots)];
    bars.title = line.title = SeriesTitle(label);
    // loadSeries must run before placeSeries, because the part series copy their labels from the
    // slot's bar series.
    loadSeries(slot);
    placeSeries();
    showSlot(slot);
    fitCaption(*SB[size_t(slot - 1)], PeriodLabel(kind, inputs.date, true));
    SB[size_t(slot - 1)]->setEnabled(true);
    // Checking the button marks this slot as the one shown in the table and the one compared from.
    SB[size_t(slot - 1)]->setChecked(true);
}

void TReportsForm::ClearButtonClick()
{
    if (Busy()) return;
    clearSlots();
    ChangePermission();
}

void TReportsForm::clearSlots()
{
    for (int n = 0; n < kSlots; ++n) {
        // A closed data set makes Built false, so placeSeries hides every series and
        // ChangePermission frees the buttons.
        ReportDataSets[size_t(n)]->Close();
        Unlinked[size_t(n)].clear();
        Marks[size_t(n)].clear();
        slotInputs_[size_t(n)].reset();
    }
    placeSeries();
    // The table drops its pointers to the slots just cleared.
    ReportDataSource->Show(nullptr);
}

void TReportsForm::showSlot(int slot)
{
    ReportDataSource->Show(ReportDataSets[size_t(slot - 1)].get(), &Unlinked[size_t(slot - 1)], &Marks[size_t(slot - 1)]);
    // The count includes the notes column when the slot has any marks.
    const int columns = ReportDataSource->columnCount();
    if (columns > 2) {
        // Columns named by their parts take the width of their names; the
        // count column's own width comes back with a plain report.
        if (countWidth_ < 0) countWidth_ = DBGrid->columnWidth(1);
        for (int c = 1; c < columns; ++c)
            DBGrid->setColumnWidth(c, std::max(75, DBGrid->horizontalHeader()->sectionSizeHint(c)));
    } else if (countWidth_ >= 0) {
        DBGrid->setColumnWidth(1, countWidth_);
        countWidth_ = -1;
    }
    // The dates whole, and the notes of the days beside the counts.
    const int chosen = DBGrid->columnWidth(0);
    DBGrid->resizeColumnToContents(0);
    // The date column grows to fit its contents but never shrinks below the width the user gave
    // it.
    DBGrid->setColumnWidth(0, std::max(chosen, DBGrid->columnWidth(0)));
    // The notes column is the last column, and it is fitted to its texts.
    if (ReportDataSource->HasNotes()) DBGrid->resizeColumnToContents(columns - 1);
}

void TReportsForm::SBClick(int slot)
{
    // Ids outside 1 to kSlots are ignored.
    if (slot < 1 || slot > kSlots) return;
    showSlot(slot);
}

void TReportsForm::ChangeDiagType(int) { placeSeries(); }

bool TReportsForm::eventFilter(QObject* watched, QEvent* event)
{
    // The slide panel keeps its centre when the window's width changes.
    if (watched == BottomPanel && event->type() == QEvent::Resize) FormResize();
    // A click in the date or a time field selects the part under it, so that
    // digits typed next replace it (a full part takes no more digits).
    if (event->type() == QEvent::MouseButtonRelease)
        for (QDateTimeEdit* field : {static_cast<QDateTimeEdit*>(DateEdit), static_cast<QDateTimeEdit*>(StartTimeEdit),
                                     static_cast<QDateTimeEdit*>(EndTimeEdit)})
            if (watched == field->findChild<QLineEdit*>()) field->setSelectedSection(field->currentSection());
    return QDialog::eventFilter(watched, event);
}

// The slide panel is centred horizontally, 4 pixels to the left, and keeps its height.
void TReportsForm::FormResize() { SlidePanel->move((width() - SlidePanel->width()) / 2 - 4, SlidePanel->y()); }

namespace {
// The two formats that hold the chart and the tables, in both save dialogs after their own.
const QString kPdfFilter = QStringLiteral("PDF (*.pdf)");
const QString kXlsxFilter = QStringLiteral("Excel Workbook (*.xlsx)");
}  // namespace

// The save dialogs open in the folder last saved to, kept with the other
// options; the working folder until then.
QString TReportsForm::offeredFile() const
{
    const QString folder = ReadRegString(CommonPath("SaveFolder"), QString());
    // When no folder is stored, or the stored one no longer exists, the bare proposed name is
    // offered.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return proposedFileName_;
    return QDir(folder).filePath(proposedFileName_);
}

void TReportsForm::rememberFolder(const QString& file) const
{
    // The folder of the chosen file is stored as an absolute path for the next save.
    WriteRegString(CommonPath("SaveFolder"), QFileInfo(file).absolutePath(), true);
}

ReportDocument TReportsForm::Document() const
{
    ReportDocument d;
    d.title = DBChart->Title;
    d.subject = Subject();
    d.hours = ChosenHoursView();
    d.chart = *DBChart;
    // The document gets one table for each built slot, in slot order. Each table holds the series
    // title, period, fields, rows, unlinked flags and marks.
    for (int n = 1; n <= kSlots; ++n) {
        if (!Built(n)) continue;
        const fb::Query& ds = *ReportDataSets[size_t(n - 1)];
        d.tables.push_back({DBChart->Series[size_t(n - 1)].title, periods_[size_t(n - 1)], ds.FieldNames(), ds.Rows(),
                            Unlinked[size_t(n - 1)], Marks[size_t(n - 1)]});
    }
    return d;
}

void TReportsForm::saveDocument(const QString& chosen, bool pdf) const
{
    const ReportDocument d = Document();
    const QByteArray bytes = pdf ? ReportPdf(d) : ReportXlsx(d);
    // ExportFileName is given the format's extension along with the chosen name.
    const QString file = ExportFileName(chosen, pdf ? QStringLiteral("pdf") : QStringLiteral("xlsx"));
    WriteWholeFile(file, bytes);
}

void TReportsForm::SaveButtonClick()
{
    if (Busy()) return;
    if (PageControl->currentIndex() == 0) {
        const QStringList filters = {QStringLiteral("Text files (*.txt)"), QStringLiteral("Comma separated values (*.csv)"),
                                     QStringLiteral("HTML file (*.htm)"), QStringLiteral("Rich Text Format (*.rtf)"),
                                     QStringLiteral("Microsoft Excel Workbook (*.xls)"), kPdfFilter, kXlsxFilter};
        const auto chosen = AskSaveFileName(this, {QStringLiteral("Сохранение отчета"), filters.join(QStringLiteral(";;")),
                                                   offeredFile(), true});
        if (!chosen) return;
        rememberFolder(chosen->fileName);
        // Filter indices start at 1. On the table page, 6 is PDF and 7 is XLSX, and both save the
        // whole document rather than the shown table.
        if (chosen->filterIndex == 6 || chosen->filterIndex == 7) return saveDocument(chosen->fileName, chosen->filterIndex == 6);
        static const char* const kExtensions[] = {"txt", "csv", "htm", "rtf", "xls"};
        // Indices 1 to 5 pick the text formats and their extensions in the order of the filters.
        const int filter = std::clamp(chosen->filterIndex, 1, 5);
        const QString name = chosen->fileName;
        ExportTable table = ReportDataSource->ExportRows();
        // Counts of the opening hours only say so above the table, as the PDF does.
        if (ChosenHoursView() == HoursView::OpenOnly) table.heading << HoursLine(HoursView::OpenOnly);
        DBGrid->setFocus();
        // The grid shows every row selected while the file is written.
        DBGrid->selectAll();
        // The guard's destructor clears the selection and moves focus back to Save, even if the
        // export throws.
        struct Restore {
            TReportsForm* f;
            ~Restore()
            {
                f->DBGrid->clearSelection();
                f->SaveButton->setFocus();
            }
        } restore{this};
        ExportTableFile(table, TableFormat(filter), ExportFileName(name, QLatin1String(kExtensions[filter - 1])));
        return;
    }
    const auto chosen = AskSaveFileName(this, {QStringLiteral("Сохранение отчета"),
                                               QStringLiteral("BitMap (*.bmp);;Windows Metafile (*.wmf);;"
                                                              "Windows Enahanced Metafile (*.emf);;") +
                                                   kPdfFilter + QStringLiteral(";;") + kXlsxFilter,
                                               offeredFile(), true});
    if (!chosen) return;
    rememberFolder(chosen->fileName);
    // On the chart page, 4 is PDF and 5 is XLSX. Indices 1 to 3 are the image formats.
    if (chosen->filterIndex == 4 || chosen->filterIndex == 5) return saveDocument(chosen->fileName, chosen->filterIndex == 4);
    const int filter = std::clamp(chosen->filterIndex, 1, 3);
    const QString name = chosen->fileName;
    static const char* const kExtensions[] = {"bmp", "wmf", "emf"};
    const QString file = ExportFileName(name, QLatin1String(kExtensions[filter - 1]));
    QByteArray bytes;
    if (filter == 1) {
        // The bitmap has the chart's size and a white background before the chart is drawn on it.
        QImage image(DBChart->size(), QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        DBChart->Draw(p, image.rect());
        p.end();
        QBuffer buffer(&bytes);
        image.save(&buffer, "BMP");
    } else {
        MetafileDevice metafile(DBChart->size());
        QPainter p(&metafile);
        DBChart->Draw(p, QRect(QPoint(0, 0), DBChart->size()));
        p.end();
        // Index 2 saves the metafile in WMF form and index 3 in EMF form.
        bytes = filter == 2 ? metafile.Wmf() : metafile.Emf();
    }
    WriteWholeFile(file, bytes);
}

}  // namespace talvik
