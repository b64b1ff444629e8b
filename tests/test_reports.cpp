// Report kinds, the report window and its exports, on an embedded database
// with known records; the exports are read back by independent readers.
#include "ReviewScreens.h"
#include "testsupport/WaitEvents.h"
#include "testsupport/DbFixture.h"
#include "testsupport/TempConfig.h"
#include "testsupport/DelayedLink.h"
#include "testsupport/EventGaps.h"
#include "platform/Cp1251.h"
#include "platform/Dialogs.h"
#include "reports/Chart.h"
#include "reports/OpeningHours.h"
#include "reports/ReportDocument.h"
#include "reports/ReportRows.h"
#include "reports/ReportsForm.h"
#include "reports/TableExport.h"
#include "settings/QuickReg.h"

#include <QApplication>
#include <QCheckBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTabBar>
#include <QTimer>
#include <QComboBox>
#include <QDateEdit>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>

#include <functional>

using namespace talvik;

namespace {

struct Box {
    QString text, caption;
};

// Shows a window as the active one, for real key and mouse events.
void showActive(QWidget& form)
{
    form.show();
    QApplication::setActiveWindow(&form);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
}

// Builds as the Build button does and waits until the build has shown its rows or its error.
bool build(TReportsForm& form)
{
    QSignalSpy ended(&form, &TReportsForm::buildEnded);
    form.ExecButtonClick();
    return ended.wait(30000);
}

// The same through a real click on the button.
bool clickBuild(TReportsForm& form)
{
    QSignalSpy ended(&form, &TReportsForm::buildEnded);
    QTest::mouseClick(form.ExecButton, Qt::LeftButton);
    return ended.wait(30000);
}

// Where two record sets part, told for a failing comparison; empty when they are equal.
std::string firstDifference(const QStringList& names, const std::vector<std::vector<QVariant>>& rows,
                            const QStringList& expectedNames, const std::vector<std::vector<QVariant>>& expected)
{
    if (names != expectedNames)
        return "fields " + names.join(',').toStdString() + " instead of " + expectedNames.join(',').toStdString();
    for (size_t r = 0; r < std::min(rows.size(), expected.size()); ++r)
        for (size_t c = 0; c < expected[r].size(); ++c)
            if (c >= rows[r].size() || rows[r][c] != expected[r][c])
                return "row " + std::to_string(r) + " field " + expectedNames[qsizetype(c)].toStdString() + ": " +
                       (c < rows[r].size() ? rows[r][c].toString().toStdString() : "missing") + " instead of " +
                       expected[r][c].toString().toStdString();
    if (rows.size() != expected.size())
        return std::to_string(rows.size()) + " rows instead of " + std::to_string(expected.size());
    return {};
}

struct ReportsBench {
    ReportsBench() : db(DbMode::Embedded)
    {
        SetProgramPaths(config.path() + "/Talvik2");
        db.connect(connection);
        reportTrans.Params = {"read", "nowait", "rec_version", "read_committed"};
        previous = SetMessageHandler([this](const QString& text, const QString& caption, MsgIcon, MsgButtons) {
            boxes.push_back({text, caption});
            return MsgResult::Ok;
        });
        fb::ExecuteScript(connection, "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Вход', 1, 1);\n"
                                      "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Выход', 2, 1);\n"
                                      "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Склад', 3, 1);\n"
                                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-12-07', '09:00', 16, 0);\n"
                                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (2, '2026-12-13', '23:50', 32, 0);\n"
                                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2025-12-07', '09:10', 5, 0);\n"
                                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-01-31', '10:00', 3, 0);\n");
    }
    ~ReportsBench() { SetMessageHandler(previous); }

    TempConfig config;
    DbFixture db;
    fb::Connection connection;
    fb::Transaction reportTrans{connection};
    std::vector<Box> boxes;
    MessageHandler previous;
};

// Picks the file type and the name in the real save dialog with the mouse
// and the keys, and saves: the dialog runs from a click on "Сохранить".
bool saveThroughDialog(TReportsForm& form, const QString& filter, const QString& path)
{
    bool saved = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        poll.stop();
        auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (!types || !name || types->findText(filter) < 0) return dialog->reject();
        // The type from the keys on the type box, the name typed, a click on the accept button.
        QApplication::setActiveWindow(dialog);
        types->setFocus();
        QTest::keyClick(types, Qt::Key_Home);
        for (int i = 0; i < types->findText(filter); ++i) QTest::keyClick(types, Qt::Key_Down);
        name->setFocus();
        QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(name, path);
        // The name's completion list, open over the dialog, would take the click.
        if (QCompleter* completer = name->completer(); completer && completer->popup()->isVisible()) completer->popup()->hide();
        saved = dialog->selectedNameFilter() == filter;
        auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
        if (buttons && buttons->button(QDialogButtonBox::Save)) QTest::mouseClick(buttons->button(QDialogButtonBox::Save), Qt::LeftButton);
        if (dialog->isVisible()) {
            saved = false;
            dialog->reject();
        }
    });
    poll.start(5);
    QTest::mouseClick(form.SaveButton, Qt::LeftButton);
    return saved;
}

QString pdfText(const QString& file)
{
    QProcess text;
    text.start("pdftotext", {"-layout", file, "-"});
    text.waitForFinished(30000);
    return QString::fromUtf8(text.readAllStandardOutput());
}

}  // namespace

// PDF and XLSX from both pages of the window: every built slot's table and
// the chart, read back by pdftotext and openpyxl.
TEST(ReportsForm, SavesPdfAndXlsxThroughTheDialog)
{
    ReportsBench b;
    TReportsForm form(b.connection, b.reportTrans);
    form.resize(800, 500);
    form.FormActivate();
    showActive(form);
    form.ReportComboBox->setCurrentIndex(4);
    for (const QDate& d : {QDate(2026, 12, 7), QDate(2026, 11, 30)}) {
        form.DateEdit->setDate(d);
        ASSERT_TRUE(clickBuild(form));
    }
    const QString dir = b.config.path();
    ASSERT_TRUE(saveThroughDialog(form, "PDF (*.pdf)", dir + "/week"));
    const QString shown = pdfText(dir + "/week.pdf");
    for (const char* text : {"Отчет за неделю по дням", "07.12.2026 - 13.12.2026", "30.11.2026 - 06.12.2026"})
        EXPECT_TRUE(shown.contains(QString::fromUtf8(text))) << text << "\n" << shown.toStdString();
    EXPECT_TRUE(shown.contains(QRegularExpression("^\\s*07\\.12\\.2026\\s+16\\s*$", QRegularExpression::MultilineOption)));
    EXPECT_TRUE(shown.contains(QRegularExpression("^\\s*13\\.12\\.2026\\s+32\\s*$", QRegularExpression::MultilineOption)));

    ASSERT_TRUE(saveThroughDialog(form, "Excel Workbook (*.xlsx)", dir + "/week"));
    QProcess dump;
    dump.start("/usr/bin/python3", {XLSX_DUMP, dir + "/week.xlsx"});
    ASSERT_TRUE(dump.waitForFinished(30000));
    const QJsonArray sheets = QJsonDocument::fromJson(dump.readAllStandardOutput()).array();
    ASSERT_EQ(sheets.size(), 2) << dump.readAllStandardError().toStdString();
    const QJsonObject first = sheets[0].toObject();
    EXPECT_EQ(first["title"].toString(), "07.12.2026 - 13.12.2026");
    EXPECT_EQ(first["frozen"].toString(), "A8");  // under the heading's five lines, a blank one and the titles
    EXPECT_EQ(first["charts"].toInt(), 1);
    EXPECT_EQ(first["rows"].toArray()[7].toArray().toVariantList(),
              (QVariantList{QVariantList{"date", "2026-12-07"}, QVariantList{"int", 16}}));
    EXPECT_EQ(sheets[1].toObject()["title"].toString(), "30.11.2026 - 06.12.2026");

    QTabBar* tabs = form.PageControl->tabBar();
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
    ASSERT_EQ(form.PageControl->currentIndex(), 1);
    ASSERT_TRUE(saveThroughDialog(form, "PDF (*.pdf)", dir + "/chart"));
    EXPECT_TRUE(pdfText(dir + "/chart.pdf").contains("Отчет за неделю по дням"));
    ASSERT_TRUE(saveThroughDialog(form, "Excel Workbook (*.xlsx)", dir + "/chart"));
    EXPECT_TRUE(QFile::exists(dir + "/chart.xlsx"));
}

