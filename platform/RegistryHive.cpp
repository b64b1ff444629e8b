#include "platform/RegistryHive.h"

#include "platform/Cp1251.h"

#include <QStringDecoder>

namespace talvik {

RegValue RegValue::string(const QString& text, quint32 type)
{
    QByteArray data = toCp1251(text);
    data.append('\0');
    return {type, data};
}

RegValue RegValue::dword(quint32 v)
{
    QByteArray data(4, '\0');
    for (int i = 0; i < 4; ++i) data[i] = char((v >> (8 * i)) & 0xFF);
    return {REG_DWORD, data};
}

RegValue RegValue::binary(QByteArray bytes) { return {REG_BINARY, std::move(bytes)}; }

QString normalizeKeyPath(const QString& path)
{
    return path.split(u'\\', Qt::SkipEmptyParts).join(u'\\');
}

std::pair<QString, QString> splitRoot(const QString& fullKey)
{
    const qsizetype cut = fullKey.indexOf(u'\\');
    if (cut < 0) return {fullKey, QString()};
    return {fullKey.left(cut), normalizeKeyPath(fullKey.mid(cut + 1))};
}

QString RegistryHive::fold(const QString& s) { return normalizeKeyPath(s).toCaseFolded(); }

RegistryHive::Key* RegistryHive::find(const QString& path)
{
    auto it = keys_.find(fold(path));
    return it == keys_.end() ? nullptr : &it->second;
}

const RegistryHive::Key* RegistryHive::find(const QString& path) const
{
    auto it = keys_.find(fold(path));
    return it == keys_.end() ? nullptr : &it->second;
}

bool RegistryHive::hasKey(const QString& path) const { return find(path) != nullptr; }

void RegistryHive::createKey(const QString& path)
{
    const QStringList parts = normalizeKeyPath(path).split(u'\\', Qt::SkipEmptyParts);
    QString sofar;
    keys_.try_emplace(QString(), Key{});
    for (const QString& part : parts) {
        // An existing parent keeps the case it was made with.
        const Key* parent = find(sofar);
        sofar = sofar.isEmpty() ? part : parent->path + u'\\' + part;
        if (!find(sofar)) keys_.emplace(fold(sofar), Key{sofar, {}});
        else sofar = find(sofar)->path;
    }
}

bool RegistryHive::deleteKey(const QString& path)
{
    const QString f = fold(path);
    if (!keys_.count(f)) return false;
    if (f.isEmpty()) {
        keys_.clear();
        return true;
    }
    const QString prefix = f + u'\\';
    for (auto it = keys_.begin(); it != keys_.end();) {
        if (it->first == f || it->first.startsWith(prefix)) it = keys_.erase(it);
        else ++it;
    }
    return true;
}

const RegValue* RegistryHive::value(const QString& path, const QString& name) const
{
    const Key* k = find(path);
    if (!k) return nullptr;
    const QString f = name.toCaseFolded();
    for (const auto& [n, v] : k->values)
        if (n.toCaseFolded() == f) return &v;
    return nullptr;
}

void RegistryHive::setValue(const QString& path, const QString& name, RegValue value)
{
    createKey(path);
    Key* k = find(path);
    const QString f = name.toCaseFolded();
    for (auto& [n, v] : k->values)
        if (n.toCaseFolded() == f) {
            v = std::move(value);
            return;
        }
    k->values.emplace_back(name, std::move(value));
}

bool RegistryHive::deleteValue(const QString& path, const QString& name)
{
    Key* k = find(path);
    if (!k) return false;
    const QString f = name.toCaseFolded();
    for (auto it = k->values.begin(); it != k->values.end(); ++it)
        if (it->first.toCaseFolded() == f) {
            k->values.erase(it);
            return true;
        }
    return false;
}

QStringList RegistryHive::valueNames(const QString& path) const
{
    QStringList out;
    if (const Key* k = find(path))
        for (const auto& entry : k->values) out << entry.first;
    return out;
}

QStringList RegistryHive::subkeyNames(const QString& path) const
{
    QStringList out;
    const QString f = fold(path);
    const QString prefix = f.isEmpty() ? QString() : f + u'\\';
    for (const auto& [folded, key] : keys_) {
        if (folded.isEmpty() || !folded.startsWith(prefix)) continue;
        const QString rest = folded.mid(prefix.size());
        if (!rest.contains(u'\\')) out << key.path.section(u'\\', -1);
    }
    return out;
}

void RegistryHive::apply(const RegOp& op)
{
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
    if (data.isEmpty() || data.back() != '\0') return false;
    for (qsizetype i = 0; i + 1 < data.size(); ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (b < 0x20 || b == 0x7F || b == 0x98) return false;
    }
    return true;
}

QString quote(const QString& s)
{
    QString out = s;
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
    const QString lhs = (name.isEmpty() ? QStringLiteral("@") : quote(name)) + u'=';
    if (v.type == REG_SZ && printableSz(v.data))
        return lhs + quote(fromCp1251(QByteArrayView(v.data).chopped(1)));
    if (v.type == REG_DWORD && v.data.size() == 4) {
        quint32 x = 0;
        for (int i = 3; i >= 0; --i) x = (x << 8) | static_cast<unsigned char>(v.data[i]);
        return lhs + QString::asprintf("dword:%08x", x);
    }
    if (v.type == REG_BINARY) return hexLine(lhs + QLatin1String("hex:"), v.data);
    return hexLine(lhs + QString::asprintf("hex(%x):", v.type), v.data);
}

}  // namespace

