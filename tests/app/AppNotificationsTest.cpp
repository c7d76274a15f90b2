/*
 * Checks the menu-bar status line and its remedies, the questions AppNotifications posts, and the
 * PermissionPoll that watches accessibility and microphone access. Fakes stand in for the
 * notification center, accessibility, audio devices, system settings, key events and the main
 * queue. Work deferred to FakeMainQueue runs only on runPending or advance, so each test moves
 * time itself. Answers come back through the handler that registerCategories installs and end in
 * UserDefaults or in the registered callbacks. PermissionPoll compares the current state with the
 * state primed by primeFromCurrent and broadcasts changes on the default NotificationCenter.
 */
#include "FakeAudioDevices.h"
#include "FakeDesktopShortcut.h"
#include "FakeFocusedElement.h"
#include "FakeKeyEvents.h"
#include "FakeMainQueue.h"
#include "FakeNotifications.h"
#include "FakeSystemSettings.h"
#include "ScopedHook.h"
#include "app/AppNotifications.h"
#include "app/MenuBarStatus.h"
#include "app/PermissionPoll.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using Speech = SpeechToTextService::State;
using Mic = MicrophoneAuthorization;

// Problems are checked in a fixed order: accessibility, then a denied or restricted microphone,
// then a speech error, then a model still loading or uninitialized. An undetermined microphone and
// an active transcription both count as Ready.
TEST(MenuBarStatusTest, FirstProblemWins)
{
    struct Case {
        bool trusted;
        Mic mic;
        Speech::Kind speech;
        MenuBarStatusLine expected;
    };
    const Case cases[] = {
        {false, Mic::denied, Speech::error,
            {QStringLiteral("Accessibility access off"), MenuBarStatus::error, MenuBarRemedy::accessibility}},
        {true, Mic::denied, Speech::error,
            {QStringLiteral("Microphone access off"), MenuBarStatus::error, MenuBarRemedy::microphone}},
        {true, Mic::restricted, Speech::ready,
            {QStringLiteral("Microphone access off"), MenuBarStatus::error, MenuBarRemedy::microphone}},
        {true, Mic::notDetermined, Speech::ready, {QStringLiteral("Ready"), MenuBarStatus::ok, std::nullopt}},
        {true, Mic::authorized, Speech::transcribing, {QStringLiteral("Ready"), MenuBarStatus::ok, std::nullopt}},
        {true, Mic::authorized, Speech::error,
            {QStringLiteral("Model failed to load"), MenuBarStatus::error, MenuBarRemedy::kivSettings}},
        {true, Mic::authorized, Speech::loading,
            {QStringLiteral("Preparing model…"), MenuBarStatus::warning, std::nullopt}},
        {true, Mic::authorized, Speech::uninitialized,
            {QStringLiteral("Preparing model…"), MenuBarStatus::warning, std::nullopt}},
    };
    // The cases have no names, so the index labels a failure.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const MenuBarStatusLine line = menuBarStatus(cases[i].trusted, cases[i].mic, cases[i].speech);
        EXPECT_EQ(line.label, cases[i].expected.label);
        EXPECT_EQ(line.status, cases[i].expected.status);
        EXPECT_EQ(line.remedy, cases[i].expected.remedy);
    }
}

// A declined consent to type is said where the status shows, with the way to allow it, and its
// remedy asks the desktop again (its own dialog: no settings page opens).
TEST(MenuBarStatusTest, ARefusedConsentToTypeSaysKivMayNotTypeAndAsksAgain)
{
    // The fourth argument marks a refused consent to type. Missing accessibility still outranks
    // it, and without it the line reads Ready.
    const MenuBarStatusLine refused = menuBarStatus(true, Mic::authorized, Speech::ready, true);
    EXPECT_EQ(refused.label, QStringLiteral("Kiv may not type here — click to allow"));
    EXPECT_EQ(refused.status, MenuBarStatus::error);
    EXPECT_EQ(refused.remedy, MenuBarRemedy::allowTyping);
    EXPECT_EQ(menuBarStatus(false, Mic::authorized, Speech::ready, true).remedy, MenuBarRemedy::accessibility);
    EXPECT_EQ(menuBarStatus(true, Mic::authorized, Speech::ready, false).label, QStringLiteral("Ready"));

    // Counts askToType calls; sharedKeyEvents makes this fake the KeyEvents the remedy reaches.
    struct AskedKeys : FakeKeyEvents {
        int asked = 0;
        void askToType() override { ++asked; }
    };
    auto keys = std::make_shared<AskedKeys>();
    const TestSupport::ScopedShared<KeyEvents> sharedKeyEvents{keys};
    FakeFocusedElement accessibility;
    FakeAudioDevices audio;
    FakeSystemSettings settings;
    FakeMainQueue queue;
    // The queue is drained before counting because the remedy may defer its work to it.
    performMenuBarRemedy(MenuBarRemedy::allowTyping, accessibility, audio, settings, queue, [] {});
    queue.runPending();
    EXPECT_EQ(keys->asked, 1);
    EXPECT_TRUE(settings.opened.isEmpty());
}