TEST(ReportKinds, TimesWeeksAndLabels)
{
    struct TimeCase {
        QTime in;
        QTime start, end;
    } times[] = {
        {QTime(8, 7, 30), QTime(8, 0), QTime(8, 10)},
        {QTime(17, 3), QTime(17, 0), QTime(17, 10)},
        {QTime(17, 0), QTime(17, 0), QTime(17, 10)},
        {QTime(23, 45), QTime(23, 40), QTime(23, 50)},
        {QTime(23, 50), QTime(23, 50), QTime(23, 50)},
        {QTime(23, 59, 59), QTime(23, 50), QTime(23, 50)},
        {QTime(0, 0), QTime(0, 0), QTime(0, 10)},
    };
    for (const auto& c : times) {
        EXPECT_EQ(ReportStartTime(c.in), c.start) << c.in.toString().toStdString();
        EXPECT_EQ(ReportEndTime(c.in), c.end) << c.in.toString().toStdString();
    }
    EXPECT_EQ(SnapTo10Minutes(QTime(23, 55), true), 24 * 60);
    EXPECT_EQ(PeriodLabel(ReportKind::WeekDays, QDate(2026, 12, 13), false), "07.12.2026 - 13.12.2026");  // a Sunday
    EXPECT_EQ(PeriodLabel(ReportKind::WeekDays, QDate(2026, 12, 7), true), "07.12.2026-13.12.2026");     // a Monday
    EXPECT_EQ(PeriodLabel(ReportKind::MonthDays, QDate(2007, 1, 31), false), "янв.2007");
    EXPECT_EQ(PeriodLabel(ReportKind::YearWeeks, QDate(2007, 1, 31), true), "2007");
    EXPECT_EQ(PeriodLabel(ReportKind::Day10Min, QDate(2007, 1, 31), true), "31.01.2007");
}

// The table is the one description of the kinds: their stored values are
// their places, their names are unique, and the queries and periods it makes
// are the ones the databases and the saved settings know.
TEST(ReportKinds, TheTableDescribesEachKindOnce)
{
    QSet<QString> items, commands;
    for (int value = 0; value < kReportKinds; ++value) {
        const ReportKindInfo& k = kReportKindTable[size_t(value)];
        EXPECT_EQ(StoredValue(k.kind), value);
        EXPECT_EQ(ReportKindOf(value), k.kind);
        EXPECT_EQ(&Describe(k.kind), &k);
        items << k.item;
        commands << k.commandName;
        EXPECT_EQ(k.rowMinutes > 0, k.rows == ReportRowSpan::Minutes) << value;
        EXPECT_EQ(k.rows == ReportRowSpan::Minutes, k.period == ReportPeriod::Day) << value;
        EXPECT_EQ(ChartTitle(k.kind, HoursView::All), k.chartTitle);
    }
    EXPECT_EQ(items.size(), kReportKinds);
    EXPECT_EQ(commands.size(), kReportKinds);
    EXPECT_FALSE(ReportKindOf(-1));
    EXPECT_FALSE(ReportKindOf(kReportKinds));
    EXPECT_EQ(ReportQueryText(ReportKind::YearWeeks), "SELECT * FROM SPC_REPORT_YEAR_WEEK(:YEAR,:NET_NUM)");
    EXPECT_EQ(ReportQueryText(ReportKind::MonthDays), "SELECT * FROM SPC_REPORT_MONTH_DAY(:YEAR,:MONTH,:NET_NUM)");
    EXPECT_EQ(ReportQueryText(ReportKind::WeekDays), "SELECT * FROM SPC_REPORT_WEEK_DAY(:REP_DATE,:NET_NUM)");
    EXPECT_EQ(ReportQueryText(ReportKind::Day30Min),
              "SELECT * FROM SPC_REPORT_DAY_30MIN(:REP_DATE,:START_TIME,:END_TIME,:NET_NUM)");
    const struct {
        ReportKind kind;
        QDate date, first, last, next;
    } periods[] = {
        {ReportKind::YearWeeks, {2024, 2, 29}, {2024, 1, 1}, {2024, 12, 31}, {2025, 1, 1}},
        {ReportKind::MonthDays, {2024, 2, 10}, {2024, 2, 1}, {2024, 2, 29}, {2024, 3, 1}},
        {ReportKind::WeekDays, {2026, 12, 31}, {2026, 12, 28}, {2027, 1, 3}, {2027, 1, 4}},
        {ReportKind::DayHours, {2026, 3, 29}, {2026, 3, 29}, {2026, 3, 29}, {2026, 3, 30}},
    };
    for (const auto& p : periods) {
        EXPECT_EQ(ReportDays(p.kind, p.date), std::make_pair(p.first, p.last)) << StoredValue(p.kind);
        EXPECT_EQ(NextPeriodStart(p.kind, p.date), p.next) << StoredValue(p.kind);
    }
}

TEST(ReportsForm, FirstUseDefaultsAndSavedOptions)
{
    ReportsBench b;
    {
        TReportsForm form(b.connection, b.reportTrans);
        form.FormActivate();
        EXPECT_EQ(form.ReportComboBox->currentIndex(), 0);
        EXPECT_EQ(form.DateEdit->date(), QDate::currentDate());
        EXPECT_EQ(form.StartTimeEdit->time(), QTime(0, 0));
        EXPECT_EQ(form.EndTimeEdit->time(), QTime(23, 59, 59));
        EXPECT_EQ(form.DiagTypeComboBox->currentIndex(), 0);
        EXPECT_TRUE(form.CheckBox3D->isChecked());
        EXPECT_TRUE(form.MarkersCheckBox->isChecked());
        EXPECT_TRUE(form.LegendCheckBox->isChecked());
        EXPECT_FALSE(form.VertCheckBox->isChecked());
        EXPECT_EQ(form.DBGrid->columnWidth(0), 100);
        EXPECT_EQ(form.PageControl->currentIndex(), 0);
        EXPECT_EQ(form.size(), QSize(634, 460));
        EXPECT_EQ(form.DBChart->Title, "Отчет за год по месяцам");

        form.ReportComboBox->setCurrentIndex(6);
        form.DateEdit->setDate(QDate(2026, 12, 7));
        form.StartTimeEdit->setTime(QTime(8, 0));
        form.DiagTypeComboBox->setCurrentIndex(1);
        form.VertCheckBox->setChecked(true);
        form.PageControl->setCurrentIndex(1);
        form.FormClose();
    }
    TReportsForm again(b.connection, b.reportTrans);
    again.FormActivate();
    EXPECT_EQ(again.ReportComboBox->currentIndex(), 6);
    EXPECT_EQ(again.DateEdit->date(), QDate(2026, 12, 7));
    EXPECT_EQ(again.StartTimeEdit->time(), QTime(8, 0));
    EXPECT_EQ(again.DiagTypeComboBox->currentIndex(), 1);
    EXPECT_TRUE(again.DBChart->VerticalLabels);
    EXPECT_EQ(again.PageControl->currentIndex(), 1);
    // The chart page: display options enabled, slot buttons disabled.
    EXPECT_TRUE(again.DiagTypeComboBox->isEnabled());
    EXPECT_FALSE(again.SB[0]->isEnabled());
    EXPECT_TRUE(again.StartTimeEdit->isEnabled());  // a day kind with nothing built
}