QString RegistryHive::toRegText(const QString& path, bool withHeader) const
{
    QString out;
    if (withHeader) out += QLatin1String("REGEDIT4\n\n");
    const QString f = fold(path);
    const QString prefix = f.isEmpty() ? QString() : f + u'\\';
    for (const auto& [folded, key] : keys_) {
        if (!(folded == f || folded.startsWith(prefix))) continue;
        out += u'[' + rootName_ + (key.path.isEmpty() ? QString() : u'\\' + key.path) + QLatin1String("]\n");
        for (const auto& [name, v] : key.values) out += valueLine(name, v) + u'\n';
        out += u'\n';
    }
    return out;
}

QString decodeRegFile(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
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
        if (ch == u'"') return out;
        if (ch == u'\\' && !c.atEnd() && (c.peek() == u'\\' || c.peek() == u'"')) ch = c.s[c.i++];
        out += ch;
    }
    return std::nullopt;
}

std::optional<QByteArray> readHexBytes(const QString& text)
{
    QByteArray out;
    QString compact = QString(text).remove(u' ').remove(u'\t');
    if (compact.endsWith(u',')) compact.chop(1);
    if (compact.isEmpty()) return out;
    for (const QString& part : compact.split(u',')) {
        bool ok = false;
        const uint b = part.toUInt(&ok, 16);
        if (!ok || part.size() > 2 || part.startsWith(u'+') || part.startsWith(u'-')) return std::nullopt;
        out.append(char(b));
    }
    return out;
}

std::optional<RegValue> readData(const QString& rhs)
{
    if (rhs.startsWith(u'"')) {
        Cursor c{rhs};
        auto s = readQuoted(c);
        if (!s || c.i != rhs.size()) return std::nullopt;
        return RegValue::string(*s);
    }
    if (rhs.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
        const QString digits = rhs.mid(6);
        bool ok = false;
        const uint v = digits.toUInt(&ok, 16);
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

RegParseResult parseRegText(const QString& text)
{
    RegParseResult result;
    QStringList lines = text.split(u'\n');
    for (QString& l : lines)
        if (l.endsWith(u'\r')) l.chop(1);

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
            deletedSection = key.startsWith(u'-');
            if (deletedSection) key.remove(0, 1);
            auto [r, p] = splitRoot(key);
            if (r.isEmpty()) return fail(lineNo, QStringLiteral("a key name without a root key"));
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
        if (c.peek() == u'@') {
            ++c.i;
        } else {
            auto quoted = readQuoted(c);
            if (!quoted) return fail(lineNo, QStringLiteral("a value name must be quoted"));
            name = *quoted;
        }
        while (c.peek() == u' ' || c.peek() == u'\t') ++c.i;
        if (c.peek() != u'=') return fail(lineNo, QStringLiteral("'=' expected after the value name"));
        const QString rhs = line.mid(c.i + 1).trimmed();
        if (rhs == u'-') {
            result.ops.push_back({RegOp::DeleteValue, root, path, name, {}});
            continue;
        }
        auto data = readData(rhs);
        if (!data) return fail(lineNo, QStringLiteral("value data not understood"));
        result.ops.push_back({RegOp::SetValue, root, path, name, *data});
    }
    return result;
}

}  // namespace talvik
