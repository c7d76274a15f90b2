/*
 * Checks the widget-free rules behind the onboarding guide. OnboardingGates turns a State snapshot
 * into the footer caption, whether Continue is enabled, what the primary button does and how
 * Return is handled. PracticeRules words the tone rows, LoginRules maps a login-item status onto
 * its switch, and the catalogue tests fix the order of sound sets and context tags. Each case
 * starts from at(), a page where everything is granted and settled, and changes only the field it
 * is about, so a different caption can only come from that one field.
 */
#include "ui/onboarding/ModesStep.h"
#include "ui/onboarding/OnboardingGates.h"
#include "ui/onboarding/SoundStep.h"

#include <gtest/gtest.h>

namespace {

using LoadState = TranscriptCleaner::LoadState;
using OnboardingGates::State;

// Builds an input device with a fixed name. Only the rate and the Bluetooth flag matter to the mic
// gate. The cases below pin its edges: Bluetooth blocks even at 48000 and before any dictation,
// 16000 and an unreadable 0 block, 16001 wired passes, and no device at all passes.
AudioInputInfo::Device device(double rate, bool bluetooth = false)
{
    return AudioInputInfo::Device{QStringLiteral("Mic"), rate, bluetooth};
}

// A State on the given page with accessibility trusted, the microphone granted and setup finished.
// A case that adds nothing therefore expects no permission or warm-up gate. Every other field is
// left as the default construction of State makes it.
State at(int step)
{
    State s;
    s.step = step;
    s.accessibility = true;
    s.microphone = PermissionState::granted;
    s.setupFinished = true;
    return s;
}

TEST(OnboardingGates, FooterCaptionAndContinueFollowTheFirstGateThatHolds)
{
    // One row per situation: the state, the caption the footer should show (nullopt where it shows
    // none) and whether Continue is enabled.
    struct Case {
        const char* name;
        State state;
        std::optional<QString> caption;
        bool enabled;
    };
    // Takes the base state by value, applies the lambda to that copy and returns it, so each case
    // reads as at(n) plus the one change it tests.
    auto with = [](State s, auto change) {
        change(s);
        return s;
    };
    // Captions that several cases expect. Captions that only one or two cases expect are written
    // inline.
    const QString permissions = QStringLiteral("Grant Accessibility and Microphone to continue");
    const QString downloading = QStringLiteral("Downloading — Continue unlocks when it finishes.");
    const QString gettingReady = QStringLiteral("Getting Kiv ready — this only happens once.");
    const QString allSet = QStringLiteral("All set — continue when you're ready.");
    const QString badMic = QStringLiteral("Switch to a good mic to continue");
    const QString sayIt = QStringLiteral("Hold Right Ctrl and say the sample to continue.");
    // The page 2 cases before modelsReady show the gates in order. A failed speech model outranks
    // a loading model, and a loading model outranks a warm-up still running: setupFinished false
    // together with rephraseLoad loading shows the download caption, not the getting-ready one.
    // Failed, metered and unsupported loads leave Continue enabled with the all-set caption. Once
    // practiced, a model still loading no longer blocks.
    const QList<Case> cases = {
        {"welcome", at(0), std::nullopt, true},
        {"permissions granted", at(1), std::nullopt, true},
        {"accessibility missing", with(at(1), [](State& s) { s.accessibility = false; }), permissions, false},
        {"microphone undecided", with(at(1), [](State& s) { s.microphone = PermissionState::notDetermined; }), permissions, false},
        {"microphone denied", with(at(1), [](State& s) { s.microphone = PermissionState::denied; }), permissions, false},
        {"permissions only block their page", with(at(3), [](State& s) { s.accessibility = false; }), std::nullopt, true},
        // Where no app may type into another, Accessibility cannot be had and does not hold the
        // guide; the microphone still does.
        // Typing shut by a declined consent holds the page until allowed.
        {"typing refused", with(at(1), [](State& s) { s.typingShut = true; }),
         QStringLiteral("Allow Kiv to type into other apps to continue"), false},
        {"typing refused, microphone undecided",
         with(at(1), [](State& s) { s.typingShut = true; s.microphone = PermissionState::notDetermined; }),
         QStringLiteral("Allow typing and grant Microphone to continue"), false},
        // A session that failed to start may fail again however often Allow asks: it does not hold
        // the page, the microphone still does.
        {"typing session failed", with(at(1), [](State& s) { s.accessibility = false; s.typingFailed = true; }),
         std::nullopt, true},
        {"typing session failed, microphone undecided",
         with(at(1), [](State& s) { s.accessibility = false; s.typingFailed = true; s.microphone = PermissionState::notDetermined; }),
         QStringLiteral("Grant Microphone to continue"), false},
        // Where keys and pastes do not go through the accessibility bus (Wayland), it is no reason
        // to wait; the microphone and a declined consent to type still are.
        {"accessibility optional, off", with(at(1), [](State& s) { s.accessibility = false; s.accessibilityOptional = true; }),
         std::nullopt, true},
        {"accessibility optional, off, microphone undecided",
         with(at(1), [](State& s) { s.accessibility = false; s.accessibilityOptional = true; s.microphone = PermissionState::notDetermined; }),
         QStringLiteral("Grant Microphone to continue"), false},
        {"accessibility optional, typing refused",
         with(at(1), [](State& s) { s.accessibility = false; s.accessibilityOptional = true; s.typingShut = true; }),
         QStringLiteral("Allow Kiv to type into other apps to continue"), false},
        {"typing impossible here", with(at(1), [](State& s) { s.accessibility = false; s.typingImpossible = true; }),
         std::nullopt, true},
        {"typing impossible, microphone undecided",
         with(at(1), [](State& s) { s.accessibility = false; s.typingImpossible = true; s.microphone = PermissionState::notDetermined; }),
         QStringLiteral("Grant Microphone to continue"), false},
        {"typing impossible, practice still waits for the dictation",
         with(at(2), [](State& s) { s.accessibility = false; s.typingImpossible = true; s.modelsReady = true; s.commandOnly = true; }),
         QStringLiteral("Press your kiv --toggle shortcut, say the sample, press it again."), false},
        {"warm-up running", with(at(2), [](State& s) { s.setupFinished = false; }), gettingReady, false},
        {"cleanup model loading", with(at(2), [](State& s) { s.cleanLoad = LoadState::loading; }), downloading, false},
        {"rewriting model loading", with(at(2), [](State& s) { s.rephraseLoad = LoadState::loading; }), downloading, false},
        {"loading while warm-up runs", with(at(2), [](State& s) { s.setupFinished = false; s.rephraseLoad = LoadState::loading; }),
         downloading, false},
        {"speech model failed", with(at(2), [](State& s) { s.setupFinished = false; s.setupFailed = true; }),
         QStringLiteral("Continue unlocks once Kiv has its speech model."), false},
        {"speech model failed while a model loads",
         with(at(2), [](State& s) { s.setupFinished = false; s.setupFailed = true; s.cleanLoad = LoadState::loading; }),
         QStringLiteral("Continue unlocks once Kiv has its speech model."), false},
        {"warm and idle", at(2), allSet, true},
        {"failed does not block", with(at(2), [](State& s) { s.cleanLoad = LoadState::failed; }), allSet, true},
        {"metered does not block", with(at(2), [](State& s) { s.rephraseLoad = LoadState::blockedByMeteredNetwork; }), allSet, true},
        {"unsupported does not block", with(at(2), [](State& s) { s.cleanLoad = LoadState::unsupportedHardware; }), allSet, true},
        {"practice shown, nothing said", with(at(2), [](State& s) { s.modelsReady = true; }), sayIt, false},
        {"practice through the toggle command", with(at(2), [](State& s) { s.modelsReady = true; s.commandOnly = true; }),
         QStringLiteral("Press your kiv --toggle shortcut, say the sample, press it again."), false},
        {"loading no longer blocks once shown", with(at(2), [](State& s) { s.modelsReady = true; s.practiced = true; s.cleanLoad = LoadState::loading; }),
         std::nullopt, true},
        {"bluetooth before dictating", with(at(2), [](State& s) { s.modelsReady = true; s.micDevice = device(48000, true); }), badMic, false},
        {"16 kHz blocks", with(at(2), [](State& s) { s.modelsReady = true; s.practiced = true; s.micDevice = device(16000); }), badMic, false},
        {"unreadable rate blocks", with(at(2), [](State& s) { s.modelsReady = true; s.practiced = true; s.micDevice = device(0); }), badMic, false},
        {"16001 Hz wired passes", with(at(2), [](State& s) { s.modelsReady = true; s.practiced = true; s.micDevice = device(16001); }),
         std::nullopt, true},
        {"no input device passes", with(at(2), [](State& s) { s.modelsReady = true; s.practiced = true; }), std::nullopt, true},
        {"login page", at(7), std::nullopt, true},
    };
    // SCOPED_TRACE tags any failure with the case name, since a loop of EXPECTs would otherwise
    // report only the loop. Caption and enablement are checked separately, so a change to one
    // without the other is caught.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OnboardingGates::caption(c.state), c.caption);
        EXPECT_EQ(OnboardingGates::primaryEnabled(c.state), c.enabled);
    }
}

