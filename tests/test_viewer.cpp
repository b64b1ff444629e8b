// The multi-site viewer: its site list in the registry, its data module and
// its window, against site databases on a real Firebird server and a hub on
// a PostgreSQL server of the tests' own.
#include "LayoutChecks.h"
#include "ReviewScreens.h"
#include "testsupport/WaitEvents.h"
#include "testsupport/DbFixture.h"
#include "testsupport/HubFixture.h"
#include "platform/Postgres.h"
#include "testsupport/DelayedLink.h"
#include "testsupport/EventGaps.h"
#include "database/StationDatabase.h"
#include "testsupport/TempConfig.h"
#include "platform/Dialogs.h"
#include "platform/Handoff.h"
#include "settings/Passwords.h"
#include "settings/QuickReg.h"
#include "viewer/ObjectForms.h"
#include "viewer/ViewerForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QProcess>
#include <QTabWidget>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QToolButton>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

using namespace talvik;
using namespace talvik::viewer;

namespace {

struct ViewerBench {
    ViewerBench()
    {
        SetProgramPaths(config.path() + "/TalvikReport");
        previous = SetMessageHandler([this](const QString& text, const QString& caption, MsgIcon, MsgButtons) {
            boxes.push_back({text, caption});
            return answer;
        });
    }
    ~ViewerBench() { SetMessageHandler(previous); }

    template <class Dialog>
    void whenShown(std::function<void(Dialog&)> fn)
    {
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [poll, fn] {
            auto* d = qobject_cast<Dialog*>(QApplication::activeModalWidget());
            if (!d || !d->isVisible()) return;
            poll->stop();
            poll->deleteLater();
            fn(*d);
        });
        poll->start(5);
    }

    TempConfig config;
    std::vector<std::pair<QString, QString>> boxes;
    MsgResult answer = MsgResult::Yes;
    MessageHandler previous;
};

// A site database on the server with the given devices and one record each.
struct SiteDb {
    explicit SiteDb(const QStringList& names) : db(DbMode::Server)
    {
        fb::Connection c;
        db.connect(c);
        QString sql;
        for (int i = 0; i < names.size(); ++i)
            sql += QString("INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM, DEV_ACTIVE) VALUES ('%1', %2, 1, %3);\n"
                           "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (%2, '2026-12-07', '10:00', %4, 0);\n")
                       .arg(names[i]).arg(i + 1).arg(i == 1 ? 0 : 1).arg(10 * (i + 1));
        fb::ExecuteScript(c, sql);
    }
    QString host() const { return db.name().section(':', 0, 0); }
    QString path() const { return db.name().section(':', 1); }
    DbFixture db;
};

bool serverAvailable() { return DbFixture::available(DbMode::Server); }

// The site's connection is made on a worker: wait until it is done.
bool ready(const TViewerForm& form) { return waitEvents([&] { return !form.Busy(); }, 20000); }

// Builds as the Build button does and waits until the build has shown its rows or its error.
bool build(TViewerForm& form)
{
    QSignalSpy ended(&form, &TReportsForm::buildEnded);
    form.ExecButtonClick();
    return ended.wait(30000);
}

}  // namespace

TEST(SiteList, StoredScrambledCutAndShrunk)
{
    ViewerBench b;
    EXPECT_TRUE(LoadObjects().empty());
    std::vector<Site> five;
    for (int i = 1; i <= 5; ++i) five.push_back({QString("Объект %1").arg(i), "host", "/data/s.gdb", "пароль"});
    SaveObjects(five);
    EXPECT_NE(ReadRegString(RegRoot() + "\\Objects\\Object1\\Pass", ""), "пароль");
    EXPECT_EQ(ReadScrambledPassword(RegRoot() + "\\Objects\\Object1\\Pass"), "пароль");
    EXPECT_EQ(ReadRegString(RegRoot() + "\\Objects\\Object1\\Descroption", ""), "Объект 1");
    five.resize(3);
    SaveObjects(five);
    EXPECT_EQ(ReadRegInteger(RegRoot() + "\\Objects\\Count", 0), 3);
    EXPECT_EQ(ReadRegString(RegRoot() + "\\Objects\\Object5\\Descroption", ""), "Объект 5");  // left, not loaded
    ASSERT_EQ(LoadObjects().size(), 3u);
    EXPECT_EQ(LoadObjects()[2].Pass, "пароль");
    // A count far beyond the sites held (edited by hand) loads the sites that are there.
    WriteRegInteger(RegRoot() + "\\Objects\\Count", 0x7FFFFFFF, true);
    EXPECT_EQ(LoadObjects().size(), 5u);
    // A lone key far up is one more site, found without walking every number below it.
    WriteRegString(RegRoot() + "\\Objects\\Object2147483647\\Descroption", "Далеко", true);
    const std::vector<Site> far = LoadObjects();
    ASSERT_EQ(far.size(), 6u);
    EXPECT_EQ(far.back().Description, "Далеко");
}

TEST(SiteList, DialogsSaveCancelAndAskBeforeDeleting)
{
    ViewerBench b;
    TObjectEditForm edit;
    TObjectListForm list(edit);
    list.FormActivate();
    EXPECT_FALSE(list.EditButton->isEnabled());
    EXPECT_FALSE(list.DelButton->isEnabled());
    // Centred on a first start.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(list.pos(), QPoint((screen.width() - list.width()) / 2, (screen.height() - list.height()) / 2));

    b.whenShown<TObjectEditForm>([](TObjectEditForm& e) {
        EXPECT_TRUE(e.DescriptionEdit->text().isEmpty());
        e.DescriptionEdit->setText("Склад на Набережной улице");  // 25 characters
        e.HostNameEdit->setText("127.0.0.1");
        e.PasswordEdit->setText("секрет");
        EXPECT_EQ(e.UserEdit->text(), "SYSDBA");  // what older site lists meant
        e.UserEdit->setText("VIEWER");
        e.OKButton->click();
    });
    list.AddButtonClick();
    ASSERT_EQ(list.MemDS->rowCount(), 1);
    EXPECT_EQ(list.MemDS->Sites[0].User, "VIEWER");
    EXPECT_EQ(list.MemDS->Sites[0].Description, "Склад на Набережной ");
    EXPECT_TRUE(list.EditButton->isEnabled());
    list.done(QDialog::Rejected);  // Cancel: nothing stored
    EXPECT_TRUE(LoadObjects().empty());
    EXPECT_TRUE(QFile::exists(b.config.hive()));  // the position was stored all the same

    list.FormActivate();
    b.whenShown<TObjectEditForm>([](TObjectEditForm& e) {
        e.DescriptionEdit->setText("Склад");
        e.OKButton->click();
    });
    list.AddButtonClick();
    list.OKButtonClick();
    ASSERT_EQ(LoadObjects().size(), 1u);
    EXPECT_EQ(LoadObjects()[0].User, "SYSDBA");
    list.FormActivate();
    b.answer = MsgResult::No;
    list.DelButtonClick();
    ASSERT_EQ(b.boxes.size(), 1u);
    EXPECT_EQ(b.boxes[0].first, "Удалить запись об объекте \"Склад\"?");
    EXPECT_EQ(b.boxes[0].second, "Удаление записи");
    EXPECT_EQ(list.MemDS->rowCount(), 1);
    b.answer = MsgResult::Yes;
    list.DelButtonClick();
    EXPECT_EQ(list.MemDS->rowCount(), 0);
    EXPECT_FALSE(list.DelButton->isEnabled());
}

