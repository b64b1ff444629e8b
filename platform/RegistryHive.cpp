/*
 * Keeps one registry root key as an in-memory tree of keys and values and converts it to and from
 * REGEDIT4 text. Each key maps case-folded child names to owned subkeys and case-folded value
 * names to entries that keep the name as written and a creation number, so lookups ignore case
 * while output keeps the original case and value order. Text is parsed into a list of RegOp steps
 * without touching any hive, and apply() then carries out each step against the hive whose root
 * name matches. toRegText walks a subtree depth-first and writes each key's values before its
 * subkeys.
 */
#include "platform/RegistryHive.h"

#include "platform/Cp1251.h"

#include <QStringDecoder>

#include <algorithm>

namespace talvik {

// The text is stored as code page 1251 bytes plus one terminating zero byte, so "ab" becomes three
// bytes.
RegValue RegValue::string(const QString& text, quint32 type)
{
    QByteArray data = toCp1251(text);
    data.append('\0');
    return {type, data};
}

RegValue RegValue::dword(quint32 v)
{
    QByteArray data(4, '\0');
    // The bytes are stored little-endian: 0x12345678 becomes 78 56 34 12, which valueLine reads
    // back in reverse order.
    for (int i = 0; i < 4; ++i) data[i] = char((v >> (8 * i)) & 0xFF);
    return {REG_DWORD, data};
}

RegValue RegValue::binary(QByteArray bytes) { return {REG_BINARY, std::move(bytes)}; }

QString normalizeKeyPath(const QString& path)
{
    // Leading, trailing and doubled backslashes vanish, so "\a\\b\" becomes "a\b".
    return path.split(u'\\', Qt::SkipEmptyParts).join(u'\\');
}

std::pair<QString, QString> splitRoot(const QString& fullKey)
{
    const qsizetype cut = fullKey.indexOf(u'\\');
    // A name with no backslash is the root alone, with an empty path, as in
    // "[HKEY_LOCAL_MACHINE]".
    if (cut < 0) return {fullKey, QString()};
    return {fullKey.left(cut), normalizeKeyPath(fullKey.mid(cut + 1))};
}

QString keyPathProblem(const QString& path)
{
    const QStringList parts = path.split(u'\\', Qt::SkipEmptyParts);
    if (parts.size() > kMaxKeyDepth)
        return QStringLiteral("a key nested %1 levels deep; at most %2 are allowed").arg(parts.size()).arg(kMaxKeyDepth);
    for (const QString& part : parts)
        if (part.size() > kMaxKeyNameLength)
            return QStringLiteral("a key name of %1 characters; at most %2 are allowed")
                .arg(part.size())
                .arg(kMaxKeyNameLength);
    return {};
}

RegistryHive::RegistryHive(QString rootName) : rootName_(std::move(rootName)) {}

RegistryHive::RegistryHive(const RegistryHive& other)
    : rootName_(other.rootName_), root_(other.root_ ? other.root_->clone() : nullptr), nextOrder_(other.nextOrder_)
{
}

RegistryHive& RegistryHive::operator=(const RegistryHive& other)
{
    // A full copy is built first and then moved in, so if cloning throws, *this is left unchanged.
    if (this != &other) *this = RegistryHive(other);
    return *this;
}

std::unique_ptr<RegistryHive::Key> RegistryHive::Key::clone() const
{
    auto copy = std::make_unique<Key>();
    copy->name = name;
    copy->values = values;
    // The recursion copies the whole subtree. The folded map keys are copied as they are, so no
    // names are folded again.
    for (const auto& [folded, child] : children) copy->children.emplace(folded, child->clone());
    return copy;
}

RegistryHive::Key* RegistryHive::find(const QString& path)
{
    // This reuses the const lookup, so there is only one copy of the walk. The hive is non-const
    // here, so the returned key may be changed.
    return const_cast<Key*>(std::as_const(*this).find(path));
}

const RegistryHive::Key* RegistryHive::find(const QString& path) const
{
    // An empty path yields the root itself, which is null until some key has been created.
    const Key* key = root_.get();
    for (const QString& part : path.split(u'\\', Qt::SkipEmptyParts)) {
        if (!key) return nullptr;
        auto it = key->children.find(part.toCaseFolded());
        key = it == key->children.end() ? nullptr : it->second.get();
    }
    return key;
}

bool RegistryHive::hasKey(const QString& path) const { return find(path) != nullptr; }

bool RegistryHive::createKey(const QString& path)
{
    // A NUL would end the name for every reader of the registry's C strings.
    if (!keyPathProblem(path).isEmpty() || path.contains(QChar(0))) return false;
    // The root key is made on first use. A path with no parts only ensures the root exists, and
    // still returns true.
    if (!root_) root_ = std::make_unique<Key>();
    Key* key = root_.get();
    // An existing key keeps the case it was made with.
    for (const QString& part : path.split(u'\\', Qt::SkipEmptyParts)) {
        // operator[] inserts a null pointer for a name not seen yet, and the next lines fill it
        // in.
        std::unique_ptr<Key>& child = key->children[part.toCaseFolded()];
        if (!child) {
            child = std::make_unique<Key>();
            child->name = part;
        }
        key = child.get();
    }
    return true;
}

bool RegistryHive::deleteKey(const QString& path)
{
    const QStringList parts = path.split(u'\\', Qt::SkipEmptyParts);
    // An empty path deletes the whole tree, and the result reports whether there was one.
    if (parts.isEmpty()) {
        const bool existed = root_ != nullptr;
        root_.reset();
        return existed;
    }
    // The parent path is every part but the last, so deleting "a\b" erases "b" from the children
    // of "a". Subkeys go with it, because they are owned through unique_ptr.
    Key* parent = find(QStringList(parts.begin(), parts.end() - 1).join(u'\\'));
    return parent && parent->children.erase(parts.back().toCaseFolded()) > 0;
}

const RegValue* RegistryHive::value(const QString& path, const QString& name) const
{
    const Key* k = find(path);
    if (!k) return nullptr;
    auto it = k->values.find(name.toCaseFolded());
    return it == k->values.end() ? nullptr : &it->second.value;
}

bool RegistryHive::setValue(const QString& path, const QString& name, RegValue value)
{
    // createKey makes any missing keys along the path and checks its bounds, so find() below
    // cannot return null.
    if (name.contains(QChar(0)) || !createKey(path)) return false;
    Key* k = find(path);
    // An existing entry keeps its first spelling and position, and only its data is replaced.
    // Setting "FOO" after "Foo" leaves the name "Foo" and doesn't consume a new order number.
    auto [it, made] = k->values.try_emplace(name.toCaseFolded(), Entry{name, {}, nextOrder_});
    if (made) ++nextOrder_;
    it->second.value = std::move(value);
    return true;
}

bool RegistryHive::deleteValue(const QString& path, const QString& name)
{
    Key* k = find(path);
    return k && k->values.erase(name.toCaseFolded()) > 0;
}

namespace {

template <class Map>
std::vector<const typename Map::mapped_type*> inOrder(const Map& values)
{
    std::vector<const typename Map::mapped_type*> out;
    out.reserve(values.size());
    for (const auto& entry : values) out.push_back(&entry.second);
    // The map is ordered by folded name, so this sort restores creation order. Values made as "b"
    // then "A" are listed b, A.
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->order < b->order; });
    return out;
}

}  // namespace