TEST(OnboardingGates, PrimaryButtonRevealsThePracticeThenStepsThenFinishes)
{
    // On page 2 the first press reveals the practice in place. Only with modelsReady set does the
    // button step on. Page 7 finishes instead of stepping, and it is titled Done while page 6
    // reads Continue. Back is hidden only on page 0.
    State s = at(2);
    EXPECT_EQ(OnboardingGates::primaryAction(s), OnboardingGates::PrimaryAction::revealPractice);
    s.modelsReady = true;
    EXPECT_EQ(OnboardingGates::primaryAction(s), OnboardingGates::PrimaryAction::nextStep);
    EXPECT_EQ(OnboardingGates::primaryAction(at(0)), OnboardingGates::PrimaryAction::nextStep);
    EXPECT_EQ(OnboardingGates::primaryAction(at(6)), OnboardingGates::PrimaryAction::nextStep);
    EXPECT_EQ(OnboardingGates::primaryAction(at(7)), OnboardingGates::PrimaryAction::finish);
    EXPECT_EQ(OnboardingGates::primaryTitle(6), QStringLiteral("Continue"));
    EXPECT_EQ(OnboardingGates::primaryTitle(7), QStringLiteral("Done"));
    EXPECT_FALSE(OnboardingGates::showsBack(0));
    EXPECT_TRUE(OnboardingGates::showsBack(1));
    EXPECT_TRUE(OnboardingGates::showsBack(7));
}

