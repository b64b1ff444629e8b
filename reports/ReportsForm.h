#pragma once
// The report window: seven report slots shown as a table (one slot at a
// time) and as a chart (all slots), with the report parameters, display
// options that are kept between uses, and export to files.
#include "platform/Firebird.h"
#include "platform/Handoff.h"
#include "reports/Chart.h"
#include "reports/ReportKinds.h"
#include "reports/PeriodComparison.h"
#include "reports/ReportDocument.h"
#include "reports/ReportRows.h"
#include "settings/FormPlacement.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QThreadPool>

#include <array>
#include <memory>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTableView;
class QTimeEdit;
class QToolButton;

namespace talvik {

// The rows of one slot's data set: R_DATE and R_COUNTER.
class ReportTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // unlinked: the rows to mark as spans when a device did not answer (may be null).
    // marks: a day's mark after its date (a holiday, other hours; may be null).
    void Show(const fb::Query* query, const std::vector<bool>* unlinked = nullptr, const std::vector<QString>* marks = nullptr);
    const fb::Query* Shown() const { return query_; }
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QString CellText(int row, int column) const;
    bool HasNotes() const;  // a column "Примечание" after the counts
    // The rows as the table files hold them: the fields' columns, a day's mark after its date.
    ExportTable ExportRows() const;
    QFont GridFont;  // the grid's own font: emphasised counts are its bold form
    bool Unlinked(int row) const;

private:
    int fieldCount() const;
    QString mark(int row) const;
    const fb::Query* query_ = nullptr;
    const std::vector<bool>* unlinked_ = nullptr;
    const std::vector<QString>* marks_ = nullptr;
};

class TReportsForm : public QDialog {
    Q_OBJECT
public:
    // Also when closed by the title bar. With a build under way the window
    // asks it to stop and goes when it has ended.
    void done(int result) override;
    static constexpr int kSlots = 7;
    // placementKey: where the window keeps its placement ("" when the caller keeps it itself).
    TReportsForm(fb::Connection& database, fb::Transaction& reportTrans, QWidget* parent = nullptr,
                 QString placementKey = kFormStorageKey + QStringLiteral("\\ReportForm"));
    ~TReportsForm() override;  // stops a build under way and waits for it: it reads this window's connection

    QTabWidget* PageControl;
    QWidget* TableTabSheet;
    QWidget* GraphTabSheet;
    QTableView* DBGrid;
    ReportTableModel* ReportDataSource;
    TChart* DBChart;
    QWidget* BottomPanel;
    QWidget* SlidePanel;
    std::array<QToolButton*, kSlots> SB;
    QButtonGroup* SlotButtons;
    QGroupBox* ParamsGroup;
    QLabel* ReportLabel;
    QComboBox* ReportComboBox;
    QLabel* DateLabel;
    QDateEdit* DateEdit;
    QLabel* TimeLabel1;
    QTimeEdit* StartTimeEdit;
    QLabel* TimeLabel2;
    QTimeEdit* EndTimeEdit;
    QCheckBox* OpenHoursCheckBox;
    QGroupBox* ViewGroup;
    QLabel* DiagTypeLabel;
    QComboBox* DiagTypeComboBox;
    QCheckBox* CheckBox3D;
    QCheckBox* MarkersCheckBox;
    QComboBox* PercentComboBox;
    QCheckBox* LegendCheckBox;
    QCheckBox* VertCheckBox;
    QPushButton* ExecButton;
    QPushButton* SaveButton;
    QPushButton* ClearButton;
    QPushButton* YearAgoButton;
    QPushButton* WeekAgoButton;
    std::array<std::unique_ptr<fb::Query>, kSlots> ReportDataSets;
    // Per slot, the rows of a day report when a device did not answer.
    std::array<std::vector<bool>, kSlots> Unlinked;
    // Per slot, the marks of holidays and days of other hours.
    std::array<std::vector<QString>, kSlots> Marks;

    static const std::array<QColor, kSlots> SeriesColours;
    // The colour of a slot's part (a site of a chain side by side): the slot colours, then further hues.
    static QColor PartColour(size_t part);
    bool Built(int slot) const;  // slot 1..7

    void FormCreate();
    void FormActivate();
    void FormClose();
    virtual void ChangePermission();
    // A build's rows are being read, or (in the viewer) a site's: Build, Clear and Save wait.
    virtual bool Busy() const { return phase_ != BuildPhase::Idle; }
    void ReportComboBoxChange();
    void ChangeSQL(ReportKind kind);
    void ChangeChartTitle(ReportKind kind);
    std::optional<ReportKind> ChosenKind() const;  // the kind combo's item, none when nothing is chosen
    void ExecButtonClick();
    void ClearButtonClick();
    // Builds the shown slot's report again in the next free slot, a year
    // (364 days, the same weekdays) or a week earlier.
    void CompareButtonClick(Comparison comparison);
    void SBClick(int slot);
    void ChangeDiagType(int type);
    void SaveButtonClick();
    void FormResize();
    // The built slots as a document (their tables and the chart as drawn), for PDF and XLSX.
    ReportDocument Document() const;

signals:
    void buildEnded();  // a build started by ExecButtonClick has shown its rows or its error

protected:
    // What the viewer adds: its checks before a build, the device filter and the series titles.
    virtual bool BeforeBuild() { return true; }
    virtual QVariant DeviceFilter() const { return {}; }
    virtual QString SeriesTitle(const QString& label) const { return label; }
    // The site and device the reports count, for the heading of their files.
    virtual QString Subject() const { return QStringLiteral("все счетчики"); }
    HoursView ChosenHoursView() const;
    // Reads the slot's rows on a worker; FinishBuild shows them when they come.
    virtual void StartBuild(int slot, ReportKind kind, const ReportInputs& inputs);
    void FinishBuild(int slot, ReportKind kind, const ReportInputs& inputs, SlotRows rows);
    ReturnAddress returns_{this};  // where the window's tasks send their outcomes
    QString proposedFileName_;  // offered by both save dialogs
    QString offeredFile() const;
    void rememberFolder(const QString& file) const;

    void showEvent(QShowEvent* event) override;
    // Esc does nothing here: a dialog would close on it and drop every built report.
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void applyChartOptions();
    void loadSeries(int slot);
    // The chart's series from the built slots: a slot's total, or one series
    // per part when its data set holds counts besides R_COUNTER.
    void placeSeries();
    void showSlot(int slot);  // in the table

    fb::Connection& database_;
    fb::Transaction& reportTrans_;
    QString placementKey_;

private:
    void fitCaption(QToolButton& button, const QString& text);
    // A build: none, its rows being read, or being read while the window waits to close.
    enum class BuildPhase { Idle, Reading, Closing };
    BuildPhase phase_ = BuildPhase::Idle;
    int closeResult_ = 0;
    QThreadPool builds_;  // one build at a time
    void buildRead(int slot, ReportKind kind, const ReportInputs& inputs, Outcome<SlotRows> outcome);
    // Frees every slot: its rows, marks and inputs, its series, and the table's binding.
    void clearSlots();
    int countWidth_ = -1;
    std::array<QString, kSlots> periods_;  // each built slot's period label
    std::array<std::optional<ReportInputs>, kSlots> slotInputs_;  // what each built slot was built from
    std::array<QDate, kSlots> slotBase_;  // the period a slot was built from or compares with
    int freeSlot() const;  // the first slot not built, or 0 when all are (told)
    // Writes the document of the built slots as PDF or XLSX to the chosen name plus the extension.
    void saveDocument(const QString& chosen, bool pdf) const;  // the count column's width while a slot of parts widens it
};

}  // namespace talvik