TEST(ViewerDataModule, ConnectsAndListsDevices)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    ViewerBench b;
    SiteDb site({"Главный вход", "Закрытый вход", QString(30, QChar(0x0416))});
    SiteDb empty({});
    TDM dm;
    DeviceList list;
    EXPECT_FALSE(dm.FillDevices(list));  // no connection: the list is left as it was
    EXPECT_FALSE(list);

    ASSERT_EQ(dm.OpenSite({"", site.host(), site.path(), site.db.password()}), "");
    ASSERT_TRUE(dm.FillDevices(list));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[0].Description, "Все счетчики");
    EXPECT_EQ((*list)[0].Num, 0);
    EXPECT_EQ((*list)[2].Description, "Закрытый вход");  // inactive devices too
    EXPECT_EQ((*list)[3].Description, QString(20, QChar(0x0416)));

    ASSERT_EQ(dm.OpenSite({"", empty.host(), empty.path(), empty.db.password()}), "");
    ASSERT_TRUE(dm.FillDevices(list));
    EXPECT_EQ(list->size(), 1u);

    const QString refused = dm.OpenSite({"", site.host(), site.path(), "wrong" + site.db.password()});
    EXPECT_EQ(refused, TroubleWords(DatabaseTrouble::Login)) << refused.toStdString();  // in our words
    EXPECT_FALSE(dm.Database.Connected());  // the previous site's connection is closed
    EXPECT_NE(dm.OpenSite({"", "", site.path(), site.db.password()}), "");
    EXPECT_TRUE(dm.Database.DatabaseName.startsWith(':'));

    // A server that takes the connection and never answers is given up after the site's time-out.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QElapsedTimer waited;
    waited.start();
    EXPECT_NE(dm.OpenSite({"", QString("127.0.0.1/%1").arg(silent.serverPort()), site.path(), site.db.password(), "SYSDBA", 2}), "");
    EXPECT_LT(waited.elapsed(), 8000);
    EXPECT_GE(waited.elapsed(), 1500);
    EXPECT_TRUE(b.boxes.empty());  // the data module shows nothing itself

    // A site reached with the read-only user: its devices, and nothing written.
    GrantViewerUser(site.db.name(), site.db.password(), "SITEVIEWER", "look-only");
    ASSERT_EQ(dm.OpenSite({"", site.host(), site.path(), "look-only", "SITEVIEWER"}), "");
    ASSERT_TRUE(dm.FillDevices(list));
    EXPECT_EQ(list->size(), 4u);
    fb::Transaction w(dm.Database);
    w.Params = {"write", "nowait", "rec_version", "read_committed"};
    EXPECT_THROW(fb::ExecuteImmediate(w, "DELETE FROM COUNTERS"), Error);
}

TEST(ViewerForm, ReportsPerDeviceAndSite)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    ViewerBench b;
    SiteDb north({"Вход 1", "Вход 2", "Вход 3"});
    SiteDb south({"Юг"});
    SaveObjects({{"Север", north.host(), north.path(), north.db.password()},
                 {"Юг", south.host(), south.path(), south.db.password()}});
    TDM dm;
    TObjectEditForm edit;
    TObjectListForm list(edit);
    TViewerForm form(dm, list);
    form.FormActivate();
    ASSERT_TRUE(ready(form));
    // A first start: 634 x 460, centred.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(form.size(), QSize(634, 460));
    EXPECT_EQ(form.pos(), QPoint((screen.width() - 634) / 2, (screen.height() - 460) / 2));
    ASSERT_EQ(form.DeviceCB->count(), 4);
    EXPECT_EQ(form.DeviceCB->currentText(), "Все счетчики");

    form.ReportComboBox->setCurrentIndex(4);
    form.DateEdit->setDate(QDate(2026, 12, 7));
    ASSERT_TRUE(build(form));  // all devices
    EXPECT_EQ(form.ProposedFileName(), "Север_Все счетчики_07.12.2026");
    ASSERT_TRUE(form.Built(1));
    EXPECT_EQ(form.DBChart->Series[0].values[0], 60);
    EXPECT_EQ(form.DBChart->Series[0].title, "07.12.2026 - 13.12.2026 Север. Все счетчики");
    form.DeviceCB->setCurrentIndex(2);
    ASSERT_TRUE(build(form));
    EXPECT_EQ(form.DBChart->Series[1].values[0], 20);
    EXPECT_EQ(form.DBChart->Series[1].title, "07.12.2026 - 13.12.2026 Север. Вход 2");
    EXPECT_EQ(form.SB[1]->text(), "07.12–13.12");  // the years in the tooltip
    EXPECT_EQ(form.SB[1]->toolTip(), "07.12.2026-13.12.2026");

    // Settings refused while slot 1 is built.
    form.ConfigMMClick();
    ASSERT_EQ(b.boxes.size(), 1u);
    EXPECT_TRUE(b.boxes[0].first.startsWith("Перед настройкой программы необходимо закрыть"));

    // Another site: the built reports go, its devices come. The chain entry leads the list.
    EXPECT_EQ(form.ObjectCB->itemText(0), "Все объекты");
    form.ObjectCB->setCurrentIndex(form.ObjectCB->findText("Юг"));
    EXPECT_FALSE(form.Built(1));
    ASSERT_TRUE(ready(form));
    EXPECT_EQ(form.DeviceCB->count(), 2);
    ASSERT_TRUE(build(form));
    EXPECT_EQ(form.DBChart->Series[0].values[0], 10);

    // A maximised close keeps the placement saved before.
    form.move(40, 30);
    form.done(QDialog::Rejected);
    EXPECT_EQ(ReadRegInteger(RegRoot() + "\\MainForm\\Left", -1), 40);
    form.move(300, 300);
    form.setWindowState(Qt::WindowMaximized);
    form.done(QDialog::Rejected);
    EXPECT_EQ(ReadRegInteger(RegRoot() + "\\MainForm\\Left", -1), 40);
}

// The viewer's added row (site and device) moves every control of the
// bottom panel down, the comparison buttons too: on a 1024 by 768 screen
// (run at 1 and 1.5) nothing is cut or lies under another control, and the
// window is within the screen.
TEST(ViewerForm, TheBottomPanelsControlsAreNeitherCutNorCovered)
{
    ViewerBench b;
    TDM dm;
    TObjectEditForm edit;
    TObjectListForm list(edit);
    TViewerForm form(dm, list);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    for (const QWidget* panel : {static_cast<QWidget*>(form.BottomPanel), static_cast<QWidget*>(form.SlidePanel),
                                 static_cast<QWidget*>(form.ParamsGroup), static_cast<QWidget*>(form.ViewGroup)})
        EXPECT_TRUE(LaidOut(*panel));
    EXPECT_TRUE(form.screen()->availableGeometry().contains(form.frameGeometry()));
    SaveForReview(form, "viewer-bottom-panel");
}