TEST(OnboardingGates, ReturnContinuesWhenEnabledAndShiftReturnBreaksTheLineInThePracticeField)
{
    using R = OnboardingGates::ReturnAction;
    struct Case {
        bool shift, inField, enabled;
        R expected;
    };
    // All eight combinations of shift, in-field and enabled. Shift+Return inside the practice
    // field always breaks the line, even while Continue is disabled. Everywhere else shift makes
    // no difference, and Return presses the primary button only when it is enabled.
    const QList<Case> cases = {
        {false, false, true, R::primary},   {false, false, false, R::nothing}, {false, true, true, R::primary},
        {false, true, false, R::nothing},   {true, true, true, R::newLine},    {true, true, false, R::newLine},
        {true, false, true, R::primary},    {true, false, false, R::nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shift << c.inField << c.enabled);
        EXPECT_EQ(OnboardingGates::returnAction(c.shift, c.inField, c.enabled), c.expected);
    }
}

TEST(OnboardingGates, PageNumbersAndWindowHeights)
{
    // Page numbers are zero-padded to two digits: 1 gives 01.
    EXPECT_EQ(OnboardingGates::pageNumber(1), QStringLiteral("01"));
    EXPECT_EQ(OnboardingGates::pageNumber(7), QStringLiteral("07"));
    // Heights are kept between 460 and 860: 100 rises to 460, 5000 falls to 860, and 612.4 comes
    // back as 612. NaN and infinity both give 460, not the upper bound.
    EXPECT_EQ(OnboardingGates::windowHeight(100), 460);
    EXPECT_EQ(OnboardingGates::windowHeight(612.4), 612);
    EXPECT_EQ(OnboardingGates::windowHeight(5000), 860);
    EXPECT_EQ(OnboardingGates::windowHeight(std::numeric_limits<double>::quiet_NaN()), 460);
    EXPECT_EQ(OnboardingGates::windowHeight(std::numeric_limits<double>::infinity()), 460);
}

TEST(PracticeRules, RewriteModelStatusTruncatesThePercentage)
{
    // Missing, zero, negative and NaN progress all read as getting ready. A positive fraction
    // shows a percentage cut rather than rounded: 0.999 gives 99 and 0.421 gives 42, while 1.0
    // reaches 100.
    EXPECT_EQ(PracticeRules::rewriteModelStatus(std::nullopt), QStringLiteral("Getting the rewriting model ready…"));
    EXPECT_EQ(PracticeRules::rewriteModelStatus(0.0), QStringLiteral("Getting the rewriting model ready…"));
    EXPECT_EQ(PracticeRules::rewriteModelStatus(-0.5), QStringLiteral("Getting the rewriting model ready…"));
    EXPECT_EQ(PracticeRules::rewriteModelStatus(0.999), QStringLiteral("Downloading the rewriting model — 99%"));
    EXPECT_EQ(PracticeRules::rewriteModelStatus(0.421), QStringLiteral("Downloading the rewriting model — 42%"));
    EXPECT_EQ(PracticeRules::rewriteModelStatus(1.0), QStringLiteral("Downloading the rewriting model — 100%"));
    EXPECT_EQ(PracticeRules::rewriteModelStatus(std::numeric_limits<double>::quiet_NaN()),
              QStringLiteral("Getting the rewriting model ready…"));
}