QStringList RegistryHive::valueNames(const QString& path) const
{
    QStringList out;
    if (const Key* k = find(path))
        for (const Entry* entry : inOrder(k->values)) out << entry->name;
    return out;
}

QStringList RegistryHive::subkeyNames(const QString& path) const
{
    QStringList out;
    if (const Key* k = find(path))
        for (const auto& entry : k->children) out << entry.second->name;
    return out;
}

void RegistryHive::apply(const RegOp& op)
{
    // The root name is compared case-insensitively. The results of the calls below are dropped, so
    // a step that is out of bounds is skipped without any notice.
    if (op.root.compare(rootName_, Qt::CaseInsensitive) != 0) return;
    switch (op.kind) {
    case RegOp::CreateKey: createKey(op.path); break;
    case RegOp::DeleteKey: deleteKey(op.path); break;
    case RegOp::SetValue: setValue(op.path, op.name, op.value); break;
    case RegOp::DeleteValue: deleteValue(op.path, op.name); break;
    }
}

// ---- text form ----

namespace {

bool printableSz(const QByteArray& data)
{
    // Only data ending in a zero byte counts. That byte is excluded from the character test below.
    if (data.isEmpty() || data.back() != '\0') return false;
    for (qsizetype i = 0; i + 1 < data.size(); ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        // Any such byte makes valueLine fall back to the hex(1) form instead of a quoted string.
        if (b < 0x20 || b == 0x7F || b == 0x98) return false;
    }
    return true;
}

QString quote(const QString& s)
{
    QString out = s;
    // Only backslash and double quote are escaped, which mirrors what readQuoted undoes.
    out.replace(u'\\', QLatin1String("\\\\")).replace(u'"', QLatin1String("\\\""));
    return u'"' + out + u'"';
}

QString hexLine(const QString& prefix, const QByteArray& data)
{
    QString out = prefix;
    int column = int(prefix.size());
    for (qsizetype i = 0; i < data.size(); ++i) {
        QString byte = QString::asprintf("%02x", static_cast<unsigned char>(data[i]));
        if (i + 1 < data.size()) byte += u',';
        // Lines are wrapped so that none passes 77 columns. A continuation is a backslash, a
        // newline and a two-space indent, and the column count resets to 2 for that indent.
        if (column + byte.size() > 77) {
            out += QLatin1String("\\\n  ");
            column = 2;
        }
        out += byte;
        column += int(byte.size());
    }
    return out;
}

QString valueLine(const QString& name, const RegValue& v)
{
    // An empty value name is the default value, written as @.
    const QString lhs = (name.isEmpty() ? QStringLiteral("@") : quote(name)) + u'=';
    if (v.type == REG_SZ && printableSz(v.data))
        return lhs + quote(fromCp1251(QByteArrayView(v.data).chopped(1)));
    if (v.type == REG_DWORD && v.data.size() == 4) {
        quint32 x = 0;
        for (int i = 3; i >= 0; --i) x = (x << 8) | static_cast<unsigned char>(v.data[i]);
        // A DWORD of any length other than 4 falls through to the hex(4) form below.
        return lhs + QString::asprintf("dword:%08x", x);
    }
    if (v.type == REG_BINARY) return hexLine(lhs + QLatin1String("hex:"), v.data);
    // Any other type, including REG_EXPAND_SZ and a REG_SZ that failed printableSz, is written as
    // hex(type) with the type in hexadecimal. For example, type 2 gives "hex(2):".
    return hexLine(lhs + QString::asprintf("hex(%x):", v.type), v.data);
}

}  // namespace

