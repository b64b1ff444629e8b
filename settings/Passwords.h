#pragma once
// Scrambled passwords in the settings. The key is part of the stored format.
#include <QString>

namespace talvik {

inline const QString kScrambleKey = QStringLiteral("k7rw2pe");

// Works on the code page 1251 bytes of text: encoding adds the paired key
// byte modulo 256, decoding subtracts it. Text position i (from 1) pairs
// with key character i mod length.
void ScrambleText(QString& text, const QString& key, bool decode);

// Why a password cannot be stored so that it reads back exactly (a
// character outside code page 1251, or one that scrambles to a zero byte,
// which would end the stored string); empty when it can.
QString PasswordStorageProblem(const QString& password);

// The database password: missing gives the installation's default, which
// is used as it is; anything else is decoded.
QString DefaultDatabasePassword();
QString ReadDatabasePassword(const QString& path);
// The administrator password: empty means none; anything else is decoded.
QString ReadScrambledPassword(const QString& path);
// Encodes and stores; false when refused or when PasswordStorageProblem is not empty.
bool WriteScrambledPassword(const QString& path, const QString& password);

}  // namespace talvik
