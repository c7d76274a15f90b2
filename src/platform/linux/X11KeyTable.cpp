#include "platform/linux/X11KeyTable.h"

#include "vocabulary/KeyCodes.h"

#include <X11/X.h>
#include <X11/keysym.h>
#include <array>
#include <utility>

namespace {

struct Entry {
    unsigned long keysym;
    quint16 keyCode;
};

// The first entry for a code is the keysym it maps back to.
constexpr Entry entries[] = {
    {XK_a, VirtualKey::a}, {XK_b, VirtualKey::b}, {XK_c, VirtualKey::c}, {XK_d, VirtualKey::d},
    {XK_e, VirtualKey::e}, {XK_f, VirtualKey::f}, {XK_g, VirtualKey::g}, {XK_h, VirtualKey::h},
    {XK_i, VirtualKey::i}, {XK_j, VirtualKey::j}, {XK_k, VirtualKey::k}, {XK_l, VirtualKey::l},
    {XK_m, VirtualKey::m}, {XK_n, VirtualKey::n}, {XK_o, VirtualKey::o}, {XK_p, VirtualKey::p},
    {XK_q, VirtualKey::q}, {XK_r, VirtualKey::r}, {XK_s, VirtualKey::s}, {XK_t, VirtualKey::t},
    {XK_u, VirtualKey::u}, {XK_v, VirtualKey::v}, {XK_w, VirtualKey::w}, {XK_x, VirtualKey::x},
    {XK_y, VirtualKey::y}, {XK_z, VirtualKey::z},
    {XK_A, VirtualKey::a}, {XK_B, VirtualKey::b}, {XK_C, VirtualKey::c}, {XK_D, VirtualKey::d},
    {XK_E, VirtualKey::e}, {XK_F, VirtualKey::f}, {XK_G, VirtualKey::g}, {XK_H, VirtualKey::h},
    {XK_I, VirtualKey::i}, {XK_J, VirtualKey::j}, {XK_K, VirtualKey::k}, {XK_L, VirtualKey::l},
    {XK_M, VirtualKey::m}, {XK_N, VirtualKey::n}, {XK_O, VirtualKey::o}, {XK_P, VirtualKey::p},
    {XK_Q, VirtualKey::q}, {XK_R, VirtualKey::r}, {XK_S, VirtualKey::s}, {XK_T, VirtualKey::t},
    {XK_U, VirtualKey::u}, {XK_V, VirtualKey::v}, {XK_W, VirtualKey::w}, {XK_X, VirtualKey::x},
    {XK_Y, VirtualKey::y}, {XK_Z, VirtualKey::z},
    {XK_0, VirtualKey::digit0}, {XK_1, VirtualKey::digit1}, {XK_2, VirtualKey::digit2},
    {XK_3, VirtualKey::digit3}, {XK_4, VirtualKey::digit4}, {XK_5, VirtualKey::digit5},
    {XK_6, VirtualKey::digit6}, {XK_7, VirtualKey::digit7}, {XK_8, VirtualKey::digit8},
    {XK_9, VirtualKey::digit9},
    {XK_minus, VirtualKey::minus}, {XK_equal, VirtualKey::equal}, {XK_bracketleft, VirtualKey::leftBracket},
    {XK_bracketright, VirtualKey::rightBracket}, {XK_backslash, VirtualKey::backslash},
    {XK_semicolon, VirtualKey::semicolon}, {XK_apostrophe, VirtualKey::quote}, {XK_grave, VirtualKey::grave},
    {XK_comma, VirtualKey::comma}, {XK_period, VirtualKey::period}, {XK_slash, VirtualKey::slash},
    {XK_space, VirtualKey::space}, {XK_Return, VirtualKey::returnKey}, {XK_Tab, VirtualKey::tab},
    {XK_ISO_Left_Tab, VirtualKey::tab}, {XK_BackSpace, VirtualKey::deleteKey}, {XK_Escape, VirtualKey::escape},
    {XK_Delete, VirtualKey::forwardDelete}, {XK_Home, VirtualKey::home}, {XK_End, VirtualKey::end},
    {XK_Prior, VirtualKey::pageUp}, {XK_Next, VirtualKey::pageDown},
    {XK_Left, VirtualKey::leftArrow}, {XK_Right, VirtualKey::rightArrow}, {XK_Down, VirtualKey::downArrow},
    {XK_Up, VirtualKey::upArrow},
    {XK_F1, VirtualKey::f1}, {XK_F2, VirtualKey::f2}, {XK_F3, VirtualKey::f3}, {XK_F4, VirtualKey::f4},
    {XK_F5, VirtualKey::f5}, {XK_F6, VirtualKey::f6}, {XK_F7, VirtualKey::f7}, {XK_F8, VirtualKey::f8},
    {XK_F9, VirtualKey::f9}, {XK_F10, VirtualKey::f10}, {XK_F11, VirtualKey::f11}, {XK_F12, VirtualKey::f12},
    {XK_Shift_L, VirtualKey::shift}, {XK_Shift_R, VirtualKey::rightShift},
    {XK_Control_L, VirtualKey::control}, {XK_Control_R, VirtualKey::function},
    {XK_Alt_L, VirtualKey::option}, {XK_Meta_L, VirtualKey::option},
    {XK_Alt_R, VirtualKey::rightOption}, {XK_Meta_R, VirtualKey::rightOption},
    {XK_ISO_Level3_Shift, VirtualKey::rightOption},
    {XK_Super_L, VirtualKey::command}, {XK_Hyper_L, VirtualKey::command},
    {XK_Super_R, VirtualKey::rightCommand}, {XK_Hyper_R, VirtualKey::rightCommand},
    {XK_Caps_Lock, VirtualKey::capsLock},
};

// The private-use characters the app's vocabulary gives keys that type no text.
constexpr std::pair<unsigned long, char16_t> functionCharacters[] = {
    {XK_Up, 0xF700}, {XK_Down, 0xF701}, {XK_Left, 0xF702}, {XK_Right, 0xF703},
    {XK_F1, 0xF704}, {XK_F2, 0xF705}, {XK_F3, 0xF706}, {XK_F4, 0xF707}, {XK_F5, 0xF708}, {XK_F6, 0xF709},
    {XK_F7, 0xF70A}, {XK_F8, 0xF70B}, {XK_F9, 0xF70C}, {XK_F10, 0xF70D}, {XK_F11, 0xF70E}, {XK_F12, 0xF70F},
    {XK_Delete, 0xF728}, {XK_Home, 0xF729}, {XK_End, 0xF72B}, {XK_Prior, 0xF72C}, {XK_Next, 0xF72D},
    {XK_Return, 0x0D}, {XK_KP_Enter, 0x03}, {XK_Tab, 0x09}, {XK_ISO_Left_Tab, 0x19}, {XK_BackSpace, 0x7F},
    {XK_Escape, 0x1B},
};

}  // namespace