TEST(ReportsForm, BuildsIntoSevenSlotsAndClears)
{
    ReportsBench b;
    TReportsForm form(b.connection, b.reportTrans);
    form.FormActivate();
    form.ReportComboBox->setCurrentIndex(4);  // the week by days
    for (int i = 0; i < 7; ++i) {
        form.DateEdit->setDate(QDate(2026, 12, 13).addDays(-7 * i));
        ASSERT_TRUE(build(form));
        EXPECT_TRUE(form.Built(i + 1));
    }
    // The week's dates without their years, at the window's own font.
    EXPECT_EQ(form.SB[0]->text(), "07.12–13.12");
    EXPECT_EQ(form.SB[0]->font(), form.SlidePanel->font());
    EXPECT_LE(QFontMetrics(form.SB[0]->font()).horizontalAdvance(form.SB[0]->text()), form.SB[0]->width() - 6);  // fits
    EXPECT_EQ(form.SB[0]->toolTip(), "07.12.2026-13.12.2026");
    EXPECT_EQ(form.DBChart->Series[0].title, "07.12.2026 - 13.12.2026");
    EXPECT_EQ(form.DBChart->Series[0].values, (std::vector<double>{16, 0, 0, 0, 0, 0, 32}));
    EXPECT_FALSE(form.ReportComboBox->isEnabled());
    EXPECT_TRUE(form.SaveButton->isEnabled());
    form.ExecButtonClick();  // the eighth
    ASSERT_EQ(b.boxes.size(), 1u);
    EXPECT_EQ(b.boxes[0].caption, "Построение отчета");
    EXPECT_TRUE(b.boxes[0].text.startsWith("Невозможно построить более 7 отчетов единовременно."));

    // The table shows the last build; a slot button shows its slot.
    EXPECT_EQ(form.ReportDataSource->Shown(), form.ReportDataSets[6].get());
    form.SB[0]->click();
    EXPECT_EQ(form.ReportDataSource->Shown(), form.ReportDataSets[0].get());
    EXPECT_EQ(form.ReportDataSource->CellText(0, 0), "07.12.2026");
    const QModelIndex count = form.ReportDataSource->index(0, 1);
    EXPECT_EQ(form.ReportDataSource->data(count, Qt::ForegroundRole).value<QColor>(), QColor(0, 0, 255));
    // Counts stand right, in the grid's own font made bold.
    const QFont bold = form.ReportDataSource->data(count, Qt::FontRole).value<QFont>();
    EXPECT_TRUE(bold.bold());
    EXPECT_EQ(bold.pointSizeF(), form.DBGrid->font().pointSizeF());
    EXPECT_EQ(form.ReportDataSource->data(count, Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_FALSE(form.ReportDataSource->data(form.ReportDataSource->index(1, 1), Qt::ForegroundRole).isValid());

    // Lines for all built slots, and back.
    form.PageControl->setCurrentIndex(1);
    for (QToolButton* sb : form.SB) EXPECT_FALSE(sb->isEnabled());
    // Disabled, they look it: the caption greys instead of keeping the slot's colour.
    const QImage disabled = form.SB[1]->grab().toImage();
    int coloured = 0;
    for (int y = 0; y < disabled.height(); ++y)
        for (int x = 0; x < disabled.width(); ++x)
            coloured += disabled.pixelColor(x, y).saturation() > 100;
    EXPECT_EQ(coloured, 0);
    form.DiagTypeComboBox->setCurrentIndex(1);
    for (int n = 0; n < 7; ++n) {
        EXPECT_FALSE(form.DBChart->Series[size_t(n)].active);
        EXPECT_TRUE(form.DBChart->Series[size_t(n + 7)].active);
    }
    // Percent marks of one slot add up to 100 %.
    form.PercentComboBox->setCurrentIndex(1);
    double sum = 0;
    for (size_t i = 0; i < 7; ++i) sum += form.DBChart->MarkText(form.DBChart->Series[7], i).remove(" %").replace(',', '.').toDouble();
    EXPECT_NEAR(sum, 100.0, 0.05);
    EXPECT_EQ(form.DBChart->MarkText(form.DBChart->Series[7], 0), "33,33 %");

    form.PageControl->setCurrentIndex(0);
    form.ClearButtonClick();
    for (int n = 1; n <= 7; ++n) EXPECT_FALSE(form.Built(n));
    for (QToolButton* sb : form.SB) {
        EXPECT_TRUE(sb->text().isEmpty());
        EXPECT_FALSE(sb->isEnabled());
    }
    EXPECT_TRUE(form.ReportComboBox->isEnabled());
    form.DiagTypeComboBox->setCurrentIndex(0);
    ASSERT_TRUE(build(form));  // slot 1 again, as bars
    EXPECT_TRUE(form.Built(1));
    EXPECT_TRUE(form.DBChart->Series[0].active);
    EXPECT_EQ(form.DBChart->Series[0].colour, QColor(0, 0, 160));
}

// Through real keys and clicks: Esc leaves the window and its reports alone;
// a slot button tells its whole week in a tooltip; after Clear no button stays down.
TEST(ReportsForm, EscapeKeepsTheReportsAndSlotButtonsTellTheirWeek)
{
    ReportsBench b;
    TReportsForm form(b.connection, b.reportTrans);
    showActive(form);
    form.ReportComboBox->setCurrentIndex(4);  // the week by days
    form.DateEdit->setDate(QDate(2026, 12, 13));
    ASSERT_TRUE(clickBuild(form));
    ASSERT_TRUE(form.Built(1));
    EXPECT_EQ(form.SB[0]->toolTip(), "07.12.2026-13.12.2026");
    EXPECT_TRUE(form.SB[0]->isChecked());

    for (QWidget* focus : {static_cast<QWidget*>(form.ReportComboBox), static_cast<QWidget*>(form.ExecButton),
                           static_cast<QWidget*>(&form)}) {
        focus->setFocus();
        QTest::keyClick(focus, Qt::Key_Escape);
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(form.Built(1));
    }

    QTest::mouseClick(form.ClearButton, Qt::LeftButton);
    EXPECT_FALSE(form.Built(1));
    for (QToolButton* sb : form.SB) {
        EXPECT_FALSE(sb->isChecked());
        EXPECT_TRUE(sb->toolTip().isEmpty());
    }
}

// Every text of the bottom panel is shown whole, whatever the window's size.
TEST(ReportsForm, NoTextOfTheBottomPanelIsCut)
{
    ReportsBench b;
    TReportsForm form(b.connection, b.reportTrans);
    form.show();
    form.PageControl->setCurrentIndex(1);
    for (const QSize& size : {QSize(634, 460), QSize(900, 600), QSize(1600, 1000)}) {
        form.resize(size);
        form.layout()->activate();  // the new size laid out now, not at the next turn of the event loop
        for (QWidget* w : form.SlidePanel->findChildren<QWidget*>()) {
            if (!qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w) && !qobject_cast<QComboBox*>(w)) continue;
            if (qobject_cast<QToolButton*>(w)) continue;  // slot buttons: a tooltip tells the whole caption
            EXPECT_GE(w->width(), w->sizeHint().width()) << w->objectName().toStdString() << " at " << size.width();
            EXPECT_TRUE(w->geometry().right() < w->parentWidget()->width()) << w->objectName().toStdString();
        }
    }
}

// A click in the date or a time field and digits typed there change it.
TEST(ReportsForm, DigitsTypedAfterAClickChangeDateAndTimes)
{
    ReportsBench b;
    TReportsForm form(b.connection, b.reportTrans);
    showActive(form);
    form.ReportComboBox->setCurrentIndex(6);  // a day kind: the times are open
    form.DateEdit->setDate(QDate(2026, 12, 7));
    // Clicks in the middle of a part, as a user does, and types.
    auto typeAt = [](QWidget* field, int x, const char* digits) {
        // The click lands on the text inside the field, as a mouse's would.
        QLineEdit* text = field->findChild<QLineEdit*>();
        QTest::mouseClick(text, Qt::LeftButton, {}, text->mapFrom(field, QPoint(x, field->height() / 2)));
        QTest::keyClicks(field, digits);
    };
    typeAt(form.DateEdit, 9, "15");  // the day
    EXPECT_EQ(form.DateEdit->date(), QDate(2026, 12, 15));
    typeAt(form.StartTimeEdit, 9, "08");  // the hours
    EXPECT_EQ(form.StartTimeEdit->time().hour(), 8);
    typeAt(form.EndTimeEdit, 9, "17");
    EXPECT_EQ(form.EndTimeEdit->time().hour(), 17);
}

// Marks of every slot find room where they fit, never over another mark, the
// axis labels or the legend; what finds none is told by its column's tooltip.
// The legend keeps to a quarter of the chart; twenty series (a chain of
// sites side by side) go on in further legend columns within half of it.
// Turned labels read upwards.
TEST(Chart, MarksFindRoomLegendStaysNarrowLabelsReadUpwards)
{
    auto chartOf = [](int seriesCount, const QString& title) {
        auto chart = std::make_unique<TChart>();
        chart->Series.resize(size_t(seriesCount));
        for (int s = 0; s < seriesCount; ++s) {
            ChartSeries& series = chart->Series[size_t(s)];
            series.active = true;
            series.colour = TReportsForm::PartColour(size_t(s));
            series.title = title + QString::number(s + 1);
            for (int i = 0; i < 7; ++i) {
                series.labels.push_back(QDate(2026, 12, 7).addDays(i).toString("dd.MM.yyyy"));
                series.values.push_back(1000 + 37 * s + 11 * i);
            }
        }
        return chart;
    };
    auto overlaps = [](const std::vector<QRectF>& boxes, const QRectF& r) {
        return std::any_of(boxes.begin(), boxes.end(), [&](const QRectF& b) { return b != r && b.intersects(r); });
    };
    for (int seriesCount : {2, 4, 7, 20}) {
        auto chart = chartOf(seriesCount, "07.12.2026 - 13.12.2026 Торговый центр «Север». Главный вход, прибор ");
        QImage image(900, 470, QImage::Format_RGB32);
        QPainter painter(&image);
        TChart::Placed placed;
        chart->Draw(painter, image.rect(), &placed);
        if (seriesCount <= 4) {
            EXPECT_EQ(placed.marks.size(), size_t(seriesCount * 7)) << seriesCount;
        }
        EXPECT_LE(placed.legend.width(), image.width() / (seriesCount <= 7 ? 4 : 2)) << seriesCount;
        EXPECT_LE(placed.legend.bottom(), image.height()) << seriesCount;
        EXPECT_GT(placed.plot.width(), image.width() / 3) << seriesCount;
        for (const QRectF& m : placed.marks) {
            EXPECT_FALSE(overlaps(placed.marks, m));
            EXPECT_FALSE(m.intersects(QRectF(placed.legend)));
            EXPECT_GE(m.left(), placed.plot.left());
            EXPECT_LE(m.bottom(), placed.plot.bottom());
        }
        // Every value is told over its column.
        chart->resize(image.size());
        painter.end();
        chart->grab();  // lays the chart out on the widget, as the screen does
        const TChart::Placed& shown = chart->LastDrawn();
        for (int i = 0; i < 7; ++i) {
            const int x = shown.plot.left() + int(shown.plot.width() * (i + 0.5) / 7);
            const QString text = chart->ColumnText(QPoint(x, shown.plot.center().y()));
            for (int s = 0; s < seriesCount; ++s)
                EXPECT_TRUE(text.contains(chart->MarkText(chart->Series[size_t(s)], size_t(i)))) << text.toStdString();
        }
    }

    // A turned label begins at the bottom: its first, heavy glyph darkens the lower end.
    TChart labelled;
    labelled.MarksVisible = false;
    labelled.LegendVisible = false;
    labelled.VerticalLabels = true;
    labelled.Series.resize(1);
    labelled.Series[0].active = true;
    labelled.Series[0].labels = {"WW.........."};
    labelled.Series[0].values = {5};
    QImage image(300, 300, QImage::Format_RGB32);
    QPainter painter(&image);
    TChart::Placed placed;
    labelled.Draw(painter, image.rect(), &placed);
    painter.end();
    ASSERT_EQ(placed.labels.size(), 1u);
    const QRect label = placed.labels[0].toRect();
    auto darkness = [&](int top, int bottom) {
        int dark = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = label.left(); x <= label.right(); ++x) dark += qGray(image.pixel(x, y)) < 128;
        return dark;
    };
    const int middle = label.center().y();
    EXPECT_GT(darkness(middle, label.bottom()), 2 * darkness(label.top(), middle));
}