// "Все объекты": every report kind built over three sites on worker threads
// equals the sum of the sites' own reports, and "По объектам" shows each
// site's own report beside it (in the table, the chart and the export); a
// site on a wrong port and one whose server never answers are named, and the
// window keeps handling events.
TEST(ViewerForm, TheChainTotalIsTheSumOfTheSitesAndUnreachableSitesAreNamed)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    ViewerBench b;
    SiteDb north({"Вход 1", "Вход 2", "Вход 3"});
    SiteDb south({"Юг"});
    SiteDb west({"Запад 1", "Запад 2"});
    fb::Connection extra;
    west.db.connect(extra);
    fb::ExecuteScript(extra, "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (1, '2026-12-08', '13:20', 5, 0);\n"
                             "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (2, '2026-11-30', '23:50', 4, 0);\n");
    QTcpServer silent;  // takes the connection and never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    std::vector<Site> sites{{"Север", north.host(), north.path(), north.db.password()},
                            {"Юг", south.host(), south.path(), south.db.password()},
                            {"Запад", west.host(), west.path(), west.db.password()},
                            {"Закрыт", "127.0.0.1/1", north.path(), north.db.password()},
                            {"Молчит", QString("127.0.0.1/%1").arg(silent.serverPort()), north.path(), north.db.password()}};
    for (Site& s : sites) s.ConnectTimeout = 2;
    SaveObjects(sites);
    TDM dm;
    TObjectEditForm edit;
    TObjectListForm list(edit);
    TViewerForm form(dm, list);
    form.FormActivate();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_TRUE(ready(form));
    form.ObjectCB->setCurrentIndex(0);
    ASSERT_TRUE(form.AllSitesChosen());
    ASSERT_EQ(form.DeviceCB->count(), 1);
    EXPECT_EQ(form.DeviceCB->currentText(), "Все счетчики");
    bool built = false;
    QObject::connect(&form, &TViewerForm::chainBuilt, [&] { built = true; });

    const ReportInputs inputs{QDate(2026, 12, 7), QTime(0, 0), QTime(23, 59), QVariant()};
    for (int kind = 0; kind < kReportKinds; ++kind) {
        QTest::mouseClick(form.ClearButton, Qt::LeftButton);
        form.ReportComboBox->setCurrentIndex(kind);
        form.DateEdit->setDate(inputs.date);
        b.boxes.clear();
        built = false;
        QTest::mouseClick(form.ExecButton, Qt::LeftButton);
        const bench::EventGaps gaps;  // between handled events while the sites answer
        // The label names the site still waited for while the others have answered.
        EXPECT_TRUE(waitEvents([&] { return form.ChainLabel->text() == "Объекты: 4 из 5; ждем: Молчит"; }, 30000))
            << form.ChainLabel->text().toStdString();
        ASSERT_TRUE(waitEvents([&] { return built; }, 30000)) << kind;
        // Waiting for the silent site on the window's thread would stall it for the site's time-out.
        EXPECT_LT(gaps.longestMs(), 1000.0 * sites[4].ConnectTimeout) << kind;
        ASSERT_TRUE(form.Built(1)) << kind;

        std::vector<qint64> expected;
        std::vector<std::vector<qint64>> perSite;
        for (SiteDb* site : {&north, &south, &west}) {
            fb::Connection c;
            site->db.connect(c);
            fb::Transaction t(c);
            t.Params = fb::Transaction::ReadCommitted;
            fb::Query q(c, t);
            q.SetSQL(ReportQueryText(ReportKind(kind)));
            RunReportQuery(q, t, ReportKind(kind), inputs);
            expected.resize(size_t(q.RecordCount()));
            perSite.emplace_back();
            for (int r = 0; r < q.RecordCount(); ++r) {
                expected[size_t(r)] += q.FieldByName(r, "R_COUNTER").AsInteger();
                perSite.back().push_back(q.FieldByName(r, "R_COUNTER").AsInteger());
            }
        }
        const fb::Query& chain = *form.ReportDataSets[0];
        ASSERT_EQ(size_t(chain.RecordCount()), expected.size()) << kind;
        for (int r = 0; r < chain.RecordCount(); ++r) EXPECT_EQ(chain.FieldByName(r, "R_COUNTER").AsInteger(), expected[size_t(r)]);
        EXPECT_TRUE(form.DBChart->Series[0].title.endsWith("Все объекты (3 из 5)")) << form.DBChart->Series[0].title.toStdString();
        ASSERT_EQ(b.boxes.size(), 1u) << kind;
        EXPECT_TRUE(b.boxes[0].first.startsWith("Нет связи с объектами: ")) << b.boxes[0].first.toStdString();
        EXPECT_TRUE(b.boxes[0].first.contains("Закрыт: ")) << b.boxes[0].first.toStdString();
        EXPECT_TRUE(b.boxes[0].first.contains("Молчит: ")) << b.boxes[0].first.toStdString();
        EXPECT_FALSE(b.boxes[0].first.contains("Север"));
        EXPECT_TRUE(b.boxes[0].first.contains("Итог построен по 3 из 5 объектов."));

        // The same kind side by side, in the next slot.
        QTest::mouseClick(form.BySitesCheckBox, Qt::LeftButton);
        ASSERT_TRUE(form.BySitesCheckBox->isChecked());
        built = false;
        QTest::mouseClick(form.ExecButton, Qt::LeftButton);
        ASSERT_TRUE(waitEvents([&] { return built; }, 30000)) << kind;
        QTest::mouseClick(form.BySitesCheckBox, Qt::LeftButton);
        const fb::Query& bySite = *form.ReportDataSets[1];
        ASSERT_EQ(bySite.FieldNames(), QStringList({"R_DATE", "Север", "Юг", "Запад", "R_COUNTER"})) << kind;
        ASSERT_EQ(size_t(bySite.RecordCount()), expected.size()) << kind;
        for (int r = 0; r < bySite.RecordCount(); ++r) {
            for (size_t site = 0; site < 3; ++site)
                EXPECT_EQ(bySite.FieldAt(r, int(site) + 1).AsInteger(), perSite[site][size_t(r)]) << kind << ' ' << r;
            EXPECT_EQ(bySite.FieldAt(r, 4).AsInteger(), expected[size_t(r)]) << kind << ' ' << r;
        }
        // In the chart: the chain total of slot 1, then a series per site in the slot colours and their total.
        std::vector<const ChartSeries*> shown;
        for (const ChartSeries& series : form.DBChart->Series)
            if (series.active) shown.push_back(&series);
        ASSERT_EQ(shown.size(), 5u) << kind;
        EXPECT_EQ(shown[4]->title, "Итого");
        EXPECT_EQ(shown[4]->values, shown[0]->values);
        EXPECT_TRUE(shown[0]->title.endsWith("Все объекты (3 из 5)"));
        for (size_t site = 0; site < 3; ++site) {
            EXPECT_EQ(shown[site + 1]->title, bySite.FieldNames()[qsizetype(site) + 1]);
            EXPECT_EQ(shown[site + 1]->colour, TViewerForm::SeriesColours[site]);
            EXPECT_EQ(shown[site + 1]->values.size(), perSite[site].size());
            for (size_t r = 0; r < perSite[site].size(); ++r) EXPECT_EQ(shown[site + 1]->values[r], double(perSite[site][r]));
        }
    }
    // The table and its export carry every column.
    form.PageControl->setCurrentIndex(0);
    QTest::mouseClick(form.SB[1], Qt::LeftButton);
    ASSERT_EQ(form.ReportDataSource->columnCount(), 5);
    QStringList headers;
    for (int c = 0; c < 5; ++c) headers << form.DBGrid->model()->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headers, QStringList({"Дата/Время", "Север", "Юг", "Запад", "Итого"}));
    const QString exported = b.config.path() + "/chain";
    const auto previousSave = SetSaveFileHandler([&](const SaveDialogOptions&) -> std::optional<SaveChoice> {
        return SaveChoice{exported, 2};
    });
    QTest::mouseClick(form.SaveButton, Qt::LeftButton);
    SetSaveFileHandler(previousSave);
    QFile csv(exported + ".csv");
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(csv.readAll()).remove(QChar(0xFEFF)).split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), form.ReportDataSets[1]->RecordCount() + 1);
    EXPECT_EQ(lines[0], "\"Дата/Время\";\"Север\";\"Юг\";\"Запад\";\"Итого\"");
    EXPECT_EQ(lines[1].count(';'), 4);
    if (const QString folder = qEnvironmentVariable("TALVIK_SCREENSHOTS"); !folder.isEmpty()) {
        SaveForReview(form, "viewer-by-sites-table");
        form.PageControl->setCurrentIndex(1);
        SaveForReview(form, "viewer-by-sites");
    }
}

