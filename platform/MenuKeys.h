#pragma once
// The keyboard reaches the menus as on the desktop the programs come from:
// Alt with the key that bears a menu's underlined letter opens that menu,
// once, whichever keyboard group is active (the Russian or a Latin one),
// with its first item active; F10 or a bare Alt brings the keyboard to the
// menu bar.
class QMenuBar;

namespace talvik {

void ReachMenusFromTheKeyboard(QMenuBar& bar);

}  // namespace talvik
