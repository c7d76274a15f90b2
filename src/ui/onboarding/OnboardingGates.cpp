/*
 * Pure decisions for the onboarding flow's footer and pages, each computed from a State snapshot
 * or a few plain values, with no side effects. The four blockedBy predicates each apply to one
 * step: permissions on step 1; setup, transcribe and mic on step 2. caption, primaryEnabled and
 * primaryAction are built from those predicates, and caption tests them in a fixed order so that
 * only one wait is described. PracticeRules turns a rewrite's load state and progress into row
 * texts, and LoginRules maps a login-item status to the switch, the hint and the closing line.
 */
#include "ui/onboarding/OnboardingGates.h"

#include "platform/KeyEvents.h"
#include "ui/theme/DictationKeyText.h"

#include <algorithm>
#include <cmath>

namespace OnboardingGates {

using LoadState = TranscriptCleaner::LoadState;

// Checked in priority order. An available route wins over every other flag, and a refusal wins
// over the ask check. Closed and failed are told apart only while typing can still be asked for.
TypingRoute typingRouteOf(KeyEvents& keys)
{
    if (keys.isAvailable())
        return TypingRoute::open;
    if (keys.typingRefused())
        return TypingRoute::refused;
    if (!keys.typingCanBeAsked())
        return TypingRoute::none;
    return keys.typingClosed() ? TypingRoute::closed : TypingRoute::failed;
}

// A wired 48 kHz device is fine, a wired 16000 Hz device is poor because the bound is inclusive,
// and a Bluetooth device is poor at any rate.
bool isPoorMicrophone(const std::optional<AudioInputInfo::Device>& device)
{
    return device && (device->isBluetooth || device->sampleRate <= 16000);
}

// Only step 1 can be held, and an ungranted microphone holds it in every case. A missing
// accessibility grant or a shut consent holds it only while typing can still work. Example:
// accessibility missing, microphone granted, typingFailed true gives typingHolds false, so the
// page is not held.
bool blockedByPermissions(const State& s)
{
    const bool typingHolds = !s.typingImpossible && !s.typingFailed;
    const bool accessibilityMissing = !s.accessibility && !s.accessibilityOptional;
    return s.step == 1 && (((accessibilityMissing || s.typingShut) && typingHolds) || s.microphone != PermissionState::granted);
}

// Holds step 2 only while the models are not ready and setup is unfinished or either model is
// loading. A finished setup with neither load in progress releases the page even before
// modelsReady is set.
bool blockedBySetup(const State& s)
{
    return s.step == 2 && !s.modelsReady
        && (!s.setupFinished || s.cleanLoad == LoadState::loading || s.rephraseLoad == LoadState::loading);
}

bool blockedByTranscribe(const State& s) { return s.step == 2 && s.modelsReady && !s.practiced; }

// Applies only once modelsReady is set, so a poor device holds the page only after the practice
// part is revealed.
bool blockedByMic(const State& s) { return s.step == 2 && s.modelsReady && isPoorMicrophone(s.micDevice); }

// Order matters when several waits hold at once. A shut typing consent is named ahead of the plain
// permissions text, and the mic caption ahead of setup and transcribe, so only the first match is
// shown.
std::optional<QString> caption(const State& s)
{
    if (blockedByPermissions(s) && s.typingShut)
        return s.microphone == PermissionState::granted ? QStringLiteral("Allow Kiv to type into other apps to continue")
                                                        : QStringLiteral("Allow typing and grant Microphone to continue");
    if (blockedByPermissions(s))
        return s.typingImpossible || s.typingFailed || s.accessibilityOptional ? QStringLiteral("Grant Microphone to continue")
                                  : QStringLiteral("Grant Accessibility and Microphone to continue");
    if (blockedByMic(s))
        return QStringLiteral("Switch to a good mic to continue");
    if (blockedBySetup(s)) {
        if (s.setupFailed)
            return QStringLiteral("Continue unlocks once Kiv has its speech model.");
        if (s.cleanLoad == LoadState::loading || s.rephraseLoad == LoadState::loading)
            return QStringLiteral("Downloading — Continue unlocks when it finishes.");
        return QStringLiteral("Getting Kiv ready — this only happens once.");
    }
    // Step 2 when setup no longer holds but the practice part is still hidden; the button is
    // enabled here, and pressing it reveals the practice part.
    if (s.step == 2 && !s.modelsReady)
        return QStringLiteral("All set — continue when you're ready.");
    if (blockedByTranscribe(s))
        return s.commandOnly ? QStringLiteral("Press your kiv --toggle shortcut, say the sample, press it again.")
                             : QStringLiteral("Hold %1 and say the sample to continue.").arg(DictationKeyText::current().keyName());
    return std::nullopt;
}

bool showsBack(int step) { return step >= 1; }

QString primaryTitle(int step) { return step < lastStep ? QStringLiteral("Continue") : QStringLiteral("Done"); }

bool primaryEnabled(const State& s)
{
    // The last page never blocks, so Done can always be pressed there.
    if (s.step >= lastStep)
        return true;
    return !(blockedByPermissions(s) || blockedBySetup(s) || blockedByTranscribe(s) || blockedByMic(s));
}

PrimaryAction primaryAction(const State& s)
{
    if (s.step >= lastStep)
        return PrimaryAction::finish;
    // On step 2 the first press reveals the practice part instead of moving on; later presses
    // advance.
    if (s.step == 2 && !s.modelsReady)
        return PrimaryAction::revealPractice;
    return PrimaryAction::nextStep;
}

// Shift+Return in the practice field gives a line break even while the primary is disabled. Any
// other Return presses the primary when it is enabled, and otherwise does nothing.
ReturnAction returnAction(bool shift, bool inPracticeField, bool primaryIsEnabled)
{
    if (shift && inPracticeField)
        return ReturnAction::newLine;
    return primaryIsEnabled ? ReturnAction::primary : ReturnAction::nothing;
}

// Zero-padded to two decimal digits: step 3 gives "03" and step 12 gives "12".
QString pageNumber(int step) { return QStringLiteral("%1").arg(step, 2, 10, QLatin1Char('0')); }

// NaN or infinity falls back to the minimum. Any other value is rounded, then clamped to 460..860:
// 455.6 gives 460, 512.5 gives 513, and 900 gives 860.
int windowHeight(double reported)
{
    if (!std::isfinite(reported))
        return minimumWindowHeight;
    return int(std::clamp(std::round(reported), double(minimumWindowHeight), double(maximumWindowHeight)));
}

}  // namespace OnboardingGates