// A site whose server takes the connection and never answers: the window
// keeps handling events until the site's time-out, then tells it; the next
// site, chosen with the keyboard, connects.
TEST(ViewerForm, ASiteThatDoesNotAnswerKeepsTheWindowResponsive)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    ViewerBench b;
    SiteDb north({"Вход 1", "Вход 2", "Вход 3"});
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    std::vector<Site> sites{{"Молчит", QString("127.0.0.1/%1").arg(silent.serverPort()), north.path(), north.db.password()},
                            {"Север", north.host(), north.path(), north.db.password()}};
    sites[0].ConnectTimeout = 2;
    SaveObjects(sites);
    TDM dm;
    TObjectEditForm edit;
    TObjectListForm list(edit);
    QElapsedTimer clock;
    clock.start();
    TViewerForm form(dm, list);  // connects to the first site
    form.show();
    const bench::EventGaps gaps;
    EXPECT_TRUE(form.Busy());
    EXPECT_FALSE(form.ExecButton->isEnabled());
    EXPECT_FALSE(form.ObjectCB->isEnabled());
    EXPECT_TRUE(form.ChainLabel->text().contains("Молчит"));
    ASSERT_TRUE(ready(form));
    EXPECT_GE(clock.elapsed(), 1500);
    EXPECT_LT(gaps.longestMs(), 1000.0 * sites[0].ConnectTimeout);  // a blocking attach would stall for its time-out
    ASSERT_EQ(b.boxes.size(), 1u);
    EXPECT_TRUE(b.boxes[0].first.startsWith("Не удается подключится к базе данных.")) << b.boxes[0].first.toStdString();
    EXPECT_TRUE(b.boxes[0].first.endsWith("нет ответа за 2 с")) << b.boxes[0].first.toStdString();
    EXPECT_EQ(form.DeviceCB->count(), 0);
    EXPECT_FALSE(form.DeviceCB->isEnabled());
    EXPECT_TRUE(form.ObjectCB->isEnabled());

    form.activateWindow();
    form.ObjectCB->setFocus();
    QTest::keyClick(form.ObjectCB, Qt::Key_Down);
    EXPECT_EQ(form.ObjectCB->currentText(), "Север");
    ASSERT_TRUE(ready(form));
    EXPECT_EQ(form.DeviceCB->count(), 4);
    EXPECT_TRUE(form.ExecButton->isEnabled());
    EXPECT_EQ(b.boxes.size(), 1u);
}

// A site whose connection is lost while its devices are read: the reason is
// shown, the device box stays empty, and the viewer goes on to the next site.
TEST(ViewerForm, AConnectionLostDuringTheDeviceReadIsToldAndTheViewerGoesOn)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    ViewerBench b;
    // Devices enough that their rows outweigh the connection's handshake many times.
    SiteDb north({});
    {
        fb::Connection c;
        north.db.connect(c);
        fb::ExecuteScript(c, "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= 300) DO BEGIN "
                             "INSERT INTO DEVICES (NAME, NET_NUM, PORT_NUM) VALUES (RPAD('Вход ' || :I || ' ', 100, 'ж'), :I, 1); "
                             "INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) VALUES (:I, '2026-12-07', '10:00', 10 * :I, 0); I = I + 1; END END^");
    }
    const quint16 serverPort = quint16(north.host().section('/', 1).toUInt());
    const auto through = [&](const bench::DelayedLink& link) {
        return Site{"", QString("127.0.0.1/%1").arg(link.port()), north.path(), north.db.password()};
    };
    // What the server sends to connect, and then to list the devices.
    qint64 connected = 0, listed = 0;
    {
        const bench::DelayedLink counting(serverPort, 0);
        TDM probe;
        ASSERT_EQ(probe.OpenSite(through(counting)), "");
        connected = counting.fromServer();
        DeviceList devices;
        ASSERT_TRUE(probe.FillDevices(devices));
        ASSERT_TRUE(devices && devices->size() == 301u);
        listed = counting.fromServer();
    }
    ASSERT_GT(listed - connected, 8000) << connected << ' ' << listed;
    const bench::DelayedLink cutting(serverPort, 0, connected + (listed - connected) / 2);
    Site lost = through(cutting);
    lost.Description = "Обрыв";
    SaveObjects({lost, {"Север", north.host(), north.path(), north.db.password()}});
    TDM dm;
    TObjectEditForm edit;
    TObjectListForm list(edit);
    TViewerForm form(dm, list);  // connects to the first site
    ASSERT_TRUE(ready(form));
    ASSERT_EQ(b.boxes.size(), 1u);
    EXPECT_FALSE(b.boxes[0].first.isEmpty());
    EXPECT_FALSE(b.boxes[0].first.startsWith("Не удается подключится")) << b.boxes[0].first.toStdString();
    EXPECT_EQ(form.DeviceCB->count(), 0);
    EXPECT_FALSE(form.DeviceCB->isEnabled());
    form.ExecButtonClick();
    ASSERT_EQ(b.boxes.size(), 2u);
    EXPECT_EQ(b.boxes[1].first, "Не выбран счетчик по которому необходимо построить отчет.");

    form.ObjectCB->setCurrentIndex(form.ObjectCB->findText("Север"));
    ASSERT_TRUE(ready(form));
    EXPECT_EQ(form.DeviceCB->count(), 301);
    form.ReportComboBox->setCurrentIndex(4);
    form.DateEdit->setDate(QDate(2026, 12, 7));
    ASSERT_TRUE(build(form));
    EXPECT_EQ(form.DBChart->Series[0].values[0], 10.0 * 300 * 301 / 2);
    EXPECT_EQ(b.boxes.size(), 2u);
}

