#pragma once
// The keyboard reaches the menus as on the desktop the programs come from:
// a menu's underlined letter works by its key whatever the keyboard layout
// (Alt with the key that bears the Cyrillic letter, or its Latin
// counterpart), and F10 or a bare Alt brings the keyboard to the menu bar.
class QMenuBar;

namespace talvik {

void ReachMenusFromTheKeyboard(QMenuBar& bar);

}  // namespace talvik
