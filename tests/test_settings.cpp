// Settings by registry path on the registry stand-in: defaults, types,
// creation, refusals, corrupt hives, concurrent writers and passwords.
#include "testsupport/TempConfig.h"
#include "platform/Cp1251.h"
#include "platform/Error.h"
#include "settings/Passwords.h"
#include "settings/QuickReg.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace talvik;

namespace {

// The trailing backslash lets a value name be appended directly. Everything before the last
// backslash is the key, and the part after it is the value name.
const QString kCommon = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common\\";

// Returns an empty array when the file cannot be opened, so a hive that does not exist compares
// equal to an empty one. Tests use it to snapshot a hive's bytes before and after an operation.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Parent folders are made first because reads create none, so a hive's folder may not exist yet.
// An ASSERT inside this void helper only returns from the helper, not from the calling test.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

}  // namespace

// Absent values must give the caller's default without creating a folder or changing an existing
// hive.
TEST(Settings, ReadsGiveDefaultsAndCreateNothing)
{
    TempConfig cfg;
    EXPECT_EQ(ReadRegInteger(kCommon + "RefreshInterval", 10), 10);
    EXPECT_TRUE(ReadRegBool(kCommon + "LocalConnect", true));
    EXPECT_EQ(ReadRegString(kCommon + "HostName", "localhost"), "localhost");
    EXPECT_EQ(ReadRegDate(kCommon + "RepDate", 123.5), 123.5);
    EXPECT_FALSE(QFileInfo::exists(cfg.path() + "/Ostrel"));

    // This value is written only so that a hive file exists whose bytes can be compared across
    // reads of a missing value and of a missing key.
    ASSERT_TRUE(WriteRegInteger(kCommon + "Other", 1, true));
    const QByteArray before = readFile(cfg.hive());
    EXPECT_EQ(ReadRegInteger(kCommon + "Missing", -7), -7);
    EXPECT_EQ(ReadRegInteger("HKEY_LOCAL_MACHINE\\SOFTWARE\\Nowhere\\X", 3), 3);
    EXPECT_EQ(readFile(cfg.hive()), before);
}

TEST(Settings, WritesCreateTheWholePathOnlyWithTheCreateFlag)
{
    TempConfig cfg;
    // Without the create flag, a write to a key that does not exist yet fails and writes nothing.
    EXPECT_FALSE(WriteRegInteger(kCommon + "RefreshInterval", 30, false));
    EXPECT_TRUE(WriteRegInteger(kCommon + "RefreshInterval", 30, true));
    EXPECT_EQ(ReadRegInteger(kCommon + "RefreshInterval", 10), 30);
    // Once the key exists the flag is not needed, and a negative integer is stored as well.
    EXPECT_TRUE(WriteRegInteger(kCommon + "RefreshInterval", -5, false));  // the key exists now
    // Value names are matched regardless of case: the lower-case name reads the -5 just written.
    EXPECT_EQ(ReadRegInteger(kCommon + "refreshinterval", 10), -5);
    // The hive is text whose section header is the key path without the value name.
    EXPECT_TRUE(readFile(cfg.hive()).contains("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common]"));
    // The hive holds the scrambled database password: the user's alone.
    auto mode = [](const QString& path) {
        // A path that cannot be stat'ed leaves st zero-filled, giving mode 0, so both expectations
        // below fail. The 07777 mask drops the file-type bits and keeps only permission bits.
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(cfg.hive()), 0600u);
    EXPECT_EQ(mode(cfg.registryDir()), 0700u);
}