// Leaving a site whose server has slowed down to a second a packet: its
// connection is closed off the window's thread, and the next site connects.
TEST(ViewerForm, LeavingASlowSiteKeepsTheWindowResponsive)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    ViewerBench b;
    SiteDb north({"Вход"});
    bench::DelayedLink link(quint16(north.host().section('/', 1).toUInt()), 0);
    SaveObjects({{"Медленный", QString("127.0.0.1/%1").arg(link.port()), north.path(), north.db.password()},
                 {"Север", north.host(), north.path(), north.db.password()}});
    TDM dm;
    TObjectEditForm edit;
    TObjectListForm list(edit);
    TViewerForm form(dm, list);
    ASSERT_TRUE(ready(form));
    ASSERT_EQ(form.DeviceCB->count(), 2);
    const int packetDelayMs = 1000;
    link.setDelay(packetDelayMs);
    const bench::EventGaps gaps;
    form.ObjectCB->setCurrentIndex(form.ObjectCB->findText("Север"));
    ASSERT_TRUE(ready(form));
    // A goodbye on the window's thread would stall it at least a packet's delay.
    EXPECT_LT(gaps.longestMs(), double(packetDelayMs));
    EXPECT_EQ(form.DeviceCB->count(), 2);
    EXPECT_TRUE(b.boxes.empty());
    // The slow goodbye ended; a detached task tells no thread, so this looks again every few milliseconds.
    EXPECT_TRUE(QTest::qWaitFor([] { return DetachedTasksRunning() == 0; }, 20000));
}

// Closing the viewer while a site is being reached waits for no time-out:
// the attempt is still open when the window has gone.
TEST(ViewerForm, ClosingWhileASiteIsReachedWaitsForNoTimeOut)
{
    ViewerBench b;
    QTcpServer silent;  // takes the connection and never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    Site site{"Молчит", QString("127.0.0.1/%1").arg(silent.serverPort()), "/nowhere/Talvik.gdb", "x"};
    site.ConnectTimeout = 20;
    SaveObjects({site});
    TDM dm;
    TObjectEditForm edit;
    TObjectListForm list(edit);
    auto form = std::make_unique<TViewerForm>(dm, list);
    form->show();
    ASSERT_TRUE(form->Busy());
    ASSERT_TRUE(waitEvents([&] { return silent.hasPendingConnections(); }, 20000));
    const QTcpSocket* attempt = silent.nextPendingConnection();
    form->close();
    form.reset();
    // Whatever the client sent is read; then nothing more is there, and the client has not given up.
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(int(attempt->socketDescriptor()), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {}
    EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "the attempt ended before the window went";
    EXPECT_TRUE(b.boxes.empty());
}

// The viewer's end while a site is being reached: with its window closed and
// gone, the program ends at once rather than at the attempt's time-out. The
// program is this test's own process started again, doing what the viewer's
// main does; the test holds the silent server and the settings folder.
TEST(ViewerForm, TheProgramEndsWhileASiteIsStillBeingReached)
{
    if (const QString port = qEnvironmentVariable("TALVIK_TEST_SILENT_PORT"); !port.isEmpty()) {
        SetProgramPaths(qEnvironmentVariable("XDG_CONFIG_HOME") + "/TalvikReport");
        Site site{"Молчит", "127.0.0.1/" + port, "/nowhere/Talvik.gdb", "x"};
        site.ConnectTimeout = 120;
        SaveObjects({site});
        {
            TDM dm;
            TObjectEditForm edit;
            TObjectListForm list(edit);
            TViewerForm form(dm, list);
            form.show();
            std::getchar();  // until the server has the attempt
            form.close();
        }
        LeaveDetachedTasks(7);
        FAIL() << "no task was left waiting";
    }
    TempConfig config;  // the started program's settings
    QTcpServer silent;  // takes the connection and never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TALVIK_TEST_SILENT_PORT", QString::number(silent.serverPort()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QCoreApplication::applicationFilePath(),
                  {"--gtest_filter=ViewerForm.TheProgramEndsWhileASiteIsStillBeingReached"});
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(waitEvents([&] { return silent.hasPendingConnections(); }, 30000));
    program.write("\n");
    program.closeWriteChannel();
    // Well before the attempt's two minutes.
    ASSERT_TRUE(program.waitForFinished(60000)) << "the program waited for the site's time-out";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 7);
}

// The chain's table: the sites that answered, in list order, each period's
// total over them; a site that did not answer leaves no column and no count.
TEST(ChainReport, TotalsAndColumnsOfTheSitesThatAnswered)
{
    auto site = [](const char* name, bool ok, std::vector<qint64> counts) {
        SiteReport r{name, ok, ok ? QString() : QString("away"), {}, {"R_DATE", "R_COUNTER"}, {}};
        for (size_t i = 0; i < counts.size(); ++i) r.rows.push_back({QTime(10 + int(i), 0), counts[i]});
        return r;
    };
    const std::vector<SiteReport> reports{site("А", false, {}), site("Б", true, {1, 2}), site("В", false, {}),
                                          site("Г", true, {10, 20})};
    const ChainTable total = ChainTotal(reports, false);
    EXPECT_EQ(total.fieldNames, QStringList({"R_DATE", "R_COUNTER"}));
    ASSERT_EQ(total.rows.size(), 2u);
    EXPECT_EQ(total.rows[1], (std::vector<QVariant>{QTime(11, 0), qint64(22)}));
    const ChainTable bySite = ChainTotal(reports, true);
    EXPECT_EQ(bySite.fieldNames, QStringList({"R_DATE", "Б", "Г", "R_COUNTER"}));
    EXPECT_EQ(bySite.rows[0], (std::vector<QVariant>{QTime(10, 0), qint64(1), qint64(10), qint64(11)}));
    EXPECT_TRUE(ChainTotal({site("А", false, {})}, true).rows.empty());
}

TEST(ViewerForm, NoSitesMeansNoConnectionAttemptAndNoBuild)
{
    ViewerBench b;
    TDM dm;
    TObjectEditForm edit;
    TObjectListForm list(edit);
    TViewerForm form(dm, list);
    EXPECT_TRUE(b.boxes.empty());  // nothing to connect to: no error box
    EXPECT_FALSE(form.ObjectCB->isEnabled());
    EXPECT_FALSE(form.DeviceCB->isEnabled());
    form.ExecButtonClick();
    ASSERT_EQ(b.boxes.size(), 1u);
    EXPECT_EQ(b.boxes[0].first, "Не выбран счетчик по которому необходимо построить отчет.");
    EXPECT_FALSE(form.Built(1));
}

// The real program, as a logout ends it: SIGTERM after it has reached for a
// site (the database client's own signal handling must not swallow it).
TEST(ViewerProgram, EndsOnTermAndIntAfterReachingForASite)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        ViewerBench b;
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        SaveObjects({{"Склад", QString("127.0.0.1/%1").arg(server.serverPort()), "/data/s.gdb", "x"}});
        QProcess viewer;
        viewer.start(TALVIK_REPORT_PROGRAM, {});
        ASSERT_TRUE(viewer.waitForStarted());
        ASSERT_TRUE(server.waitForNewConnection(30000));
        delete server.nextPendingConnection();  // the site's server hangs up: the viewer shows its box
        ASSERT_EQ(::kill(pid_t(viewer.processId()), signal), 0);
        EXPECT_TRUE(viewer.waitForFinished(15000)) << "signal " << signal;
        EXPECT_EQ(viewer.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(viewer.exitCode(), 0) << viewer.readAllStandardError().toStdString();
        if (viewer.state() != QProcess::NotRunning) {
            viewer.kill();
            viewer.waitForFinished();
        }
    }
}

