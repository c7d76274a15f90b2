#pragma once

#include "platform/KeyEvents.h"

#include <QString>
#include <QtGlobal>
#include <optional>

// The custom push-to-talk key the user chose: a key code, the modifiers that must be held with it
// and a printable label. Stored in the settings; changes are announced in-process.
struct ActivationHotkey {
    quint16 keyCode = 0;
    quint64 modifiers = 0;
    QString keyLabel;

    friend bool operator==(const ActivationHotkey&, const ActivationHotkey&) = default;

    // Notifications: NotificationName::activationHotkeyDidChange (posted by save and clear) and
    // NotificationName::activationHotkeyRegistrationFailed (posted by the owner of a HotkeyService).
    static const QString keyCodeKey, modifiersKey, labelKey;

    // None when no key code is stored, or when the stored values are not ones the app writes.
    static std::optional<ActivationHotkey> current();
    static void save(const ActivationHotkey& hotkey);
    static void clear();
    // The label of a key-down event.
    static QString label(const KeyEvent& event);

    // The modifiers' names in the order Ctrl, Alt, Shift, Super, each followed by "+", then the
    // label: "Ctrl+Super+K". A key without a label is named "Key <code>".
    QString displayString() const;
};
