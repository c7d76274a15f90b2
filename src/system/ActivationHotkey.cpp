/*
 * Reads, writes and clears the user's custom push-to-talk key in the settings store, and turns key
 * events into printable labels. current() checks each stored value and refuses the whole hotkey
 * when the key code or the modifiers are not whole numbers in range. save() and clear() both post
 * activationHotkeyDidChange, so listeners can reload through current(). label() builds the name
 * stored with a hotkey from a key-down event, and displayString() puts the modifier names in front
 * of it for display.
 */
#include "system/ActivationHotkey.h"

#include "core/Log.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "vocabulary/KeyCodes.h"

#include <QChar>
#include <cmath>

// Settings keys for the three stored fields; save() writes all three and clear() removes all
// three, so they change together.
const QString ActivationHotkey::keyCodeKey = QStringLiteral("activationHotkeyKeyCode");
const QString ActivationHotkey::modifiersKey = QStringLiteral("activationHotkeyModifiers");
const QString ActivationHotkey::labelKey = QStringLiteral("activationHotkeyLabel");

namespace {

// A whole number stored as a JSON number; none for any other value.
std::optional<qint64> wholeNumber(const QJsonValue& value)
{
    // Strings, booleans, arrays and missing values are rejected here, so a quoted number in
    // hand-edited settings counts as no number.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Rejects NaN, infinities, fractions and anything larger in size than 9.0e15. That keeps the
    // cast exact, because doubles hold every integer up to 2^53 (about 9.007e15). For example, 3.5
    // and 1e16 both give none, while -4.0 gives -4.
    if (!std::isfinite(number) || number != std::floor(number) || std::fabs(number) > 9.0e15)
        return std::nullopt;
    return static_cast<qint64>(number);
}

// True as soon as any one code point is a letter, mark or number, so "a!" passes while "!" or an
// empty string does not. Working on UCS-4 keeps characters outside the basic plane as single code
// points.
bool isAlphanumeric(const QString& text)
{
    for (const uint codePoint : text.toUcs4()) {
        switch (QChar::category(codePoint)) {
        case QChar::Letter_Uppercase:
        case QChar::Letter_Lowercase:
        case QChar::Letter_Titlecase:
        case QChar::Letter_Modifier:
        case QChar::Letter_Other:
        case QChar::Mark_NonSpacing:
        case QChar::Mark_SpacingCombining:
        case QChar::Mark_Enclosing:
        case QChar::Number_DecimalDigit:
        case QChar::Number_Letter:
        case QChar::Number_Other:
            return true;
        default:
            break;
        }
    }
    return false;
}

}  // namespace

std::optional<ActivationHotkey> ActivationHotkey::current()
{
    UserDefaults& defaults = UserDefaults::standard();
    // With no key code stored there is no custom hotkey, whatever modifiers or label are still
    // stored.
    if (!defaults.contains(keyCodeKey))
        return std::nullopt;
    // Only hand-edited settings hold anything else; a wrong key would be taken from every
    // application, so such a value means no custom hotkey.
    const std::optional<qint64> keyCode = wholeNumber(defaults.value(keyCodeKey));
    // The range check keeps the later cast to quint16 from wrapping; without it, 65536 would
    // become key code 0.
    if (!keyCode || *keyCode < 0 || *keyCode > 0xFFFF) {
        Log::line(QStringLiteral("[KIV-KEYS] ignoring stored hotkey: key code is not 0...65535"));
        return std::nullopt;
    }
    // Missing modifiers default to none, so a key code stored alone gives a hotkey with no
    // modifiers. A modifiers value that is present but invalid still rejects the whole hotkey.
    std::optional<qint64> modifiers = qint64(0);
    if (defaults.contains(modifiersKey))
        modifiers = wholeNumber(defaults.value(modifiersKey));
    if (!modifiers || *modifiers < 0) {
        Log::line(QStringLiteral("[KIV-KEYS] ignoring stored hotkey: modifiers are not a non-negative integer"));
        return std::nullopt;
    }
    ActivationHotkey hotkey;
    hotkey.keyCode = static_cast<quint16>(*keyCode);
    hotkey.modifiers = static_cast<quint64>(*modifiers);
    // A missing label becomes empty, which displayString() then shows as "Key <code>".
    hotkey.keyLabel = defaults.stringValue(labelKey).value_or(QString());
    return hotkey;
}

void ActivationHotkey::save(const ActivationHotkey& hotkey)
{
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setInteger(keyCodeKey, hotkey.keyCode);
    // JSON numbers hold integers exactly up to 2^53; modifier bits live far below that.
    defaults.setInteger(modifiersKey, static_cast<qint64>(hotkey.modifiers & ((quint64(1) << 53) - 1)));
    defaults.setString(labelKey, hotkey.keyLabel);
    // Posted after all writes, so a listener that re-reads current() on this notification finds
    // the new values.
    NotificationCenter::defaultCenter().post(NotificationName::activationHotkeyDidChange);
}

void ActivationHotkey::clear()
{
    UserDefaults& defaults = UserDefaults::standard();
    defaults.remove(keyCodeKey);
    defaults.remove(modifiersKey);
    defaults.remove(labelKey);
    NotificationCenter::defaultCenter().post(NotificationName::activationHotkeyDidChange);
}

QString ActivationHotkey::label(const KeyEvent& event)
{
    // The listed keys get fixed names by their code, before the typed characters are looked at.
    switch (event.keyCode) {
    case VirtualKey::space: return QStringLiteral("Space");
    case VirtualKey::returnKey: return QStringLiteral("Return");
    case VirtualKey::tab: return QStringLiteral("Tab");
    case VirtualKey::deleteKey: return QStringLiteral("Delete");
    case VirtualKey::leftArrow: return QStringLiteral("←");
    case VirtualKey::rightArrow: return QStringLiteral("→");
    case VirtualKey::downArrow: return QStringLiteral("↓");
    case VirtualKey::upArrow: return QStringLiteral("↑");
    default: break;
    }
    const QString& characters = event.charactersIgnoringModifiers;
    // Other keys are named by their unmodified characters in upper case, so "k" gives "K". An
    // empty string or punctuation alone falls back to the numeric form, such as "Key 42".
    if (!characters.isEmpty() && isAlphanumeric(characters))
        return characters.toUpper();
    return QStringLiteral("Key %1").arg(event.keyCode);
}

QString ActivationHotkey::displayString() const
{
    // The desktop's own way of writing a shortcut, modifiers in the fixed order Ctrl, Alt, Shift,
    // Super (Super is the key the command flag stands for).
    QString text;
    // Each flag is tested on its own, so option and shift with the label "Space" give
    // "Alt+Shift+Space". Bits outside these four flags add nothing to the text.
    if (modifiers & ModifierFlag::control)
        text += QStringLiteral("Ctrl+");
    if (modifiers & ModifierFlag::option)
        text += QStringLiteral("Alt+");
    if (modifiers & ModifierFlag::shift)
        text += QStringLiteral("Shift+");
    if (modifiers & ModifierFlag::command)
        text += QStringLiteral("Super+");
    // A choice stored without a label still names its key.
    return text + (keyLabel.isEmpty() ? QStringLiteral("Key %1").arg(keyCode) : keyLabel);
}