// Marks keep within the plot: the scale leaves room above the highest
// points for their marks, none climbs to the title or over the legend, and
// a zero has none (seven slots of a night by hour drew towers of "0").
TEST(Chart, MarksStayWithinThePlotAndZerosHaveNone)
{
    struct Case {
        const char* name;
        int series;
        std::vector<double> values;  // every series alike
        size_t marks;                // how many are drawn
    };
    std::vector<double> night(24, 0.0);
    const Case cases[] = {
        {"a year by month", 1, {9874, 11021, 12455, 13870, 14002, 15291, 16380, 15933, 14110, 13002, 12100, 11876}, 12},
        {"seven slots of a night by hour", 7, night, 0},
        {"two slots with zeros between", 2, {0, 120, 0, 0, 340, 0, 95}, 6},
    };
    for (const Case& c : cases) {
        TChart chart;
        chart.Title = "Отчет за год по месяцам";
        for (int s = 0; s < c.series; ++s) {
            ChartSeries series;
            series.active = true;
            series.colour = TReportsForm::PartColour(size_t(s));
            series.title = QString("2026, слот %1").arg(s + 1);
            series.values = c.values;
            for (size_t i = 0; i < c.values.size(); ++i) series.labels.push_back(QString::number(i + 1));
            chart.Series.push_back(series);
        }
        QImage image(634, 330, QImage::Format_RGB32);
        QPainter painter(&image);
        TChart::Placed placed;
        chart.Draw(painter, image.rect(), &placed);
        EXPECT_EQ(placed.marks.size(), c.marks) << c.name;
        for (const QRectF& m : placed.marks) {
            EXPECT_GE(m.top(), placed.plot.top() - 12) << c.name;  // within the plot and its 3D top
            EXPECT_FALSE(m.intersects(QRectF(placed.legend))) << c.name;
        }
    }
}

// A year day by day on a PDF page's chart: 366 marks cannot all stand, and
// those that do keep near their points instead of piling into a block; the
// passes outside the opening hours, a last point of another kind, stand
// apart under their own name.
TEST(Chart, DenseMarksThinOutAndTheOutsideHoursPointStandsApart)
{
    TChart chart;
    chart.Title = "Отчет за год по дням";
    chart.View3D = false;
    chart.LegendVisible = false;
    ChartSeries year;
    year.active = true;
    year.colour = TReportsForm::PartColour(0);
    for (int d = 0; d < 366; ++d) {
        year.labels.push_back(QDate(2028, 1, 1).addDays(d).toString("dd.MM.yyyy"));
        year.values.push_back(900 + (d * 37) % 400);
    }
    chart.Series = {year};
    QImage page(700, 440, QImage::Format_RGB32);
    QPainter painter(&page);
    TChart::Placed placed;
    chart.Draw(painter, page.rect(), &placed);
    EXPECT_GT(placed.marks.size(), 0u);
    for (int x = placed.plot.left(); x <= placed.plot.right(); ++x) {
        const auto over = std::count_if(placed.marks.begin(), placed.marks.end(),
                                        [x](const QRectF& m) { return m.left() <= x && x <= m.right(); });
        ASSERT_LE(over, 2) << "marks piled at x " << x;
    }

    ChartSeries day;
    day.active = true;
    day.colour = TReportsForm::PartColour(0);
    for (int h = 0; h < 24; ++h) {
        day.labels.push_back(QString("%1:00").arg(h, 2, 10, QChar('0')));
        day.values.push_back(h >= 9 && h < 21 ? 50 : 0);
    }
    day.labels.push_back(kOutsideHoursRow);
    day.values.push_back(120);
    chart.Series = {day};
    chart.Draw(painter, page.rect(), &placed);
    painter.end();
    ASSERT_FALSE(placed.labels.empty());
    // Its name is placed first, under the last column, and no hour's label runs into it.
    const QRectF named = placed.labels.front();
    QFont font("Arial");
    font.setPixelSize(11);
    EXPECT_NEAR(named.width(), QFontMetrics(font).horizontalAdvance(kOutsideHoursRow), 2);
    EXPECT_GT(named.center().x(), placed.plot.left() + placed.plot.width() * 0.85);
    for (size_t i = 1; i < placed.labels.size(); ++i) EXPECT_FALSE(placed.labels[i].intersects(named)) << i;
}

TEST(ReportsForm, DayKindsLockTheTimesOnceBuilt)
{
    ReportsBench b;
    TReportsForm form(b.connection, b.reportTrans);
    form.FormActivate();
    form.ReportComboBox->setCurrentIndex(6);
    EXPECT_TRUE(form.StartTimeEdit->isEnabled());
    form.DateEdit->setDate(QDate(2026, 12, 7));
    ASSERT_TRUE(build(form));
    EXPECT_FALSE(form.StartTimeEdit->isEnabled());
    EXPECT_FALSE(form.ReportComboBox->isEnabled());
    EXPECT_EQ(form.ReportDataSets[0]->RecordCount(), 48);
    form.ClearButtonClick();
    EXPECT_TRUE(form.StartTimeEdit->isEnabled());
    form.ReportComboBox->setCurrentIndex(2);
    EXPECT_FALSE(form.EndTimeEdit->isEnabled());
}

// While a build reads, Build, Clear, Save and the report kind wait; a close
// waits for the build, which is asked to stop, and leaves nothing built; a
// window destroyed during a build stops it first; a build that fails shows
// its error through the general error display, leaves its slot free, and the
// window goes on.
TEST(ReportsForm, ABuildUnderWayHoldsTheCommandsAndTheClose)
{
    ReportsBench b;
    int asked = 0;
    const auto previousSave = SetSaveFileHandler([&](const SaveDialogOptions&) -> std::optional<SaveChoice> {
        ++asked;
        return std::nullopt;
    });
    TReportsForm form(b.connection, b.reportTrans);
    showActive(form);
    form.FormActivate();
    form.ReportComboBox->setCurrentIndex(4);
    form.DateEdit->setDate(QDate(2026, 12, 7));
    ASSERT_TRUE(clickBuild(form));
    ASSERT_TRUE(form.Built(1));

    // The rows of a build come through the event loop: until then it is under way.
    QSignalSpy ended(&form, &TReportsForm::buildEnded);
    QTest::mouseClick(form.ExecButton, Qt::LeftButton);
    for (QWidget* w : {static_cast<QWidget*>(form.ExecButton), static_cast<QWidget*>(form.ClearButton),
                       static_cast<QWidget*>(form.SaveButton), static_cast<QWidget*>(form.ReportComboBox)})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    form.ClearButtonClick();
    form.SaveButtonClick();
    form.ExecButtonClick();
    EXPECT_TRUE(form.Built(1));
    EXPECT_EQ(asked, 0);
    ASSERT_TRUE(ended.wait(30000));
    EXPECT_TRUE(form.Built(2));
    EXPECT_FALSE(form.Built(3));  // the refused Build started nothing
    EXPECT_TRUE(form.ExecButton->isEnabled());
    EXPECT_TRUE(form.ClearButton->isEnabled());

    // Closed during a build: the window waits for it, then goes with nothing built.
    form.ExecButtonClick();
    form.close();
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.Built(1));
    ASSERT_TRUE(waitEvents([&] { return !form.isVisible(); }, 30000));
    for (int n = 1; n <= TReportsForm::kSlots; ++n) EXPECT_FALSE(form.Built(n)) << n;
    EXPECT_EQ(ended.count(), 1);  // the closed window's build shows nothing
    showActive(form);
    EXPECT_FALSE(form.Built(1));
    EXPECT_TRUE(form.SB[0]->text().isEmpty());

    // Destroyed during a build: the build ends before the window's parts go.
    {
        TReportsForm gone(b.connection, b.reportTrans);
        gone.FormActivate();
        gone.ExecButtonClick();
        EXPECT_TRUE(gone.Busy());
    }

    // A build that fails: its error, its slot still free, and the next build works.
    b.connection.Close();
    ASSERT_TRUE(clickBuild(form));
    ASSERT_EQ(b.boxes.size(), 1u);
    EXPECT_EQ(b.boxes[0].text, "the database is not connected");
    EXPECT_FALSE(form.Built(1));
    EXPECT_TRUE(form.ExecButton->isEnabled());
    b.db.connect(b.connection);
    ASSERT_TRUE(clickBuild(form));
    EXPECT_TRUE(form.Built(1));
    EXPECT_EQ(b.boxes.size(), 1u);
    SetSaveFileHandler(previousSave);
}

