#pragma once

#include <QString>
#include <QtGlobal>

// Qt's key events in the app's key vocabulary (vocabulary/KeyCodes.h): a key code from Qt's logical
// key, never from the keyboard's native scan codes, and the modifier flag bits.
namespace QtKeyMap {

// The virtual key code of a Qt key; VirtualKey::unknown for keys the vocabulary has no code for.
// A shifted symbol maps to the key that types it on a US layout ("!" is the 1 key). Keys of the
// numeric keypad have no code here, as the X11 layer gives them none.
quint16 virtualKey(int qtKey, bool keypad = false);

// Shift, Control, Alt and Meta (Super) as the shift, control, option and command flags.
quint64 modifierFlags(Qt::KeyboardModifiers modifiers);

// True for keys that only modify others (Shift, Ctrl, Alt, Super, AltGr, the locks).
bool isModifierKey(int qtKey);

// What the key types without modifiers other than Shift, as the vocabulary's events carry it:
// "k" for K, "!" for Shift+1; empty for keys that type nothing printable.
QString charactersIgnoringModifiers(int qtKey);

}  // namespace QtKeyMap