namespace X11KeyTable {

quint16 virtualKeyForKeysym(unsigned long keysym)
{
    for (const Entry& entry : entries)
        if (entry.keysym == keysym)
            return entry.keyCode;
    return VirtualKey::unknown;
}

unsigned long keysymForVirtualKey(quint16 keyCode)
{
    for (const Entry& entry : entries)
        if (entry.keyCode == keyCode)
            return entry.keysym;
    return NoSymbol;
}

quint64 modifierFlagForKeysym(unsigned long keysym)
{
    switch (keysym) {
    case XK_Shift_L:
    case XK_Shift_R: return ModifierFlag::shift;
    case XK_Control_L: return ModifierFlag::control;
    case XK_Control_R: return ModifierFlag::function;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift: return ModifierFlag::option;
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R: return ModifierFlag::command;
    default: return 0;
    }
}

bool isModifierKeysym(unsigned long keysym)
{
    return modifierFlagForKeysym(keysym) != 0 || keysym == XK_Caps_Lock || keysym == XK_Num_Lock
        || keysym == XK_Shift_Lock || keysym == XK_Scroll_Lock || keysym == XK_ISO_Level5_Shift
        || keysym == XK_Mode_switch || (keysym >= XK_ISO_Lock && keysym <= XK_ISO_Last_Group_Lock);
}

QString charactersForKeysym(unsigned long keysym)
{
    for (const auto& [sym, character] : functionCharacters)
        if (sym == keysym)
            return QString(QChar(character));
    if (isModifierKeysym(keysym))
        return {};
    // Latin-1 keysyms are their own code points; 0x01000000 + U is U.
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF))
        return QString(QChar(static_cast<char16_t>(keysym)));
    if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) {
        const char32_t codePoint = static_cast<char32_t>(keysym - 0x01000000);
        return QString::fromUcs4(&codePoint, 1);
    }
    return {};
}

}  // namespace X11KeyTable