// A year report over a server behind a slow link (50 ms each way): the
// window keeps handling events while the rows come, and shows the rows the
// report reads directly.
TEST(ReportsForm, AYearReportOverASlowLinkKeepsTheWindowResponsive)
{
    if (!DbFixture::available(DbMode::Server)) GTEST_SKIP() << "no Firebird server configured";
    TempConfig config;
    SetProgramPaths(config.path() + "/Talvik2");
    DbFixture db(DbMode::Server);
    fb::Connection direct;
    db.connect(direct);
    fb::ExecuteScript(direct, "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Вход', 1, 1);\n"
                              "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES ('Выход', 2, 1);\n"
                              "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE D DATE = DATE '2025-01-01'; BEGIN "
                              "WHILE (D <= DATE '2025-12-31') DO BEGIN "
                              "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, :D, '09:00', MOD(EXTRACT(YEARDAY FROM :D) * 7, 40), 0); "
                              "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (2, :D, '17:30', 1 + MOD(EXTRACT(YEARDAY FROM :D), 9), 0); "
                              "D = D + 1; END END^");
    // A query made on the window's thread would hold it for the link's delay at least.
    constexpr int kLinkDelayMs = 300;
    bench::DelayedLink link(quint16(db.name().section(':', 0, 0).section('/', 1).toUInt()), kLinkDelayMs);
    fb::Connection slow;
    slow.DatabaseName = QString("127.0.0.1/%1:%2").arg(link.port()).arg(db.name().section(':', 1));
    slow.Params = {"user_name=SYSDBA", "password=" + db.password(), "lc_ctype=WIN1251"};
    slow.Open();
    fb::Transaction reportTrans(slow);
    reportTrans.Params = fb::Transaction::ReadCommitted;

    TReportsForm form(slow, reportTrans);
    showActive(form);
    form.FormActivate();
    const ReportInputs inputs{QDate(2025, 6, 1), QTime(0, 0), QTime(23, 59, 59), QVariant()};
    form.ReportComboBox->setCurrentIndex(2);  // the year by days
    form.DateEdit->setDate(inputs.date);
    bench::EventGaps gaps;
    int ticks = 0;
    gaps.onTick = [&] { ++ticks; };
    ASSERT_TRUE(waitEvents([&] { return ticks >= 2; }));  // the meter runs before the click
    QTest::mouseClick(form.ExecButton, Qt::LeftButton);
    EXPECT_FALSE(form.ExecButton->isEnabled());  // the build is under way
    ASSERT_TRUE(waitEvents([&] { return form.Built(1); }, 60000));
    const int ticksAtRows = ticks;
    ASSERT_TRUE(waitEvents([&] { return ticks > ticksAtRows; }));  // the gap up to the rows' showing is counted
    EXPECT_LT(gaps.longestMs(), kLinkDelayMs);

    fb::Transaction t(direct);
    t.Params = fb::Transaction::ReadCommitted;
    fb::Query expected(direct, t);
    expected.SetSQL(ReportQueryText(ReportKind::YearDays));
    RunReportQuery(expected, t, ReportKind::YearDays, inputs);
    ASSERT_EQ(expected.RecordCount(), 365);
    const fb::Query& shown = *form.ReportDataSets[0];
    EXPECT_EQ(firstDifference(shown.FieldNames(), shown.Rows(), expected.FieldNames(), expected.Rows()), "");
    EXPECT_EQ(form.DBChart->Series[0].values.size(), 365u);

    // Closed while the next build reads: the build is asked to stop, the
    // window goes with nothing built, and the connection serves the next build.
    QTest::mouseClick(form.ExecButton, Qt::LeftButton);
    form.close();
    ASSERT_TRUE(waitEvents([&] { return !form.isVisible(); }, 60000));
    EXPECT_FALSE(form.Built(1));
    EXPECT_FALSE(form.Built(2));
    showActive(form);
    ASSERT_TRUE(clickBuild(form));
    EXPECT_TRUE(form.Built(1));
}

// Spans when a device did not answer are marked in the table and hatched in
// the chart, for all devices and for one; a device's state carries over
// from the day before; an inactive device's old gap marks nothing.
TEST(ReportsForm, DayReportsMarkTheSpansWhenADeviceDidNotAnswer)
{
    ReportsBench b;
    fb::ExecuteScript(b.connection,
                      "UPDATE DEVICES SET DEV_ACTIVE = 0 WHERE NET_NUM = 3;\n"
                      "INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON) VALUES (1, '2026-12-06 23:00', 2, 2, 'x');\n"
                      "INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON) VALUES (1, '2026-12-07 00:25', 1, 0, '');\n"
                      "INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON) VALUES (2, '2026-12-07 10:05', 4, 1, 'busy');\n"
                      "INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON) VALUES (2, '2026-12-07 10:40', 1, 0, '');\n"
                      "INSERT INTO LINK_EVENTS (NET_NUM, EVENT_TIME, STATE, RESULT_CODE, REASON) VALUES (3, '2026-12-01 08:00', 2, 2, 'x');\n");
    TReportsForm form(b.connection, b.reportTrans);
    showActive(form);
    form.FormActivate();
    form.ReportComboBox->setCurrentIndex(7);  // by 10 minutes
    form.DateEdit->setDate(QDate(2026, 12, 7));
    ASSERT_TRUE(clickBuild(form));
    auto markedRows = [&](int slot) {
        QStringList rows;
        const std::vector<bool>& marks = form.DBChart->Series[size_t(slot)].unlinked;
        for (size_t r = 0; r < marks.size(); ++r)
            if (marks[r]) rows << form.ReportDataSource->CellText(int(r), 0);
        return rows;
    };
    const QStringList all{"00:00", "00:10", "00:20", "10:00", "10:10", "10:20", "10:30"};
    EXPECT_EQ(markedRows(0), all);
    const QModelIndex marked = form.ReportDataSource->index(1, 1), plain = form.ReportDataSource->index(4 * 6, 1);
    EXPECT_EQ(form.ReportDataSource->data(marked, Qt::BackgroundRole).value<QBrush>().style(), Qt::BDiagPattern);
    EXPECT_FALSE(form.ReportDataSource->data(plain, Qt::BackgroundRole).isValid());
    EXPECT_TRUE(form.ReportDataSource->data(marked, Qt::ToolTipRole).toString().contains("Нет связи"));

    // By hour the 10:00 hour is marked, and only the first hour for the night.
    QTest::mouseClick(form.ClearButton, Qt::LeftButton);
    form.ReportComboBox->setCurrentIndex(5);
    ASSERT_TRUE(clickBuild(form));
    EXPECT_EQ(markedRows(0), (QStringList{"00:00", "10:00"}));
    QImage picture(900, 600, QImage::Format_RGB32);
    QPainter p(&picture);
    TChart::Placed placed;
    form.DBChart->Draw(p, picture.rect(), &placed);
    p.end();
    const QRect& plot = placed.plot;
    const double column = double(plot.width()) / 24;
    auto reddish = [&](int hour) {  // the hatching shows high in the column, above any bar
        int red = 0;
        for (int x = int(plot.left() + column * hour); x < int(plot.left() + column * (hour + 1)); ++x) {
            const QColor c = picture.pixelColor(x, plot.top() + 5);
            red += c.red() > c.green() + 40;
        }
        return red;
    };
    EXPECT_GT(reddish(10), 0);
    EXPECT_EQ(reddish(12), 0);
    if (const QString folder = qEnvironmentVariable("TALVIK_SCREENSHOTS"); !folder.isEmpty()) {
        form.PageControl->setCurrentIndex(1);
        form.grab().save(folder + "/reports-unlinked-hours.png");
    }
}

