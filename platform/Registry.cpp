/*
 * Keeps one hive file per root key in a directory. load parses a hive's text into a RegistryHive.
 * update takes an exclusive lock, loads the hive again, applies a caller's change, and replaces
 * the file through QSaveFile. importText checks every hive an imported text touches before writing
 * any, and puts written hives back if a later one fails. RegKeyHandle remembers a root and a key
 * path, reads from the snapshot loaded when the key was opened, and sends each write through
 * update.
 */
#include "platform/Registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvik {

std::optional<QString> predefinedRootKey(const QString& name)
{
    // Comparison is exact and case-sensitive, so hkey_users is no root here, although load
    // compares a hive's keys with its root case-insensitively.
    static const char* const kRoots[] = {
        "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",     "HKEY_LOCAL_MACHINE", "HKEY_USERS",
        "HKEY_PERFORMANCE_DATA", "HKEY_CURRENT_CONFIG", "HKEY_DYN_DATA",
    };
    for (const char* root : kRoots)
        if (name == QLatin1String(root)) return QString::fromLatin1(root);
    return std::nullopt;
}

QString Registry::defaultDirectory()
{
    // An empty XDG_CONFIG_HOME counts as unset and falls back to ~/.config under the home
    // directory.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty()) base = QDir::homePath() + QLatin1String("/.config");
    return base + QLatin1String("/Ostrel/registry");
}

Registry::Registry(QString directory) : dir_(std::move(directory)) {}

QString Registry::hivePath(const QString& root) const { return dir_ + u'/' + root + QLatin1String(".reg"); }

std::optional<RegistryHive> Registry::load(const QString& root, QString* error) const
{
    RegistryHive hive(root);
    QFile file(hivePath(root));
    // A missing file loads as an empty hive, not an error, so reading never creates anything and a
    // first update starts from empty.
    if (!file.exists()) return hive;
    auto refuse = [&](const QString& why) {
        if (error) *error = why;
        return std::nullopt;
    };
    if (!file.open(QIODevice::ReadOnly)) return refuse(file.errorString());
    // The size limit is checked before reading. The message shows it in MiB by shifting right 20
    // bits, so 4194304 bytes shows as 4.
    if (file.size() > kMaxRegTextBytes)
        return refuse(QStringLiteral("the file is larger than the %1 MiB a hive may hold").arg(kMaxRegTextBytes >> 20));
    const RegParseResult parsed = parseRegText(decodeRegFile(file.readAll()));
    if (!parsed.ok()) return refuse(parsed.problem());
    for (const RegOp& op : parsed.ops) {
        // Every key in the file must belong to this hive's root; a single key of another root
        // rejects the whole file.
        if (op.root.compare(root, Qt::CaseInsensitive) != 0)
            return refuse(QStringLiteral("it holds the key %1 of another root").arg(op.root));
        hive.apply(op);
    }
    return hive;
}

namespace {

// The read-only attribute of Windows: a file or folder without write bits
// refuses changes even for an administrator.
bool writable(const QString& path)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    // A path that cannot be stat'ed counts as writable, so a hive not yet created does not block
    // its first write. Otherwise both the owner write bit and the process's own access check must
    // allow writing.
    if (::stat(native.constData(), &st) != 0) return true;  // not there yet
    return (st.st_mode & S_IWUSR) != 0 && ::access(native.constData(), W_OK) == 0;
}

