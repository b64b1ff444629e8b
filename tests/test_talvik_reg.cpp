// The talvik-reg command-line tool, run as a separate process.
#include "TempConfig.h"
#include "settings/QuickReg.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

using namespace talvik;

namespace {

struct ToolRun {
    int code;
    QString out;
};

ToolRun reg(const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    p.start(TALVIK_REG_PROGRAM, args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(10000);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError())};
}

}  // namespace

TEST(TalvikReg, AddQueryExportImportDelete)
{
    TempConfig cfg;
    const QString key = "HKLM\\SOFTWARE\\Ostrel\\Talvik2\\Common";
    EXPECT_EQ(reg({"add", key, "/v", "RefreshInterval", "/t", "REG_DWORD", "/d", "15"}).code, 0);
    EXPECT_EQ(reg({"add", key, "/v", "HostName", "/d", "сервер"}).code, 0);
    EXPECT_EQ(reg({"add", key, "/v", "RepDate", "/t", "REG_BINARY", "/d", "0000000000c0e240"}).code, 0);
    EXPECT_EQ(ReadRegInteger("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\RefreshInterval", 10), 15);
    EXPECT_EQ(ReadRegString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\HostName", ""), "сервер");
    // Text that code page 1251 cannot hold is refused, not stored as '?'.
    const ToolRun refused = reg({"add", key, "/v", "HostName", "/d", "東京", "/f"});
    EXPECT_NE(refused.code, 0);
    EXPECT_FALSE(refused.out.contains("completed successfully")) << refused.out.toStdString();
    EXPECT_EQ(ReadRegString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\HostName", ""), "сервер");
    EXPECT_FALSE(WriteRegString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\HostName", "東京", true));
    EXPECT_EQ(ReadRegString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\HostName", ""), "сервер");

    // Without /f an existing value is overwritten only when confirmed.
    EXPECT_NE(reg({"add", key, "/v", "HostName", "/d", "other"}, "n\n").code, 0);
    EXPECT_EQ(reg({"add", key, "/v", "HostName", "/d", "other"}, "yes\n").code, 0);
    EXPECT_NE(reg({"add", key, "/v", "X", "/t", "REG_DWORD", "/d", "ten"}).code, 0);

    const ToolRun q = reg({"query", key});
    EXPECT_EQ(q.code, 0);
    EXPECT_TRUE(q.out.contains("RefreshInterval    REG_DWORD    0xf")) << q.out.toStdString();
    EXPECT_TRUE(q.out.contains("RepDate    REG_BINARY    0000000000C0E240")) << q.out.toStdString();
    EXPECT_NE(reg({"query", key, "/v", "Nothing"}).code, 0);

    const QString file = cfg.path() + "/export.reg";
    ASSERT_EQ(reg({"export", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel", file}).code, 0);
    EXPECT_EQ(reg({"delete", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel", "/f"}).code, 0);
    EXPECT_EQ(ReadRegInteger("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\RefreshInterval", 10), 10);
    ASSERT_EQ(reg({"import", file}).code, 0);
    EXPECT_EQ(ReadRegInteger("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\RefreshInterval", 10), 15);
    EXPECT_EQ(reg({"delete", key, "/v", "HostName"}, "").code, 1);  // not confirmed
    EXPECT_EQ(reg({"delete", key, "/v", "HostName", "/f"}).code, 0);
    EXPECT_EQ(ReadRegString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\HostName", "gone"), "gone");
    EXPECT_NE(reg({"query", "HKEY_NOWHERE\\X"}).code, 0);
}
