"""Gives the X server of DISPLAY the users' keyboard: a us,ru layout with the
named group locked ("ru", as a Russian operator types, or "us"). Run it
while another client (the window manager) holds the server: Xvfb resets its
keyboard when its last client leaves. Exits non-zero unless the key A then
gives the group's letter (Cyrillic EF or a)."""
import ctypes
import subprocess
import sys

XKB_USE_CORE_KBD = 0x100
KEYCODE_A = 38  # the evdev code of the key A, which bears EF in the Russian group
GROUPS = {"us": (0, b"a"), "ru": (1, b"Cyrillic_ef")}


class State(ctypes.Structure):
    _fields_ = [("group", ctypes.c_ubyte), ("locked_group", ctypes.c_ubyte), ("base_group", ctypes.c_ushort),
                ("latched_group", ctypes.c_ushort), ("rest", ctypes.c_ubyte * 16)]


def main():
    group, letter = GROUPS[sys.argv[1] if len(sys.argv) > 1 else "ru"]
    subprocess.run(["setxkbmap", "-layout", "us,ru"], check=True)
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XkbKeycodeToKeysym.restype = ctypes.c_ulong
    x.XKeysymToString.restype = ctypes.c_char_p
    address = x.XOpenDisplay(None)
    if not address:
        sys.exit("keyboard_group: no X display")
    display = ctypes.c_void_p(address)
    codes = (ctypes.c_int * 5)()
    if not x.XkbQueryExtension(display, *(ctypes.byref(codes, 4 * i) for i in range(5))):
        sys.exit("keyboard_group: the X server has no keyboard extension")
    x.XkbLockGroup(display, XKB_USE_CORE_KBD, group)
    x.XSync(display, 0)
    state = State()
    x.XkbGetState(display, XKB_USE_CORE_KBD, ctypes.byref(state))
    symbol = x.XKeysymToString(x.XkbKeycodeToKeysym(display, KEYCODE_A, state.group, 0))
    x.XCloseDisplay(display)
    if state.group != group or symbol != letter:
        sys.exit(f"keyboard_group: group {state.group + 1} is active, the key A gives {symbol}")


main()
