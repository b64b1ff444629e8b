#pragma once
// Libraries that format numbers with the C library (libxlsxwriter's
// printf) take the decimal separator from the program's locale: under
// ru_RU.UTF-8 a cell would read "0,375", which no reader takes for a
// number. While a guard lives, its thread alone formats numbers as the C
// locale does; the thread's own locale comes back at its end.
#include "platform/Error.h"

#include <clocale>

#include <locale.h>

namespace talvik {

class CNumericLocale {
public:
    CNumericLocale() : previous_(uselocale(locale_t(0)))
    {
        const locale_t base = duplocale(previous_);
        if (base) own_ = newlocale(LC_NUMERIC_MASK, "C", base);
        if (!own_) {
            if (base) freelocale(base);
            throw Error(ErrorKind::File, QStringLiteral("Не удается выбрать запись чисел с точкой."));
        }
        uselocale(own_);
    }
    ~CNumericLocale()
    {
        uselocale(previous_);
        freelocale(own_);
    }
    CNumericLocale(const CNumericLocale&) = delete;
    CNumericLocale& operator=(const CNumericLocale&) = delete;

private:
    locale_t previous_;
    locale_t own_ = locale_t(0);
};

}  // namespace talvik
