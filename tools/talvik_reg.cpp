// talvik-reg: looks at and edits the Talvik registry hives, in the manner of reg.exe.
//   talvik-reg query KEY [/v NAME]
//   talvik-reg add KEY [/v NAME] [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]
//   talvik-reg delete KEY [/v NAME] [/f]
//   talvik-reg export KEY FILE
//   talvik-reg import FILE
#include "platform/Cp1251.h"
#include "platform/Registry.h"
#include "platform/ProgramInfo.h"
#include "platform/Translations.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <iostream>

using namespace talvik;

namespace {

// Every helper below shares both streams. Listings, prompts and success lines go to out, while
// usage and every error go to err, so a script can keep the two apart.
QTextStream out(stdout);
QTextStream err(stderr);

// Prints the synopsis to err and returns 2, the status that main returns for any malformed command
// line, including an unknown command.
int usage()
{
    err << Tr("talvik-reg", "usage:\n"
              "  talvik-reg query KEY [/v NAME]\n"
              "  talvik-reg add KEY [/v NAME] [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]\n"
              "  talvik-reg delete KEY [/v NAME] [/f]\n"
              "  talvik-reg export KEY FILE\n"
              "  talvik-reg import FILE\n");
    return 2;
}

struct Key {
    QString root;
    QString path;
};

// A short root such as HKCU is widened through kShort, and a full name passes through unchanged
// because value() falls back to the upper-cased text itself. For example, a root of "hkcu"
// upper-cases to "HKCU" and becomes "HKEY_CURRENT_USER" before predefinedRootKey sees it. Both
// failures are reported here, so callers only return 1 on nullopt.
std::optional<Key> parseKey(const QString& text)
{
    static const QHash<QString, QString> kShort = {
        {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKCU", "HKEY_CURRENT_USER"}, {"HKCR", "HKEY_CLASSES_ROOT"},
        {"HKU", "HKEY_USERS"},          {"HKCC", "HKEY_CURRENT_CONFIG"},
    };
    auto [root, path] = splitRoot(text);
    const QString upper = root.toUpper();
    auto predefined = predefinedRootKey(kShort.value(upper, upper));
    if (!predefined) {
        err << Tr("talvik-reg", "ERROR: invalid root key %1").arg(root) << "\n";
        return std::nullopt;
    }
    if (const QString problem = keyPathProblem(path); !problem.isEmpty()) {
        err << Tr("talvik-reg", "ERROR: %1").arg(problem) << "\n";
        return std::nullopt;
    }
    return Key{*predefined, path};
}

// Only the four types this tool writes have names. Any other type read from a hive is shown by its
// hex number, so type 7 prints as "REG_0x7".
QString typeName(quint32 type)
{
    switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    default: return QString("REG_0x%1").arg(type, 0, 16);
    }
}

QString showData(const RegValue& v)
{
    // String data is cut at its first NUL, or taken whole when it has none, and then decoded from
    // code page 1251.
    if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ)) {
        const qsizetype end = v.data.indexOf('\0');
        return fromCp1251(end < 0 ? QByteArrayView(v.data) : QByteArrayView(v.data).first(end));
    }
    // A DWORD is read little-endian, and only when it is exactly 4 bytes. The loop runs from the
    // last byte down, so bytes 78 56 34 12 give 0x12345678.
    if (v.type == REG_DWORD && v.data.size() == 4) {
        quint32 x = 0;
        for (int i = 3; i >= 0; --i) x = (x << 8) | static_cast<unsigned char>(v.data[i]);
        return "0x" + QString::number(x, 16);
    }
    // Binary data, any other type and a DWORD of the wrong length are all shown as upper-case hex
    // of their raw bytes.
    return QString::fromLatin1(v.data.toHex().toUpper());
}

// A null onlyValue lists every value. A non-null empty string matches only the default value,
// which is why query passes QString() rather than "" when there is no /v. With recurse, the
// immediate subkeys are printed with recurse false, so only one level below KEY is shown.
void printKey(const RegistryHive& hive, const Key& key, const QString& onlyValue, bool recurse)
{
    out << key.root << (key.path.isEmpty() ? "" : "\\") << key.path << "\n";
    for (const QString& name : hive.valueNames(key.path)) {
        if (!onlyValue.isNull() && name.compare(onlyValue, Qt::CaseInsensitive) != 0) continue;
        // value() is dereferenced unchecked, because name was just listed by valueNames for the
        // same hive and key.
        const RegValue* v = hive.value(key.path, name);
        out << "    " << (name.isEmpty() ? "(Default)" : name) << "    " << typeName(v->type) << "    " << showData(*v)
            << "\n";
    }
    out << "\n";
    if (!recurse) return;
    for (const QString& sub : hive.subkeyNames(key.path))
        printKey(hive, {key.root, key.path.isEmpty() ? sub : key.path + "\\" + sub}, onlyValue, false);
}