// Accessibility asks for trust once and opens its pane, and microphone asks for access once and
// opens its pane. The settings remedy only calls the callback, with no system pane.
TEST(MenuBarRemedyTest, EachRemedyAsksAndOpensItsOwnPage)
{
    struct Case {
        MenuBarRemedy remedy;
        int trustRequests, micRequests, kivSettings;
        QList<SettingsPane> opened;
    };
    const Case cases[] = {
        {MenuBarRemedy::accessibility, 1, 0, 0, {SettingsPane::accessibility}},
        {MenuBarRemedy::microphone, 0, 1, 0, {SettingsPane::microphone}},
        {MenuBarRemedy::kivSettings, 0, 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.remedy));
        FakeFocusedElement accessibility;
        FakeAudioDevices audio;
        FakeSystemSettings settings;
        FakeMainQueue queue;
        int kivSettings = 0;
        performMenuBarRemedy(c.remedy, accessibility, audio, settings, queue, [&] { ++kivSettings; });
        queue.runPending();
        EXPECT_EQ(accessibility.trustRequests, c.trustRequests);
        EXPECT_EQ(audio.requests, c.micRequests);
        EXPECT_EQ(kivSettings, c.kivSettings);
        EXPECT_EQ(settings.opened, c.opened);
    }
}

// UserDefaults lives in a JSON file inside a fresh temporary directory, so each test starts with
// no stored keys.
struct AppNotificationsTest : ::testing::Test {
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("d.json"))};
    FakeMainQueue queue;
    FakeNotifications center;
    AppNotifications notifications{center, defaults, queue};
    int settingsShown = 0;
    QList<QPair<QString, QString>> saved;

    void SetUp() override
    {
        // Counts settings shows and records (word, original) pairs. The two held-question hooks
        // are left empty here; the held-question test registers its own.
        notifications.registerCategories({.showGeneralSettings = [this] { ++settingsShown; },
            .savePreferredWord = [this](const QString& word, const QString& original) { saved.append({word, original}); },
            .questionsReachTheUser = {},
            .heldQuestionChanged = {}});
    }
};

TEST_F(AppNotificationsTest, RegistersExactlyTheThreeCategories)
{
    // Category and action order is pinned by index, and a response handler must be installed for
    // answers to arrive.
    ASSERT_EQ(center.categories.size(), 3);
    EXPECT_EQ(center.categories[0].identifier, QStringLiteral("KIV_VOCAB_SUGGESTION"));
    EXPECT_EQ(center.categories[0].actions[0].identifier, QStringLiteral("KIV_VOCAB_ADD"));
    EXPECT_EQ(center.categories[0].actions[0].title, QStringLiteral("Add to Vocabulary"));
    EXPECT_EQ(center.categories[1].identifier, QStringLiteral("KIV_FILLER_PROMPT"));
    ASSERT_EQ(center.categories[1].actions.size(), 2);
    EXPECT_EQ(center.categories[1].actions[0].title, QStringLiteral("Remove them"));
    EXPECT_EQ(center.categories[1].actions[1].identifier, QStringLiteral("KIV_FILLER_KEEP"));
    EXPECT_EQ(center.categories[2].identifier, QStringLiteral("KIV_OVERLAY_CUSTOMIZATION"));
    EXPECT_EQ(center.categories[2].actions[0].identifier, QStringLiteral("KIV_OVERLAY_OPEN_SETTINGS"));
    EXPECT_TRUE(center.responseHandler);
}

