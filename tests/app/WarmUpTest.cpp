/*
 * Tests a warm-up run that waits for a speech engine and a cleanup model and writes its stage,
 * stage line, fraction and time estimate into a shared SetupProgress record. The record has to
 * reach a "Ready" state and emit the ready signal only after the screen has stayed up long enough.
 * Each WarmUp gets an Environment of pointers and callbacks, built by the fixture from fakes and
 * fields the test can change between passes. Time moves only when a test advances the fake main
 * queue, which runs the scheduled passes in order. Plain TEST cases check the pure label and
 * estimate helpers, the change notifications of SetupProgress and the tip ordering of SetupTips.
 */
#include "FakeKeyEvents.h"
#include "FakeMainQueue.h"
#include "FakeWarmUpCleaner.h"
#include "app/SetupProgress.h"
#include "app/SetupTips.h"
#include "app/WarmUp.h"
#include "core/UserDefaults.h"

#include <QJsonValue>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace {

using LS = WarmUpCleaner::LoadState;
using Mic = MicrophoneAuthorization;

// Final status text that the tests expect once a run has ended well.
const QString ready = QStringLiteral("Ready");

// The fake queue's clock plus an offset the test can move, to make the clock step backwards while
// delays still run in order.
class SkewedQueue : public MainQueue {
public:
    // Holds a reference, so the inner queue must outlive this wrapper.
    explicit SkewedQueue(FakeMainQueue& inner)
        : m_inner(inner)
    {
    }
    // Only the reading is shifted; this lets a test jump the clock without touching the queue's
    // real time.
    double now() const override { return m_inner.now() + offset; }
    // Delays are forwarded unchanged, so scheduled passes still fire on the inner queue's time
    // whatever the offset is.
    Token schedule(double delay, std::function<void()> work) override { return m_inner.schedule(delay, std::move(work)); }
    void cancel(Token token) override { m_inner.cancel(token); }
    // Seconds added to every clock reading. Tests set it high before start and then lower it,
    // which makes the clock read earlier mid-run.
    double offset = 0;

private:
    FakeMainQueue& m_inner;
};

// Shared fixture: the callbacks in the environment read and update the fields below, so a test
// steers a running WarmUp by assigning them between queue advances.
struct WarmUpTest : ::testing::Test {
    // Points the environment at the skewed clock and the fixture's fakes. Without the delegate,
    // the speech-ready and notification callbacks stay unset, which the tests treat as a run with
    // no application delegate.
    WarmUp::Environment environment(bool withDelegate = true)
    {
        WarmUp::Environment env;
        env.queue = &skewed;
        env.progress = &progress;
        env.cleaner = &cleaner;
        env.defaults = &defaults;
        // Counts reads, so tests can check that microphone authorization is asked once per run and
        // not on every pass.
        env.microphoneAuthorization = [this] {
            ++micReads;
            return mic;
        };
        env.isApplicationActive = [this] { return active; };
        env.playCompletionCue = [this] { ++cues; };
        if (withDelegate) {
            env.isSpeechReady = [this] { return speechReady; };
            env.sendSystemNotification = [this](const QString& title, const QString& message) {
                notifications.append({title, message});
            };
        }
        return env;
    }

    // The ready spy is attached before start() so that no emission is missed. It is replaced on
    // each call, so it always watches the most recent run.
    std::unique_ptr<WarmUp> start(bool withDelegate = true)
    {
        auto warmUp = std::make_unique<WarmUp>(environment(withDelegate));
        // Replaces any earlier spy, so a test that starts several runs only counts the last one's
        // ready signals.
        readySpy = std::make_unique<QSignalSpy>(warmUp.get(), &WarmUp::ready);
        warmUp->start();
        return warmUp;
    }

    // Declared before defaults, whose file path is taken from this directory; member order makes
    // the directory exist first.
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("d.json"))};
    FakeMainQueue queue;
    // Declared after queue because it keeps a reference to it.
    SkewedQueue skewed{queue};
    SetupProgress progress;
    FakeWarmUpCleaner cleaner;
    Mic mic = Mic::authorized;
    bool speechReady = false;
    bool active = false;
    int cues = 0;
    int micReads = 0;
    QList<std::pair<QString, QString>> notifications;
    std::unique_ptr<QSignalSpy> readySpy;
};

