/*
 * Reads and writes single registry values named by a full path. It also holds the program-wide
 * folders and registry root that SetProgramPaths works out from the program file. Each read splits
 * the path, opens the key with OpenRegPath and checks the stored type, giving the caller's default
 * when the value is missing. A wrong type goes through invalidType, which either throws or reports
 * once and lets the default stand. Integers and booleans are stored as 4-byte DWORDs, strings in
 * code page 1251, and dates and times as 8-byte binary doubles.
 */
#include "settings/QuickReg.h"

#include "platform/Cp1251.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Messages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <QSet>

#include <cstring>
#include <mutex>

namespace talvik {
namespace {

// The accessors return these as they are, so they hold empty text and false until SetProgramPaths
// has run.
QString gRegRoot;
QString gExeDir;
QString gProgram;
QString gShareDir;
bool gInstalled = false;

std::optional<RegValue> readValue(const QString& path)
{
    RegKeyHandle reg(RegKeyHandle::Access::Read);
    QString keyPath, name;
    SplitRegPath(path, keyPath, name);
    // A key that cannot be opened gives no value, and the caller's default is used.
    if (!OpenRegPath(reg, keyPath, false)) return std::nullopt;
    return reg.readValue(name);
}

bool writeValue(const QString& path, const RegValue& value, bool create)
{
    RegKeyHandle reg(RegKeyHandle::Access::All);
    QString keyPath, name;
    SplitRegPath(path, keyPath, name);
    if (!OpenRegPath(reg, keyPath, create)) return false;
    return reg.writeValue(name, value);
}

std::mutex gReportMutex;
std::function<void(const QString&)> gWrongTypeReport;
QSet<QString> gReported;

// Renders a stored value for the wrong-type message. A string appears in quotes up to its first
// zero byte, and a 4-byte DWORD as an unsigned number (bytes 01 02 00 00, low byte first, give
// 513). Anything else appears as comma-separated hex.
QString storedText(const RegValue& v)
{
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
        const qsizetype end = v.data.indexOf('\0');
        return u'"' + fromCp1251(end < 0 ? QByteArrayView(v.data) : QByteArrayView(v.data).first(end)) + u'"';
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        quint32 x = 0;
        for (int i = 3; i >= 0; --i) x = (x << 8) | static_cast<unsigned char>(v.data[i]);
        return QString::number(x);
    }
    return QString::fromLatin1(v.data.toHex(','));
}

// A value of the wrong type: an error, or (when the program asked for it) a
// report once per value and the caller's default.
void invalidType(const QString& path, const RegValue& v)
{
    QString keyPath, name;
    SplitRegPath(path, keyPath, name);
    std::function<void(const QString&)> report;
    {
        std::lock_guard lock(gReportMutex);
        // With no report set, the read throws and nothing is remembered. With one set, each path
        // is reported once, until ReportWrongSettingTypes installs a report again and clears the
        // set.
        if (!gWrongTypeReport)
            throw Error(ErrorKind::InvalidDataType, QStringLiteral("Invalid data type for '%1'").arg(name));
        if (gReported.contains(path)) return;
        gReported.insert(path);
        // The report is copied and called after the lock is released. A report that itself reads a
        // setting or installs another report therefore does not wait forever on this non-recursive
        // mutex.
        report = gWrongTypeReport;
    }
    const QString text = QStringLiteral("Параметр настройки «%1» (раздел %2) хранит значение неверного типа: %3.\r\n"
                                        "Используется значение по умолчанию.")
                             .arg(name, keyPath, storedText(v));
    Log(LogLevel::Warning, QString(text).replace(QLatin1String("\r\n"), QLatin1String(" ")));
    report(text);
}

std::optional<qint32> readDword(const QString& path)
{
    const auto v = readValue(path);
    if (!v) return std::nullopt;
    if (v->type != REG_DWORD || v->data.size() != 4) {
        invalidType(path, *v);
        return std::nullopt;
    }
    quint32 x = 0;
    // Assembled low byte first, as in storedText, then taken as signed: FF FF FF FF reads as -1,
    // so a negative int written by WriteRegInteger reads back unchanged.
    for (int i = 3; i >= 0; --i) x = (x << 8) | static_cast<unsigned char>(v->data[i]);
    return qint32(x);
}

std::optional<double> readDouble(const QString& path)
{
    const auto v = readValue(path);
    if (!v) return std::nullopt;
    if (v->type != REG_BINARY || v->data.size() != 8) {
        invalidType(path, *v);
        return std::nullopt;
    }
    double d = 0;
    std::memcpy(&d, v->data.constData(), sizeof d);  // little-endian on every platform we build for
    return d;
}

bool writeDouble(const QString& path, double value, bool create)
{
    QByteArray bytes(8, '\0');
    std::memcpy(bytes.data(), &value, sizeof value);
    return writeValue(path, RegValue::binary(bytes), create);
}

}  // namespace