TEST_F(AppNotificationsTest, VocabularyQuestionCarriesBothWordsAndOnlyItsButtonSaves)
{
    // Two suggestions must get distinct, non-empty identifiers. The title and body quote the
    // corrected word and the original.
    notifications.sendVocabSuggestion(QStringLiteral("kubernetes"), QStringLiteral("Kubernetes"));
    notifications.sendVocabSuggestion(QStringLiteral("a"), QStringLiteral("b"));
    ASSERT_EQ(center.posted.size(), 2);
    const NotificationRequest& posted = center.posted[0];
    EXPECT_EQ(posted.title, QStringLiteral("Add “Kubernetes” to your vocabulary?"));
    EXPECT_EQ(posted.body, QStringLiteral("You changed “kubernetes” to “Kubernetes”. Kiv can prefer it next time."));
    EXPECT_EQ(posted.categoryIdentifier, QStringLiteral("KIV_VOCAB_SUGGESTION"));
    EXPECT_NE(posted.identifier, center.posted[1].identifier);
    EXPECT_FALSE(posted.identifier.isEmpty());

    // A click on the notification itself saves nothing.
    center.respond({NotificationResponse::defaultActionIdentifier, posted.identifier, posted.categoryIdentifier,
        posted.userInfo});
    EXPECT_TRUE(saved.isEmpty());
    // Only the add button saves, reading the word and the original from userInfo and storing them
    // as (word, original).
    center.respond({QStringLiteral("KIV_VOCAB_ADD"), posted.identifier, posted.categoryIdentifier, posted.userInfo});
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0], qMakePair(QStringLiteral("Kubernetes"), QStringLiteral("kubernetes")));

    // Without a word, or with one that is not text: nothing.
    center.respond({QStringLiteral("KIV_VOCAB_ADD"), {}, {}, {}});
    center.respond({QStringLiteral("KIV_VOCAB_ADD"), {}, {}, {{QStringLiteral("vocabWord"), 42}}});
    EXPECT_EQ(saved.size(), 1);
    // A missing original reads empty.
    center.respond({QStringLiteral("KIV_VOCAB_ADD"), {}, {}, {{QStringLiteral("vocabWord"), QStringLiteral("Kiv")}}});
    ASSERT_EQ(saved.size(), 2);
    EXPECT_EQ(saved[1].second, QString());
}

TEST_F(AppNotificationsTest, FillerQuestionStoresKeepUntilAnswered)
{
    // Sending the question stores false at once, so filler words are kept until an answer changes
    // it.
    EXPECT_FALSE(defaults.contains(QStringLiteral("removeFillerWords")));
    notifications.sendFillerSuggestion();
    EXPECT_EQ(defaults.boolValue(QStringLiteral("removeFillerWords")), false);
    ASSERT_EQ(center.posted.size(), 1);
    EXPECT_EQ(center.posted[0].title, QStringLiteral("Remove filler words?"));
    EXPECT_EQ(center.posted[0].categoryIdentifier, QStringLiteral("KIV_FILLER_PROMPT"));

    center.respond({QStringLiteral("KIV_FILLER_REMOVE"), {}, {}, {}});
    EXPECT_EQ(defaults.boolValue(QStringLiteral("removeFillerWords")), true);
    // A later answer overrides an earlier one: keep sets the value back to false.
    center.respond({QStringLiteral("KIV_FILLER_KEEP"), {}, {}, {}});
    EXPECT_EQ(defaults.boolValue(QStringLiteral("removeFillerWords")), false);
}

