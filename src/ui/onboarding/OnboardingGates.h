#pragma once

#include "platform/LoginItems.h"
#include "system/AudioInputInfo.h"
#include "system/PermissionState.h"
#include "text/TranscriptCleaner.h"

#include <QString>
#include <optional>

class KeyEvents;

// The onboarding flow's navigation rules: which page waits for what, what the footer says, and
// what Return does. Pure functions over a snapshot of the flow's state, so that the footer only
// shows what they answer.
namespace OnboardingGates {

constexpr int lastStep = 7;

// Whether Kiv may type into other apps: yes; not now, but Allow may open it (the desktop's consent
// declined) or try again (its session failed to start, or was closed after it had started: from the
// desktop's indicator, say); or never on this desktop (no way to type).
enum class TypingRoute { open, refused, failed, closed, none };
TypingRoute typingRouteOf(KeyEvents& keys);

// Everything the gates read.
struct State {
    int step = 0;
    bool modelsReady = false;
    bool practiced = false;
    std::optional<AudioInputInfo::Device> micDevice;
    bool accessibility = false;
    PermissionState microphone = PermissionState::notDetermined;
    bool setupFinished = false;
    // The speech model could not be made ready; the page says why and offers Retry.
    bool setupFailed = false;
    TranscriptCleaner::LoadState cleanLoad = TranscriptCleaner::LoadState::idle;
    TranscriptCleaner::LoadState rephraseLoad = TranscriptCleaner::LoadState::idle;
    // No key reaches Kiv on this desktop: the user dictates with the `kiv --toggle` shortcut.
    bool commandOnly = false;
    // No app may type into another on this desktop, whatever is granted: Accessibility cannot
    // hold the guide up, and every dictation waits on the card to be copied.
    bool typingImpossible = false;
    // Typing is shut until the user allows it (the consent declined): it holds the permissions page
    // as a missing grant does.
    bool typingShut = false;
    // Typing's session failed to start, or was closed: Allow tries again, but may never mend it, so
    // it holds the page no more than where typing is impossible.
    bool typingFailed = false;
    // Keys and pastes do not go through the accessibility bus (every Wayland route): without it Kiv
    // only cannot see the field and app in front, so it does not hold the guide up.
    bool accessibilityOptional = false;
};

// A Bluetooth device, or one of 16 kHz or less (an unreadable rate is 0, so poor); no device is
// not poor.
bool isPoorMicrophone(const std::optional<AudioInputInfo::Device>& device);

bool blockedByPermissions(const State& s);
bool blockedBySetup(const State& s);
bool blockedByTranscribe(const State& s);
bool blockedByMic(const State& s);

// The caption beside the primary button; none when nothing waits.
std::optional<QString> caption(const State& s);

bool showsBack(int step);
// "Continue" below the last page, "Done" on it.
QString primaryTitle(int step);
bool primaryEnabled(const State& s);

enum class PrimaryAction { revealPractice, nextStep, finish };
PrimaryAction primaryAction(const State& s);

// What a press of Return does: the primary button, a new line in the practice field, or nothing.
enum class ReturnAction { primary, newLine, nothing };
ReturnAction returnAction(bool shift, bool inPracticeField, bool primaryIsEnabled);

// The page's number in its header: the step with two digits.
QString pageNumber(int step);

// The host window's height for a reported content height.
int windowHeight(double reported);
constexpr int minimumWindowHeight = 460;
constexpr int maximumWindowHeight = 860;

}  // namespace OnboardingGates

// Texts of the practice rows.
namespace PracticeRules {

// The "transcribe" sample trimmed at both ends.
QString plainSample(const QString& transcribe);
// While the rewriting model loads.
QString rewriteModelStatus(std::optional<double> rephraseProgress);

struct RowText {
    QString text;
    bool secondary = false;  // textSecondary, else textPrimary
};
// The read-only row of a mode identifier.
RowText readOnlyRow(const QString& modeID, const QString& value, const QString& plainSample,
                    TranscriptCleaner::LoadState rephraseLoad, std::optional<double> rephraseProgress,
                    bool generatingTones);

}  // namespace PracticeRules

// Start at login, as the login page shows it.
namespace LoginRules {

// After a change: on when the item is enabled or waits for approval.
bool switchState(LoginItemStatus status);
bool showsApprovalHint(LoginItemStatus status);
QString errorText(const QString& description);
// The last page's closing line: where Kiv is found once the window closes.
QString closingNote(bool hasTray);

}  // namespace LoginRules
