#pragma once

#include <QtGlobal>

// The key vocabulary of the app's portable code: positional virtual key codes and modifier flag
// bits. The platform layer translates its own key events into these.
namespace VirtualKey {
inline constexpr quint16 a = 0x00, s = 0x01, d = 0x02, f = 0x03, h = 0x04, g = 0x05, z = 0x06, x = 0x07,
                         c = 0x08, v = 0x09, b = 0x0B, q = 0x0C, w = 0x0D, e = 0x0E, r = 0x0F, y = 0x10,
                         t = 0x11, o = 0x1F, u = 0x20, i = 0x22, p = 0x23, l = 0x25, j = 0x26, k = 0x28,
                         n = 0x2D, m = 0x2E;
inline constexpr quint16 digit1 = 0x12, digit2 = 0x13, digit3 = 0x14, digit4 = 0x15, digit6 = 0x16,
                         digit5 = 0x17, digit9 = 0x19, digit7 = 0x1A, digit8 = 0x1C, digit0 = 0x1D;
inline constexpr quint16 equal = 0x18, minus = 0x1B, rightBracket = 0x1E, leftBracket = 0x21, quote = 0x27,
                         semicolon = 0x29, backslash = 0x2A, comma = 0x2B, slash = 0x2C, period = 0x2F,
                         grave = 0x32;
inline constexpr quint16 returnKey = 0x24, tab = 0x30, space = 0x31, deleteKey = 0x33, escape = 0x35;
inline constexpr quint16 rightCommand = 0x36, command = 0x37, shift = 0x38, capsLock = 0x39, option = 0x3A,
                         control = 0x3B, rightShift = 0x3C, rightOption = 0x3D, rightControl = 0x3E,
                         function = 0x3F;
inline constexpr quint16 f1 = 0x7A, f2 = 0x78, f3 = 0x63, f4 = 0x76, f5 = 0x60, f6 = 0x61, f7 = 0x62, f8 = 0x64,
                         f9 = 0x65, f10 = 0x6D, f11 = 0x67, f12 = 0x6F;
inline constexpr quint16 home = 0x73, pageUp = 0x74, forwardDelete = 0x75, end = 0x77, pageDown = 0x79;
inline constexpr quint16 leftArrow = 0x7B, rightArrow = 0x7C, downArrow = 0x7D, upArrow = 0x7E;
// A key the vocabulary has no code for (it still types characters).
inline constexpr quint16 unknown = 0xFFFF;
}  // namespace VirtualKey

namespace ModifierFlag {
inline constexpr quint64 capsLock = 0x10000;
inline constexpr quint64 shift = 0x20000;
inline constexpr quint64 control = 0x40000;
inline constexpr quint64 option = 0x80000;
inline constexpr quint64 command = 0x100000;
inline constexpr quint64 function = 0x800000;
// The four a hotkey may require.
inline constexpr quint64 hotkeyMask = shift | control | option | command;
}  // namespace ModifierFlag