TEST_F(AppNotificationsTest, CustomizationOfferIsMadeOnceAndOnlyWhereItCanShow)
{
    // The didOfferOverlayCustomization flag is set at once, before the queue runs. The post is
    // checked only after the queue has run. It shows only for authorized, provisional and
    // ephemeral status.
    const NotificationAuthorization statuses[] = {NotificationAuthorization::denied,
        NotificationAuthorization::notDetermined, NotificationAuthorization::authorized,
        NotificationAuthorization::provisional, NotificationAuthorization::ephemeral};
    for (NotificationAuthorization status : statuses) {
        SCOPED_TRACE(static_cast<int>(status));
        // Clears the flag and the posts so each status starts as a first offer.
        defaults.remove(QStringLiteral("didOfferOverlayCustomization"));
        center.posted.clear();
        center.authorization = status;
        notifications.offerOverlayCustomizationIfNeeded();
        EXPECT_EQ(defaults.boolValue(QStringLiteral("didOfferOverlayCustomization")), true);
        queue.runPending();
        const bool shows = status == NotificationAuthorization::authorized
            || status == NotificationAuthorization::provisional || status == NotificationAuthorization::ephemeral;
        ASSERT_EQ(center.posted.size(), shows ? 1 : 0);
        if (shows) {
            EXPECT_EQ(center.posted[0].title, QStringLiteral("Customize your overlay"));
            EXPECT_EQ(center.posted[0].categoryIdentifier, QStringLiteral("KIV_OVERLAY_CUSTOMIZATION"));
        }
        // Never a second time, even when the first could not show.
        notifications.offerOverlayCustomizationIfNeeded();
        queue.runPending();
        EXPECT_EQ(center.posted.size(), shows ? 1 : 0);
    }
}

// Without a notification server a question is held for Kiv's window, with the buttons the
// notification would have had, and answering it does what the button would.
TEST_F(AppNotificationsTest, WithoutAServerQuestionsAreHeldAndAnsweredThere)
{
    bool reaches = false;
    int changes = 0;
    // Replaces SetUp's callbacks by position: settings shows, no word saving, reach decided by
    // reaches, and changes counts held-question changes.
    notifications.registerCategories({[this] { ++settingsShown; }, {}, [&] { return reaches; }, [&] { ++changes; }});
    center.authorization = NotificationAuthorization::denied;

    notifications.sendFillerSuggestion();
    EXPECT_TRUE(center.posted.isEmpty());
    ASSERT_TRUE(notifications.heldQuestion());
    EXPECT_EQ(notifications.heldQuestion()->title, QStringLiteral("Remove filler words?"));
    using Action = std::pair<QString, QString>;
    EXPECT_EQ(notifications.heldQuestion()->actions,
        (QList<Action>{{QStringLiteral("KIV_FILLER_REMOVE"), QStringLiteral("Remove them")},
            {QStringLiteral("KIV_FILLER_KEEP"), QStringLiteral("Keep them")}}));
    // One change for holding the question; answering it below makes the second.
    EXPECT_EQ(changes, 1);
    notifications.answerHeldQuestion(QStringLiteral("KIV_FILLER_REMOVE"));
    EXPECT_EQ(defaults.boolValue(QStringLiteral("removeFillerWords")), true);
    EXPECT_FALSE(notifications.heldQuestion());
    EXPECT_EQ(changes, 2);

    // The card's options: offered in the window although no notification could show it.
    notifications.offerOverlayCustomizationIfNeeded();
    queue.runPending();
    EXPECT_TRUE(center.posted.isEmpty());
    ASSERT_TRUE(notifications.heldQuestion());
    EXPECT_EQ(notifications.heldQuestion()->title, QStringLiteral("Customize your overlay"));
    notifications.answerHeldQuestion(QString());  // not now
    EXPECT_FALSE(notifications.heldQuestion());
    // Declining with an empty answer clears the held card without opening settings.
    EXPECT_EQ(settingsShown, 0);

    // A server again: posted, nothing held.
    reaches = true;
    notifications.sendFillerSuggestion();
    // The authorization is still denied, yet the reach hook alone lets this question post.
    EXPECT_EQ(center.posted.size(), 1);
    EXPECT_FALSE(notifications.heldQuestion());
}

TEST_F(AppNotificationsTest, CustomizationButtonOrClickOpensSettingsOtherClicksDoNothing)
{
    // The open-settings button and a plain click on the overlay card each show settings once.
    // Plain clicks on other categories, or with no category, do nothing and leave
    // removeFillerWords unset.
    center.respond({QStringLiteral("KIV_OVERLAY_OPEN_SETTINGS"), {}, QStringLiteral("KIV_OVERLAY_CUSTOMIZATION"), {}});
    center.respond({NotificationResponse::defaultActionIdentifier, {}, QStringLiteral("KIV_OVERLAY_CUSTOMIZATION"), {}});
    EXPECT_EQ(settingsShown, 2);
    center.respond({NotificationResponse::defaultActionIdentifier, {}, QStringLiteral("KIV_FILLER_PROMPT"), {}});
    center.respond({NotificationResponse::defaultActionIdentifier, {}, QString(), {}});
    EXPECT_EQ(settingsShown, 2);
    EXPECT_FALSE(defaults.contains(QStringLiteral("removeFillerWords")));
}