TEST(PracticeRules, ReadOnlyRowsSayWhatTheModelIsDoing)
{
    using PracticeRules::readOnlyRow;
    // The plain transcript every row is compared with; a rewrite equal to it is not treated as a
    // rewrite.
    const QString plain = QStringLiteral("hello there");
    struct Case {
        const char* name;
        QString id, value;
        LoadState state;
        std::optional<double> progress;
        bool generating;
        QString text;
        bool secondary;
    };
    // A metered block says it is waiting, and a load shows its progress. The transcribe row shows
    // its value untouched, spaces included, whatever the model is doing. A tone equal to plain,
    // with the model failed, says it could not rewrite. An empty value reads Rewriting while
    // generating and a dash otherwise. Everything except real text is marked secondary.
    const QList<Case> cases = {
        {"blocked", "casual", "Hi!", LoadState::blockedByMeteredNetwork, std::nullopt, false,
         "Waiting on the connection — see below.", true},
        {"loading", "casual", "Hi!", LoadState::loading, 0.5, true, "Downloading the rewriting model — 50%", true},
        {"plain row ignores the model", "transcribe", " hello there ", LoadState::loading, 0.5, true, " hello there ", false},
        {"rewrite equal to plain", "professional", "hello there", LoadState::failed, std::nullopt, false,
         "Couldn't rewrite this one — the rewriting model isn't ready yet.", true},
        {"a rewrite", "imaginative", "Hello, there!", LoadState::ready, std::nullopt, false, "Hello, there!", false},
        {"rewriting", "casual", "", LoadState::ready, std::nullopt, true, "Rewriting…", true},
        {"nothing yet", "casual", "", LoadState::idle, std::nullopt, false, "—", true},
        {"plain empty", "transcribe", "", LoadState::idle, std::nullopt, true, "Rewriting…", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto row = readOnlyRow(c.id, c.value, plain, c.state, c.progress, c.generating);
        EXPECT_EQ(row.text, c.text);
        EXPECT_EQ(row.secondary, c.secondary);
    }
    // plainSample trims whitespace at both ends, newlines and tabs included.
    EXPECT_EQ(PracticeRules::plainSample(QStringLiteral(" \n hi \t")), QStringLiteral("hi"));
}

TEST(LoginRules, SwitchFollowsTheItemAndApprovalKeepsItOn)
{
    // The switch reads on both for an enabled item and for one still awaiting approval, so
    // approval elsewhere never flips it. Only awaiting approval shows the hint. errorText puts a
    // fixed prefix before whatever message it is given.
    EXPECT_TRUE(LoginRules::switchState(LoginItemStatus::enabled));
    EXPECT_TRUE(LoginRules::switchState(LoginItemStatus::requiresApproval));
    EXPECT_FALSE(LoginRules::switchState(LoginItemStatus::notRegistered));
    EXPECT_FALSE(LoginRules::switchState(LoginItemStatus::notFound));
    EXPECT_TRUE(LoginRules::showsApprovalHint(LoginItemStatus::requiresApproval));
    EXPECT_FALSE(LoginRules::showsApprovalHint(LoginItemStatus::enabled));
    EXPECT_EQ(LoginRules::errorText(QStringLiteral("No room.")), QStringLiteral("Couldn't set this up: No room."));
}

TEST(OnboardingCatalogues, SoundSetsAndContextTagsInOrder)
{
    // Each row is rendered as title=theme key. Warm is the one row whose stored key, hum, differs
    // from its title.
    QStringList sounds;
    for (const auto& row : soundRows())
        sounds << row.title + "=" + row.theme.rawValue();
    EXPECT_EQ(sounds, (QStringList{"Bubble=bubble", "Beep=beep", "Warm=hum", "None=none"}));
    // Sixteen tags in a fixed order, checked at the first, the fourth and the last. The loop then
    // checks that no tag uses the text.cursor symbol.
    const auto tags = contextTags();
    ASSERT_EQ(tags.size(), 16);
    EXPECT_EQ(tags.first(), qMakePair(QStringLiteral("Email"), QStringLiteral("envelope.fill")));
    EXPECT_EQ(tags[3], qMakePair(QStringLiteral("Chat"), QStringLiteral("bubble.left.and.bubble.right.fill")));
    EXPECT_EQ(tags.last(), qMakePair(QStringLiteral("Browser"), QStringLiteral("globe")));
    for (const auto& tag : tags)
        EXPECT_NE(tag.second, QStringLiteral("text.cursor")) << tag.first.toStdString();
}

}  // namespace
