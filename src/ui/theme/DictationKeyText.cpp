/*
 * Turns the state of the desktop shortcut into the wording each window shows for the dictation
 * key. Three cases drive every method: the key is not desktop-assigned (a fixed Right Ctrl), it is
 * desktop-assigned with a trigger description, or it is desktop-assigned with an empty trigger
 * because nothing is bound yet. of captures both facts once, so all the text methods depend only
 * on the struct's two fields.
 */
#include "ui/theme/DictationKeyText.h"

#include "platform/DesktopShortcut.h"

DictationKeyText DictationKeyText::of(const DesktopShortcut& shortcut)
{
    // The default value, desktopAssigned false with an empty trigger, which every method reads as
    // the Right Ctrl case.
    if (!shortcut.isDesktopAssigned())
        return {};
    return {true, shortcut.triggerDescription()};
}

DictationKeyText DictationKeyText::current() { return of(DesktopShortcut::shared()); }

QString DictationKeyText::keyName() const
{
    if (!desktopAssigned)
        return QStringLiteral("Right Ctrl");
    // An empty trigger means the desktop has bound nothing yet, so a generic phrase stands in for
    // the key.
    return trigger.isEmpty() ? QStringLiteral("your dictation shortcut") : trigger;
}

QString DictationKeyText::holdKeycap() const
{
    // Without this case the keycap would read "hold your dictation shortcut", which names no key.
    if (desktopAssigned && trigger.isEmpty())
        return QStringLiteral("no shortcut assigned yet");
    return QStringLiteral("hold ") + keyName();
}

QString DictationKeyText::onboardingTitle() const
{
    if (!desktopAssigned)
        return QStringLiteral("Free the Right Ctrl key");
    return trigger.isEmpty() ? QStringLiteral("Choose your dictation shortcut")
                             : QStringLiteral("Your dictation shortcut: ") + trigger;
}

QString DictationKeyText::onboardingDetail() const
{
    if (!desktopAssigned)
        return QStringLiteral("In your desktop's keyboard settings, make sure Right Ctrl has no other use (such as the "
                              "Compose key), so pressing it starts Kiv.");
    if (trigger.isEmpty())
        return QStringLiteral("Your desktop decides which key starts Kiv. Assign one to \"Hold to dictate\" when it "
                              "asks, or in its keyboard shortcut settings.");
    return QStringLiteral("Your desktop decides which key starts Kiv. Hold %1 to dictate; change it in your desktop's "
                          "keyboard shortcut settings.")
        .arg(trigger);
}

QString DictationKeyText::settingsNote() const
{
    if (!desktopAssigned)
        return QStringLiteral("Kiv listens for the Right Ctrl key. In your desktop's keyboard settings, make sure Right "
                              "Ctrl is not set to switch layouts or to act as the Compose key, so pressing it starts "
                              "dictation instead.");
    // The note is the same whether or not a trigger is bound and does not name the key, so it
    // never goes stale when the binding changes.
    return QStringLiteral("Your desktop assigns the dictation key, as the shortcut \"Hold to dictate\": hold it to "
                          "dictate. Change it in your desktop's keyboard shortcut settings; Kiv shows the new key "
                          "at once. A custom hotkey cannot be set here.");
}
