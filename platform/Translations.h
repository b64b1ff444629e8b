#pragma once
// The command-line programs speak the user's language: their messages are
// written in English and read in Russian under a Russian locale, from the
// translations installed with the programs (talvik_ru.qm, made by lrelease
// from translations/talvik_ru.ts). Windows are Russian in every locale.
#include <QString>

namespace talvik {

// text, of the program or part named by context, in the user's language;
// the English text itself where no translation is loaded or has it.
QString Tr(const char* context, const char* text);

}  // namespace talvik
