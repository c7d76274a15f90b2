/*
 * Reports whether the X keymap leaves Right Ctrl as a plain Control_R, over an X connection this
 * object opens for itself and registers with X11DisplayLoss. Each usageType() call fetches key
 * types, symbols and names from the server and finds the key. It then collects every symbol on the
 * key across groups and levels and lets usageOf() reduce them to 0 or 1. It gives nothing when
 * there is no display or no keymap.
 */
#include "platform/linux/X11FnKeyUsage.h"

#include "core/Log.h"
#include "platform/linux/X11DisplayLoss.h"

#include <QList>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <cstring>

namespace {
// The XKB name of the right Control key on every keyboard model.
constexpr char rightControlName[] = "RCTL";

// The key named RCTL, else the first key giving Control_R.
KeyCode rightControlKey(Display* display, XkbDescPtr keyboard)
{
    // names->keys is indexed by key code, so only codes from min_key_code to max_key_code are
    // read. Without names, the keysym lookup decides.
    if (keyboard && keyboard->names && keyboard->names->keys) {
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code)
            if (std::strncmp(keyboard->names->keys[code].name, rightControlName, XkbKeyNameLength) == 0)
                return KeyCode(code);
    }
    // XKeysymToKeycode gives 0 when no key produces Control_R.
    return XKeysymToKeycode(display, XK_Control_R);
}
}  // namespace

X11FnKeyUsage::X11FnKeyUsage(const QString& displayName)
{
    const QByteArray name = displayName.toLocal8Bit();
    // An empty name passes nullptr, which makes Xlib use $DISPLAY.
    m_display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    X11DisplayLoss::watch(m_display);
    if (!m_display)
        Log::line(QStringLiteral("[KIV] the keymap cannot be read (no X display); the Right Ctrl row shows no state"));
}

X11FnKeyUsage::~X11FnKeyUsage()
{
    if (m_display)
        XCloseDisplay(m_display);
}

qint64 X11FnKeyUsage::usageOf(const QList<unsigned long>& keysyms)
{
    // The key must give something, and nothing but Control_R. So {} and {Control_R,
    // ISO_Next_Group} read 1, while {Control_R, Control_R} reads 0.
    if (keysyms.isEmpty())
        return 1;
    for (unsigned long keysym : keysyms)
        if (keysym != XK_Control_R)
            return 1;
    return 0;
}

std::optional<qint64> X11FnKeyUsage::usageType()
{
    if (!m_display)
        return std::nullopt;
    // Fetched from the server each time: the user may change the layout options meanwhile.
    XkbDescPtr keyboard = XkbGetMap(m_display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!keyboard)
        return std::nullopt;
    XkbGetNames(m_display, XkbKeyNamesMask, keyboard);
    const KeyCode code = rightControlKey(m_display, keyboard);
    std::optional<qint64> usage;
    // The range check keeps the code inside the fetched map before it is used to index it.
    if (code != 0 && code >= keyboard->min_key_code && code <= keyboard->max_key_code) {
        QList<unsigned long> keysyms;
        const int groups = XkbKeyNumGroups(keyboard, code);
        for (int group = 0; group < groups; ++group) {
            const int levels = XkbKeyGroupWidth(keyboard, code, group);
            for (int level = 0; level < levels; ++level) {
                const KeySym keysym = XkbKeySymEntry(keyboard, code, level, group);
                if (keysym != NoSymbol)
                    keysyms.append(keysym);
            }
        }
        usage = usageOf(keysyms);
    } else {
        // No key gives Control_R: there is nothing to hold.
        usage = 1;
    }
    // The names are freed apart from the map, and then the map is freed with all it holds.
    XkbFreeNames(keyboard, XkbKeyNamesMask, True);
    XkbFreeKeyboard(keyboard, 0, True);
    return usage;
}
