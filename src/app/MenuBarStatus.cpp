#include "app/MenuBarStatus.h"

bool microphoneDenied(MicrophoneAuthorization microphone)
{
    return microphone == MicrophoneAuthorization::restricted || microphone == MicrophoneAuthorization::denied;
}

MenuBarStatusLine menuBarStatus(bool accessibilityTrusted, MicrophoneAuthorization microphone,
    SpeechToTextService::State::Kind speech)
{
    using Speech = SpeechToTextService::State;
    if (!accessibilityTrusted)
        return {QStringLiteral("Accessibility access off"), MenuBarStatus::error, MenuBarRemedy::accessibility};
    if (microphoneDenied(microphone))
        return {QStringLiteral("Microphone access off"), MenuBarStatus::error, MenuBarRemedy::microphone};
    switch (speech) {
    case Speech::ready:
    case Speech::transcribing:
        return {QStringLiteral("Ready"), MenuBarStatus::ok, std::nullopt};
    case Speech::error:
        return {QStringLiteral("Model failed to load"), MenuBarStatus::error, MenuBarRemedy::kivSettings};
    case Speech::uninitialized:
    case Speech::loading:
        break;
    }
    return {QStringLiteral("Preparing model…"), MenuBarStatus::warning, std::nullopt};
}