// The import text touches two hives. With the HKEY_CURRENT_USER hive read-only its part fails, and
// the HKEY_LOCAL_MACHINE part, listed first and writable, must not be written either.
TEST(Settings, AnImportIsAllOrNothing)
{
    TempConfig cfg;
    ASSERT_TRUE(WriteRegInteger(kCommon + "RefreshInterval", 30, true));
    ASSERT_TRUE(WriteRegString("HKEY_CURRENT_USER\\Software\\Test\\V", "x", true));
    ASSERT_TRUE(QFile::setPermissions(cfg.hive("HKEY_CURRENT_USER"), QFile::ReadOwner));  // read-only
    const QString text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common]\n"
                         "\"RefreshInterval\"=dword:00000063\n\n[HKEY_CURRENT_USER\\Software\\Test]\n\"V\"=\"y\"\n";
    QString error;
    EXPECT_FALSE(Registry().importText(text, &error));
    EXPECT_TRUE(error.contains("nothing was imported")) << error.toStdString();
    EXPECT_EQ(ReadRegInteger(kCommon + "RefreshInterval", 0), 30);  // the first hive is untouched too
    EXPECT_EQ(ReadRegString("HKEY_CURRENT_USER\\Software\\Test\\V", ""), "x");
    // With write permission restored, the same text imports. Its dword is hexadecimal, so 00000063
    // reads back as 99.
    ASSERT_TRUE(QFile::setPermissions(cfg.hive("HKEY_CURRENT_USER"), QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_TRUE(Registry().importText(text, &error));
    EXPECT_EQ(ReadRegInteger(kCommon + "RefreshInterval", 0), 99);
}

// Root names are case-sensitive: a lower-case root is refused for writing, and reads as the
// default even after the proper-case value exists.
TEST(Settings, RootKeyNamesAreMatchedExactly)
{
    TempConfig cfg;
    const QString lower = "hkey_local_machine\\SOFTWARE\\Ostrel\\Talvik2\\Common\\AutoRead";
    EXPECT_FALSE(WriteRegBool(lower, true, true));
    ASSERT_TRUE(WriteRegBool(kCommon + "AutoRead", true, true));
    EXPECT_FALSE(ReadRegBool(lower, false));
    // An unknown root is refused, and so is a bare name with no backslash, since it has no key.
    EXPECT_FALSE(WriteRegBool("NOROOT\\X\\Y", true, true));
    EXPECT_FALSE(WriteRegBool("AutoRead", true, true));  // no key path at all
    // Each root has a hive file of its own, so this write creates a second file beside the default
    // hive.
    EXPECT_TRUE(WriteRegString("HKEY_CURRENT_USER\\Software\\X\\V", "v", true));
    EXPECT_TRUE(QFileInfo::exists(cfg.hive("HKEY_CURRENT_USER")));
}

// The hive is written by hand to cover stored forms. Any nonzero dword reads as true. An hex(2)
// value reads as its text with nothing expanded. An hex(1) string ends at its first zero byte, and
// an empty hex(1) gives an empty string rather than the default.
TEST(Settings, TypesAndTheirStoredForms)
{
    TempConfig cfg;
    writeFile(cfg.hive(), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common]\n"
                          "\"Two\"=dword:00000002\n\"Zero\"=dword:00000000\n"
                          "\"Expand\"=hex(2):25,50,41,54,48,25,00\n"
                          "\"Cut\"=hex(1):41,42,00,43,00\n\"Empty\"=hex(1):\n"
                          "\"Short\"=hex:01,02,03\n");
    EXPECT_TRUE(ReadRegBool(kCommon + "Two", false));
    EXPECT_FALSE(ReadRegBool(kCommon + "Zero", true));
    EXPECT_EQ(ReadRegString(kCommon + "Expand", ""), "%PATH%");
    EXPECT_EQ(ReadRegString(kCommon + "Cut", ""), "AB");
    EXPECT_EQ(ReadRegString(kCommon + "Empty", "x"), "");

    // Dates and times are doubles. 0.75 is stored under the binary hex: type as the eight bytes of
    // an IEEE double in little-endian order.
    const double when = toTDateTime(QDateTime(QDate(2026, 12, 12), QTime(23, 59, 59)));
    ASSERT_TRUE(WriteRegDate(kCommon + "RepDate", when, true));
    ASSERT_TRUE(WriteRegTime(kCommon + "RepEndTime", 0.75, true));
    EXPECT_EQ(ReadRegDate(kCommon + "RepDate", 0), when);
    EXPECT_EQ(ReadRegTime(kCommon + "RepEndTime", 0), 0.75);
    EXPECT_TRUE(readFile(cfg.hive()).contains("\"RepEndTime\"=hex:00,00,00,00,00,00,e8,3f"));

    // Each entry reads a value whose stored type does not fit the requested one. With no reporter
    // set, every such read must throw InvalidDataType. A read that returns normally is itself a
    // failure.
    struct Mismatch {
        const char* name;
        std::function<void()> read;
    } mismatches[] = {
        {"integer from a string", [] { ReadRegInteger(kCommon + "Expand", 0); }},
        {"string from an integer", [] { ReadRegString(kCommon + "Two", ""); }},
        {"date from 3 bytes", [] { ReadRegDate(kCommon + "Short", 0); }},
        {"bool from binary", [] { ReadRegBool(kCommon + "RepDate", false); }},
    };
    for (const auto& m : mismatches) {
        try {
            m.read();
            ADD_FAILURE() << m.name << " did not raise";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidDataType) << m.name;
            EXPECT_TRUE(e.text().startsWith("Invalid data type for '")) << e.text().toStdString();
        }
    }

    // A program that asks for reports gets its defaults, and each wrong value reported once.
    QStringList reports;
    // With a reporter set, the same mismatches return defaults instead of throwing. The repeated
    // Expand read is reported once, so five reads give four reports. The second report, for Two,
    // quotes its stored value 2.
    ReportWrongSettingTypes([&](const QString& text) { reports << text; });
    EXPECT_EQ(ReadRegInteger(kCommon + "Expand", 10), 10);
    EXPECT_EQ(ReadRegInteger(kCommon + "Expand", 10), 10);
    EXPECT_EQ(ReadRegString(kCommon + "Two", "x"), "x");
    EXPECT_EQ(ReadRegDate(kCommon + "Short", 5), 5);
    EXPECT_FALSE(ReadRegBool(kCommon + "RepDate", false));
    // Clearing the reporter restores the throwing behaviour that other tests expect.
    ReportWrongSettingTypes({});
    ASSERT_EQ(reports.size(), 4);
    EXPECT_TRUE(reports[0].startsWith("Параметр настройки «Expand» (раздел HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel"))
        << reports[0].toStdString();
    EXPECT_TRUE(reports[1].contains("значение неверного типа: 2.")) << reports[1].toStdString();
}

