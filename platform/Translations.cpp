#include "platform/Translations.h"

#include <QFileInfo>
#include <QLocale>
#include <QTranslator>

namespace talvik {

namespace {

// The Russian translations when the user reads Russian: beside the program
// in the build, in share/talvik once installed. Made once, before any
// program's threads ask, and kept to the end.
const QTranslator* russian()
{
    static const QTranslator* const translator = []() -> const QTranslator* {
        const QStringList languages = QLocale::system().uiLanguages();
        if (languages.isEmpty() || !languages.first().startsWith(QLatin1String("ru"))) return nullptr;
        auto* t = new QTranslator;
        const QString dir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
        for (const QString& folder : {dir + QLatin1String("/../share/talvik"), dir})
            if (t->load(QStringLiteral("talvik_ru"), folder)) return t;
        delete t;
        return nullptr;
    }();
    return translator;
}

}  // namespace

QString Tr(const char* context, const char* text)
{
    if (const QTranslator* t = russian()) {
        const QString translated = t->translate(context, text);
        if (!translated.isEmpty()) return translated;
    }
    return QString::fromUtf8(text);
}

}  // namespace talvik