// Day reports of the days the clock changes, in the computer's zone: the
// hour the clock skipped is not shown (passes a device put there before its
// clock was set again go to the first span after it, the stored records
// stay), the hour it showed twice says it holds both, the label says how
// long the day was, and the files show the notes too.
TEST(ReportRows, ClockChangeDaysShowTheClocksHours)
{
    ReportsBench b;
    fb::ExecuteScript(b.connection,
                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-03-29', '01:50', 1, 0);\n"
                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-03-29', '02:10', 5, 0);\n"
                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-03-29', '03:00', 2, 0);\n"
                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-10-25', '02:10', 7, 0);\n"
                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-10-04', '02:10', 5, 0);\n"
                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-10-04', '02:40', 3, 0);\n");
    struct Case {
        const char* zone;
        int kind;
        QDate date;
        int rows;            // rows of the day
        QString at;          // a row to look at
        qint64 passes;       // its passes
        QString note;        // the note of the rows that have one
        QStringList noted;   // the rows with the note
        QString length;      // the day's length in the label
    };
    const QString forward = "часы переведены вперёд, 02:00–03:00 не было";
    const QString back = "часы переведены назад, 02:00–03:00 было дважды, проходы вместе";
    const Case cases[] = {
        {"Europe/Berlin", 5, {2026, 3, 29}, 23, "03:00", 7, forward, {"03:00"}, "23 ч"},
        {"Europe/Berlin", 7, {2026, 3, 29}, 138, "03:00", 7, forward, {"03:00"}, "23 ч"},
        {"Europe/Berlin", 5, {2026, 10, 25}, 24, "02:00", 7, back, {"02:00"}, "25 ч"},
        {"Europe/Berlin", 6, {2026, 10, 25}, 48, "02:00", 7, back, {"02:00", "02:30"}, "25 ч"},
        {"America/New_York", 5, {2026, 3, 29}, 24, "02:00", 5, {}, {}, {}},
        {"Australia/Lord_Howe", 5, {2026, 10, 4}, 24, "02:00", 8, "часы переведены вперёд, 02:00–02:30 не было", {"02:00"},
         "23 ч 30 мин"},
        {"Europe/Moscow", 5, {2026, 10, 25}, 24, "02:00", 7, {}, {}, {}},
    };
    const QByteArray savedZone = qgetenv("TZ");
    for (const Case& c : cases) {
        SCOPED_TRACE(QString("%1 kind %2 %3").arg(c.zone).arg(c.kind).arg(c.date.toString(Qt::ISODate)).toStdString());
        qputenv("TZ", c.zone);
        tzset();
        const SlotRows rows = ReadSlotRows(b.connection, b.reportTrans, ReportKind(c.kind), {c.date, QTime(0, 0), QTime(23, 59), QVariant()});
        EXPECT_EQ(int(rows.rows.size()), c.rows);
        qint64 total = 0;
        for (size_t r = 0; r < rows.rows.size(); ++r) {
            const QString start = CellText(rows.rows[r].front());
            const QString mark = r < rows.marks.size() ? rows.marks[r] : QString();
            total += rows.rows[r].back().toLongLong();
            if (start == c.at) {
                EXPECT_EQ(rows.rows[r].back().toLongLong(), c.passes);
            }
            EXPECT_EQ(mark, c.noted.contains(start) ? c.note : QString()) << start.toStdString();
        }
        EXPECT_EQ(total, c.date.month() == 3 ? 8 : c.date.month() == 10 && c.date.day() == 4 ? 8 : 7);  // the day's records, all of them
        const QString label = PeriodLabel(ReportKind(c.kind), c.date, false);
        EXPECT_EQ(label, c.length.isEmpty() ? ShortDate(c.date) : ShortDate(c.date) + " (" + c.length + ", перевод часов)");
        EXPECT_EQ(PeriodLabel(ReportKind(c.kind), c.date, true), ShortDate(c.date));  // the slot button keeps its width
        if (!c.note.isEmpty()) {
            const QByteArray csv = TablesToBytes({{label, ShortDate(c.date), rows.fieldNames, rows.rows, rows.unlinked, rows.marks}},
                                                 TableFormat::Csv);
            EXPECT_TRUE(QString::fromUtf8(csv).contains(c.note) || fromCp1251(csv).contains(c.note)) << csv.toStdString();
        }
    }
    // Month by days: the change day's row says how long it was.
    qputenv("TZ", "Europe/Berlin");
    tzset();
    const SlotRows month = ReadSlotRows(b.connection, b.reportTrans, ReportKind::MonthDays, {QDate(2026, 3, 1), QTime(0, 0), QTime(23, 59), QVariant()});
    for (size_t r = 0; r < month.rows.size(); ++r)
        EXPECT_EQ(r < month.marks.size() ? month.marks[r] : QString(),
                  month.rows[r].front().toDate() == QDate(2026, 3, 29) ? "23 ч, перевод часов" : QString());
    if (savedZone.isNull()) qunsetenv("TZ");
    else qputenv("TZ", savedZone);
    tzset();
}

// A site's opening hours in the window: Friday's pass midnight, a Tuesday
// closed as a holiday; "Только часы работы" clicked keeps the open hours'
// passes and puts the rest in a last row; the holiday is marked either way.
TEST(ReportsForm, OpenHoursOnlyAndHolidaysDayByDay)
{
    ReportsBench b;
    fb::ExecuteScript(b.connection,
                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-12-12', '00:10', 4, 0);\n"
                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-12-12', '02:00', 6, 0);\n"
                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-12-08', '12:00', 9, 0);\n");
    OpeningHours hours;
    for (int d = 0; d < 7; ++d) hours.week[size_t(d)] = DayHours{QTime(9, 0), QTime(21, 0)};
    hours.week[4] = DayHours{QTime(10, 0), QTime(2, 0)};
    hours.week[5] = DayHours{QTime(10, 0), QTime(18, 0)};
    hours.exceptions[QDate(2026, 12, 8)] = {std::nullopt, "День теста"};
    SaveOpeningHours(b.connection, hours);
    TReportsForm form(b.connection, b.reportTrans);
    showActive(form);
    form.FormActivate();
    auto shown = [&form] {
        std::vector<QStringList> rows;
        for (int r = 0; r < form.ReportDataSource->rowCount(); ++r)
            rows.push_back({form.ReportDataSource->CellText(r, 0), form.ReportDataSource->CellText(r, 1)});
        return rows;
    };
    form.ReportComboBox->setCurrentIndex(4);  // the week by days
    form.DateEdit->setDate(QDate(2026, 12, 9));
    ASSERT_TRUE(clickBuild(form));
    std::vector<QStringList> rows = shown();
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[1], (QStringList{"08.12.2026", "9"}));
    // The day's mark in a column of its own, the date column wide enough for its dates.
    ASSERT_EQ(form.ReportDataSource->columnCount(), 3);
    EXPECT_EQ(form.ReportDataSource->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Примечание");
    EXPECT_EQ(form.ReportDataSource->CellText(1, 2), "праздник: День теста");
    EXPECT_TRUE(form.ReportDataSource->CellText(0, 2).isEmpty());
    EXPECT_GE(form.DBGrid->columnWidth(0), form.DBGrid->fontMetrics().horizontalAdvance("08.12.2026") + 8);
    EXPECT_GE(form.DBGrid->columnWidth(2), form.DBGrid->fontMetrics().horizontalAdvance("праздник: День теста") + 8);

    QTest::mouseClick(form.ClearButton, Qt::LeftButton);
    QTest::mouseClick(form.OpenHoursCheckBox, Qt::LeftButton, {}, QPoint(6, form.OpenHoursCheckBox->height() / 2));
    ASSERT_TRUE(form.OpenHoursCheckBox->isChecked());
    ASSERT_TRUE(clickBuild(form));
    rows = shown();
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0], (QStringList{"07.12.2026", "16"}));
    EXPECT_EQ(rows[1], (QStringList{"08.12.2026", "0"}));
    EXPECT_EQ(form.ReportDataSource->CellText(1, 2), "праздник: День теста");
    EXPECT_EQ(rows[5], (QStringList{"12.12.2026", "4"}));  // 00:10 in Friday's hours
    EXPECT_EQ(rows[7], (QStringList{"Вне часов работы", "47"}));  // 9 on the holiday, 6 at 02:00, 32 on Sunday at 23:50

    QTest::mouseClick(form.ClearButton, Qt::LeftButton);
    form.ReportComboBox->setCurrentIndex(5);  // the day by hours
    form.DateEdit->setDate(QDate(2026, 12, 12));
    ASSERT_TRUE(clickBuild(form));
    rows = shown();
    ASSERT_EQ(rows.size(), 25u);
    EXPECT_EQ(rows[0], (QStringList{"00:00", "4"}));
    EXPECT_EQ(rows[2], (QStringList{"02:00", "0"}));
    EXPECT_EQ(rows[24], (QStringList{"Вне часов работы", "6"}));
    EXPECT_TRUE(b.boxes.empty());
}