// A hub entry beside station databases, through the site dialog: a URI with
// a password is refused, the analyst's password stored scrambled; a list
// written before hubs existed loads as station databases.
TEST(SiteList, AHubEntryIsStoredAndOlderListsLoadUnchanged)
{
    ViewerBench b;
    const QString old = RegRoot() + "\\Objects\\Object1\\";
    WriteRegInteger(RegRoot() + "\\Objects\\Count", 1, true);
    WriteRegString(old + "Descroption", "Старый", true);
    WriteRegString(old + "Host", "station", true);
    WriteRegString(old + "DBPath", "/data/s.gdb", true);
    WriteScrambledPassword(old + "Pass", "masterkey");
    ASSERT_EQ(LoadObjects().size(), 1u);
    EXPECT_EQ(LoadObjects()[0].Kind, SiteKind::Firebird);
    EXPECT_EQ(LoadObjects()[0].Host, "station");

    TObjectEditForm edit;
    TObjectListForm list(edit);
    list.FormActivate();
    std::vector<QString> refusals;
    b.whenShown<TObjectEditForm>([&](TObjectEditForm& e) {
        EXPECT_FALSE(e.HubUriEdit->isEnabled());
        e.KindCB->setFocus();
        QTest::keyClick(e.KindCB, Qt::Key_Down);
        EXPECT_TRUE(e.HubUriEdit->isEnabled());
        EXPECT_FALSE(e.DBPathEdit->isEnabled());
        EXPECT_FALSE(e.HostNameEdit->isEnabled());
        e.DescriptionEdit->setText("Сеть");
        QTest::keyClicks(e.UserEdit, "anna");
        e.PasswordEdit->setText("секрет");
        for (const char* refused : {"postgresql://anna:pw@hub.example:5432/talvik", "host=hub password=pw", "postgresql://[",
                                    ""}) {
            e.HubUriEdit->setText(refused);
            QTest::mouseClick(e.OKButton, Qt::LeftButton);
            EXPECT_TRUE(e.isVisible()) << refused;
            refusals.push_back(b.boxes.empty() ? QString() : b.boxes.back().first);
        }
        e.HubUriEdit->setText("postgresql://hub.example:5432/talvik?sslmode=require");
        QTest::mouseClick(e.OKButton, Qt::LeftButton);
    });
    list.AddButtonClick();
    ASSERT_EQ(refusals.size(), 4u);
    EXPECT_TRUE(refusals[0].contains("не должен содержать пароль")) << refusals[0].toStdString();
    EXPECT_TRUE(refusals[1].contains("не должен содержать пароль")) << refusals[1].toStdString();
    EXPECT_TRUE(refusals[2].startsWith("Адрес сервера сводных данных не читается")) << refusals[2].toStdString();
    EXPECT_EQ(refusals[3], "Не указан адрес сервера сводных данных.");
    EXPECT_EQ(list.MemDS->data(list.MemDS->index(1, 1), Qt::DisplayRole).toString(),
              "postgresql://hub.example:5432/talvik?sslmode=require");
    list.OKButtonClick();

    const std::vector<Site> loaded = LoadObjects();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].Kind, SiteKind::Firebird);
    EXPECT_EQ(loaded[0].Pass, "masterkey");
    EXPECT_EQ(loaded[1].Kind, SiteKind::Hub);
    EXPECT_EQ(loaded[1].Description, "Сеть");
    EXPECT_EQ(loaded[1].HubUri, "postgresql://hub.example:5432/talvik?sslmode=require");
    EXPECT_EQ(loaded[1].User, "anna");  // not SYSDBA: a hub's user is an analyst login
    EXPECT_EQ(loaded[1].Pass, "секрет");
    const QString hubKey = RegRoot() + "\\Objects\\Object2\\";
    EXPECT_EQ(ReadRegString(hubKey + "Kind", ""), "hub");
    EXPECT_NE(ReadRegString(hubKey + "Pass", ""), "секрет");

    // Edited back into a station database, the key holds no hub any more.
    list.FormActivate();
    list.DBGrid->selectRow(1);
    b.whenShown<TObjectEditForm>([&](TObjectEditForm& e) {
        EXPECT_EQ(e.KindCB->currentIndex(), 1);
        EXPECT_EQ(e.HubUriEdit->text(), "postgresql://hub.example:5432/talvik?sslmode=require");
        e.KindCB->setCurrentIndex(0);
        e.HostNameEdit->setText("station2");
        e.HubUriEdit->clear();
        QTest::mouseClick(e.OKButton, Qt::LeftButton);
    });
    list.EditButtonClick();
    list.OKButtonClick();
    EXPECT_EQ(LoadObjects()[1].Kind, SiteKind::Firebird);
    EXPECT_EQ(LoadObjects()[1].Host, "station2");
}

// Where a report's period ends and when a site's data in the hub falls short of it.
TEST(HubReport, PeriodEndsAndFreshness)
{
    auto wall = [](int y, int m, int d, int h, int mi, int sec = 0) { return QDateTime(QDate(y, m, d), QTime(h, mi, sec), Qt::UTC); };
    const ReportInputs in{QDate(2026, 12, 9), QTime(8, 15), QTime(12, 34), QVariant()};
    const QDateTime ends[kReportKinds] = {wall(2027, 1, 1, 0, 0),   wall(2027, 1, 1, 0, 0),   wall(2027, 1, 1, 0, 0),
                                          wall(2027, 1, 1, 0, 0),   wall(2026, 12, 14, 0, 0), wall(2026, 12, 9, 12, 40),
                                          wall(2026, 12, 9, 12, 40), wall(2026, 12, 9, 12, 40)};
    for (int kind = 0; kind < kReportKinds; ++kind) EXPECT_EQ(ReportPeriodEnd(ReportKind(kind), in), ends[kind]) << kind;
    EXPECT_EQ(ReportPeriodEnd(ReportKind::MonthDays, {QDate(2026, 2, 1), {}, {}, {}}), wall(2026, 3, 1, 0, 0));
    EXPECT_EQ(ReportPeriodEnd(ReportKind::Day10Min, {QDate(2026, 12, 9), QTime(0, 0), QTime(23, 55), {}}), wall(2026, 12, 10, 0, 0));

    const QDateTime now = wall(2026, 12, 13, 14, 37, 20);
    const QDateTime dayEnd = wall(2026, 12, 14, 0, 0);
    const struct {
        QDateTime until, end;
        const char* note;
    } cases[] = {
        {wall(2026, 12, 13, 14, 30), dayEnd, ""},  // the running span is counted at the station too
        {wall(2026, 12, 13, 14, 29, 59), dayEnd, "Север: данные до 14:29"},
        {wall(2026, 12, 13, 12, 40), wall(2026, 12, 13, 12, 40), ""},  // the period ends earlier
        {wall(2026, 12, 13, 12, 30), wall(2026, 12, 13, 12, 40), "Север: данные до 12:30"},
        {wall(2026, 12, 12, 23, 50), dayEnd, "Север: данные до 12.12.2026 23:50"},
        {wall(2026, 12, 12, 23, 50), wall(2026, 12, 12, 0, 0), ""},  // a past period
        {{}, wall(2026, 1, 1, 0, 0), "Север: данных нет"},
    };
    for (const auto& c : cases) EXPECT_EQ(FreshnessNote("Север", c.until, now, c.end), c.note) << c.until.toString().toStdString();
}