namespace PracticeRules {

using LoadState = TranscriptCleaner::LoadState;

QString plainSample(const QString& transcribe) { return transcribe.trimmed(); }

QString rewriteModelStatus(std::optional<double> rephraseProgress)
{
    // Missing progress shows the preparing text, and so do zero, negatives and NaN, because the
    // comparison is negated. Values above 1 are capped at 100. Example: 0.4567 gives 45.67, which
    // shows as 45.
    if (!rephraseProgress || !(*rephraseProgress > 0))
        return QStringLiteral("Getting the rewriting model ready…");
    // Truncated, so 0.999 reads 99 until the download has really finished.
    const double percent = std::min(*rephraseProgress * 100.0, 100.0);
    return QStringLiteral("Downloading the rewriting model — %1%").arg(qint64(std::trunc(percent)));
}

// Every mode but transcribe is a rewrite, and for those the metered wait or the download status
// comes first even if a value exists. A rewrite equal to the plain sample counts as failed. An
// empty value shows "Rewriting…" while tones are generated, else a dash; only a real result is
// primary text.
RowText readOnlyRow(const QString& modeID, const QString& value, const QString& plain, LoadState rephraseLoad,
                    std::optional<double> rephraseProgress, bool generatingTones)
{
    const bool rewriting = modeID != QLatin1String("transcribe");
    if (rewriting && rephraseLoad == LoadState::blockedByMeteredNetwork)
        return {QStringLiteral("Waiting on the connection — see below."), true};
    if (rewriting && rephraseLoad == LoadState::loading)
        return {rewriteModelStatus(rephraseProgress), true};
    if (!value.isEmpty()) {
        if (rewriting && value == plain)
            return {QStringLiteral("Couldn't rewrite this one — the rewriting model isn't ready yet."), true};
        return {value, false};
    }
    return {generatingTones ? QStringLiteral("Rewriting…") : QStringLiteral("—"), true};
}

}  // namespace PracticeRules

namespace LoginRules {

// requiresApproval counts as on, so the switch stays on while approval is still pending;
// showsApprovalHint covers that same case.
bool switchState(LoginItemStatus status)
{
    return status == LoginItemStatus::enabled || status == LoginItemStatus::requiresApproval;
}

bool showsApprovalHint(LoginItemStatus status) { return status == LoginItemStatus::requiresApproval; }

QString errorText(const QString& description) { return QStringLiteral("Couldn't set this up: ") + description; }

QString closingNote(bool hasTray)
{
    if (hasTray)
        return QStringLiteral("That's it — you're set. Kiv lives in your system tray: open Settings and tweak anything "
                              "from the Kiv icon anytime.");
    // A desktop without tray icons (stock GNOME) leaves nothing on screen once this window closes.
    return QStringLiteral("That's it — you're set. Kiv keeps running in the background. Your desktop shows no tray "
                          "icons, so to open Kiv's window and its Settings again, start Kiv again from your "
                          "applications.");
}

}  // namespace LoginRules