// Retail comparisons by clicks: the shown day again 364 days back (the same
// weekday a year earlier) and a week back, each in the next slot; a month a
// year back is the same month, and has no week back.
TEST(ReportsForm, ComparisonsAYearAndAWeekBackFillTheNextSlots)
{
    ReportsBench b;
    fb::ExecuteScript(b.connection,
                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2025-12-08', '09:00', 11, 0);\n"
                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-11-30', '09:00', 13, 0);\n");
    TReportsForm form(b.connection, b.reportTrans);
    showActive(form);
    form.FormActivate();
    auto clickAndWait = [&form](QWidget* button) {
        QSignalSpy ended(&form, &TReportsForm::buildEnded);
        QTest::mouseClick(button, Qt::LeftButton);
        return ended.wait(30000);
    };
    form.ReportComboBox->setCurrentIndex(5);  // the day by hours
    form.DateEdit->setDate(QDate(2026, 12, 7));  // a Monday
    EXPECT_FALSE(form.YearAgoButton->isEnabled());
    ASSERT_TRUE(clickBuild(form));
    ASSERT_TRUE(clickAndWait(form.YearAgoButton));
    EXPECT_TRUE(form.Built(2));
    EXPECT_EQ(form.DBChart->Series[1].title, "08.12.2025");  // the Monday 52 weeks back
    EXPECT_EQ(form.ReportDataSource->CellText(9, 1), "11");
    QTest::mouseClick(form.SB[0], Qt::LeftButton);
    ASSERT_TRUE(clickAndWait(form.WeekAgoButton));
    EXPECT_TRUE(form.Built(3));
    EXPECT_EQ(form.DBChart->Series[2].title, "30.11.2026");
    EXPECT_EQ(form.ReportDataSource->CellText(9, 1), "13");
    // From the slot shown: a year before the week before.
    ASSERT_TRUE(clickAndWait(form.YearAgoButton));
    EXPECT_EQ(form.DBChart->Series[3].title, "01.12.2025");

    QTest::mouseClick(form.ClearButton, Qt::LeftButton);
    form.ReportComboBox->setCurrentIndex(3);  // the month by days
    ASSERT_TRUE(clickBuild(form));
    EXPECT_FALSE(form.WeekAgoButton->isEnabled());
    ASSERT_TRUE(clickAndWait(form.YearAgoButton));
    EXPECT_EQ(form.DBChart->Series[1].title, PeriodLabel(ReportKind::MonthDays, QDate(2025, 12, 1), false));
    EXPECT_EQ(form.ReportDataSource->CellText(6, 1), "5");  // 7 December 2025
    EXPECT_TRUE(b.boxes.empty());
}

TEST(ReportsForm, ExportsAreReadByOtherPrograms)
{
    ReportsBench b;
    TReportsForm form(b.connection, b.reportTrans);
    form.resize(800, 500);
    form.FormActivate();
    form.ReportComboBox->setCurrentIndex(4);
    form.DateEdit->setDate(QDate(2026, 12, 7));
    ASSERT_TRUE(build(form));
    const QString dir = b.config.path();
    SaveChoice choice;
    const auto previous = SetSaveFileHandler([&](const SaveDialogOptions& o) -> std::optional<SaveChoice> {
        EXPECT_EQ(o.title, "Сохранение отчета");
        return choice;
    });

    choice = {dir + "/report", 2};
    form.SaveButtonClick();
    choice = {dir + "/report.csv", 2};
    form.SaveButtonClick();
    QFile csv(dir + "/report.csv");
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QByteArray csvText = csv.readAll();
    EXPECT_TRUE(csvText.startsWith("\xEF\xBB\xBF\"Дата/Время\";\"Проходы\"\r\n\"07.12.2026\";\"16\"\r\n"))
        << csvText.toStdString();
    EXPECT_TRUE(QFile::exists(dir + "/report.csv.csv"));
    // LibreOffice Calc, reading the file as UTF-8 (the mark's promise), sees
    // the Cyrillic titles whole and nothing glued to the first one; a
    // private profile leaves the user's alone. The cells are read as text,
    // as they stand in every locale of Calc's.
    QProcess calc;
    calc.setWorkingDirectory(dir);
    calc.start("soffice", {"-env:UserInstallation=file://" + dir + "/lo-profile", "--headless",
                           "--infilter=CSV:59,34,76,1,1/2/2/2", "--convert-to", "csv:Text - txt - csv (StarCalc):59,34,76",
                           "--outdir", dir + "/calc", dir + "/report.csv"});
    ASSERT_TRUE(calc.waitForFinished(120000));
    QFile converted(dir + "/calc/report.csv");
    ASSERT_TRUE(converted.open(QIODevice::ReadOnly)) << calc.readAll().toStdString();
    EXPECT_TRUE(QString::fromUtf8(converted.readAll()).startsWith("Дата/Время;Проходы\n07.12.2026;16\n"));

    choice = {dir + "/table", 1};
    form.SaveButtonClick();
    QFile txt(dir + "/table.txt");
    ASSERT_TRUE(txt.open(QIODevice::ReadOnly));
    EXPECT_TRUE(txt.readAll().startsWith("\xEF\xBB\xBFДата/Время\tПроходы\r\n07.12.2026\t16\r\n"));

    choice = {dir + "/book", 5};
    form.SaveButtonClick();
    QProcess xlrd;
    xlrd.start("/usr/bin/python3", {"-c", "import sys, xlrd\n"
                                          "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
                                          "print(s.nrows, s.ncols, s.cell_value(0, 0), s.cell_value(1, 0), int(s.cell_value(1, 1)), int(s.cell_value(7, 1)))",
                                    dir + "/book.xls"});
    ASSERT_TRUE(xlrd.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(xlrd.readAllStandardOutput()).trimmed(), "8 2 Дата/Время 07.12.2026 16 32")
        << xlrd.readAllStandardError().toStdString();

    choice = {dir + "/doc", 4};
    form.SaveButtonClick();
    QProcess unrtf;
    unrtf.start("unrtf", {"--text", dir + "/doc.rtf"});
    ASSERT_TRUE(unrtf.waitForFinished(20000));
    const QString rtfText = QString::fromUtf8(unrtf.readAllStandardOutput());
    EXPECT_TRUE(rtfText.contains("07.12.2026")) << rtfText.toStdString();
    EXPECT_TRUE(rtfText.contains("32")) << rtfText.toStdString();

    choice = {dir + "/page", 3};
    form.SaveButtonClick();
    QFile html(dir + "/page.htm");
    ASSERT_TRUE(html.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(html.readAll()).contains("<td align=\"right\" style=\"color: #0000ff; font-weight: bold\">16</td>"));

    form.PageControl->setCurrentIndex(1);
    choice = {dir + "/chart", 1};
    form.SaveButtonClick();
    QImage image(dir + "/chart.bmp");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), form.DBChart->size());
    int slotColour = 0;  // slot 1's dark blue bars are in the picture
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            slotColour += c.blue() > 120 && c.red() < 70 && c.green() < 70;
        }
    EXPECT_GT(slotColour, 100);

    // The metafiles convert with libwmf and libemf2svg and show the bars and the texts.
    struct Vector {
        int filter;
        QString extension;
        QString program;
        QStringList args;
    } vectors[] = {
        {2, "wmf", "wmf2svg", {"-o", dir + "/chart-wmf.svg", dir + "/chart.wmf"}},
        {3, "emf", "emf2svg-conv", {"-i", dir + "/chart.emf", "-o", dir + "/chart-emf.svg"}},
    };
    for (const Vector& v : vectors) {
        choice = {dir + "/chart", v.filter};
        form.SaveButtonClick();
        ASSERT_TRUE(QFile::exists(dir + "/chart." + v.extension));
        QProcess convert;
        convert.start(v.program, v.args);
        ASSERT_TRUE(convert.waitForFinished(20000));
        EXPECT_EQ(convert.exitCode(), 0) << convert.readAllStandardError().toStdString();
        QFile svg(dir + "/chart-" + v.extension + ".svg");
        ASSERT_TRUE(svg.open(QIODevice::ReadOnly)) << v.extension.toStdString();
        const QString text = QString::fromUtf8(svg.readAll()).toLower();
        EXPECT_TRUE(text.contains("07.12.2026")) << v.extension.toStdString();
        // Slot 1's dark blue bars (libwmf names the nearest colour).
        EXPECT_TRUE(text.contains("#0000a0") || text.contains("fill:darkblue")) << v.extension.toStdString();
    }

    // Counts of the opening hours only say so above the table in every table
    // file but the CSV, whose lines programs read; other counts say nothing.
    // Each file read back by a reader of its own format.
    form.PageControl->setCurrentIndex(0);
    OpeningHours hours;
    for (auto& day : hours.week) day = DayHours{QTime(9, 0), QTime(21, 0)};
    SaveOpeningHours(b.connection, hours);
    const QString hoursLine = "Часы: только часы работы объекта; проходы вне их — строкой \"Вне часов работы\"";
    const auto run = [](const QString& program, const QStringList& args) {
        QProcess p;
        p.start(program, args);
        EXPECT_TRUE(p.waitForFinished(20000)) << program.toStdString();
        EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << ": " << p.readAllStandardError().toStdString();
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    const auto fileText = [](const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    const auto htmlText = [&](const QString& f) {
        return run("/usr/bin/python3", {"-c", "import sys, html.parser\n"
                                              "class P(html.parser.HTMLParser):\n"
                                              "    def handle_data(self, d): print(d.strip())\n"
                                              "P().feed(open(sys.argv[1], encoding='utf-8').read())",
                                        f});
    };
    // unrtf writes the Cyrillic only as HTML, and drops a stop after a
    // letter it decodes: the RTF is compared by its words.
    const auto words = [](const QString& s) { return s.split(QRegularExpression("\\W+", QRegularExpression::UseUnicodePropertiesOption), Qt::SkipEmptyParts).join(' '); };
    struct Reader {
        int filter;
        QString extension;
        std::function<QString(const QString&)> read;
        bool heading;  // the format has a heading above the table
        bool stops;    // the reader keeps the stops between the words
    } readers[] = {
        {1, "txt", fileText, true, true},
        {2, "csv", fileText, false, true},
        {3, "htm", htmlText, true, true},
        {4, "rtf",
         [&](const QString& f) {
             WriteWholeFile(f + ".html", run("unrtf", {"--html", f}).toUtf8());
             return htmlText(f + ".html");
         },
         true, false},
        {5, "xls",
         [&](const QString& f) {
             return run("/usr/bin/python3", {"-c", "import sys, xlrd\n"
                                                   "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
                                                   "for r in range(s.nrows):\n"
                                                   "    print('\\t'.join(str(int(v)) if isinstance(v, float) else v for v in s.row_values(r)))",
                                             f});
         },
         true, true},
    };
    for (const bool openOnly : {false, true}) {
        form.ClearButtonClick();
        form.OpenHoursCheckBox->setChecked(openOnly);
        ASSERT_TRUE(build(form));
        ASSERT_EQ(form.ReportDataSource->rowCount(), openOnly ? 8 : 7);
        for (const Reader& r : readers) {
            const QString name = dir + (openOnly ? "/open-hours" : "/all-hours");
            choice = {name, r.filter};
            form.SaveButtonClick();
            const QString text = r.read(name + "." + r.extension);
            SCOPED_TRACE(r.extension.toStdString() + (openOnly ? " open hours only" : " all passes") + ":\n" + text.toStdString());
            EXPECT_EQ(r.stops ? text.contains(hoursLine) : words(text).contains(words(hoursLine)), openOnly && r.heading);
            EXPECT_EQ(text.contains(r.stops ? "Часы:" : "Часы"), openOnly && r.heading);
            EXPECT_TRUE(text.contains("07.12.2026"));
        }
        // Where the heading stands: above the titles, a blank line between; the CSV starts with its titles.
        EXPECT_TRUE(fileText(dir + (openOnly ? "/open-hours.txt" : "/all-hours.txt"))
                        .startsWith((openOnly ? "\uFEFF" + hoursLine + "\r\n\r\n" : QString("\uFEFF")) +
                                    "Дата/Время\tПроходы\r\n07.12.2026\t16\r\n"));
        EXPECT_TRUE(fileText(dir + (openOnly ? "/open-hours.csv" : "/all-hours.csv"))
                        .startsWith("\uFEFF\"Дата/Время\";\"Проходы\"\r\n\"07.12.2026\";\"16\"\r\n"));
        const QString sheet = readers[4].read(dir + (openOnly ? "/open-hours.xls" : "/all-hours.xls"));
        EXPECT_TRUE(sheet.startsWith((openOnly ? hoursLine + "\t\n\t\nДата/Время" : QString("Дата/Время")) +
                                     "\tПроходы\n07.12.2026\t16\n"))
            << sheet.toStdString();
    }
    EXPECT_TRUE(b.boxes.empty());

    // A file that cannot be written is an error; the selection is still cleared.
    choice = {dir + "/no/such/folder/report", 2};
    EXPECT_THROW(form.SaveButtonClick(), Error);
    EXPECT_FALSE(form.DBGrid->selectionModel()->hasSelection());
    SetSaveFileHandler(previous);
}

// A month with a holiday and a day of other hours saved as PDF and XLSX, read
// back by pdftotext and openpyxl: the heading says what the file shows, each
// day's note stands whole in a column of its own beside its count, and the
// total closes the table. The CSV a program reads keeps its rows as they were.
TEST(ReportsForm, AMonthWithAHolidayInPdfAndXlsx)
{
    ReportsBench b;
    fb::ExecuteScript(b.connection,
                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-12-08', '12:00', 9, 0);\n"
                      "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (3, '2026-12-31', '15:00', 1234, 0);\n");
    OpeningHours hours;
    for (auto& day : hours.week) day = DayHours{QTime(9, 0), QTime(21, 0)};
    hours.exceptions[QDate(2026, 12, 8)] = {std::nullopt, "День открытых дверей городской библиотеки"};
    hours.exceptions[QDate(2026, 12, 31)] = {DayHours{QTime(10, 0), QTime(16, 0)}, "Канун Нового года"};
    SaveOpeningHours(b.connection, hours);
    TReportsForm form(b.connection, b.reportTrans);
    form.resize(800, 500);
    showActive(form);
    form.FormActivate();
    form.ReportComboBox->setCurrentIndex(3);  // the month by days
    form.DateEdit->setDate(QDate(2026, 12, 15));
    ASSERT_TRUE(clickBuild(form));
    const qint64 total = 16 + 9 + 32 + 1234;
    const QString dir = b.config.path();
    SaveChoice choice;
    const auto previous = SetSaveFileHandler([&](const SaveDialogOptions&) -> std::optional<SaveChoice> { return choice; });
    const QString made = QDate::currentDate().toString("dd.MM.yyyy");

    choice = {dir + "/month", 6};
    form.SaveButtonClick();
    const QString pdf = pdfText(dir + "/month.pdf");
    for (const QString& line : {QString("Отчет за месяц по дням"), QString("Период: дек.2026"),
                                QString("Объект и счетчик: все счетчики"), QString("Часы: все проходы"),
                                "Составлен: " + made})
        EXPECT_TRUE(pdf.contains(line)) << line.toStdString() << "\n" << pdf.toStdString();
    const auto row = [&](const QString& pattern) {
        return pdf.contains(QRegularExpression("^\\s*" + pattern + "\\s*$", QRegularExpression::MultilineOption));
    };
    EXPECT_TRUE(row("Дата/Время\\s+Проходы\\s+Примечание")) << pdf.toStdString();
    EXPECT_TRUE(row("08\\.12\\.2026\\s+9\\s+праздник: День открытых дверей городской библиотеки")) << pdf.toStdString();
    EXPECT_TRUE(row("31\\.12\\.2026\\s+1234\\s+особые часы: Канун Нового года")) << pdf.toStdString();
    EXPECT_TRUE(row("09\\.12\\.2026\\s+0")) << pdf.toStdString();
    EXPECT_TRUE(row(QString("Итого\\s+%1").arg(total))) << pdf.toStdString();

    choice = {dir + "/month", 7};
    form.SaveButtonClick();
    QProcess dump;
    dump.start("/usr/bin/python3", {XLSX_DUMP, dir + "/month.xlsx"});
    ASSERT_TRUE(dump.waitForFinished(30000));
    const QJsonArray sheets = QJsonDocument::fromJson(dump.readAllStandardOutput()).array();
    ASSERT_EQ(sheets.size(), 1) << dump.readAllStandardError().toStdString();
    const QJsonArray rows = sheets[0].toObject()["rows"].toArray();
    const auto cells = [&](int r) { return rows[r].toArray().toVariantList(); };
    const auto text = [](const char* s) { return QVariantList{"str", QString::fromUtf8(s)}; };
    ASSERT_EQ(rows.size(), 7 + 31 + 1);
    EXPECT_EQ(cells(0).value(0), text("Отчет за месяц по дням"));
    EXPECT_EQ(cells(1).value(0), text("Период: дек.2026"));
    EXPECT_EQ(cells(2).value(0), text("Объект и счетчик: все счетчики"));
    EXPECT_EQ(cells(3).value(0), text("Часы: все проходы"));
    EXPECT_TRUE(cells(4).value(0).toList().value(1).toString().startsWith("Составлен: " + made));
    EXPECT_EQ(cells(6), (QVariantList{text("Дата/Время"), text("Проходы"), text("Примечание")}));
    EXPECT_EQ(sheets[0].toObject()["frozen"].toString(), "A8");
    EXPECT_EQ(cells(7 + 7), (QVariantList{QVariantList{"date", "2026-12-08"}, QVariantList{"int", 9},
                                          text("праздник: День открытых дверей городской библиотеки")}));
    EXPECT_EQ(cells(7 + 30).value(2), text("особые часы: Канун Нового года"));
    EXPECT_EQ(cells(7 + 31).mid(0, 2), (QVariantList{text("Итого"), QVariantList{"int", total}}));

    // The CSV as programs read it: the title row, then a row a day, the note after the date.
    choice = {dir + "/month", 2};
    form.SaveButtonClick();
    QFile csv(dir + "/month.csv");
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(csv.readAll()).split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1 + 31);
    EXPECT_EQ(lines[8], "\"08.12.2026 (праздник: День открытых дверей городской библиотеки)\";\"9\"");
    SetSaveFileHandler(previous);
}