namespace {

struct Count {
    int net;
    QDateTime slot;
    int in;
};

// The same counts into a station database and, as the site's pusher sends them, into the hub.
void fillBoth(SiteDb& station, pg::Connection& hubSite, const std::vector<Count>& counts)
{
    fb::Connection c;
    station.db.connect(c);
    QString sql;
    std::vector<int> nets, ins, outs;
    std::vector<QDateTime> starts;
    for (const Count& n : counts) {
        sql += QString("UPDATE OR INSERT INTO COUNTERS (NET_NUM, REC_DATE, REC_TIME, INCOUNTER, OUTCOUNTER) "
                       "VALUES (%1, '%2', '%3', %4, 1) MATCHING (NET_NUM, REC_DATE, REC_TIME);\n")
                   .arg(n.net)
                   .arg(n.slot.date().toString(Qt::ISODate), n.slot.time().toString("HH:mm"))
                   .arg(n.in);
        nets.push_back(n.net);
        starts.push_back(n.slot);
        ins.push_back(n.in);
        outs.push_back(1);
    }
    fb::ExecuteScript(c, sql);
    pg::Transaction t(hubSite);
    hubSite.exec("SELECT talvik.push_counts($1, $2, $3, $4)",
                 {pg::ArrayLiteral(nets), pg::ArrayLiteral(starts), pg::ArrayLiteral(ins), pg::ArrayLiteral(outs)});
    t.commit();
}

// A site's own report of kind from its station database: R_COUNTER by row.
std::vector<qint64> stationReport(const SiteDb& site, int kind, const ReportInputs& inputs, std::vector<QVariant>* dates = nullptr)
{
    fb::Connection c;
    site.db.connect(c);
    fb::Transaction t(c);
    t.Params = fb::Transaction::ReadCommitted;
    fb::Query q(c, t);
    q.SetSQL(ReportQueryText(ReportKind(kind)));
    RunReportQuery(q, t, ReportKind(kind), inputs);
    std::vector<qint64> counts;
    for (int r = 0; r < q.RecordCount(); ++r) {
        counts.push_back(q.FieldByName(r, "R_COUNTER").AsInteger());
        if (dates) dates->push_back(q.Rows()[size_t(r)][size_t(q.FieldNames().indexOf("R_DATE"))]);
    }
    return counts;
}

}  // namespace

// A hub entry: for every report kind the chain's total read from the hub
// equals the sum of the sites' own reports, "По объектам" puts each site's
// own report beside it, and a site whose data in the hub ends early is named
// with the time its data reaches.
TEST(ViewerForm, AHubsChainEqualsTheSitesOwnReportsAndNamesASiteBehind)
{
    if (!serverAvailable()) GTEST_SKIP() << "no Firebird server configured";
    ViewerBench b;
    HubBench hub;
    SiteDb north({"Вход 1", "Вход 2"});
    SiteDb south({"Юг"});
    SiteDb east({"Восток 1", "Восток 2"});
    pg::Connection northHub = hub.addSite("Север", "Europe/Moscow");
    pg::Connection southHub = hub.addSite("Юг", "Europe/Kaliningrad");
    pg::Connection eastHub = hub.addSite("Восток", "Asia/Vladivostok");
    // The SiteDb's own record (10:00 of 07.12.2026, 10 per device number) sent too; then days,
    // weeks, months and the day's spans the kinds add up differently.
    auto at = [](int y, int m, int d, int h, int min) { return QDateTime(QDate(y, m, d), QTime(h, min)); };
    fillBoth(north, northHub, {{1, at(2026, 12, 7, 10, 0), 10}, {2, at(2026, 12, 7, 10, 0), 20}, {1, at(2026, 12, 7, 10, 20), 3},
                               {2, at(2026, 12, 7, 10, 50), 4}, {1, at(2026, 12, 7, 23, 50), 7}, {1, at(2026, 12, 6, 9, 0), 11},
                               {2, at(2026, 11, 30, 12, 0), 5}, {1, at(2026, 1, 1, 0, 0), 2}, {1, at(2025, 12, 31, 23, 50), 9}});  // the last slot of the year before
    fillBoth(south, southHub, {{1, at(2026, 12, 7, 10, 0), 10}, {1, at(2026, 12, 7, 0, 0), 6}, {1, at(2026, 12, 7, 10, 10), 8},
                               {1, at(2026, 12, 13, 18, 30), 1}, {1, at(2026, 3, 2, 8, 0), 12}});
    fillBoth(east, eastHub, {{1, at(2026, 12, 7, 10, 0), 10}, {2, at(2026, 12, 7, 10, 0), 20}, {2, at(2026, 12, 7, 12, 30), 15},
                             {1, at(2026, 12, 8, 13, 20), 5}, {2, at(2026, 6, 15, 23, 40), 30}});
    // Two sites up to date (a station clock a little ahead), one whose pushes stopped on 07.12 at 12:40.
    const std::pair<pg::Connection*, const char*> current[] = {{&northHub, "Europe/Moscow"}, {&southHub, "Europe/Kaliningrad"}};
    for (const auto& [site, zone] : current)
        site->exec(QString("SELECT talvik.push_ack(1, (now() AT TIME ZONE '%1') + interval '1 hour')").arg(zone));
    eastHub.exec("SELECT talvik.push_ack(1, '2026-12-07 12:40:25')");

    SaveObjects({{"Север", north.host(), north.path(), north.db.password()},
                 {"Юг", south.host(), south.path(), south.db.password()},
                 hub.entry("Сеть")});
    TDM dm;
    TObjectEditForm edit;
    TObjectListForm list(edit);
    TViewerForm form(dm, list);
    form.FormActivate();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_TRUE(ready(form));
    form.activateWindow();
    form.ObjectCB->setFocus();
    QTest::keyClick(form.ObjectCB, Qt::Key_End);
    ASSERT_EQ(form.ObjectCB->currentText(), "Сеть");
    ASSERT_TRUE(form.HubChosen());
    ASSERT_EQ(form.DeviceCB->count(), 1);
    EXPECT_EQ(form.DeviceCB->currentText(), "Все счетчики");
    EXPECT_TRUE(form.BySitesCheckBox->isEnabled());
    bool built = false;
    QObject::connect(&form, &TViewerForm::chainBuilt, [&] { built = true; });

    const ReportInputs inputs{QDate(2026, 12, 7), QTime(0, 0), QTime(23, 59), QVariant()};
    for (int kind = 0; kind < kReportKinds; ++kind) {
        std::vector<QVariant> dates;
        std::vector<std::vector<qint64>> perSite;
        for (const SiteDb* site : {&north, &south, &east}) perSite.push_back(stationReport(*site, kind, inputs, site == &north ? &dates : nullptr));
        std::vector<qint64> expected(perSite[0].size());
        for (const auto& site : perSite) {
            ASSERT_EQ(site.size(), expected.size());
            for (size_t r = 0; r < site.size(); ++r) expected[r] += site[r];
        }
        for (const bool bySite : {false, true}) {
            QTest::mouseClick(form.ClearButton, Qt::LeftButton);
            form.ReportComboBox->setCurrentIndex(kind);
            form.DateEdit->setDate(inputs.date);
            if (form.BySitesCheckBox->isChecked() != bySite) QTest::mouseClick(form.BySitesCheckBox, Qt::LeftButton);
            b.boxes.clear();
            built = false;
            QTest::mouseClick(form.ExecButton, Qt::LeftButton);
            ASSERT_TRUE(waitEvents([&] { return built; }, 30000)) << kind;
            ASSERT_TRUE(form.Built(1)) << kind;
            const fb::Query& chain = *form.ReportDataSets[0];
            const QStringList fields = bySite ? QStringList{"R_DATE", "Север", "Юг", "Восток", "R_COUNTER"}
                                              : QStringList{"R_DATE", "R_COUNTER"};
            ASSERT_EQ(chain.FieldNames(), fields) << kind;
            ASSERT_EQ(size_t(chain.RecordCount()), expected.size()) << kind;
            for (int r = 0; r < chain.RecordCount(); ++r) {
                const auto& row = chain.Rows()[size_t(r)];
                EXPECT_EQ(row[0], dates[size_t(r)]) << kind << ' ' << r;  // a DATE, or a TIME for the day kinds
                EXPECT_EQ(row.back().toLongLong(), expected[size_t(r)]) << kind << ' ' << r;
                for (size_t site = 0; bySite && site < 3; ++site)
                    EXPECT_EQ(row[site + 1].toLongLong(), perSite[site][size_t(r)]) << kind << ' ' << r;
            }
            // The site behind is named, in the label and in a box; the others are not.
            ASSERT_EQ(b.boxes.size(), 1u) << kind;
            EXPECT_TRUE(b.boxes[0].first.contains("Восток: данные до 07.12.2026 12:40")) << b.boxes[0].first.toStdString();
            EXPECT_FALSE(b.boxes[0].first.contains("Север"));
            EXPECT_FALSE(b.boxes[0].first.contains("Юг"));
            EXPECT_TRUE(form.ChainLabel->isVisible());
            EXPECT_TRUE(form.ChainLabel->toolTip().contains("Восток: данные до 07.12.2026 12:40"));
            EXPECT_TRUE(form.DBChart->Series[0].title.endsWith("Сеть. Все объекты (неполные данные)"))
                << form.DBChart->Series[0].title.toStdString();
        }
    }

    // With every site's data up to date the total is whole: nothing named.
    eastHub.exec("SELECT talvik.push_ack(1, (now() AT TIME ZONE 'Asia/Vladivostok') + interval '1 hour')");
    QTest::mouseClick(form.ClearButton, Qt::LeftButton);
    b.boxes.clear();
    built = false;
    QTest::mouseClick(form.ExecButton, Qt::LeftButton);
    ASSERT_TRUE(waitEvents([&] { return built; }, 30000));
    EXPECT_TRUE(b.boxes.empty());
    EXPECT_FALSE(form.ChainLabel->isVisible());
    EXPECT_TRUE(form.DBChart->Series[0].title.endsWith("Сеть. Все объекты"));

    // "Все объекты" is the station databases of the list, read from each: the hub is no site of it.
    QTest::keyClick(form.ObjectCB, Qt::Key_Home);
    ASSERT_EQ(form.ObjectCB->currentText(), "Все объекты");
    form.ReportComboBox->setCurrentIndex(4);
    b.boxes.clear();
    built = false;
    QTest::mouseClick(form.ExecButton, Qt::LeftButton);
    ASSERT_TRUE(waitEvents([&] { return built; }, 30000));
    EXPECT_TRUE(b.boxes.empty());
    EXPECT_TRUE(form.DBChart->Series[0].title.endsWith("Все объекты (2 из 2)")) << form.DBChart->Series[0].title.toStdString();
    EXPECT_EQ(form.ReportDataSets[0]->FieldNames(), QStringList({"R_DATE", "Север", "Юг", "R_COUNTER"}));
    // A station database chosen again works as before.
    QTest::keyClick(form.ObjectCB, Qt::Key_Down);
    ASSERT_EQ(form.ObjectCB->currentText(), "Север");
    ASSERT_TRUE(ready(form));
    EXPECT_EQ(form.DeviceCB->count(), 3);
    EXPECT_FALSE(form.BySitesCheckBox->isEnabled());
}