// Reads one line from standard input. End of input counts as No, so a run without a terminal
// cancels unless /f is given. Accepted answers are y, yes, д and да, in any case and with
// surrounding spaces trimmed.
bool confirm(const QString& question)
{
    out << Tr("talvik-reg", "%1 (Yes/No)? ").arg(question) << Qt::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    const QString a = QString::fromStdString(answer).trimmed().toLower();
    return a == "y" || a == "yes" || a == QStringLiteral("д") || a == QStringLiteral("да");
}

// Returns nullopt for a type not named here or for data that does not fit the type, and add
// reports either case as invalid data.
std::optional<RegValue> makeValue(const QString& type, const QString& data)
{
    // Strings are stored in code page 1251: what it cannot hold is refused, not turned into '?'.
    if ((type == "REG_SZ" || type == "REG_EXPAND_SZ") && !fitsCp1251(data)) return std::nullopt;
    if (type == "REG_SZ") return RegValue::string(data);
    if (type == "REG_EXPAND_SZ") return RegValue::string(data, REG_EXPAND_SZ);
    // Data is decimal, or hex after a 0x prefix. Anything from INT32_MIN to UINT32_MAX is accepted
    // and cast to 32 bits, so "-1" is stored as 0xFFFFFFFF and "0x1F" as 31. Empty data fails to
    // parse and is refused.
    if (type == "REG_DWORD") {
        bool ok = false;
        const qlonglong v = data.startsWith("0x", Qt::CaseInsensitive) ? data.mid(2).toLongLong(&ok, 16)
                                                                       : data.toLongLong(&ok, 10);
        if (!ok || v < INT32_MIN || v > UINT32_MAX) return std::nullopt;
        return RegValue::dword(quint32(v));
    }
    // Data must be pairs of hex digits: "0A0B" gives two bytes. An odd count or any other
    // character is refused, and empty data gives an empty binary value.
    if (type == "REG_BINARY") {
        if (data.size() % 2 != 0) return std::nullopt;
        for (QChar c : data)
            if (!isxdigit(c.toLatin1())) return std::nullopt;
        return RegValue::binary(QByteArray::fromHex(data.toLatin1()));
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv)
{
    const QByteArray help = Tr("talvik-reg", "Usage: talvik-reg query|add|delete|export|import ...  (as Windows reg.exe)\n"
                               "Looks at and edits the Talvik registry (REGEDIT4 files under ~/.config/Ostrel/registry).\n"
                               "See man talvik-reg.\n")
                                .toUtf8();
    // Program-information requests are answered before the application object exists, and the
    // program then exits 0.
    if (talvik::AnswerProgramInfo(argc, argv, "talvik-reg", help.constData())) return 0;
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    // Every command needs at least one operand besides its own name, so a shorter line goes
    // straight to usage.
    if (args.size() < 2) return usage();
    const QString command = args.takeFirst().toLower();
    const Registry registry;

    // Options of the form /v NAME, /t TYPE, /d DATA, /f.
    QString valueName, type = "REG_SZ", data;
    bool force = false, haveValue = false, haveData = false;
    QStringList positional;
    // Options are compared lower-cased, so /V works like /v. Other arguments keep their case and
    // their order as positionals: KEY first, then FILE for export. Because next() moves i past the
    // option's argument, "/d /f" stores "/f" as data rather than setting force.
    for (int i = 0; i < args.size(); ++i) {
        const QString a = args[i].toLower();
        auto next = [&]() -> std::optional<QString> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (a == "/v") {
            auto v = next();
            if (!v) return usage();
            valueName = *v;
            haveValue = true;
        } else if (a == "/ve") {
            valueName = "";
            haveValue = true;
        } else if (a == "/t") {
            auto v = next();
            if (!v) return usage();
            type = v->toUpper();
        } else if (a == "/d") {
            auto v = next();
            if (!v) return usage();
            data = *v;
            haveData = true;
        } else if (a == "/f") {
            force = true;
        } else {
            positional << args[i];
        }
    }

    // import is handled before any key is parsed. It needs exactly one FILE and changes whatever
    // keys that file names.
    if (command == "import") {
        QFile file(positional.value(0));
        if (positional.size() != 1 || !file.open(QIODevice::ReadOnly)) {
            err << Tr("talvik-reg", "ERROR: cannot read %1").arg(positional.value(0)) << "\n";
            return 1;
        }
        QString why;
        if (!registry.importText(decodeRegFile(file.readAll()), &why)) {
            err << Tr("talvik-reg", "ERROR: %1").arg(why) << "\n";
            return 1;
        }
        out << Tr("talvik-reg", "The operation completed successfully.") << "\n";
        return 0;
    }

    // For every other command the first positional is KEY. The hive loaded here is only read, to
    // check and print; changes go through registry.update below.
    const auto key = parseKey(positional.value(0));
    if (!key) return 1;
    QString why;
    const auto hive = registry.load(key->root, &why);
    if (!hive) {
        err << Tr("talvik-reg", "ERROR: the hive %1 cannot be read (%2); it is left as it is").arg(registry.hivePath(key->root), why)
            << "\n";
        return 1;
    }

    if (command == "query") {
        // Fails when the key, or the value named with /v, is missing. With /v only that value is
        // printed and no subkeys; without it, all values and one level of subkeys are printed.
        if (!hive->hasKey(key->path) || (haveValue && !hive->value(key->path, valueName))) {
            err << Tr("talvik-reg", "ERROR: The system was unable to find the specified registry key or value.") << "\n";
            return 1;
        }
        printKey(*hive, *key, haveValue ? valueName : QString(), !haveValue);
        return 0;
    }
    if (command == "export") {
        // Needs both KEY and FILE. The file is truncated and then written with the UTF-8 text of
        // the key from toRegText.
        if (positional.size() != 2 || !hive->hasKey(key->path)) {
            err << Tr("talvik-reg", "ERROR: The system was unable to find the specified registry key.") << "\n";
            return 1;
        }
        QFile file(positional[1]);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(hive->toRegText(key->path).toUtf8()) < 0) {
            err << Tr("talvik-reg", "ERROR: cannot write %1").arg(positional[1]) << "\n";
            return 1;
        }
        out << Tr("talvik-reg", "The operation completed successfully.") << "\n";
        return 0;
    }
    if (command == "add") {
        // With neither /v nor /d, no value is built and add only creates the key. /d alone sets
        // the default value. /v alone stores empty data, which REG_SZ and REG_BINARY accept and
        // REG_DWORD refuses.
        std::optional<RegValue> value = haveValue || haveData ? makeValue(type, data) : std::nullopt;
        if ((haveValue || haveData) && !value) {
            // Both REG_SZ and REG_EXPAND_SZ end in "SZ", and fitsCp1251 is the only check that can
            // refuse them, so their message names the code page.
            err << (type.endsWith("SZ") ? Tr("talvik-reg", "ERROR: invalid data for %1 (only characters of code page 1251 can be stored)")
                                        : Tr("talvik-reg", "ERROR: invalid data for %1"))
                       .arg(type)
                << "\n";
            return 1;
        }
        // The prompt appears only when an existing value would be overwritten and /f is absent.
        // Creating a key never asks.
        if (value && hive->value(key->path, valueName) && !force
            && !confirm(Tr("talvik-reg", "Value %1 exists, overwrite").arg(valueName.isEmpty() ? QStringLiteral("(Default)") : valueName))) {
            out << Tr("talvik-reg", "The operation was cancelled.") << "\n";
            return 1;
        }
        // Any false from update, including a false returned by the lambda itself, is reported as
        // access denied and gives status 1.
        const bool ok = registry.update(key->root, [&](RegistryHive& h) {
            return value ? h.setValue(key->path, valueName, *value) : h.createKey(key->path);
        });
        if (!ok) {
            err << Tr("talvik-reg", "ERROR: Access is denied.") << "\n";
            return 1;
        }
        out << Tr("talvik-reg", "The operation completed successfully.") << "\n";
        return 0;
    }
    if (command == "delete") {
        // With /v, one value is deleted; without it, the whole key. When the target is missing,
        // nothing is asked and status 1 is returned.
        const bool exists = haveValue ? hive->value(key->path, valueName) != nullptr : hive->hasKey(key->path);
        if (!exists) {
            err << Tr("talvik-reg", "ERROR: The system was unable to find the specified registry key or value.") << "\n";
            return 1;
        }
        // The key prompt shows KEY exactly as typed, not the widened root name.
        if (!force && !confirm(haveValue ? Tr("talvik-reg", "Delete the registry value %1").arg(valueName)
                                         : Tr("talvik-reg", "Permanently delete the registry key %1").arg(positional[0]))) {
            out << Tr("talvik-reg", "The operation was cancelled.") << "\n";
            return 1;
        }
        const bool ok = registry.update(key->root, [&](RegistryHive& h) {
            return haveValue ? h.deleteValue(key->path, valueName) : h.deleteKey(key->path);
        });
        if (!ok) {
            err << Tr("talvik-reg", "ERROR: Access is denied.") << "\n";
            return 1;
        }
        out << Tr("talvik-reg", "The operation completed successfully.") << "\n";
        return 0;
    }
    return usage();
}
