#pragma once
// Result codes of device operations and their fixed texts.
#include <QString>

#include <array>

namespace talvik {

enum ResultCode : int {
    ResultOk = 0,
    ResultPortError = 1,       // the port cannot be opened
    ResultInterfaceError = 2,  // the device did not answer correctly in five attempts
    ResultUnsupported = 3,     // the device is of a kind the station does not support
};

inline const std::array<QString, 4> ErrorMessages = {
    QStringLiteral("Операция успешно завершена."),
    QStringLiteral("Ошибка инициализации порта."),
    QStringLiteral("Ошибка интерфейса."),
    QStringLiteral("Данная версия прибора не поддерживается."),
};

}  // namespace talvik