// The first label is kept below 14 s, and step 1's three labels change every 14 s and wrap at 42
// s. In step 2 they change every 15 s, and a positive fraction adds a percentage that is cut down,
// not rounded: 0.999 shows 99%.
TEST(WarmUpRulesTest, StageLineFollowsTheClockAndTheFraction)
{
    struct Case {
        std::optional<double> fraction;
        int step;
        double elapsed;
        const char* expected;
    };
    // A zero, negative or absent fraction drops the percentage suffix, and a negative or NaN
    // elapsed time falls back to the first label.
    const Case cases[] = {
        {std::nullopt, 1, 0, "Giving Kiv its ears"},
        {std::nullopt, 1, 13.9, "Giving Kiv its ears"},
        {std::nullopt, 1, 14.0, "Getting ready to listen"},
        {std::nullopt, 1, 28.0, "Learning how you say things"},
        {std::nullopt, 1, 42.0, "Giving Kiv its ears"},
        {0.42, 2, 0, "Learning where your commas go — 42%"},
        {0.42, 2, 15, "Practising punctuation, so you never have to — 42%"},
        {0.999, 2, 30, "Getting your full stops right — 99%"},
        {1.0, 2, 0, "Learning where your commas go — 100%"},
        {0.0, 2, 0, "Learning where your commas go"},
        {-0.3, 2, 0, "Learning where your commas go"},
        {std::nullopt, 2, 0, "Learning where your commas go"},
        // A clock that read backwards must not pick an entry before the list.
        {std::nullopt, 1, -5, "Giving Kiv its ears"},
        {std::nullopt, 1, std::nan(""), "Giving Kiv its ears"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WarmUp::percentage(c.fraction, c.step, c.elapsed), QString::fromUtf8(c.expected))
            << c.step << " " << c.elapsed;
}

// The remaining time is the elapsed time scaled by (1 − fraction) / fraction. For 0.42 after 20 s
// that is 20 × 0.58 / 0.42 ≈ 27.6 s, which is under a minute. Estimates below 45 s read "less than
// a minute"; longer ones are rounded to whole minutes.
TEST(WarmUpRulesTest, RemainingTimeText)
{
    struct Case {
        std::optional<double> fraction;
        std::optional<double> since;
        std::optional<const char*> expected;
    };
    // 0.0501 after 100 s gives 100 × 0.9499 / 0.0501 ≈ 1896 s ≈ 31.6 minutes, shown as 32. A
    // fraction of 0.05 or less, a complete fraction, or a missing value gives no estimate.
    const Case cases[] = {
        {0.42, 20, "less than a minute left"},  // about 27.6 s
        {0.5, 44.9, "less than a minute left"},
        {0.5, 45, "about 1 minute left"},
        {0.5, 60, "about 1 minute left"},
        {0.5, 89, "about 1 minute left"},
        {0.5, 90, "about 2 minutes left"},       // 1.5 minutes round away from zero
        {0.5, 170, "about 3 minutes left"},
        {0.1, 60, "about 9 minutes left"},
        {0.05, 100, std::nullopt},               // not above 0.05
        {0.0501, 100, "about 32 minutes left"},
        {1.0, 100, std::nullopt},
        {std::nullopt, 100, std::nullopt},
        {0.5, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto text = WarmUp::estimate(c.fraction, c.since);
        if (c.expected)
            EXPECT_EQ(text, std::optional<QString>(QString::fromUtf8(*c.expected))) << c.fraction.value_or(-1);
        else
            EXPECT_EQ(text, std::nullopt) << c.fraction.value_or(-1);
    }
}

// One pass over every combination that matters: whether the first pass ends the warm-up, and
// otherwise which stage it shows.
TEST_F(WarmUpTest, FirstPassDecidesTheStage)
{
    struct Case {
        const char* name;
        std::optional<QJsonValue> cleanupSetting;
        Mic mic;
        bool speech;
        LS state;
        std::optional<double> progress;
        bool ends;
        int step;
        const char* status;
    };
    // Fields in order: the stored cleanup setting, microphone state, speech readiness, cleaner
    // load state, cleaner progress, whether the first pass ends the run, and otherwise the
    // expected step and stage line.
    const Case cases[] = {
        {"cleanup off, speech ready", false, Mic::authorized, true, LS::loading, {}, true, 0, ""},
        {"cleanup off, speech loading", false, Mic::authorized, false, LS::idle, {}, false, 1, "Giving Kiv its ears"},
        {"cleanup on, both ready", std::nullopt, Mic::authorized, true, LS::ready, {}, true, 0, ""},
        {"speech loading, cleanup ready", std::nullopt, Mic::authorized, false, LS::ready, {}, false, 1,
            "Giving Kiv its ears"},
        {"speech loading, cleanup loading", std::nullopt, Mic::authorized, false, LS::loading, 0.3, false, 1,
            "Giving Kiv its ears"},
        {"speech ready, cleanup loading", std::nullopt, Mic::authorized, true, LS::loading, 0.42, false, 2,
            "Learning where your commas go — 42%"},
        {"speech ready, cleanup idle", std::nullopt, Mic::authorized, true, LS::idle, {}, false, 2,
            "Learning where your commas go"},
        {"speech ready, cleanup failed", std::nullopt, Mic::authorized, true, LS::failed, {}, true, 0, ""},
        {"speech ready, cleanup cannot run here", std::nullopt, Mic::authorized, true, LS::unsupportedHardware, {},
            true, 0, ""},
        {"speech ready, cleanup held back", std::nullopt, Mic::authorized, true, LS::blockedByMeteredNetwork, {}, true,
            0, ""},
        {"speech loading, cleanup held back", std::nullopt, Mic::authorized, false, LS::blockedByMeteredNetwork, {},
            false, 1, "Giving Kiv its ears"},
        {"microphone undecided counts as speech ready", std::nullopt, Mic::notDetermined, false, LS::ready, {}, true, 0,
            ""},
        {"microphone denied does not", std::nullopt, Mic::denied, false, LS::ready, {}, false, 1, "Giving Kiv its ears"},
        // Only a Boolean false switches cleanup off.
        {"cleanup setting holds text", QJsonValue(QStringLiteral("false")), Mic::authorized, true, LS::loading, 0.5,
            false, 2, "Learning where your commas go — 50%"},
        {"cleanup setting true", true, Mic::authorized, true, LS::loading, std::nullopt, false, 2,
            "Learning where your commas go"},
    };
    // Each case gets its own directory, defaults, queue, record and cleaner, so no state leaks
    // from one case into the next. The fixture's mic and speechReady fields are still shared
    // through the callbacks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir caseDir;
        UserDefaults caseDefaults(caseDir.filePath(QStringLiteral("d.json")));
        if (c.cleanupSetting)
            caseDefaults.setValue(QStringLiteral("cleanupTranscriptions"), *c.cleanupSetting);
        FakeMainQueue caseQueue;
        SetupProgress caseProgress;
        FakeWarmUpCleaner caseCleaner;
        caseCleaner.setLoadState(c.state);
        caseCleaner.setCleanProgress(c.progress);
        // Starts from the fixture's environment for its callbacks, then swaps in this case's
        // objects. The queue here is the plain fake, not the skewed one.
        WarmUp::Environment env = environment();
        env.queue = &caseQueue;
        env.progress = &caseProgress;
        env.cleaner = &caseCleaner;
        env.defaults = &caseDefaults;
        // Assigned before start() because the callbacks read these fields when the first pass
        // runs.
        mic = c.mic;
        speechReady = c.speech;
        WarmUp warmUp(env);
        warmUp.start();
        // Mirrors the rule under test: cleanup is off only when the stored value is a JSON Boolean
        // false. Text "false", true and a missing value all leave it on, and then the cleanup
        // model is preloaded once.
        const bool cleanupOn = !(c.cleanupSetting && c.cleanupSetting->isBool() && !c.cleanupSetting->toBool());
        EXPECT_EQ(caseCleaner.preloadRephraseCalls, cleanupOn ? 1 : 0);
        EXPECT_EQ(caseProgress.isFinished(), c.ends);
        if (c.ends) {
            EXPECT_EQ(caseProgress.status(), ready);
            EXPECT_EQ(caseProgress.fraction(), 1.0);
            EXPECT_EQ(caseProgress.eta(), std::nullopt);
        } else {
            EXPECT_EQ(caseProgress.step(), c.step);
            EXPECT_EQ(caseProgress.status(), QString::fromUtf8(c.status));
            // The record carries a fraction only in the cleanup stage; in step 1 it stays absent,
            // even when the cleaner reports progress.
            EXPECT_EQ(caseProgress.fraction(), c.step == 2 ? c.progress : std::nullopt);
            EXPECT_TRUE(warmUp.isRunning());
        }
    }
}

TEST_F(WarmUpTest, ReadyOnlyAfterTheScreenWasUpTenSeconds)
{
    defaults.setBool(QStringLiteral("cleanupTranscriptions"), false);
    speechReady = true;
    auto warmUp = start();
    EXPECT_TRUE(progress.isFinished());
    EXPECT_EQ(progress.status(), ready);
    EXPECT_EQ(cleaner.preloadRephraseCalls, 0);
    // With both sides ready the record is finished at once, but ready is not yet emitted at 9.9 s.
    queue.advance(9.9);
    EXPECT_EQ(readySpy->count(), 0);
    EXPECT_FALSE(warmUp->isReady());
    queue.advance(0.1);
    EXPECT_EQ(readySpy->count(), 1);
    EXPECT_TRUE(warmUp->isReady());
    // Once ready has fired, the run leaves nothing scheduled.
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(WarmUpTest, CueAndNotificationOnlyInTheBackground)
{
    speechReady = true;
    cleaner.setLoadState(LS::ready);
    // A frontmost application gets neither the sound cue nor a system notification.
    active = true;
    auto frontmost = start();
    EXPECT_EQ(progress.status(), ready);
    EXPECT_EQ(cues, 0);
    EXPECT_TRUE(notifications.isEmpty());

    // The counters are fixture fields, so the totals add up over the runs started in this test.
    active = false;
    auto background = start();
    EXPECT_EQ(cues, 1);
    ASSERT_EQ(notifications.size(), 1);
    EXPECT_EQ(notifications[0].first, QStringLiteral("Kiv is ready"));
    EXPECT_EQ(notifications[0].second, QStringLiteral("Setup finished. Hold Right Ctrl in any app and start talking."));

    // Where no key reaches Kiv, the shortcut that does is named.
    auto toggleOnly = std::make_shared<FakeKeyEvents>();
    // A key source that watches no key changes the notification so it names the toggle shortcut
    // instead.
    toggleOnly->watch = KeyWatch::none;
    KeyEvents::setShared(toggleOnly);
    auto onToggleRoute = start();
    // Cleared at once, so the shared key source does not reach later runs or tests.
    KeyEvents::setShared(nullptr);
    ASSERT_EQ(notifications.size(), 2);
    EXPECT_EQ(notifications[1].second,
        QStringLiteral("Setup finished. Press your kiv --toggle shortcut in any app and start talking."));
}

TEST_F(WarmUpTest, SpeechThenCleanupThenReady)
{
    cleaner.setLoadState(LS::loading);
    auto warmUp = start();
    // The microphone is read once, at start.
    EXPECT_EQ(micReads, 1);
    EXPECT_EQ(progress.step(), 1);
    EXPECT_EQ(progress.fraction(), std::nullopt);
    // At 14.3 s the step-1 labels have moved on to their second entry.
    queue.advance(14.3);
    EXPECT_EQ(progress.status(), QStringLiteral("Getting ready to listen"));

    // The engine is ready at 20 s; the cleanup stage begins at the next pass.
    queue.advance(5.8);
    speechReady = true;
    cleaner.setCleanProgress(0.1);
    // At about 20.3 s the stage line follows the whole run's elapsed time, which is in the 15–30 s
    // band, and shows 10%.
    queue.advance(0.2);
    EXPECT_EQ(progress.step(), 2);
    EXPECT_EQ(progress.fraction(), 0.1);
    EXPECT_EQ(progress.status(), QStringLiteral("Practising punctuation, so you never have to — 10%"));

    cleaner.setCleanProgress(0.42);
    // The stage line uses total run time, about 40 s, while the estimate counts from when the
    // cleanup stage began, about 20 s: 20 × 0.58 / 0.42 ≈ 27.6 s.
    queue.advance(20.0);
    EXPECT_EQ(progress.fraction(), 0.42);
    EXPECT_EQ(progress.status(), QStringLiteral("Getting your full stops right — 42%"));  // 40.2 s in
    EXPECT_EQ(progress.eta(), QStringLiteral("less than a minute left"));
    // At 20.2 s into the cleanup stage with 0.1 done: 20.2 × 9 ≈ 182 s ≈ 3 minutes.
    cleaner.setCleanProgress(0.1);
    queue.advance(0.2);
    EXPECT_EQ(progress.eta(), QStringLiteral("about 3 minutes left"));  // 20.2 s x 9

    // The engine reloads: back to step 1 without an estimate.
    speechReady = false;
    queue.advance(0.2);
    EXPECT_EQ(progress.step(), 1);
    EXPECT_EQ(progress.fraction(), std::nullopt);
    EXPECT_EQ(progress.eta(), std::nullopt);

    speechReady = true;
    cleaner.setLoadState(LS::ready);
    queue.advance(0.2);
    EXPECT_TRUE(progress.isFinished());
    EXPECT_EQ(progress.status(), ready);
    // The run is already past its minimum showing time, so ready fires on the same pass that
    // finishes.
    EXPECT_EQ(readySpy->count(), 1);  // more than 10 s in: no extra wait
    EXPECT_EQ(micReads, 1);           // read once, not per pass
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// A failing engine, a failing model or no application delegate: all still end "Ready" at 600 s.
// At the time limit only what dictation can do without may still be missing: a speech model
// that never became ready is a failure, never "Ready".
TEST_F(WarmUpTest, TimeLimitEndsReadyOnlyWithTheSpeechModel)
{
    struct Case {
        const char* name;
        bool delegate;
        bool speech;
        LS state;
        bool ready;
        bool expectNotification;
    };
    const Case cases[] = {
        {"engine never loads", true, false, LS::loading, false, false},
        {"engine never loads, cleanup model failed", true, false, LS::failed, false, false},
        {"engine ready, cleanup model never loads", true, true, LS::loading, true, true},
        {"no application delegate", false, false, LS::ready, true, false},
    };
    // Each case uses its own queue, record and cleaner, and resets the shared cue and notification
    // counters first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMainQueue caseQueue;
        SetupProgress caseProgress;
        FakeWarmUpCleaner caseCleaner;
        caseCleaner.setLoadState(c.state);
        WarmUp::Environment env = environment(c.delegate);
        env.queue = &caseQueue;
        env.progress = &caseProgress;
        env.cleaner = &caseCleaner;
        speechReady = c.speech;
        cues = 0;
        notifications.clear();
        WarmUp warmUp(env);
        QSignalSpy spy(&warmUp, &WarmUp::ready);
        QSignalSpy failed(&warmUp, &WarmUp::failed);
        warmUp.start();
        // At 599.5 s nothing has ended; at 600.5 s the time limit has passed.
        caseQueue.advance(599.5);
        EXPECT_FALSE(caseProgress.isFinished());
        caseQueue.advance(1.0);
        EXPECT_EQ(caseProgress.isFinished(), c.ready);
        EXPECT_EQ(caseProgress.status() == ready, c.ready) << caseProgress.status().toStdString();
        EXPECT_EQ(spy.count(), c.ready ? 1 : 0);
        EXPECT_EQ(failed.count(), c.ready ? 0 : 1);
        // A timed-out run stores the timed-out text as its failure, emits failed instead of ready,
        // plays no cue and keeps one task scheduled.
        EXPECT_EQ(caseProgress.failure(), c.ready ? std::nullopt : std::optional<QString>(WarmUp::timedOutText()));
        EXPECT_EQ(cues, c.ready ? 1 : 0);
        EXPECT_EQ(notifications.size(), c.expectNotification ? 1 : 0);
        // A failed run only goes on looking whether the model came another way.
        EXPECT_EQ(caseQueue.pendingCount(), c.ready ? 0u : 1u);
    }
}

// The first start without a model, offline: the download fails, the screen says so and never
// "Ready"; Retry starts the model again and the run goes on to its end.
TEST_F(WarmUpTest, AFailedSpeechModelStopsTheRunUntilRetried)
{
    std::optional<QString> failure;
    std::optional<double> download = 0.42;
    int retries = 0;
    defaults.setBool(QStringLiteral("cleanupTranscriptions"), false);
    WarmUp::Environment env = environment();
    // These three callbacks let the test report download progress, set or clear a speech failure,
    // and count retries.
    env.speechDownloadFraction = [&] { return download; };
    env.speechFailure = [&] { return failure; };
    env.retrySpeech = [&] { ++retries; };
    WarmUp warmUp(env);
    QSignalSpy readySignal(&warmUp, &WarmUp::ready);
    QSignalSpy failed(&warmUp, &WarmUp::failed);
    warmUp.start();
    // The download's share is on the stage line.
    EXPECT_EQ(progress.fraction(), 0.42);
    EXPECT_TRUE(progress.status().endsWith(QStringLiteral(" — 42%"))) << progress.status().toStdString();

    // The download stops and a failure appears; the next pass turns it into the failed state.
    download.reset();
    failure = WarmUp::downloadFailedText();
    queue.advance(WarmUp::pollInterval);
    EXPECT_EQ(failed.count(), 1);
    EXPECT_TRUE(warmUp.hasFailed());
    EXPECT_EQ(progress.failure(), WarmUp::downloadFailedText());
    EXPECT_FALSE(progress.isFinished());
    EXPECT_NE(progress.status(), ready);
    // Going past the time limit changes nothing: a failed run neither retries by itself nor turns
    // into a success.
    queue.advance(WarmUp::timeLimit + 10);  // nothing goes on by itself while nothing changes
    EXPECT_EQ(retries, 0);
    EXPECT_EQ(progress.failure(), WarmUp::downloadFailedText());
    EXPECT_EQ(readySignal.count(), 0);
    EXPECT_NE(progress.status(), ready);

    // Retry through the record the screens share, as the screen's button does.
    failure.reset();
    // Goes through the shared record, as the screen does. The failure is cleared on the record and
    // on the run.
    progress.requestRetry();
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(progress.failure(), std::nullopt);
    EXPECT_FALSE(warmUp.hasFailed());
    // A retry request while not failed must not call the retry callback.
    progress.requestRetry();  // not failed any more: nothing to retry
    EXPECT_EQ(retries, 1);
    speechReady = true;
    // Once speech is ready, the run still needs its minimum showing time before it finishes.
    queue.advance(WarmUp::minimumShowing + 1);
    EXPECT_TRUE(progress.isFinished());
    EXPECT_EQ(progress.status(), ready);
    EXPECT_EQ(readySignal.count(), 1);
}

// Offline, a retry fails within moments: the screen still shows that it tried, then the result
// with the time of the attempt.
TEST_F(WarmUpTest, ARetryShowsThatItTriesThenTheResultWithItsTime)
{
    std::optional<QString> failure = WarmUp::downloadFailedText();
    // Wall clock under test control, used for the time each attempt is recorded at.
    QDateTime clock(QDate(2026, 3, 2), QTime(14, 2));
    int retries = 0;
    defaults.setBool(QStringLiteral("cleanupTranscriptions"), false);
    WarmUp::Environment env = environment();
    env.speechFailure = [&] { return failure; };
    env.retrySpeech = [&] { ++retries; };
    env.wallClock = [&] { return clock; };
    WarmUp warmUp(env);
    warmUp.start();
    ASSERT_EQ(progress.failure(), WarmUp::downloadFailedText());
    EXPECT_EQ(progress.triedAt(), clock);

    // The retry happens three minutes after the first failure.
    clock = clock.addSecs(180);
    progress.requestRetry();
    EXPECT_EQ(retries, 1);
    // Trying: no failure shown, the last attempt's time still known.
    EXPECT_EQ(progress.failure(), std::nullopt);
    EXPECT_EQ(progress.triedAt(), QDateTime(QDate(2026, 3, 2), QTime(14, 2)));
    // Even with the failure back at once, the record keeps showing the attempt until the retry
    // showing time has passed.
    queue.advance(WarmUp::pollInterval);
    EXPECT_EQ(progress.failure(), std::nullopt) << "a failure at once still shows the attempt first";
    queue.advance(WarmUp::retryShowing);
    EXPECT_EQ(progress.failure(), WarmUp::downloadFailedText());
    // The recorded time becomes the retry's time, three minutes after the first.
    EXPECT_EQ(progress.triedAt(), QDateTime(QDate(2026, 3, 2), QTime(14, 5)));

    // A retry that succeeds clears the attempt's time.
    failure.reset();
    // A successful retry clears the recorded attempt time once the run finishes.
    progress.requestRetry();
    speechReady = true;
    queue.advance(WarmUp::minimumShowing + 1);
    EXPECT_TRUE(progress.isFinished());
    EXPECT_EQ(progress.triedAt(), std::nullopt);
}

// After a failure the model may come another way: downloaded in Settings, or its files put in
// place by hand. The warm-up notices and goes on without the user pressing Retry.
TEST_F(WarmUpTest, AModelThatComesAnotherWayEndsTheFailure)
{
    defaults.setBool(QStringLiteral("cleanupTranscriptions"), false);
    // In both cases the model shows up on disk. By hand, only the files appear, so the run calls
    // retry, which loads them. Through Settings, the model is already loaded and no retry is made.
    for (const bool byHand : {false, true}) {
        SCOPED_TRACE(byHand ? "files put in place" : "downloaded in Settings");
        SetupProgress record;
        std::optional<QString> failure = WarmUp::downloadFailedText();
        bool onDisk = false;
        bool ready = false;
        int retries = 0;
        WarmUp::Environment env = environment();
        env.progress = &record;
        // Local flags replace the fixture's, so each branch is independent of speechReady.
        env.isSpeechReady = [&] { return ready; };
        env.speechFailure = [&] { return failure; };
        env.isSpeechModelOnDisk = [&] { return onDisk; };
        env.retrySpeech = [&] {
            ++retries;
            failure.reset();  // the files load
            ready = true;
        };
        WarmUp warmUp(env);
        QSignalSpy readySignal(&warmUp, &WarmUp::ready);
        warmUp.start();
        ASSERT_TRUE(warmUp.hasFailed());
        // While the model is not on disk, three failure-watch intervals pass without any change.
        queue.advance(WarmUp::failureWatchInterval * 3);
        ASSERT_TRUE(warmUp.hasFailed()) << "nothing changed";

        onDisk = true;
        if (!byHand) {
            // Settings downloaded and loaded it.
            failure.reset();
            ready = true;
        }
        // One failure-watch interval after the model appears, the failure is gone.
        queue.advance(WarmUp::failureWatchInterval);
        EXPECT_FALSE(warmUp.hasFailed());
        EXPECT_EQ(record.failure(), std::nullopt);
        EXPECT_EQ(retries, byHand ? 1 : 0);
        // Enough time for both the minimum showing and the retry showing delays before the run
        // ends.
        queue.advance(WarmUp::minimumShowing + WarmUp::retryShowing + 1);
        EXPECT_TRUE(record.isFinished());
        EXPECT_EQ(readySignal.count(), 1);
    }
}

// Files that were already there when it failed (a model that does not load) are not retried
// over and over.
TEST_F(WarmUpTest, FilesThatFailedToLoadAreNotRetriedByThemselves)
{
    defaults.setBool(QStringLiteral("cleanupTranscriptions"), false);
    int retries = 0;
    WarmUp::Environment env = environment();
    // The failure happens while the files are already on disk, so the watch never sees them arrive
    // and never retries.
    env.speechFailure = [] { return std::optional<QString>(WarmUp::loadFailedText()); };
    env.isSpeechModelOnDisk = [] { return true; };
    env.retrySpeech = [&] { ++retries; };
    WarmUp warmUp(env);
    warmUp.start();
    queue.advance(WarmUp::failureWatchInterval * 10);
    EXPECT_TRUE(warmUp.hasFailed());
    EXPECT_EQ(retries, 0);
}

TEST_F(WarmUpTest, HeldBackDownloadWaitsOnlyForTheEngine)
{
    // A download held back on a metered network does not block the end; only the speech engine is
    // waited for.
    cleaner.setLoadState(LS::blockedByMeteredNetwork);
    auto warmUp = start();
    queue.advance(3);
    EXPECT_EQ(progress.step(), 1);
    EXPECT_FALSE(progress.isFinished());
    speechReady = true;
    queue.advance(0.2);
    EXPECT_TRUE(progress.isFinished());
    EXPECT_EQ(progress.status(), ready);
}

// A second start() on a running run has no effect: one preload, one microphone read, one pending
// pass.
TEST_F(WarmUpTest, StartsOnce)
{
    auto warmUp = start();
    warmUp->start();
    EXPECT_EQ(cleaner.preloadRephraseCalls, 1);
    EXPECT_EQ(micReads, 1);
    EXPECT_EQ(queue.pendingCount(), 1u);
}

// Closing the window or leaving the page stops the run where it is.
TEST_F(WarmUpTest, CancelledRunStopsAtOnce)
{
    cleaner.setLoadState(LS::loading);
    auto warmUp = start();
    queue.advance(5);
    const QString status = progress.status();
    QSignalSpy changes(&progress, &SetupProgress::changed);
    // Cancelling drops the pending pass, so the record gets no further change signal even long
    // after the time limit.
    warmUp->cancel();
    EXPECT_FALSE(warmUp->isRunning());
    EXPECT_EQ(queue.pendingCount(), 0u);
    queue.advance(700);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_FALSE(progress.isFinished());
    EXPECT_EQ(cues, 0);
    EXPECT_TRUE(notifications.isEmpty());
    EXPECT_EQ(readySpy->count(), 0);

    // Cancelled during the ten seconds the screen stays up: no ready either.
    speechReady = true;
    cleaner.setLoadState(LS::ready);
    // This run finishes during start(); cancelling it before its minimum showing time is up stops
    // ready from ever firing.
    auto second = start();
    EXPECT_TRUE(progress.isFinished());
    second->cancel();
    queue.advance(20);
    EXPECT_EQ(readySpy->count(), 0);

    // Destroyed mid-run, as when the warm-up window closes.
    speechReady = false;
    auto third = start();
    EXPECT_EQ(queue.pendingCount(), 1u);
    // Destroying a running WarmUp takes its pending pass off the queue.
    third.reset();
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// The transcribe page leaves and comes back: only the new run writes, and it ends on its own clock.
TEST_F(WarmUpTest, NewRunAfterACancelledOneWritesAlone)
{
    cleaner.setLoadState(LS::loading);
    // Without a delegate, speech never reports ready, so the run ends at its time limit (as in the
    // no-delegate time-limit case).
    auto first = start(false);
    queue.advance(30);
    first->cancel();
    // The second run starts at 30 s, so its limit falls at 630 s, not 600 s.
    auto second = start(false);
    queue.advance(590);  // the first run would have ended at 600
    EXPECT_FALSE(progress.isFinished());
    EXPECT_EQ(cues, 0);
    // At 630.5 s the second run ends with one cue. The first, cancelled run played none at 600 s.
    queue.advance(10.5);
    EXPECT_TRUE(progress.isFinished());
    EXPECT_EQ(cues, 1);
}

// The record keeps step 2 from an earlier run; the new run still times its own cleanup stage.
TEST_F(WarmUpTest, RerunInCleanupStageShowsAnEstimate)
{
    // Step 2 is left in the shared record from an earlier run; the new run still starts its own
    // cleanup timer.
    progress.setStep(2);
    speechReady = true;
    cleaner.setLoadState(LS::loading);
    cleaner.setCleanProgress(0.42);
    auto warmUp = start();
    EXPECT_EQ(progress.step(), 2);
    queue.advance(20);
    EXPECT_EQ(progress.eta(), QStringLiteral("less than a minute left"));
    cleaner.setCleanProgress(0.2);
    // 30 s at 0.2 done: 30 × 4 = 120 s, so about 2 minutes.
    queue.advance(10);
    EXPECT_EQ(progress.eta(), QStringLiteral("about 2 minutes left"));  // 30 s x 4
}

TEST_F(WarmUpTest, ClockSteppingBackwardsNeitherStallsNorBreaksTheLabels)
{
    cleaner.setLoadState(LS::loading);
    // The clock starts 5000 s ahead, then is set back by that much after 100 s.
    skewed.offset = 5000;
    auto warmUp = start();
    queue.advance(100);
    skewed.offset = 0;  // the clock reads 5000 s earlier
    // The labels still count about 100 s of run: 100.2 mod 42 = 16.2, which is in the second
    // label's 14–28 s band.
    queue.advance(0.2);
    EXPECT_EQ(progress.step(), 1);
    EXPECT_EQ(progress.status(), QStringLiteral("Getting ready to listen"));  // still 100 s in
    // At 599.7 s there is no failure yet; one second later the time limit ends the run as a
    // failure.
    queue.advance(499.5);
    EXPECT_FALSE(progress.failure().has_value());
    // The time limit still comes; the speech model never got ready, so it ends as a failure.
    queue.advance(1.0);
    EXPECT_EQ(progress.failure(), WarmUp::timedOutText());
    EXPECT_TRUE(warmUp->hasFailed());
    EXPECT_FALSE(progress.isFinished());
    EXPECT_EQ(readySpy->count(), 0);
}

TEST_F(WarmUpTest, ClockSteppingBackwardsInTheCleanupStageKeepsTheEstimateSane)
{
    speechReady = true;
    cleaner.setLoadState(LS::loading);
    cleaner.setCleanProgress(0.5);
    auto warmUp = start();
    // After 60 s the clock jumps an hour back. The next pass still counts about 60.2 s: 60.2 × 0.5
    // / 0.5 gives about 1 minute, and 60.2 mod 45 falls in the second label's band.
    queue.advance(60);
    skewed.offset = -3600;
    queue.advance(0.2);
    EXPECT_EQ(progress.eta(), QStringLiteral("about 1 minute left"));
    EXPECT_EQ(progress.status(), QStringLiteral("Practising punctuation, so you never have to — 50%"));
}

TEST(SetupProgressTest, NotifiesOnlyOnChange)
{
    SetupProgress progress;
    EXPECT_EQ(progress.status(), QStringLiteral("Getting Kiv ready…"));
    EXPECT_EQ(progress.step(), 1);
    EXPECT_EQ(progress.fraction(), std::nullopt);
    EXPECT_EQ(progress.eta(), std::nullopt);
    EXPECT_FALSE(progress.isFinished());
    EXPECT_EQ(progress.tipIndex(), 0);

    QSignalSpy changes(&progress, &SetupProgress::changed);
    QSignalSpy fractions(&progress, &SetupProgress::fractionChanged);
    QSignalSpy etas(&progress, &SetupProgress::etaChanged);
    // Setting every field to the value it already holds emits nothing.
    progress.setStatus(QStringLiteral("Getting Kiv ready…"));
    progress.setStep(1);
    progress.setFraction(std::nullopt);
    progress.setEta(std::nullopt);
    progress.setFinished(false);
    EXPECT_EQ(changes.count(), 0);

    // Changes: absent to 0.0, 0.0 to 0.5, 0.5 to NaN, then NaN to absent. That makes four; a
    // second identical NaN counts as unchanged.
    progress.setFraction(0.0);  // present differs from absent, even at zero
    progress.setFraction(0.0);
    progress.setFraction(0.5);
    progress.setFraction(std::nan(""));
    progress.setFraction(std::nan(""));
    progress.setFraction(std::nullopt);
    EXPECT_EQ(fractions.count(), 4);
    // The empty text and then its removal are two changes.
    progress.setEta(QString());  // an empty text is still a text
    progress.setEta(QString());
    progress.setEta(std::nullopt);
    EXPECT_EQ(etas.count(), 2);
    progress.advanceTip();
    progress.advanceTip();
    EXPECT_EQ(progress.tipIndex(), 2);
    // Changed fires for each of the four fraction changes, two estimate changes and two tip
    // advances.
    EXPECT_EQ(changes.count(), 8);
}

TEST(SetupTipsTest, TipLineInterleavesMomentsAndFacts)
{
    const QStringList& list = SetupTips::interleaved();
    // Sixteen moments and ten facts make 26 entries.
    ASSERT_EQ(list.size(), 26);
    const QStringList facts = SetupTips::numbers() + SetupTips::privacy() + SetupTips::story();
    ASSERT_EQ(facts.size(), 10);
    ASSERT_EQ(SetupTips::moments().size(), 16);
    // Positions 0-1 moments, 2 a fact, 3-4 moments, 5 a fact, ... up to fact 8 at 23; then facts 9, 10.
    int moment = 0;
    int fact = 0;
    // The first 24 entries repeat the pattern two moments then one fact, which uses all moments
    // and the first eight facts. The last two facts follow.
    for (int i = 0; i < 24; ++i) {
        if (i % 3 == 2)
            EXPECT_EQ(list[i], facts[fact++]) << i;
        else
            EXPECT_EQ(list[i], SetupTips::moments()[moment++]) << i;
    }
    EXPECT_EQ(list[24], SetupTips::story()[1]);
    EXPECT_EQ(list[25], SetupTips::story()[2]);

    struct Case {
        int tipIndex;
        const char* question;
        const char* tip;
    };
    const Case cases[] = {
        {0, "How much faster is talking, really?", "One arm holding a sleeping baby, one hand free"},
        {8, "So what am I waiting for?",
            "The gap widens the more you write: at 1,000 words a day it is closer to 75 hours a year."},
        {26, "So what am I waiting for?", "One arm holding a sleeping baby, one hand free"},
    };
    // The tip index wraps at the list's length, so index 26 shows the same tip as 0, while its
    // question matches index 8's.
    for (const Case& c : cases) {
        EXPECT_EQ(SetupTips::exchange(c.tipIndex).question, QString::fromUtf8(c.question));
        EXPECT_EQ(SetupTips::tip(c.tipIndex), QString::fromUtf8(c.tip));
    }
    // Step 3 has no stage labels.
    EXPECT_EQ(SetupTips::stageLabels(3).size(), 0);
}

}  // namespace
