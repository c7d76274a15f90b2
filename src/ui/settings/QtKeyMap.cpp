/*
 * Translates Qt key events into the app's key vocabulary: a key code, modifier flag bits, whether
 * a key is a pure modifier, and the text a key types without modifiers. Letters and digits are
 * found by offset into two arrays that follow Qt's consecutive key ranges. All other keys come
 * from a linear search of a pair table. The functions share no state, so callers may use them in
 * any order.
 */
#include "ui/settings/QtKeyMap.h"

#include "vocabulary/KeyCodes.h"

#include <QChar>
#include <utility>

namespace {
// Keys that are not letters or digits, with their shifted symbols on a US layout.
constexpr std::pair<int, quint16> table[] = {
    {Qt::Key_Exclam, VirtualKey::digit1}, {Qt::Key_At, VirtualKey::digit2},
    {Qt::Key_NumberSign, VirtualKey::digit3}, {Qt::Key_Dollar, VirtualKey::digit4},
    {Qt::Key_Percent, VirtualKey::digit5}, {Qt::Key_AsciiCircum, VirtualKey::digit6},
    {Qt::Key_Ampersand, VirtualKey::digit7}, {Qt::Key_Asterisk, VirtualKey::digit8},
    {Qt::Key_ParenLeft, VirtualKey::digit9}, {Qt::Key_ParenRight, VirtualKey::digit0},
    {Qt::Key_Minus, VirtualKey::minus}, {Qt::Key_Underscore, VirtualKey::minus},
    {Qt::Key_Equal, VirtualKey::equal}, {Qt::Key_Plus, VirtualKey::equal},
    {Qt::Key_BracketLeft, VirtualKey::leftBracket}, {Qt::Key_BraceLeft, VirtualKey::leftBracket},
    {Qt::Key_BracketRight, VirtualKey::rightBracket}, {Qt::Key_BraceRight, VirtualKey::rightBracket},
    {Qt::Key_Backslash, VirtualKey::backslash}, {Qt::Key_Bar, VirtualKey::backslash},
    {Qt::Key_Semicolon, VirtualKey::semicolon}, {Qt::Key_Colon, VirtualKey::semicolon},
    {Qt::Key_Apostrophe, VirtualKey::quote}, {Qt::Key_QuoteDbl, VirtualKey::quote},
    {Qt::Key_QuoteLeft, VirtualKey::grave}, {Qt::Key_AsciiTilde, VirtualKey::grave},
    {Qt::Key_Comma, VirtualKey::comma}, {Qt::Key_Less, VirtualKey::comma},
    {Qt::Key_Period, VirtualKey::period}, {Qt::Key_Greater, VirtualKey::period},
    {Qt::Key_Slash, VirtualKey::slash}, {Qt::Key_Question, VirtualKey::slash},
    {Qt::Key_Space, VirtualKey::space}, {Qt::Key_Return, VirtualKey::returnKey},
    {Qt::Key_Tab, VirtualKey::tab}, {Qt::Key_Backtab, VirtualKey::tab},
    {Qt::Key_Backspace, VirtualKey::deleteKey}, {Qt::Key_Escape, VirtualKey::escape},
    {Qt::Key_Delete, VirtualKey::forwardDelete}, {Qt::Key_Home, VirtualKey::home},
    {Qt::Key_End, VirtualKey::end}, {Qt::Key_PageUp, VirtualKey::pageUp},
    {Qt::Key_PageDown, VirtualKey::pageDown},
    {Qt::Key_Left, VirtualKey::leftArrow}, {Qt::Key_Right, VirtualKey::rightArrow},
    {Qt::Key_Down, VirtualKey::downArrow}, {Qt::Key_Up, VirtualKey::upArrow},
    {Qt::Key_F1, VirtualKey::f1}, {Qt::Key_F2, VirtualKey::f2}, {Qt::Key_F3, VirtualKey::f3},
    {Qt::Key_F4, VirtualKey::f4}, {Qt::Key_F5, VirtualKey::f5}, {Qt::Key_F6, VirtualKey::f6},
    {Qt::Key_F7, VirtualKey::f7}, {Qt::Key_F8, VirtualKey::f8}, {Qt::Key_F9, VirtualKey::f9},
    {Qt::Key_F10, VirtualKey::f10}, {Qt::Key_F11, VirtualKey::f11}, {Qt::Key_F12, VirtualKey::f12},
};

// Indexed by qtKey - Qt::Key_A, which relies on Qt giving A to Z consecutive codes, so the order
// here must stay alphabetical. Qt reports a letter key by its upper-case code whether or not Shift
// is down.
constexpr quint16 letters[26] = {VirtualKey::a, VirtualKey::b, VirtualKey::c, VirtualKey::d, VirtualKey::e,
    VirtualKey::f, VirtualKey::g, VirtualKey::h, VirtualKey::i, VirtualKey::j, VirtualKey::k, VirtualKey::l,
    VirtualKey::m, VirtualKey::n, VirtualKey::o, VirtualKey::p, VirtualKey::q, VirtualKey::r, VirtualKey::s,
    VirtualKey::t, VirtualKey::u, VirtualKey::v, VirtualKey::w, VirtualKey::x, VirtualKey::y, VirtualKey::z};
// Indexed by qtKey - Qt::Key_0, so entry 0 must be digit0: Qt::Key_7 gives index 7 and so
// VirtualKey::digit7.
constexpr quint16 digits[10] = {VirtualKey::digit0, VirtualKey::digit1, VirtualKey::digit2, VirtualKey::digit3,
    VirtualKey::digit4, VirtualKey::digit5, VirtualKey::digit6, VirtualKey::digit7, VirtualKey::digit8,
    VirtualKey::digit9};
}  // namespace