void ReportWrongSettingTypes(std::function<void(const QString& text)> report)
{
    std::lock_guard lock(gReportMutex);
    gWrongTypeReport = std::move(report);
    // Clearing the set lets every wrong value be reported again, to the new report.
    gReported.clear();
}

void ShowWrongSettingTypes()
{
    ReportWrongSettingTypes([](const QString& text) {
        // Queued on the application object, so the box opens from the main event loop even when
        // the read ran on another thread; the text is captured by copy for that later call.
        QMetaObject::invokeMethod(
            qApp, [text] { AskMessage(text, QStringLiteral("Настройки"), MsgIcon::Warning, MsgButtons::Ok); },
            Qt::QueuedConnection);
    });
}

void SetProgramPaths(const QString& programFile)
{
    const QFileInfo info(programFile);
    gRegRoot = QLatin1String("HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\") + info.completeBaseName();
    gProgram = info.completeBaseName();
    gExeDir = info.absolutePath() + u'/';
    const QString share = QDir::cleanPath(gExeDir + QLatin1String("../share/talvik")) + u'/';
    // Installed means defaults.ini exists in ../share/talvik beside the program's folder;
    // otherwise the program's own folder serves as the share folder.
    gInstalled = QFileInfo::exists(share + QLatin1String("defaults.ini"));
    gShareDir = gInstalled ? share : gExeDir;
}

const QString& RegRoot() { return gRegRoot; }
const QString& ExeDir() { return gExeDir; }
bool Installed() { return gInstalled; }
const QString& ShareDir() { return gShareDir; }

QString DefaultDatabasePath()
{
    if (!gInstalled) return gExeDir + QLatin1String("DataBase/Talvik.gdb");
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // An unset or empty XDG_DATA_HOME falls back to ~/.local/share, the usual default for that
    // variable.
    if (data.isEmpty()) data = QDir::homePath() + QLatin1String("/.local/share");
    return data + QLatin1String("/Ostrel/") + gProgram + QLatin1String("/Talvik.gdb");
}

QString CommonPath(const char* name) { return gRegRoot + QLatin1String("\\Common\\") + QLatin1String(name); }

void SplitRegPath(const QString& path, QString& keyPath, QString& valueName)
{
    // For HKEY_CURRENT_USER\Software\X\Name the key is everything before the last backslash and
    // the value name is Name. With no backslash, cut is -1, the key is empty and the whole path is
    // the name.
    const qsizetype cut = path.lastIndexOf(u'\\');
    keyPath = cut < 0 ? QString() : path.left(cut);
    valueName = path.mid(cut + 1);
}

bool OpenRegPath(RegKeyHandle& reg, const QString& keyPath, bool create)
{
    const qsizetype cut = keyPath.indexOf(u'\\');
    const QString rootName = cut < 0 ? keyPath : keyPath.left(cut);
    const QString subkey = cut < 0 ? QString() : keyPath.mid(cut + 1);
    // The first component must name a predefined root, or the open fails before any key is
    // touched; a bare root opens with an empty subkey.
    const auto root = predefinedRootKey(rootName);
    if (!root) return false;
    reg.setRoot(*root);
    return reg.openKey(subkey, create);
}

bool ReadRegBool(const QString& path, bool def)
{
    const auto v = readDword(path);
    // Any nonzero DWORD reads as true.
    return v ? *v != 0 : def;
}

int ReadRegInteger(const QString& path, int def) { return readDword(path).value_or(def); }

QString ReadRegString(const QString& path, const QString& def)
{
    const auto v = readValue(path);
    if (!v) return def;
    if (v->type != REG_SZ && v->type != REG_EXPAND_SZ) {
        invalidType(path, *v);
        return def;
    }
    const qsizetype end = v->data.indexOf('\0');
    return fromCp1251(end < 0 ? QByteArrayView(v->data) : QByteArrayView(v->data).first(end));
}

TDateTime ReadRegDate(const QString& path, TDateTime def) { return readDouble(path).value_or(def); }
TDateTime ReadRegTime(const QString& path, TDateTime def) { return readDouble(path).value_or(def); }

bool WriteRegBool(const QString& path, bool value, bool create)
{
    return writeValue(path, RegValue::dword(value ? 1 : 0), create);
}

bool WriteRegInteger(const QString& path, int value, bool create)
{
    return writeValue(path, RegValue::dword(quint32(value)), create);
}

bool WriteRegString(const QString& path, const QString& value, bool create)
{
    // Stored in code page 1251: a text it cannot hold is not stored at all.
    return fitsCp1251(value) && writeValue(path, RegValue::string(value), create);
}

bool WriteRegDate(const QString& path, TDateTime value, bool create) { return writeDouble(path, value, create); }
bool WriteRegTime(const QString& path, TDateTime value, bool create) { return writeDouble(path, value, create); }

}  // namespace talvik
