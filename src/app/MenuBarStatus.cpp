/*
 * Turns the permission and speech-engine states into the one status line the menu-bar window
 * shows, and carries out the remedy that line offers. menuBarStatus runs its checks in a fixed
 * order, so the first failing check sets the label, the severity and the remedy together.
 * performMenuBarRemedy maps each remedy to its own fixed calls.
 */
#include "app/MenuBarStatus.h"

#include "core/MainQueue.h"
#include "platform/FocusedElement.h"
#include "platform/KeyEvents.h"
#include "platform/SystemSettings.h"

// Both restricted and denied count as off. Any other authorization counts as on, including one
// that has not been asked yet.
bool microphoneDenied(MicrophoneAuthorization microphone)
{
    return microphone == MicrophoneAuthorization::restricted || microphone == MicrophoneAuthorization::denied;
}

MenuBarStatusLine menuBarStatus(bool accessibilityTrusted, MicrophoneAuthorization microphone,
    SpeechToTextService::State::Kind speech, bool typingRefused)
{
    using Speech = SpeechToTextService::State;
    // Order matters here. With accessibility off and the microphone denied, the line names
    // accessibility only; the microphone problem shows once accessibility is fixed and the status
    // is built again.
    if (!accessibilityTrusted)
        return {QStringLiteral("Accessibility access off"), MenuBarStatus::error, MenuBarRemedy::accessibility};
    if (typingRefused)
        return {typingRefusedStatus, MenuBarStatus::error, MenuBarRemedy::allowTyping};
    if (microphoneDenied(microphone))
        return {QStringLiteral("Microphone access off"), MenuBarStatus::error, MenuBarRemedy::microphone};
    switch (speech) {
    // Transcribing counts as ready, so the line stays on Ready while a finished dictation is
    // turned into text.
    case Speech::ready:
    case Speech::transcribing:
        return {QStringLiteral("Ready"), MenuBarStatus::ok, std::nullopt};
    case Speech::error:
        return {QStringLiteral("Model failed to load"), MenuBarStatus::error, MenuBarRemedy::kivSettings};
    // Uninitialized and loading break out of the switch and reach the warning line below it.
    case Speech::uninitialized:
    case Speech::loading:
        break;
    }
    return {QStringLiteral("Preparing model…"), MenuBarStatus::warning, std::nullopt};
}

void performMenuBarRemedy(MenuBarRemedy remedy, FocusedElement& accessibility, AudioDevices& audio,
    SystemSettings& settings, MainQueue& queue, const std::function<void()>& showKivSettings)
{
    switch (remedy) {
    case MenuBarRemedy::accessibility:
        // The trust request and the settings page both happen. Their effect shows only when a
        // later status build reads the new state.
        accessibility.requestTrust();
        settings.open(SettingsPane::accessibility);
        break;
    case MenuBarRemedy::allowTyping:
        KeyEvents::shared().askToType();
        break;
    case MenuBarRemedy::microphone:
        // The answer is read by the next poll; asking must not hold up the menu.
        queue.schedule(0, [&audio] { audio.requestMicrophoneAccess(); });
        settings.open(SettingsPane::microphone);
        break;
    case MenuBarRemedy::kivSettings:
        // With no callback given, this remedy does nothing.
        if (showKivSettings)
            showKivSettings();
        break;
    }
}