// Tries letters, then digits, then the table, and returns the first match. Shift+Tab arrives from
// Qt as Key_Backtab, so it still yields the tab code.
quint16 QtKeyMap::virtualKey(int qtKey, bool keypad)
{
    // Checked before any lookup, so even a keypad digit gives unknown rather than the main key's
    // code.
    if (keypad)
        return VirtualKey::unknown;
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return letters[qtKey - Qt::Key_A];
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        return digits[qtKey - Qt::Key_0];
    // Several Qt keys share one code, such as Key_Plus and Key_Equal, but each Qt key appears once
    // in the table, so the scan order does not change the result.
    for (const auto& [key, code] : table)
        if (key == qtKey)
            return code;
    // Anything else falls through here, including function keys past F12 and every key that has no
    // table entry.
    return VirtualKey::unknown;
}

// Each Qt modifier is tested on its own, so combinations add up: Ctrl+Shift gives shift | control.
// Modifiers without a test here, such as Qt::KeypadModifier, set no bit.
quint64 QtKeyMap::modifierFlags(Qt::KeyboardModifiers modifiers)
{
    quint64 flags = 0;
    if (modifiers & Qt::ShiftModifier)
        flags |= ModifierFlag::shift;
    if (modifiers & Qt::ControlModifier)
        flags |= ModifierFlag::control;
    if (modifiers & Qt::AltModifier)
        flags |= ModifierFlag::option;
    if (modifiers & Qt::MetaModifier)
        flags |= ModifierFlag::command;
    return flags;
}

// Besides Shift, Control, Alt and the Super, Hyper and Meta keys, the Caps, Num and Scroll Lock
// keys and Mode_switch also count.
bool QtKeyMap::isModifierKey(int qtKey)
{
    switch (qtKey) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
    case Qt::Key_Mode_switch:
        return true;
    default:
        return false;
    }
}

// Works on the Qt key code alone, so the result is the same whatever modifiers were held. It
// accepts codes 0x21 to 0xFF except 0x7F. Lowering turns Qt::Key_K (0x4B) into "k", while
// Key_Exclam (0x21) comes back as "!" unchanged.
QString QtKeyMap::charactersIgnoringModifiers(int qtKey)
{
    // Qt names printable Latin-1 keys by their upper-case character.
    if (qtKey > 0x20 && qtKey <= 0xFF && qtKey != 0x7F)
        return QString(QChar(qtKey).toLower());
    // Space is code 0x20, just below the range accepted above, so it needs its own case.
    if (qtKey == Qt::Key_Space)
        return QStringLiteral(" ");
    // Keys outside that range, such as arrows and function keys, give an empty string.
    return {};
}