QString RegistryHive::toRegText(const QString& path, bool withHeader) const
{
    QString out;
    if (withHeader) out += QLatin1String("REGEDIT4\n\n");
    const Key* key = find(path);
    if (!key) return out;
    // The names of the keys on the way down, in the case they were made with.
    QString fullName = rootName_;
    const Key* step = root_.get();
    for (const QString& part : path.split(u'\\', Qt::SkipEmptyParts)) {
        // find() has already succeeded for this path, so every step exists. This second walk only
        // collects each key's name in the case it was made with.
        step = step->children.find(part.toCaseFolded())->second.get();
        fullName += u'\\' + step->name;
    }
    write(*key, fullName, out);
    return out;
}

void RegistryHive::write(const Key& key, const QString& fullName, QString& out) const
{
    // Each key's header is followed by its values and a blank line, and only then by its subkeys,
    // recursively.
    out += u'[' + fullName + QLatin1String("]\n");
    for (const Entry* entry : inOrder(key.values)) out += valueLine(entry->name, entry->value) + u'\n';
    out += u'\n';
    for (const auto& entry : key.children) write(*entry.second, fullName + u'\\' + entry.second->name, out);
}

QString decodeRegFile(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    // A single invalid sequence makes the whole text be read again as code page 1251.
    if (utf8.hasError()) text = fromCp1251(bytes);
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    return text;
}