// Pictures of the window for a person to look at: set TALVIK_SCREENSHOTS to a folder.
TEST(ReportsForm, ScreenshotsForReview)
{
    const QString folder = qEnvironmentVariable("TALVIK_SCREENSHOTS");
    if (folder.isEmpty()) GTEST_SKIP() << "TALVIK_SCREENSHOTS is not set";
    ReportsBench b;
    fb::ExecuteScript(b.connection, "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE D DATE = DATE '2025-01-01'; BEGIN "
                                    "WHILE (D <= DATE '2026-12-31') DO BEGIN "
                                    "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (3, :D, '12:00', 50 + MOD(EXTRACT(YEARDAY FROM :D) * 7, 40), 0); "
                                    "D = D + 1; END END^");
    TReportsForm form(b.connection, b.reportTrans);
    form.show();
    form.FormActivate();
    form.PageControl->setCurrentIndex(1);
    form.ReportComboBox->setCurrentIndex(0);
    for (int year : {2025, 2026}) {
        form.DateEdit->setDate(QDate(year, 6, 1));
        ASSERT_TRUE(build(form));
    }
    form.grab().save(folder + "/reports-bars.png");
    form.DiagTypeComboBox->setCurrentIndex(1);
    form.PercentComboBox->setCurrentIndex(1);
    form.grab().save(folder + "/reports-lines-percent.png");
    form.ClearButtonClick();
    form.ReportComboBox->setCurrentIndex(2);
    form.DiagTypeComboBox->setCurrentIndex(0);
    form.VertCheckBox->setChecked(true);
    ASSERT_TRUE(build(form));
    form.grab().save(folder + "/reports-year-days.png");

    // Seven days of the first week of December side by side, by hour.
    fb::ExecuteScript(b.connection, "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE D DATE = DATE '2026-12-01'; DECLARE H INTEGER; BEGIN "
                                    "WHILE (D <= DATE '2026-12-07') DO BEGIN H = 8; "
                                    "WHILE (H <= 20) DO BEGIN "
                                    "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) "
                                    "VALUES (2, :D, CAST(:H || ':00' AS TIME), 20 + MOD(:H * 13 + EXTRACT(DAY FROM :D) * 7, 60), 0); "
                                    "H = H + 1; END D = D + 1; END END^");
    form.ClearButtonClick();
    form.PageControl->setCurrentIndex(1);
    form.ReportComboBox->setCurrentIndex(5);
    form.VertCheckBox->setChecked(false);
    for (int day = 1; day <= 7; ++day) {
        form.DateEdit->setDate(QDate(2026, 12, day));
        ASSERT_TRUE(build(form));
    }
    SaveForReview(form, "reports-seven-slots-by-hour");
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");  // xcb for review pictures
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
