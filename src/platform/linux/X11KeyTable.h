#pragma once

#include <QString>
#include <QtGlobal>

// Translation between X keysyms and the app's key vocabulary (vocabulary/KeyCodes.h). Right Ctrl
// stands for fn: keyboards do not report fn to the system.
namespace X11KeyTable {

// VirtualKey::unknown for keysyms the vocabulary has no code for.
quint16 virtualKeyForKeysym(unsigned long keysym);
// 0 (NoSymbol) for codes without a keysym.
unsigned long keysymForVirtualKey(quint16 keyCode);
// The modifier flag a modifier key sets (fn for Right Ctrl); 0 for every other key, Caps Lock
// included (a lock, not a held modifier).
quint64 modifierFlagForKeysym(unsigned long keysym);
// True for keys that only modify others (Shift, Ctrl, Alt, Super, AltGr, the locks).
bool isModifierKeysym(unsigned long keysym);
// The text the keysym types; for arrows, function and editing keys a private-use character, so
// that they count as typing; empty for modifiers and keys that type nothing.
QString charactersForKeysym(unsigned long keysym);

}  // namespace X11KeyTable