class HiveLock {
public:
    explicit HiveLock(const QString& path)
    {
        // A separate lock file is used because the hive file is replaced by a new one on each
        // commit, while the lock file stays in place.
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // flock waits until the lock is free. If it fails, the descriptor is closed and held()
        // reports false.
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~HiveLock()
    {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

bool Registry::update(const QString& root, const std::function<bool(RegistryHive&)>& change) const
{
    // The hives hold the scrambled database password: folder and files are the user's alone.
    if (!QFileInfo::exists(dir_)) {
        if (!QDir().mkpath(dir_)) return false;
        // Only a folder created here gets owner-only permissions; an existing folder keeps its
        // mode.
        QFile::setPermissions(dir_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    if (!writable(dir_)) return false;
    const QString path = hivePath(root);
    if (!writable(path)) return false;
    HiveLock lock(dir_ + QLatin1String("/.") + root + QLatin1String(".lock"));
    if (!lock.held()) return false;
    // The hive is loaded only after the lock is held, so the change sees every write another
    // locked update finished before it.
    std::optional<RegistryHive> hive = load(root);
    if (!hive) return false;
    if (!change(*hive)) return false;
    // A hive too large to be read back is never written.
    const QByteArray text = hive->toRegText().toUtf8();
    // Refusing text over kMaxRegTextBytes keeps every stored hive loadable, since load rejects
    // larger files.
    if (text.size() > kMaxRegTextBytes) return false;
    QSaveFile out(path);
    const bool fresh = !QFileInfo::exists(path);
    if (!out.open(QIODevice::WriteOnly)) return false;
    // Only a new hive gets owner-only permissions; an existing hive keeps its mode.
    if (fresh) out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    out.write(text);
    // commit renames the temporary file over the hive. After a failed open or write it discards
    // the temporary and returns false.
    return out.commit();
}

bool Registry::importText(const QString& text, QString* error) const
{
    const RegParseResult parsed = parseRegText(text, true);
    if (!parsed.ok()) {
        if (error) *error = parsed.problem();
        return false;
    }
    QStringList roots;
    for (const RegOp& op : parsed.ops) {
        // Each root is collected once, in first-seen order. An unknown root fails the whole import
        // before any file is touched.
        const auto root = predefinedRootKey(op.root);
        if (!root) {
            if (error) *error = QStringLiteral("unknown root key %1").arg(op.root);
            return false;
        }
        if (!roots.contains(*root)) roots << *root;
    }
    // All or nothing: every hive is checked before the first is written, and
    // hives already written are put back if a later one still fails.
    std::vector<std::pair<QString, std::optional<RegistryHive>>> before;
    for (const QString& root : roots) {
        const QString path = hivePath(root);
        const bool existed = QFileInfo::exists(path);
        QString why;
        std::optional<RegistryHive> old = load(root, &why);
        if (!old) {
            if (error) *error = QStringLiteral("the hive %1 cannot be read (%2); nothing was imported").arg(path, why);
            return false;
        }
        if (!writable(dir_) || !writable(path)) {
            if (error) *error = QStringLiteral("cannot write %1; nothing was imported").arg(path);
            return false;
        }
        RegistryHive result = *old;
        for (const RegOp& op : parsed.ops) result.apply(op);
        // The size is checked on the merged hive, the same test update makes, so update does not
        // fail on size afterwards.
        if (result.toRegText().toUtf8().size() > kMaxRegTextBytes) {
            if (error)
                *error = QStringLiteral("the hive %1 would grow beyond the %2 MiB a hive may hold; nothing was imported")
                             .arg(path)
                             .arg(kMaxRegTextBytes >> 20);
            return false;
        }
        // Only a hive whose file already existed keeps its old contents for restoring; a new hive
        // is restored by deleting its file.
        before.emplace_back(root, existed ? std::move(old) : std::nullopt);
    }
    // Hives are written one by one. When one fails, every hive written before it is restored from
    // before, and the message names the hive that failed.
    for (size_t i = 0; i < before.size(); ++i) {
        const QString& root = before[i].first;
        const bool ok = update(root, [&](RegistryHive& hive) {
            for (const RegOp& op : parsed.ops) hive.apply(op);
            return true;
        });
        if (ok) continue;
        for (size_t k = 0; k < i; ++k) {
            const std::optional<RegistryHive>& old = before[k].second;
            // The restore assigns the whole old hive and returns true so update stores it; whether
            // that restore succeeds is not checked.
            if (old) update(before[k].first, [&old](RegistryHive& hive) { return (hive = *old, true); });
            else QFile::remove(hivePath(before[k].first));
        }
        if (error) *error = QStringLiteral("cannot write %1; nothing was imported").arg(hivePath(root));
        return false;
    }
    return true;
}

RegKeyHandle::RegKeyHandle(Access access, Registry registry) : access_(access), registry_(std::move(registry)) {}

bool RegKeyHandle::openKey(const QString& path, bool create)
{
    // Every call starts closed, so a failed open leaves isOpen() false even when an earlier key
    // was open.
    open_ = false;
    if (root_.isEmpty()) return false;
    path_ = normalizeKeyPath(path);
    // Reads use the snapshot taken here, so changes made after opening, whether through this
    // handle or by other programs, are seen only after openKey runs again.
    snapshot_ = registry_.load(root_);
    if (snapshot_ && snapshot_->hasKey(path_)) {
        open_ = true;
    } else if (create && access_ == Access::All) {
        // A missing key is created only when asked and when the handle has Access::All.
        open_ = registry_.update(root_, [&](RegistryHive& h) { return h.createKey(path_); });
    }
    return open_;
}

std::optional<RegValue> RegKeyHandle::readValue(const QString& name) const
{
    if (!open_ || !snapshot_) return std::nullopt;
    const RegValue* v = snapshot_->value(path_, name);
    return v ? std::optional<RegValue>(*v) : std::nullopt;
}

bool RegKeyHandle::writeValue(const QString& name, const RegValue& value)
{
    // Each write is its own locked read-modify-write of the hive file.
    if (!open_ || access_ != Access::All) return false;
    return registry_.update(root_, [&](RegistryHive& h) { return h.setValue(path_, name, value); });
}

}  // namespace talvik