// Bytes 1 to 255 go through the single-byte code page to Unicode and back unchanged. Zero is left
// out because a stored string ends at its first zero byte.
TEST(Settings, EveryByteValueSurvivesAStringWriteAndRead)
{
    TempConfig cfg;
    QByteArray all;
    for (int b = 1; b < 256; ++b) all.append(char(b));
    const QString text = fromCp1251(all);
    ASSERT_TRUE(WriteRegString(kCommon + "All", text, true));
    EXPECT_EQ(toCp1251(ReadRegString(kCommon + "All", "")), all);
    ASSERT_TRUE(WriteRegString(kCommon + "Name", "Главный вход", true));
    // Non-Latin text is kept in the hive as literal UTF-8, not escaped.
    EXPECT_TRUE(QString::fromUtf8(readFile(cfg.hive())).contains("\"Name\"=\"Главный вход\""));
}

TEST(Settings, ARefusedWriteReturnsFalseAndChangesNothing)
{
    {
        TempConfig cfg;
        ASSERT_TRUE(WriteRegInteger(kCommon + "IndMode", 1, true));
        // A read-only hive refuses the write and keeps the old value.
        QFile::setPermissions(cfg.hive(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        EXPECT_FALSE(WriteRegInteger(kCommon + "IndMode", 2, true));
        EXPECT_EQ(ReadRegInteger(kCommon + "IndMode", 0), 1);
        // A writable hive inside a folder that cannot be written to still refuses the write.
        // Folder permissions are restored before cfg goes out of scope.
        QFile::setPermissions(cfg.registryDir(), QFile::ReadOwner | QFile::ExeOwner);
        QFile::setPermissions(cfg.hive(), QFile::ReadOwner | QFile::WriteOwner);
        EXPECT_FALSE(WriteRegInteger(kCommon + "IndMode", 2, true));
        EXPECT_EQ(ReadRegInteger(kCommon + "IndMode", 0), 1);
        QFile::setPermissions(cfg.registryDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    {
        TempConfig cfg;  // the place of the registry folder is taken by a file
        // A plain file in the folder's place makes the write fail rather than being replaced.
        writeFile(cfg.path() + "/Ostrel", "not a folder");
        EXPECT_FALSE(WriteRegInteger(kCommon + "IndMode", 2, true));
    }
}

// A hive with a line that is not an entry gives defaults on read and refuses writes, leaving its
// bytes as they were.
TEST(Settings, ACorruptHiveIsLeftForTheAdministrator)
{
    TempConfig cfg;
    const QByteArray garbage = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2\\Common]\n\"AutoRead\"=dword:1\nbroken line\n";
    writeFile(cfg.hive(), garbage);
    EXPECT_FALSE(ReadRegBool(kCommon + "AutoRead", false));
    EXPECT_FALSE(WriteRegBool(kCommon + "AutoRead", true, true));
    EXPECT_EQ(readFile(cfg.hive()), garbage);
    // A file of another root in this hive's place is not this hive.
    writeFile(cfg.hive("HKEY_USERS"), "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n");
    EXPECT_FALSE(WriteRegBool("HKEY_USERS\\X\\V", true, true));
}

// Parent and child write 150 distinct values each into one hive at the same time. All 300 must
// read back, so neither process's write may drop the other's.
TEST(Settings, ConcurrentWritersFromTwoProcessesLoseNothing)
{
    TempConfig cfg;
    constexpr int kEach = 150;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        for (int i = 0; i < kEach; ++i) failures += !WriteRegInteger(kCommon + QString("Child%1").arg(i), i, true);
        // Exit status 1 reports any failed write to the parent. _exit skips the child's atexit
        // handlers.
        _exit(failures == 0 ? 0 : 1);
    }
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(WriteRegInteger(kCommon + QString("Parent%1").arg(i), i, true));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(ReadRegInteger(kCommon + QString("Child%1").arg(i), -1), i);
        EXPECT_EQ(ReadRegInteger(kCommon + QString("Parent%1").arg(i), -1), i);
    }
}

// The registry root follows the program file's name without its extension, and ExeDir is its
// folder with a trailing slash. A renamed copy therefore gets its own root and does not see the
// first one's value.
TEST(Settings, ProgramPathsFollowTheProgramFile)
{
    TempConfig cfg;
    SetProgramPaths("/opt/talvik/bin/Talvik2");
    EXPECT_EQ(RegRoot(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2");
    EXPECT_EQ(ExeDir(), "/opt/talvik/bin/");
    ASSERT_TRUE(WriteRegInteger(RegRoot() + "\\Common\\RefreshInterval", 25, true));

    SetProgramPaths("/opt/talvik/bin/Talvik2copy.bin");
    EXPECT_EQ(RegRoot(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\Talvik2copy");
    EXPECT_EQ(ReadRegInteger(RegRoot() + "\\Common\\RefreshInterval", 10), 10);
}

TEST(Passwords, ScrambleWrapsAroundInBothDirections)
{
    QByteArray all;
    for (int b = 1; b < 256; ++b) all.append(char(b));
    QString text = fromCp1251(all);
    // false scrambles and true reverses it. All 255 byte values must survive the round trip,
    // including those whose sum with a key character passes 255.
    ScrambleText(text, kScrambleKey, false);
    EXPECT_NE(text, fromCp1251(all));
    ScrambleText(text, kScrambleKey, true);
    EXPECT_EQ(toCp1251(text), all);

    // First character pairs with the second key character ('7' = 0x37), the
    // seventh with the first ('k' = 0x6B); 0xF0 + 0x37 wraps to 0x27.
    QString s = fromCp1251(QByteArray("\xF0" "AAAAA" "\x01", 7));
    ScrambleText(s, kScrambleKey, false);
    EXPECT_EQ(toCp1251(s), QByteArray::fromHex("27b3b873b1a66c"));
    QString unchanged = "abc";
    // An empty key leaves the text as it was.
    ScrambleText(unchanged, "", false);
    EXPECT_EQ(unchanged, "abc");
}

TEST(Passwords, DatabasePasswordRule)
{
    TempConfig cfg;
    QTemporaryDir exeDir;
    writeFile(exeDir.path() + "/defaults.ini", "[Database]\nDefaultPassword=plumbfrog\n");
    SetProgramPaths(exeDir.path() + "/Talvik2");
    const QString dbp = RegRoot() + "\\Common\\DBP";

    // With nothing stored, the password comes from defaults.ini beside the program file.
    EXPECT_EQ(ReadDatabasePassword(dbp), "plumbfrog");
    ASSERT_TRUE(WriteRegString(dbp, "plumbfrog", true));  // stored undecoded, used as it is
    EXPECT_EQ(ReadDatabasePassword(dbp), "plumbfrog");
    // The stored form differs from the password, yet ReadDatabasePassword returns the password
    // itself.
    ASSERT_TRUE(WriteScrambledPassword(dbp, "masterkey"));
    EXPECT_NE(ReadRegString(dbp, ""), "masterkey");
    EXPECT_EQ(ReadDatabasePassword(dbp), "masterkey");
    EXPECT_EQ(ReadScrambledPassword(RegRoot() + "\\Common\\AP"), "");  // no administrator password
}

TEST(Passwords, EveryStorablePasswordReadsBackExactly)
{
    TempConfig cfg;
    SetProgramPaths("/nowhere/Talvik2");
    const QString ap = RegRoot() + "\\Common\\AP";
    int refused = 0;
    // Each code page character at each of the key's seven positions.
    for (int pos = 0; pos < 7; ++pos) {
        for (int b = 1; b < 256; ++b) {
            const QString password = QString(pos, 'x') + fromCp1251(QByteArray(1, char(b))) + "Пароль";
            // A non-empty problem means the password cannot be stored. WriteScrambledPassword must
            // then refuse it too.
            const QString problem = PasswordStorageProblem(password);
            if (!problem.isEmpty()) {
                ++refused;
                EXPECT_FALSE(WriteScrambledPassword(ap, password));
                continue;
            }
            QString scrambled = password;
            ScrambleText(scrambled, kScrambleKey, false);
            ASSERT_TRUE(WriteRegString(ap, scrambled, true));
            ASSERT_EQ(ReadScrambledPassword(ap), password) << pos << " " << b;
        }
    }
    EXPECT_EQ(refused, 7);  // one byte per key position scrambles to zero
    // A character outside the code page is refused as well.
    EXPECT_FALSE(PasswordStorageProblem("пароль ✓").isEmpty());
    EXPECT_FALSE(PasswordStorageProblem("Й").isEmpty());  // 0xC9 + '7' (0x37) is 256
    EXPECT_TRUE(WriteScrambledPassword(ap, "xЙ"));        // beside 'r' it is fine
    EXPECT_EQ(ReadScrambledPassword(ap), "xЙ");
}
