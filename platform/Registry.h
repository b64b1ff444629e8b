#pragma once
// The registry stand-in: one REGEDIT4 hive file per root key in
// $XDG_CONFIG_HOME/Ostrel/registry. Reads never create files or keys; every
// change is a read-modify-write under an exclusive lock on the hive,
// written to a temporary file and renamed over the hive, so concurrent
// programs never lose each other's values. A hive that does not parse is
// never overwritten: reads see nothing in it and writes fail.
#include "platform/RegistryHive.h"

#include <functional>
#include <optional>

namespace talvik {

// The predefined root keys, matched exactly (case-sensitive) by name.
std::optional<QString> predefinedRootKey(const QString& name);

class Registry {
public:
    explicit Registry(QString directory = defaultDirectory());
    static QString defaultDirectory();
    const QString& directory() const { return dir_; }

    QString hivePath(const QString& root) const;
    // The hive as stored; nullopt (and why in error) when its file exists but
    // cannot be read or parsed, or is larger than a hive may be.
    std::optional<RegistryHive> load(const QString& root, QString* error = nullptr) const;
    // Runs change on the current hive and stores it when change returns true.
    // False when the hive is corrupt, the change declines, or the OS refuses.
    bool update(const QString& root, const std::function<bool(RegistryHive&)>& change) const;
    // Applies every op of a REGEDIT4 text (all of it or nothing per hive).
    bool importText(const QString& text, QString* error = nullptr) const;

private:
    QString dir_;
};

// A registry object as the settings code uses it: choose a root key, open a
// key (creating it when asked and allowed), then read or write values there.
class RegKeyHandle {
public:
    enum class Access { Read, All };
    explicit RegKeyHandle(Access access, Registry registry = Registry());

    void setRoot(const QString& predefinedRoot) { root_ = predefinedRoot; open_ = false; }
    bool openKey(const QString& path, bool create);
    bool isOpen() const { return open_; }
    std::optional<RegValue> readValue(const QString& name) const;
    bool writeValue(const QString& name, const RegValue& value);

private:
    Access access_;
    Registry registry_;
    QString root_;
    QString path_;
    bool open_ = false;
    std::optional<RegistryHive> snapshot_;  // the hive as the key was opened, for reads
};

}  // namespace talvik