// Builds on the notification fixture, so the poll shares its queue, defaults and posted questions.
// The spy records every name posted on the default NotificationCenter.
struct PermissionPollTest : AppNotificationsTest {
    FakeFocusedElement accessibility;
    FakeAudioDevices audio;
    PermissionPoll poll{accessibility, audio, notifications, defaults, queue};
    int regained = 0;
    QSignalSpy changes{&NotificationCenter::defaultCenter(), &NotificationCenter::posted};

    void SetUp() override
    {
        AppNotificationsTest::SetUp();
        poll.onAccessibilityRegained = [this] { ++regained; };
    }
    // Counts only permissionsDidChange broadcasts, since other names may also be posted on the
    // default center.
    int permissionChanges() const
    {
        int count = 0;
        for (const auto& args : changes)
            count += args.at(0).toString() == NotificationName::permissionsDidChange;
        return count;
    }
    QStringList titles() const
    {
        QStringList list;
        for (const auto& request : center.posted)
            list << request.title;
        return list;
    }
};

// With access unchanged for 9 seconds, nothing is broadcast or posted. Each 3-second advance is
// then enough for the poll to see a change. A loss broadcasts, warns and marks accessibility held.
// A regain broadcasts again, calls onAccessibilityRegained, posts the restored notice and leaves
// one check scheduled.
TEST_F(PermissionPollTest, LostThenRegainedAccessibilityWarnsAndRestores)
{
    accessibility.trusted = true;
    poll.primeFromCurrent();
    poll.scheduleAccessibilityCheck(PermissionPoll::interval);
    queue.advance(9.0);
    EXPECT_EQ(permissionChanges(), 0);
    EXPECT_TRUE(center.posted.isEmpty());

    accessibility.trusted = false;
    queue.advance(3.0);
    EXPECT_EQ(permissionChanges(), 1);
    EXPECT_EQ(titles(), QStringList{QStringLiteral("Kiv needs Accessibility access")});
    EXPECT_EQ(regained, 0);
    EXPECT_TRUE(poll.hasHeldAccessibility());

    accessibility.trusted = true;
    queue.advance(3.0);
    EXPECT_EQ(permissionChanges(), 2);
    EXPECT_EQ(regained, 1);
    EXPECT_EQ(titles().last(), QStringLiteral("Kiv — Accessibility restored"));
    EXPECT_EQ(center.posted.last().body, QStringLiteral("Kiv sees the field you're typing in again."));
    EXPECT_EQ(queue.pendingCount(), 1u);  // still polling
}

TEST_F(PermissionPollTest, MicrophoneChangeOnlyTellsTheMenu)
{
    // A microphone change is found by the same check. It only broadcasts and records
    // lastMicDenied: no notification, no regain callback.
    poll.primeFromCurrent();
    audio.authorization = Mic::denied;
    poll.checkAccessibilityStatus();
    EXPECT_EQ(permissionChanges(), 1);
    EXPECT_TRUE(poll.lastMicDenied());
    EXPECT_TRUE(center.posted.isEmpty());
    EXPECT_EQ(regained, 0);
}

TEST_F(PermissionPollTest, ReadyIsAnnouncedOncePerRunAndOnlyAfterOnboarding)
{
    // Before onboarding is marked complete, gaining access calls the regain callback but posts
    // nothing. announceReadyOnce posts Ready only on its first call.
    accessibility.trusted = false;
    poll.primeFromCurrent();
    // First run: granted before onboarding is finished.
    accessibility.trusted = true;
    poll.checkAccessibilityStatus();
    EXPECT_EQ(regained, 1);
    EXPECT_TRUE(center.posted.isEmpty());
    // Finishing onboarding announces it, once.
    poll.announceReadyOnce();
    poll.announceReadyOnce();
    EXPECT_EQ(titles(), QStringList{QStringLiteral("Kiv is ready")});
}

