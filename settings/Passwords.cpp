/*
 * Scrambles passwords for the registry with ScrambleText and the fixed key, and reads them back.
 * Writes pass PasswordStorageProblem first, so a stored value decodes to exactly the text written.
 * Reads decode whatever ReadRegString returns, except the default or an empty value.
 */
#include "settings/Passwords.h"

#include "platform/Cp1251.h"
#include "settings/QuickReg.h"

#include <QSettings>

namespace talvik {

void ScrambleText(QString& text, const QString& key, bool decode)
{
    // An empty key leaves text as it is and keeps the modulo below from dividing by zero.
    if (key.isEmpty()) return;
    const QByteArray k = toCp1251(key);
    QByteArray bytes = toCp1251(text);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Byte 0 pairs with key byte 1, and the key's byte 0 comes last in each round. Encoding
        // 250 with key byte 10 gives 260 % 256 = 4; decoding gives (4 - 10 + 256) % 256 = 250, the
        // +256 keeping the sum from going negative.
        const int kb = static_cast<unsigned char>(k[(i + 1) % k.size()]);
        const int c = static_cast<unsigned char>(bytes[i]);
        bytes[i] = char((decode ? c - kb + 256 : c + kb) % 256);
    }
    text = fromCp1251(bytes);
}

QString PasswordStorageProblem(const QString& password)
{
    if (!fitsCp1251(password)) return QStringLiteral("Пароль содержит недопустимые символы.");
    QString scrambled = password;
    ScrambleText(scrambled, kScrambleKey, false);
    if (toCp1251(scrambled).contains('\0'))
        return QStringLiteral("Такой пароль не может быть сохранен. Измените пароль.");
    return {};
}

QString DefaultDatabasePassword()
{
    // Installation setting beside the program, so that no password is built into the code.
    const QSettings defaults(ShareDir() + QLatin1String("defaults.ini"), QSettings::IniFormat);
    return defaults.value(QStringLiteral("Database/DefaultPassword")).toString();
}

QString ReadDatabasePassword(const QString& path)
{
    const QString fallback = DefaultDatabasePassword();
    QString text = ReadRegString(path, fallback);
    if (text != fallback) ScrambleText(text, kScrambleKey, true);
    return text;
}

QString ReadScrambledPassword(const QString& path)
{
    QString text = ReadRegString(path, QString());
    if (!text.isEmpty()) ScrambleText(text, kScrambleKey, true);
    return text;
}

bool WriteScrambledPassword(const QString& path, const QString& password)
{
    if (!PasswordStorageProblem(password).isEmpty()) return false;
    QString text = password;
    ScrambleText(text, kScrambleKey, false);
    return WriteRegString(path, text, true);
}

}  // namespace talvik
