/*
 * Turns database troubles and errors into the Russian text a person reads in a message box.
 * TroubleWords gives fixed words of cause and remedy for each trouble. Error::shown chooses
 * between those words and the error's own text.
 */
#include "platform/Error.h"

#include <algorithm>

namespace talvik {

QString TroubleWords(DatabaseTrouble trouble)
{
    // Other, and any value outside the listed ones, falls out of the switch to the general words
    // below, so every trouble gets some text.
    switch (trouble) {
    case DatabaseTrouble::Unreachable:
        return QStringLiteral("Нет связи с сервером базы данных: сервер не отвечает или связь с ним прервана.\r\n"
                              "Проверьте, что сервер базы данных работает и доступен по сети.");
    case DatabaseTrouble::Login:
        return QStringLiteral("Сервер базы данных не принял имя пользователя или пароль.\r\n"
                              "Проверьте пароль подключения в настройках программы.");
    case DatabaseTrouble::DatabaseFile:
        return QStringLiteral("Сервер базы данных не может открыть базу данных.\r\n"
                              "Проверьте путь к базе данных в настройках программы.");
    case DatabaseTrouble::DiskFull:
        return QStringLiteral("Нет места на диске для базы данных.\r\n"
                              "Освободите место на диске, где лежит база данных.");
    case DatabaseTrouble::Shutdown:
        return QStringLiteral("База данных остановлена на сервере.\r\n"
                              "Повторите попытку, когда администратор снова откроет ее.");
    case DatabaseTrouble::Conflict:
        return QStringLiteral("Эти данные сейчас изменяет другая программа.\r\nПовторите действие.");
    case DatabaseTrouble::Other:
        break;
    }
    return QStringLiteral("Ошибка при работе с базой данных.\r\nПодробности записаны в журнал программы.");
}

QString Error::shown() const
{
    if (trouble_) return TroubleWords(*trouble_);
    // A text of our own is written in Russian already; an engine's is not.
    const bool ours = std::any_of(text_.begin(), text_.end(), [](QChar c) { return c.script() == QChar::Script_Cyrillic; });
    // A known trouble was handled above, even when the text is Russian. Example: a Database error
    // with the engine text "lock conflict on no wait transaction" and no trouble has no Cyrillic
    // letter, so the general words are shown. A File error with the same English text is shown as
    // it is.
    if (kind_ == ErrorKind::Database && !ours) return TroubleWords(DatabaseTrouble::Other);
    return text_;
}

}  // namespace talvik