namespace {

struct Cursor {
    const QString& s;
    qsizetype i = 0;
    bool atEnd() const { return i >= s.size(); }
    QChar peek() const { return atEnd() ? QChar() : s[i]; }
};

// A quoted string with \\ and \" escapes; other backslashes stand for themselves.
std::optional<QString> readQuoted(Cursor& c)
{
    if (c.peek() != u'"') return std::nullopt;
    ++c.i;
    QString out;
    while (!c.atEnd()) {
        QChar ch = c.s[c.i++];
        // On success the cursor sits just past the closing quote. Text with no closing quote gives
        // nullopt.
        if (ch == u'"') return out;
        if (ch == u'\\' && !c.atEnd() && (c.peek() == u'\\' || c.peek() == u'"')) ch = c.s[c.i++];
        out += ch;
    }
    return std::nullopt;
}

std::optional<QByteArray> readHexBytes(const QString& text)
{
    QByteArray out;
    // Blanks are removed before splitting, and one trailing comma is allowed, so "01, 02," gives
    // two bytes.
    QString compact = QString(text).remove(u' ').remove(u'\t');
    if (compact.endsWith(u',')) compact.chop(1);
    if (compact.isEmpty()) return out;
    for (const QString& part : compact.split(u',')) {
        bool ok = false;
        const uint b = part.toUInt(&ok, 16);
        // An empty piece, such as from ",,", fails toUInt. A piece must be one or two hex digits
        // without a sign.
        if (!ok || part.size() > 2 || part.startsWith(u'+') || part.startsWith(u'-')) return std::nullopt;
        out.append(char(b));
    }
    return out;
}

std::optional<RegValue> readData(const QString& rhs, bool strictStrings, QString& why)
{
    if (rhs.startsWith(u'"')) {
        Cursor c{rhs};
        auto s = readQuoted(c);
        // Nothing may follow the closing quote.
        if (!s || c.i != rhs.size()) return std::nullopt;
        if (strictStrings && s->contains(QChar(0))) {
            why = QStringLiteral("a string value with a NUL character");
            return std::nullopt;
        }
        if (strictStrings && !fitsCp1251(*s)) {
            why = QStringLiteral("a string value with characters that code page 1251 cannot hold");
            return std::nullopt;
        }
        return RegValue::string(*s);
    }
    if (rhs.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
        const QString digits = rhs.mid(6);
        bool ok = false;
        const uint v = digits.toUInt(&ok, 16);
        // A DWORD value has one to eight hex digits, so "dword:" alone or nine digits are refused.
        if (!ok || digits.isEmpty() || digits.size() > 8 || digits.startsWith(u'+') || digits.startsWith(u'-'))
            return std::nullopt;
        return RegValue::dword(v);
    }
    if (rhs.startsWith(QLatin1String("hex"), Qt::CaseInsensitive)) {
        quint32 type = REG_BINARY;
        qsizetype colon = rhs.indexOf(u':');
        if (colon < 0) return std::nullopt;
        const QString tag = rhs.left(colon);
        if (tag.size() > 3) {
            // A tag longer than "hex" must be "hex(N)". For "hex(2)", mid(4, 1) picks out "2", and
            // "hex()" fails the size test.
            if (!(tag.size() > 5 && tag[3] == u'(' && tag.back() == u')')) return std::nullopt;
            bool ok = false;
            const QString digits = tag.mid(4, tag.size() - 5);
            type = digits.toUInt(&ok, 16);
            if (!ok || digits.size() > 8 || digits.startsWith(u'+') || digits.startsWith(u'-')) return std::nullopt;
        }
        auto bytes = readHexBytes(rhs.mid(colon + 1));
        if (!bytes) return std::nullopt;
        return RegValue{type, *bytes};
    }
    return std::nullopt;
}

}  // namespace

QString RegParseResult::problem() const
{
    // Line numbers start at 1, and 0 means the error concerns the whole text.
    return errorLine > 0 ? QStringLiteral("line %1: %2").arg(errorLine).arg(error) : error;
}