// A hub that cannot be used: its error in the existing box, the window keeps
// handling events meanwhile and goes on with the next build.
TEST(ViewerForm, AHubThatCannotBeReachedIsToldAndTheWindowGoesOn)
{
    ViewerBench b;
    HubBench hub;
    QTcpServer silent;  // takes the connection and never answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    Site silentHub = hub.entry("Молчит");
    silentHub.HubUri = QString("postgresql://127.0.0.1:%1/viewer_hub").arg(silent.serverPort());
    silentHub.ConnectTimeout = 2;
    Site closedHub = hub.entry("Закрыт");
    closedHub.HubUri = "postgresql://127.0.0.1:1/viewer_hub";
    Site wrongPassword = hub.entry("Чужой");
    wrongPassword.Pass = "wrong";
    Site passwordInUri = hub.entry("Пароль");  // written by hand into the settings
    passwordInUri.HubUri = QString("postgresql://viewer_anna:anna-pw@127.0.0.1:%1/viewer_hub").arg(hub.server.port());
    SaveObjects({silentHub, closedHub, wrongPassword, passwordInUri, hub.entry("Сеть")});
    TDM dm;
    TObjectEditForm edit;
    TObjectListForm list(edit);
    TViewerForm form(dm, list);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    bool built = false;
    QObject::connect(&form, &TViewerForm::chainBuilt, [&] { built = true; });
    const struct {
        const char* site;
        const char* reason;
    } cases[] = {{"Молчит", "timeout|тайм-аут"}, {"Закрыт", "127.0.0.1"}, {"Чужой", "password authentication failed"},
                 {"Пароль", "не должен содержать пароль"}};  // libpq's own words in the user's language
    for (const auto& c : cases) {
        form.ObjectCB->setCurrentIndex(form.ObjectCB->findText(c.site));
        ASSERT_TRUE(form.HubChosen());
        b.boxes.clear();
        built = false;
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(form.ExecButton, Qt::LeftButton);
        EXPECT_TRUE(form.Busy());
        EXPECT_FALSE(form.ExecButton->isEnabled());
        const bench::EventGaps gaps;
        ASSERT_TRUE(waitEvents([&] { return built; }, 20000)) << c.site;
        EXPECT_LT(gaps.longestMs(), 1000.0 * silentHub.ConnectTimeout) << c.site;  // a blocking connection would stall for the silent hub's time-out
        if (QString(c.site) == "Молчит") {
            EXPECT_GE(clock.elapsed(), 1500);  // given up after its time-out, not at once
        }
        EXPECT_FALSE(form.Built(1));
        ASSERT_EQ(b.boxes.size(), 1u) << c.site;
        EXPECT_TRUE(b.boxes[0].first.startsWith("Не удается подключится к базе данных.")) << b.boxes[0].first.toStdString();
        EXPECT_TRUE(b.boxes[0].first.contains(QRegularExpression(c.reason))) << b.boxes[0].first.toStdString();
        EXPECT_FALSE(b.boxes[0].first.contains("anna-pw"));
        EXPECT_TRUE(form.ObjectCB->isEnabled());
        EXPECT_TRUE(form.ExecButton->isEnabled());
    }
    // The hub reached: an empty chain of no sites, its periods all 0.
    form.ObjectCB->setCurrentIndex(form.ObjectCB->findText("Сеть"));
    form.ReportComboBox->setCurrentIndex(3);
    b.boxes.clear();
    built = false;
    QTest::mouseClick(form.ExecButton, Qt::LeftButton);
    ASSERT_TRUE(waitEvents([&] { return built; }, 20000));
    EXPECT_TRUE(b.boxes.empty());
    ASSERT_TRUE(form.Built(1));
    EXPECT_EQ(form.ReportDataSets[0]->RecordCount(), form.DateEdit->date().daysInMonth());
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");  // xcb for review pictures
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