TEST_F(PermissionPollTest, GainedAfterOnboardingAnnouncesReady)
{
    // With onboarding completed, a first gain posts Ready directly. A later loss and regain in the
    // same poll posts the restored notice, so Ready appears once.
    defaults.setBool(QStringLiteral("onboardingCompleted"), true);
    accessibility.trusted = false;
    poll.primeFromCurrent();
    accessibility.trusted = true;
    poll.checkAccessibilityStatus();
    EXPECT_EQ(titles(), QStringList{QStringLiteral("Kiv is ready")});
    EXPECT_EQ(center.posted[0].body, QStringLiteral("Hold Right Ctrl to dictate."));
    // Lost and regained later in the run: "restored", not "ready" again.
    accessibility.trusted = false;
    poll.checkAccessibilityStatus();
    accessibility.trusted = true;
    poll.checkAccessibilityStatus();
    EXPECT_EQ(titles().last(), QStringLiteral("Kiv — Accessibility restored"));
    EXPECT_EQ(titles().count(QStringLiteral("Kiv is ready")), 1);
}

// "Ready" and the warnings that accessibility is off or lost say how to dictate on the route this
// session has: on a toggle route (sway without a shortcuts portal) Right Ctrl does not reach Kiv, the
// desktop's `kiv --toggle` shortcut does.
TEST_F(PermissionPollTest, ReadyAndAccessibilityWarningsNameTheGestureOfTheKeyRoute)
{
    struct Case {
        KeyWatch watch;
        QString trigger;  // empty: Kiv watches Right Ctrl itself
        QString ready;
        QString gesture;  // in the accessibility warnings
    };
    const Case cases[] = {
        {KeyWatch::whole, QString(), QStringLiteral("Hold Right Ctrl to dictate."),
            QStringLiteral("Right Ctrl")},
        {KeyWatch::shortcut, QStringLiteral("Ctrl+Alt+D"), QStringLiteral("Hold Ctrl+Alt+D to dictate."),
            QStringLiteral("Ctrl+Alt+D")},
        {KeyWatch::none, QString(), QStringLiteral("Press your kiv --toggle shortcut to dictate."),
            QStringLiteral("your kiv --toggle shortcut")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ready.toStdString());
        // Each case installs its own KeyEvents and, when a trigger is given, its own
        // DesktopShortcut. A fresh poll then announces Ready and loses access, and the needed
        // warning is sent directly.
        auto keys = std::make_shared<FakeKeyEvents>();
        keys->watch = c.watch;
        KeyEvents::setShared(keys);
        if (!c.trigger.isEmpty()) {
            auto shortcut = std::make_shared<FakeDesktopShortcut>();
            shortcut->trigger = c.trigger;
            DesktopShortcut::setShared(shortcut);
        }
        center.posted.clear();
        accessibility.trusted = true;
        PermissionPoll fresh{accessibility, audio, notifications, defaults, queue};
        fresh.primeFromCurrent();
        fresh.announceReadyOnce();
        accessibility.trusted = false;
        fresh.checkAccessibilityStatus();
        notifications.sendAccessibilityNeeded();
        // Three posts in order: Ready, the loss warning and the needed warning. The last must name
        // the gesture and mention Right Ctrl only on the whole-keyboard route.
        ASSERT_EQ(center.posted.size(), 3);
        EXPECT_EQ(center.posted[0].body, c.ready);
        EXPECT_EQ(center.posted[1].body,
            QStringLiteral("Accessibility was turned off. Dictation with %1 still pastes, but Kiv can't see the field "
                           "you're typing in until you turn it back on in the desktop's accessibility settings.")
                .arg(c.gesture));
        EXPECT_TRUE(center.posted[2].body.contains(c.gesture)) << center.posted[2].body.toStdString();
        EXPECT_EQ(center.posted[2].body.contains(QStringLiteral("Right Ctrl")), c.watch == KeyWatch::whole)
            << center.posted[2].body.toStdString();
        // Clears both shared objects so the next case, and later tests, do not see this case's
        // fakes.
        KeyEvents::setShared(nullptr);
        DesktopShortcut::setShared(nullptr);
    }
}

TEST_F(PermissionPollTest, StoppingEndsThePoll)
{
    // stop must cancel the check already scheduled, leaving nothing pending on the queue.
    poll.scheduleAccessibilityCheck(PermissionPoll::interval);
    poll.stop();
    EXPECT_EQ(queue.pendingCount(), 0u);
}

}  // namespace