RegParseResult parseRegText(const QString& text, bool strictStrings)
{
    RegParseResult result;
    // The limit is checked against the string's length in characters.
    if (text.size() > kMaxRegTextBytes) {
        result.error = QStringLiteral("the text is larger than the %1 MiB a hive may hold").arg(kMaxRegTextBytes >> 20);
        return result;
    }
    QStringList lines = text.split(u'\n');
    for (QString& l : lines)
        if (l.endsWith(u'\r')) l.chop(1);

    // On error every op collected so far is dropped, so a caller never receives a part of the
    // text.
    auto fail = [&](int line, const QString& why) {
        result.ops.clear();
        result.error = why;
        result.errorLine = line;
        return result;
    };

    int n = 0;
    while (n < lines.size() && lines[n].trimmed().isEmpty()) ++n;
    if (n >= lines.size() || lines[n].trimmed() != QLatin1String("REGEDIT4"))
        return fail(n + 1, QStringLiteral("the file does not begin with REGEDIT4"));
    ++n;

    bool inKey = false;
    QString root, path;
    bool deletedSection = false;
    for (; n < lines.size(); ++n) {
        // If a value is continued over several lines, errors are reported at its first line.
        const int lineNo = n + 1;
        QString line = lines[n].trimmed();
        // Hex data continues on the next line after a trailing backslash.
        while (line.endsWith(u'\\') && !line.startsWith(u'[') && line.contains(QLatin1String("=hex"), Qt::CaseInsensitive)
               && n + 1 < lines.size()) {
            line.chop(1);
            line += lines[++n].trimmed();
        }
        if (line.isEmpty() || line.startsWith(u';')) continue;
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']')) return fail(lineNo, QStringLiteral("unterminated key name"));
            QString key = line.mid(1, line.size() - 2);
            // "[-ROOT\a]" asks for the key to be deleted, and value lines may not follow it.
            deletedSection = key.startsWith(u'-');
            if (deletedSection) key.remove(0, 1);
            // The key's root is kept as written, and apply() later matches it against each hive's
            // root name.
            auto [r, p] = splitRoot(key);
            if (r.isEmpty()) return fail(lineNo, QStringLiteral("a key name without a root key"));
            if (const QString problem = keyPathProblem(p); !problem.isEmpty()) return fail(lineNo, problem);
            if (strictStrings && key.contains(QChar(0))) return fail(lineNo, QStringLiteral("a key name with a NUL character"));
            root = r;
            path = p;
            inKey = true;
            result.ops.push_back({deletedSection ? RegOp::DeleteKey : RegOp::CreateKey, root, path, {}, {}});
            continue;
        }
        if (!inKey) return fail(lineNo, QStringLiteral("a value outside any key"));
        if (deletedSection) return fail(lineNo, QStringLiteral("a value under a deleted key"));
        Cursor c{line};
        QString name;
        // @ leaves the name empty, meaning the default value.
        if (c.peek() == u'@') {
            ++c.i;
        } else {
            auto quoted = readQuoted(c);
            if (!quoted) return fail(lineNo, QStringLiteral("a value name must be quoted"));
            name = *quoted;
            if (strictStrings && name.contains(QChar(0)))
                return fail(lineNo, QStringLiteral("a value name with a NUL character"));
        }
        while (c.peek() == u' ' || c.peek() == u'\t') ++c.i;
        if (c.peek() != u'=') return fail(lineNo, QStringLiteral("'=' expected after the value name"));
        const QString rhs = line.mid(c.i + 1).trimmed();
        // "name"=- asks for the value to be deleted.
        if (rhs == u'-') {
            result.ops.push_back({RegOp::DeleteValue, root, path, name, {}});
            continue;
        }
        // This is the fallback message. readData replaces it only for the NUL and code page cases.
        QString why = QStringLiteral("value data not understood");
        auto data = readData(rhs, strictStrings, why);
        if (!data) return fail(lineNo, why);
        result.ops.push_back({RegOp::SetValue, root, path, name, *data});
    }
    return result;
}

}  // namespace talvik
