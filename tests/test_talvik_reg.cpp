// The talvik-reg command-line tool, run as a separate process.
#include "testsupport/TempConfig.h"
#include "platform/Registry.h"
#include "settings/QuickReg.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

using namespace talvik;

namespace {

struct ToolRun {
    int code;
    QString out;
};

// Runs the tool as a child process, writes input to its stdin and closes it, so a confirmation
// prompt reads that input and then end of input; with the default empty input a prompt sees only
// end of input. The wait is capped at 10000 ms and its result is not checked.
ToolRun reg(const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    p.start(TALVIK_REG_PROGRAM, args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(10000);
    // Standard output is read in full before standard error, so their interleaving is lost; the
    // tests only use contains(), which does not depend on that order.
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError())};
}

}  // namespace

TEST(TalvikReg, AddQueryExportImportDelete)
{
    TempConfig cfg;
    // The tool is given the HKLM short form while the in-process reads spell out
    // HKEY_LOCAL_MACHINE, so each check also shows that both spellings reach one key.
    const QString key = "HKLM\\SOFTWARE\\Ostrel\\Talvik2\\Common";
    EXPECT_EQ(reg({"add", key, "/v", "RefreshInterval", "/t", "REG_DWORD", "/d", "15"}).code, 0);
    // Without /t the value is stored as a string, as the ReadRegString check below shows; Cyrillic
    // fits code page 1251, so it is kept.
    EXPECT_EQ(reg({"add", key, "/v", "HostName", "/d", "сервер"}).code, 0);
    EXPECT_EQ(reg({"add", key, "/v", "RepDate", "/t", "REG_BINARY", "/d", "0000000000c0e240"}).code, 0);
    EXPECT_EQ(ReadRegInteger("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\RefreshInterval", 10), 15);
    EXPECT_EQ(ReadRegString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\HostName", ""), "сервер");
    // Text that code page 1251 cannot hold is refused, not stored as '?'.
    const ToolRun refused = reg({"add", key, "/v", "HostName", "/d", "東京", "/f"});
    // A refused add must leave the earlier value in place, and the in-process WriteRegString
    // refuses the same text by returning false.
    EXPECT_NE(refused.code, 0);
    EXPECT_FALSE(refused.out.contains("completed successfully")) << refused.out.toStdString();
    EXPECT_EQ(ReadRegString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\HostName", ""), "сервер");
    EXPECT_FALSE(WriteRegString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\HostName", "東京", true));
    EXPECT_EQ(ReadRegString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\HostName", ""), "сервер");

    // Without /f an existing value is overwritten only when confirmed.
    EXPECT_NE(reg({"add", key, "/v", "HostName", "/d", "other"}, "n\n").code, 0);
    // The first attempt answers "n" and fails; only this confirmation lets the value be
    // overwritten.
    EXPECT_EQ(reg({"add", key, "/v", "HostName", "/d", "other"}, "yes\n").code, 0);
    EXPECT_NE(reg({"add", key, "/v", "X", "/t", "REG_DWORD", "/d", "ten"}).code, 0);

    const ToolRun q = reg({"query", key});
    EXPECT_EQ(q.code, 0);
    // The decimal 15 added above is printed as 0xf, with four spaces between the columns.
    EXPECT_TRUE(q.out.contains("RefreshInterval    REG_DWORD    0xf")) << q.out.toStdString();
    EXPECT_TRUE(q.out.contains("RepDate    REG_BINARY    0000000000C0E240")) << q.out.toStdString();
    EXPECT_NE(reg({"query", key, "/v", "Nothing"}).code, 0);

    const QString file = cfg.path() + "/export.reg";
    // Exporting the parent key takes in the whole subtree, so the import below can restore
    // RefreshInterval after the tree is deleted.
    ASSERT_EQ(reg({"export", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel", file}).code, 0);
    EXPECT_EQ(reg({"delete", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel", "/f"}).code, 0);
    // After the delete, the read falls back to its default of 10.
    EXPECT_EQ(ReadRegInteger("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\RefreshInterval", 10), 10);
    ASSERT_EQ(reg({"import", file}).code, 0);
    EXPECT_EQ(ReadRegInteger("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\RefreshInterval", 10), 15);
    // Empty stdin gives no answer, which the tool treats as not confirmed and reports with exit
    // code exactly 1.
    EXPECT_EQ(reg({"delete", key, "/v", "HostName"}, "").code, 1);  // not confirmed
    EXPECT_EQ(reg({"delete", key, "/v", "HostName", "/f"}).code, 0);
    EXPECT_EQ(ReadRegString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\HostName", "gone"), "gone");
    // A path under an unknown root is refused rather than created.
    EXPECT_NE(reg({"query", "HKEY_NOWHERE\\X"}).code, 0);
}

// Keys too deep or too long and texts too large are refused with a reason,
// whether they come from an import, a command line or a hive file.
TEST(TalvikReg, BoundsOnDepthNameAndSize)
{
    TempConfig cfg;
    // Builds an HKEY_CURRENT_USER path with depth components, each nameLength 'k' characters;
    // chain(3, 2) gives "HKEY_CURRENT_USER\kk\kk\kk".
    auto chain = [](int depth, int nameLength = 1) {
        QStringList parts;
        for (int i = 0; i < depth; ++i) parts << QString(nameLength, u'k');
        return QStringLiteral("HKEY_CURRENT_USER\\") + parts.join(u'\\');
    };
    // Truncate makes each call replace the previous file, so each case imports only its own key
    // with one dword value v=1.
    auto importing = [&](const QString& key) {
        const QString file = cfg.path() + "/import.reg";
        QFile f(file);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(("REGEDIT4\n\n[" + key + "]\n\"v\"=dword:00000001\n").toUtf8());
        f.close();
        return reg({"import", file});
    };
    // Accepted cases use an empty reason because contains("") is always true. The rejected reasons
    // expect kMaxKeyDepth + 1 to read as 513 levels and kMaxKeyNameLength + 1 as 256 characters.
    const struct {
        QString key;
        bool accepted;
        const char* reason;
    } cases[] = {
        {chain(kMaxKeyDepth), true, ""},
        {chain(kMaxKeyDepth + 1), false, "nested 513 levels deep"},
        {chain(4000), false, "nested 4000 levels deep"},
        {chain(3, kMaxKeyNameLength), true, ""},
        {chain(3, kMaxKeyNameLength + 1), false, "key name of 256 characters"},
    };
    // Each path goes through both import and add, and both must accept or refuse it alike, with
    // the same reason.
    for (const auto& c : cases) {
        const ToolRun imported = importing(c.key);
        EXPECT_EQ(imported.code == 0, c.accepted) << imported.out.toStdString();
        EXPECT_TRUE(imported.out.contains(c.reason)) << imported.out.toStdString();
        const ToolRun added = reg({"add", c.key, "/v", "w", "/t", "REG_DWORD", "/d", "2", "/f"});
        EXPECT_EQ(added.code == 0, c.accepted) << added.out.toStdString();
        EXPECT_TRUE(added.out.contains(c.reason)) << added.out.toStdString();
    }
    // The deepest accepted key now holds w=2, written by the add with /f.
    const ToolRun deepest = reg({"query", chain(kMaxKeyDepth)});
    EXPECT_EQ(deepest.code, 0);
    EXPECT_TRUE(deepest.out.contains("REG_DWORD    0x2")) << deepest.out.toStdString();

    // A hive file beyond the size bound is read by nobody and left as it is.
    const QString hive = Registry().hivePath("HKEY_LOCAL_MACHINE");
    QFile big(hive);
    ASSERT_TRUE(big.open(QIODevice::WriteOnly | QIODevice::Truncate));
    big.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Big]\n\"v\"=hex:");
    // Every "000" becomes "00,", so the length stays 3 * (kMaxRegTextBytes / 3 + 10), at least
    // kMaxRegTextBytes + 28; for a bound of 9 that is 39 bytes of "00,00,…". With the header the
    // file exceeds the bound.
    big.write(QByteArray(3 * (kMaxRegTextBytes / 3 + 10), '0').replace("000", "00,"));
    big.write("00\n");
    big.close();
    // The size is recorded to show that the refused add below does not rewrite the file.
    const qint64 size = QFileInfo(hive).size();
    const ToolRun query = reg({"query", "HKLM\\Big"});
    EXPECT_NE(query.code, 0);
    EXPECT_TRUE(query.out.contains("larger than the 8 MiB")) << query.out.left(300).toStdString();
    EXPECT_NE(reg({"add", "HKLM\\Big", "/v", "x", "/d", "y", "/f"}).code, 0);
    EXPECT_EQ(QFileInfo(hive).size(), size);
    EXPECT_EQ(ReadRegString("HKEY_LOCAL_MACHINE\\Big\\x", "none"), "none");
    // Removing the hive lets the final check show that a failed import creates none.
    ASSERT_TRUE(QFile::remove(hive));

    // An import too large says so without a line, and changes nothing.
    const QString file = cfg.path() + "/big.reg";
    QFile text(file);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly | QIODevice::Truncate));
    text.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Big]\n\"v\"=\"");
    // The payload alone equals the bound, so with the header and quotes the text exceeds it.
    text.write(QByteArray(kMaxRegTextBytes, 'x'));
    text.write("\"\n");
    text.close();
    const ToolRun tooLarge = reg({"import", file});
    EXPECT_NE(tooLarge.code, 0);
    EXPECT_TRUE(tooLarge.out.contains("the text is larger than the 8 MiB")) << tooLarge.out.left(300).toStdString();
    EXPECT_FALSE(QFile::exists(hive));
}

// What an import cannot store as it stands is refused with its line, as add
// refuses it, and nothing of that import is stored.
TEST(TalvikReg, ImportRefusesStringsItWouldChange)
{
    TempConfig cfg;
    const QString file = cfg.path() + "/import.reg";
    // Text with NULs in it, whole.
    auto bytes = []<size_t N>(const char (&text)[N]) { return QByteArray(text, N - 1); };
    const QByteArray key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common]\n";
    const QByteArray autoRead = "\"AutoRead\"=dword:00000001\n";
    const struct {
        QByteArray text;  // after REGEDIT4 and an empty line
        const char* reason;
    } cases[] = {
        {key + "\"GDBPath\"=\"/srv/\xe6\x97\xa5\xe6\x9c\xac/x.gdb\"\n" + autoRead,
         "line 4: a string value with characters that code page 1251 cannot hold"},
        {key + bytes("\"GDBPath\"=\"x\0y\"\n") + autoRead, "line 4: a string value with a NUL character"},
        {key + autoRead + bytes("\"GDB\0Path\"=\"x.gdb\"\n"), "line 5: a value name with a NUL character"},
        {bytes("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Com\0mon]\n") + autoRead,
         "line 3: a key name with a NUL character"},
        {key + autoRead + bytes("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\\0]\n\"GDBPath\"=\"x.gdb\"\n"),
         "line 5: a key name with a NUL character"},
    };
    for (const auto& c : cases) {
        // Labels any failure in this iteration with the case's reason.
        SCOPED_TRACE(c.reason);
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("REGEDIT4\n\n" + c.text);
        f.close();
        const ToolRun imported = reg({"import", file});
        EXPECT_NE(imported.code, 0);
        EXPECT_TRUE(imported.out.contains(c.reason)) << imported.out.toStdString();
        EXPECT_FALSE(imported.out.contains("completed successfully"));
        // The same values are checked after every case, so nothing from any earlier refused import
        // may have been stored either.
        EXPECT_EQ(ReadRegString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\GDBPath", "none"), "none");
        EXPECT_EQ(ReadRegInteger("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\AutoRead", 0), 0);
    }
    // Cyrillic, which the code page holds, is imported.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The file is written as UTF-8, and the Cyrillic path must read back unchanged.
    f.write(QString("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common]\n\"GDBPath\"=\"/srv/склад.gdb\"\n").toUtf8());
    f.close();
    EXPECT_EQ(reg({"import", file}).code, 0);
    EXPECT_EQ(ReadRegString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\GDBPath", ""), "/srv/склад.gdb");
}
