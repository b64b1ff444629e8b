#include "platform/MenuKeys.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>

namespace talvik {

namespace {

// For each Cyrillic capital: the key that bears it in the Russian layout.
struct CyrillicKey {
    char16_t letter;
    Qt::Key physical;
};
constexpr CyrillicKey kKeys[] = {
    {u'А', Qt::Key_F},         {u'Б', Qt::Key_Comma},        {u'В', Qt::Key_D},          {u'Г', Qt::Key_U},
    {u'Д', Qt::Key_L},         {u'Е', Qt::Key_T},            {u'Ё', Qt::Key_QuoteLeft},  {u'Ж', Qt::Key_Semicolon},
    {u'З', Qt::Key_P},         {u'И', Qt::Key_B},            {u'Й', Qt::Key_Q},          {u'К', Qt::Key_R},
    {u'Л', Qt::Key_K},         {u'М', Qt::Key_V},            {u'Н', Qt::Key_Y},          {u'О', Qt::Key_J},
    {u'П', Qt::Key_G},         {u'Р', Qt::Key_H},            {u'С', Qt::Key_C},          {u'Т', Qt::Key_N},
    {u'У', Qt::Key_E},         {u'Ф', Qt::Key_A},            {u'Х', Qt::Key_BracketLeft}, {u'Ц', Qt::Key_W},
    {u'Ч', Qt::Key_X},         {u'Ш', Qt::Key_I},            {u'Щ', Qt::Key_O},          {u'Ъ', Qt::Key_BracketRight},
    {u'Ы', Qt::Key_S},         {u'Ь', Qt::Key_M},            {u'Э', Qt::Key_Apostrophe}, {u'Ю', Qt::Key_Period},
    {u'Я', Qt::Key_Z},
};

// The letter a key press stands for as a menu's mnemonic: in the Russian
// group the Cyrillic letter itself, in a Latin group the Cyrillic letter on
// the same key, else the key's own letter.
QChar letterOnKey(int key)
{
    if ((key >= 0x410 && key <= 0x42F) || key == 0x401) return QChar(key);
    for (const CyrillicKey& k : kKeys)
        if (k.physical == key) return QChar(k.letter);
    return key < 0x80 ? QChar(key).toUpper() : QChar();
}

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

// Alt with a letter opens the menu whose underlined letter is on that key,
// and a press and release of Alt alone brings the keyboard to the menu bar,
// as the menu bar's own key on desktops that have one. Alt with a letter is
// taken before any shortcut sees it: the menu bar's own mnemonics match the
// typed letter and Qt also tries the key's Latin letter, so the same press
// would otherwise open another menu, or none (two matches).
class MenuKeys : public QObject {
public:
    explicit MenuKeys(QMenuBar& bar) : QObject(&bar), bar_(bar) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            if (event->type() == QEvent::KeyPress) altAlone_ = key->key() == Qt::Key_Alt && !key->isAutoRepeat();
            QAction* menu = menuOf(watched, *key);
            if (!menu) break;
            event->accept();
            if (event->type() == QEvent::KeyPress) openWithFirstItem(menu);
            return true;
        }
        case QEvent::KeyRelease: {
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
            break;
        }
        case QEvent::MouseButtonPress:
            altAlone_ = false;
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // The menu of the bar that Alt with this key opens, for a key pressed
    // within the bar's window.
    QAction* menuOf(QObject* watched, const QKeyEvent& key) const
    {
        const auto modifiers = key.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        if (modifiers != Qt::AltModifier || !watched->isWidgetType()) return nullptr;
        if (static_cast<QWidget*>(watched)->window() != bar_.window() || !bar_.window()->isActiveWindow()) return nullptr;
        const QChar letter = letterOnKey(key.key());
        if (letter.isNull()) return nullptr;
        for (QAction* action : bar_.actions())
            if (mnemonicOf(action->text()) == letter && action->isEnabled() && action->isVisible()) return action;
        return nullptr;
    }

    // The menu drops down with its first item active, so Enter runs it.
    void openWithFirstItem(QAction* action)
    {
        open(bar_, action);
        if (QMenu* menu = action->menu())
            for (QAction* item : menu->actions())
                if (!item->isSeparator() && item->isEnabled() && item->isVisible()) {
                    menu->setActiveAction(item);
                    break;
                }
    }

    QMenuBar& bar_;
    bool altAlone_ = false;
};

}  // namespace

void ReachMenusFromTheKeyboard(QMenuBar& bar)
{
    QWidget* window = bar.window();
    auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), window);
    QObject::connect(f10, &QShortcut::activated, &bar, [&bar] {
        for (QAction* a : bar.actions())
            if (a->isEnabled() && a->isVisible()) return open(bar, a);
    });
    // Qt's own Alt navigation (where the style has one) only marks the
    // first menu, and not on every desktop; the release opens it here.
    qApp->installEventFilter(new MenuKeys(bar));
}

}  // namespace talvik
