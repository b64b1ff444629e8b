#include "platform/MenuKeys.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QShortcut>

namespace talvik {

namespace {

// For each Cyrillic capital from А to Я: the key that bears it in the
// Russian layout, and the Latin letter it is written with.
struct CyrillicKey {
    char16_t letter;
    Qt::Key physical;
    Qt::Key latin;
};
constexpr CyrillicKey kKeys[] = {
    {u'А', Qt::Key_F, Qt::Key_A},         {u'Б', Qt::Key_Comma, Qt::Key_B},  {u'В', Qt::Key_D, Qt::Key_V},
    {u'Г', Qt::Key_U, Qt::Key_G},         {u'Д', Qt::Key_L, Qt::Key_D},      {u'Е', Qt::Key_T, Qt::Key_E},
    {u'Ж', Qt::Key_Semicolon, Qt::Key_Z}, {u'З', Qt::Key_P, Qt::Key_Z},      {u'И', Qt::Key_B, Qt::Key_I},
    {u'Й', Qt::Key_Q, Qt::Key_J},         {u'К', Qt::Key_R, Qt::Key_K},      {u'Л', Qt::Key_K, Qt::Key_L},
    {u'М', Qt::Key_V, Qt::Key_M},         {u'Н', Qt::Key_Y, Qt::Key_N},      {u'О', Qt::Key_J, Qt::Key_O},
    {u'П', Qt::Key_G, Qt::Key_P},         {u'Р', Qt::Key_H, Qt::Key_R},      {u'С', Qt::Key_C, Qt::Key_S},
    {u'Т', Qt::Key_N, Qt::Key_T},         {u'У', Qt::Key_E, Qt::Key_U},      {u'Ф', Qt::Key_A, Qt::Key_F},
    {u'Х', Qt::Key_BracketLeft, Qt::Key_H}, {u'Ц', Qt::Key_W, Qt::Key_C},    {u'Ч', Qt::Key_X, Qt::Key_C},
    {u'Ш', Qt::Key_I, Qt::Key_S},         {u'Щ', Qt::Key_O, Qt::Key_S},      {u'Ы', Qt::Key_S, Qt::Key_Y},
    {u'Э', Qt::Key_Apostrophe, Qt::Key_E}, {u'Ю', Qt::Key_Period, Qt::Key_U}, {u'Я', Qt::Key_Z, Qt::Key_Y},
};

QChar mnemonicOf(const QString& text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'&') continue;
        if (text[i + 1] != u'&') return text[i + 1].toUpper();
        ++i;  // "&&" is an ampersand
    }
    return {};
}

void open(QMenuBar& bar, QAction* action)
{
    if (!action->isEnabled() || !action->isVisible()) return;
    if (action->menu()) bar.setActiveAction(action);
    else action->trigger();
}

// A press and release of Alt alone, as the menu bar's own key on desktops that have one.
class BareAlt : public QObject {
public:
    explicit BareAlt(QMenuBar& bar) : QObject(&bar), bar_(bar) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            altAlone_ = key->key() == Qt::Key_Alt && !key->isAutoRepeat();
        } else if (event->type() == QEvent::KeyRelease) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Alt && altAlone_ && bar_.window()->isActiveWindow()) {
                altAlone_ = false;
                for (QAction* a : bar_.actions())
                    if (a->isEnabled() && a->isVisible()) {
                        bar_.setActiveAction(a);
                        break;
                    }
                return false;
            }
            if (key->key() != Qt::Key_Alt) altAlone_ = false;
        } else if (event->type() == QEvent::MouseButtonPress) {
            altAlone_ = false;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QMenuBar& bar_;
    bool altAlone_ = false;
};

}  // namespace

void ReachMenusFromTheKeyboard(QMenuBar& bar)
{
    QWidget* window = bar.window();
    // The keys that bear the letters first, then the Latin letters where
    // they name one menu only: a key claimed twice would open neither.
    QList<Qt::Key> taken;
    for (bool physical : {true, false})
        for (QAction* action : bar.actions()) {
            const QChar letter = mnemonicOf(action->text());
            for (const CyrillicKey& k : kKeys) {
                const Qt::Key key = physical ? k.physical : k.latin;
                if (letter != QChar(k.letter) || taken.contains(key)) continue;
                taken.append(key);
                auto* shortcut = new QShortcut(QKeySequence(Qt::ALT | key), window);
                QObject::connect(shortcut, &QShortcut::activated, &bar, [&bar, action] { open(bar, action); });
            }
        }
    auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), window);
    QObject::connect(f10, &QShortcut::activated, &bar, [&bar] {
        for (QAction* a : bar.actions())
            if (a->isEnabled() && a->isVisible()) return open(bar, a);
    });
    // Qt's own Alt navigation (where the style has one) only marks the
    // first menu, and not on every desktop; the release opens it here.
    qApp->installEventFilter(new BareAlt(bar));
}

}  // namespace talvik
