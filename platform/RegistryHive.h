#pragma once
// The registry stand-in's in-memory model and its REGEDIT4 text form.
// A hive holds the keys of one root key (HKEY_LOCAL_MACHINE, ...). Key and
// value names compare case-insensitively and keep the case they were made with.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace talvik {

enum RegType : quint32 {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
};

// REG_SZ and REG_EXPAND_SZ data are code page 1251 bytes with their
// terminating zero byte, as Windows keeps them.
struct RegValue {
    quint32 type = REG_NONE;
    QByteArray data;
    bool operator==(const RegValue&) const = default;

    static RegValue string(const QString& text, quint32 type = REG_SZ);
    static RegValue dword(quint32 v);
    static RegValue binary(QByteArray bytes);
};

// One step of a REGEDIT4 text: what a section or value line asks for.
struct RegOp {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind = CreateKey;
    QString root;   // root key name as written
    QString path;   // key path below the root, "" for the root key itself
    QString name;   // value name, "" for the default value (@)
    RegValue value;
};

struct RegParseResult {
    std::vector<RegOp> ops;
    QString error;  // empty when the whole text was understood
    int errorLine = 0;  // 0: the text as a whole
    bool ok() const { return error.isEmpty(); }
    QString problem() const;  // the error with its line, when it has one
};

// Bounds on what a hive or an import may hold, beyond which it is refused
// with a clear error: the depth and key-name length Windows allows, and a
// text size far above any settings hive.
inline constexpr int kMaxKeyDepth = 512;
inline constexpr int kMaxKeyNameLength = 255;
inline constexpr qsizetype kMaxRegTextBytes = 8 * 1024 * 1024;

// Why a key path cannot be a key, or an empty string when it can.
QString keyPathProblem(const QString& path);

// Parses REGEDIT4 text; nothing is applied when error is set.
// An import is strict about quoted strings: text that code page 1251 cannot
// hold, or a NUL within (in a key or value name too), is refused instead of
// stored as '?' or cut short.
// Hive files are read leniently, so that a hand-edited one still loads.
RegParseResult parseRegText(const QString& text, bool strictStrings = false);
// Hive files are UTF-8; a text that is not valid UTF-8 is read as code page 1251.
QString decodeRegFile(const QByteArray& bytes);

class RegistryHive {
public:
    explicit RegistryHive(QString rootName = {});
    RegistryHive(const RegistryHive& other);
    RegistryHive& operator=(const RegistryHive& other);
    RegistryHive(RegistryHive&&) noexcept = default;
    RegistryHive& operator=(RegistryHive&&) noexcept = default;
    ~RegistryHive() = default;

    const QString& rootName() const { return rootName_; }
    bool hasKey(const QString& path) const;
    bool createKey(const QString& path);  // false when the path is beyond the bounds
    bool deleteKey(const QString& path);  // with all its subkeys
    const RegValue* value(const QString& path, const QString& name) const;
    bool setValue(const QString& path, const QString& name, RegValue value);  // creates the key
    bool deleteValue(const QString& path, const QString& name);
    QStringList valueNames(const QString& path) const;
    QStringList subkeyNames(const QString& path) const;  // direct children

    // Applies an op of this hive's root; ops of other roots are ignored.
    void apply(const RegOp& op);
    // REGEDIT4 text of one key and its subtree (the whole hive for "").
    QString toRegText(const QString& path = {}, bool withHeader = true) const;

private:
    // Keys form a tree, so finding or making a key costs its path's length
    // and nothing more, however deep or wide the hive is.
    struct Entry {
        QString name;  // as written
        RegValue value;
        quint64 order = 0;  // values are written in the order they were made
    };
    struct Key {
        QString name;  // as created
        std::map<QString, std::unique_ptr<Key>> children;  // by folded name
        std::map<QString, Entry> values;                   // by folded name
        std::unique_ptr<Key> clone() const;
    };
    Key* find(const QString& path);
    const Key* find(const QString& path) const;
    void write(const Key& key, const QString& fullName, QString& out) const;

    QString rootName_;
    std::unique_ptr<Key> root_;  // null until the root key is made
    quint64 nextOrder_ = 0;
};

// Splits "ROOT\a\b" into root name and key path; the root name is kept as written.
std::pair<QString, QString> splitRoot(const QString& fullKey);
QString normalizeKeyPath(const QString& path);  // drops empty components

}  // namespace talvik
