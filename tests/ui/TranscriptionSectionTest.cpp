/*
 * Exercises the transcription settings section in two ways. Table tests check the pure text
 * helpers (ModelRows, CleanupRows, LanguageRows) against fixed inputs. The fixture builds a full
 * TranscriptionSection over fake audio devices, sound output and language-model runtime. The model
 * store's prefetch is replaced with a coroutine that waits until a test sets its answer, so
 * download phases can be held and advanced step by step, and the reference clock reads the
 * fixture's `now`, so tests can move time for ETA text. Widgets are found by object name, and
 * waitUntil polls because store, cleaner and microphone updates arrive asynchronously.
 */
#include "QtPrinters.h"
#include "FakeAudioDevices.h"
#include "FakeLanguageModelRuntime.h"
#include "FakeSoundOutput.h"
#include "ScopedHook.h"
#include "TestSupport.h"

#include "core/ReferenceClock.h"
#include "core/UserDefaults.h"
#include "lm/LocalLanguageModel.h"
#include "lm/QuantKernels.h"
#include "speech/ModelDownloadProgress.h"
#include "speech/ModelSource.h"
#include "system/SoundService.h"
#include "ui/settings/TranscriptionSection.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <functional>

namespace {

using Phase = ModelStore::Phase;
using ModelRows::Trailing;

// Builds a HardwareScan from only memory in GB and the arm flag; any other fields keep their
// defaults. open() uses machine(16) unless a test passes less, such as machine(3) to make the
// small model not fit.
HardwareScan machine(int memoryGB, bool arm = false)
{
    HardwareScan scan;
    scan.memoryGB = memoryGB;
    scan.appleSilicon = arm;
    return scan;
}

// Under a minute prints plain seconds; otherwise whole minutes plus leftover seconds, with no
// rollover into hours (86399 gives 1439 min 59s, 3700 gives 61 min 40s). An exact minute drops the
// seconds part, and negatives pass through as "-4s".
TEST(ModelRows, EtaTexts)
{
    const QList<std::pair<qint64, QString>> cases{
        {0, "0s"}, {-4, "-4s"}, {1, "1s"}, {59, "59s"}, {60, "1 min"}, {61, "1 min 1s"}, {3700, "61 min 40s"},
        {120, "2 min"}, {86399, "1439 min 59s"}};
    // Streaming n after the check names the failing input in the report.
    for (const auto& [n, text] : cases)
        EXPECT_EQ(ModelRows::etaText(n), text) << n;
}

// Percent is truncated, not rounded: 0.029 gives 2% and 0.999 gives 99%. NaN reads 0%, and
// anything above 1, such as 7.5, is capped at 100%.
TEST(ModelRows, PercentTruncates)
{
    EXPECT_EQ(ModelRows::percentText(0.02), "2%");
    EXPECT_EQ(ModelRows::percentText(0.029), "2%");
    EXPECT_EQ(ModelRows::percentText(0.999), "99%");
    EXPECT_EQ(ModelRows::percentText(1.0), "100%");
    EXPECT_EQ(ModelRows::percentText(std::numeric_limits<double>::quiet_NaN()), "0%");
    EXPECT_EQ(ModelRows::percentText(7.5), "100%");
}

TEST(ModelRows, CaptionAndTrailingControlByPhase)
{
    using M = TranscriptionModel;
    // One row of the table: the inputs caption() takes (model, store phase, selected, fits, arm)
    // and the expected caption text, warning flag and trailing control.
    struct Case {
        M model;
        Phase phase;
        bool selected;
        bool fits;
        bool arm;
        QString caption;
        bool warning;
        Trailing trailing;
    };
    // A downloading phase with an ETA of 75 gives "about 1 min 15s left", and with no ETA only
    // "Downloading…". The arm flag changes the speed text, for example ~0.1x realtime for tiny. A
    // model that does not fit shows its RAM need whether or not it is installed, yet an installed
    // one still offers the trash. A selected row never offers trash.
    const QList<Case> cases{
        {M::base, Phase::downloading(0.4, 75), false, true, false, "Downloading · about 1 min 15s left", false, Trailing::percentAndCancel},
        {M::base, Phase::downloading(0.02, std::nullopt), false, true, false, "Downloading…", false, Trailing::percentAndCancel},
        {M::small, Phase::failed("Download failed — check your connection, then retry."), false, true, false,
            "Download failed — check your connection, then retry.", true, Trailing::retry},
        {M::small, Phase::preparing(), true, true, false, "Warming up…", false, Trailing::nothing},
        {M::tiny, Phase::installed(), true, true, false, "In use · 75 MB · ~2s per sentence", false, Trailing::nothing},
        {M::tiny, Phase::installed(), false, true, true, "75 MB · Near-instant (~0.1x realtime)", false, Trailing::nothing},
        {M::base, Phase::installed(), false, true, false, "145 MB · ~2s per sentence", false, Trailing::trash},
        {M::base, Phase::installed(), true, true, false, "In use · 145 MB · ~2s per sentence", false, Trailing::nothing},
        {M::small, Phase::notInstalled(), false, true, true, "470 MB · Fast (~0.2x realtime)", false, Trailing::downloadHint},
        {M::small, Phase::notInstalled(), false, false, false, "Needs ~4 GB RAM", false, Trailing::nothing},
        {M::small, Phase::installed(), false, false, false, "Needs ~4 GB RAM", false, Trailing::trash},
        // Chosen but missing (a first start offline): said as a warning, with its own button.
        {M::tiny, Phase::notInstalled(), true, true, false, "Not downloaded yet · 75 MB · Kiv needs it to dictate", true,
            Trailing::download},
    };
    // The index is streamed with each check so a failing row can be found in the table.
    for (int i = 0; i < cases.size(); ++i) {
        const Case& c = cases.at(i);
        const ModelRows::Caption caption = ModelRows::caption(c.model, c.phase, c.selected, c.fits, c.arm);
        EXPECT_EQ(caption.text, c.caption) << "case " << i;
        EXPECT_EQ(caption.warning, c.warning) << "case " << i;
        // trailing() takes no arm flag; only the caption depends on it.
        EXPECT_EQ(ModelRows::trailing(c.model, c.phase, c.selected, c.fits), c.trailing) << "case " << i;
    }
    // The cut-offs these calls fix: small fits at 4 GB but not at 3, base fits at 2, and tiny does
    // not fit at 1.
    EXPECT_TRUE(ModelRows::fits(M::small, machine(4)));
    EXPECT_FALSE(ModelRows::fits(M::small, machine(3)));
    EXPECT_TRUE(ModelRows::fits(M::base, machine(2)));
    EXPECT_FALSE(ModelRows::fits(M::tiny, machine(1)));
    // Across these six calls, a false second argument gives false both times it occurs. With the
    // second argument true, the only false result is when the first and third are also true.
    EXPECT_FALSE(ModelRows::clickSelects(true, true, true));
    EXPECT_TRUE(ModelRows::clickSelects(true, true, false));  // selected and missing: downloads it
    EXPECT_FALSE(ModelRows::clickSelects(false, false, false));
    EXPECT_FALSE(ModelRows::clickSelects(true, false, false));
    EXPECT_TRUE(ModelRows::clickSelects(false, true, true));
    EXPECT_TRUE(ModelRows::clickSelects(false, true, false));
}

// The second argument is the cleanup switch: idle reads "Not loaded" when it is on and "Off" when
// it is off. Loading shows the spinner, ready uses the success colour, and failed uses warning.
TEST(CleanupRows, StatusBySateAndSwitch)
{
    using S = TranscriptCleaner::LoadState;
    EXPECT_EQ(CleanupRows::status(S::idle, true).text, "Not loaded");
    EXPECT_EQ(CleanupRows::status(S::idle, false).text, "Off");
    EXPECT_TRUE(CleanupRows::status(S::loading, true).spinner);
    EXPECT_EQ(CleanupRows::status(S::loading, true).text, "Downloading…");
    EXPECT_EQ(CleanupRows::status(S::ready, false).text, "Ready");
    EXPECT_EQ(CleanupRows::status(S::ready, false).color, CleanupRows::Status::Color::success);
    EXPECT_EQ(CleanupRows::status(S::failed, true).text, "Download failed");
    EXPECT_EQ(CleanupRows::status(S::failed, true).color, CleanupRows::Status::Color::warning);
    EXPECT_EQ(CleanupRows::status(S::blockedByMeteredNetwork, true).text, "Paused — metered connection");
    EXPECT_EQ(CleanupRows::status(S::unsupportedHardware, true).text, "Can't run on this computer");
    // Descriptions are looked up by stored value: "hum" is what choosing Warm stores (see the
    // sound-set test). So "warm" and the display name "Bubble" find nothing and give empty text.
    EXPECT_EQ(CleanupRows::soundDescription("hum"), "Soft, deep and rounded.");
    EXPECT_EQ(CleanupRows::soundDescription("warm"), "");
    EXPECT_EQ(CleanupRows::soundDescription("Bubble"), "");
}

// A prefetch that waits until the test answers it; a cancelled call gives up with false.
struct PendingPrefetch {
    // The model the store asked to fetch, kept so a test can tell which row started a download.
    TranscriptionModel model;
    // The store's token; the cancel button flips it, and waitForAnswer then stops waiting.
    CancelToken cancel;
    // Set by the test: true for a finished download, false for a failure. Left empty, the call
    // keeps waiting.
    std::optional<bool> answer;
    // Set by waitForAnswer just before it returns, so TearDown can tell when every coroutine has
    // ended.
    bool done = false;
};

// Polls every 2 ms, handing control back to the event loop each time, until an answer is set or
// the token is cancelled. A cancel with no answer returns false, which the store treats like a
// failed or stopped download. done is set before returning so nothing outlives the store
// unnoticed.
QCoro::Task<bool> waitForAnswer(std::shared_ptr<PendingPrefetch> call)
{
    while (!call->answer) {
        if (call->cancel.isCancelled())
            break;
        co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    }
    call->done = true;
    co_return call->answer.value_or(false);
}

// Spins the Qt event loop for 2 ms between checks, up to 2500 tries, so coroutines and queued
// signals can make progress. It returns the final check so callers can ASSERT on it, and it gives
// up after roughly five seconds of waits.
bool waitUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 2500 && !condition(); ++i)
        QTest::qWait(2);
    return condition();
}

// An installed model: the synthetic checkpoint, which loads.
void writeModel(TranscriptionModel model)
{
    // Copies the test checkpoint into the model's local folder so the store sees it as installed.
    // An ASSERT in a void helper returns only from the helper: a failed copy marks the test
    // failed, but the caller carries on.
    ASSERT_TRUE(TestSupport::copyFiles(TestSupport::whisperCheckpoint(), ModelSource::localFolder(model.whisperVariant())));
}

// Per-test fixture. Member order matters, because members are destroyed in reverse and TearDown
// resets the widget-side objects explicitly before the hooks go.
class TranscriptionSectionTest : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedHook<std::function<double()>>> clock;
    // Makes the fake the shared SoundOutput, so every sound the section makes lands in sound->made
    // and can be counted.
    std::optional<TestSupport::ScopedShared<SoundOutput>> sharedSoundOutput;
    // Held for the test's whole life over the model install directory, so the installed models are
    // only those a test writes.
    std::optional<TestSupport::ScopedEmptyFolder> installFolder;

    void SetUp() override
    {
        // Defaults are reset before anything that reads them is built, so a value stored by an
        // earlier test cannot leak in.
        TestSupport::resetDefaults();
        installFolder.emplace(ModelSource::installDirectory());
        // The hook captures this and reads now on every call, so a later `now += 30` moves the
        // section's clock.
        clock.emplace(&ReferenceClock::setNowForTesting, [this] { return now; });
        sharedSoundOutput.emplace(sound);
        // With the processor path on, the cleaner can load; the no-runtime test turns it off and
        // gets "Can't run on this computer".
        runtime->setProcessorPath(true);
        TranscriptCleaner::Environment env;
        env.factory = runtime;
        env.cachesFolder = caches.path();
        env.hubEndpoint = QUrl(QStringLiteral("http://127.0.0.1:9"));
        cleaner = std::make_unique<TranscriptCleaner>(env);
        models = std::make_unique<ModelStore>();
        // Every prefetch the store starts is recorded in order. Tests count the entries to see
        // whether a click started a download, and answer the last one to finish it.
        models->setPrefetch([this](TranscriptionModel model, CancelToken cancel) {
            // Aggregate initialisation leaves done false and answer empty, so the call waits.
            auto call = std::make_shared<PendingPrefetch>(PendingPrefetch{model, cancel, std::nullopt});
            prefetches.append(call);
            return waitForAnswer(call);
        });
        sounds = std::make_unique<SoundService>();
    }
    void TearDown() override
    {
        // The section goes first, so no widget reacts while the store and cleaner wind down.
        section.reset();
        for (const auto& call : prefetches)
            call->answer = call->answer.value_or(false);
        waitUntil([&] {
            for (const auto& call : prefetches)
                if (!call->done)
                    return false;
            return true;
        });
        // A short extra wait lets continuations queued after the last answer run before the store
        // they call into is destroyed.
        QTest::qWait(5);
        models.reset();
        cleaner.reset();
        // Flushes events, including deferred deletions posted while the store and cleaner were
        // torn down.
        QCoreApplication::processEvents();
    }

    // Builds the services from the fixture's objects. Without analyzer the language hooks stay
    // unset, and the language section is never shown (see the microphone test).
    TranscriptionSection& open(HardwareScan hardware = machine(16), bool analyzer = false)
    {
        TranscriptionSection::Services services{*models, *cleaner, *sounds, audio, hardware};
        if (analyzer) {
            // Offers the three locales in analyzerLocales; the picker count of 3 in the language
            // test comes from here.
            services.supportedLanguages = [this]() -> QCoro::Task<QStringList> { co_return analyzerLocales; };
            // Records each requested locale, then polls every 2 ms until the test sets
            // installOutcome. The outcome is consumed with reset, so each install needs its own. A
            // non-empty outcome is thrown as runtime_error, whose text the section puts into its
            // failure message.
            services.installLanguage = [this](QString locale) -> QCoro::Task<> {
                installs << locale;
                while (!installOutcome)
                    co_await QCoro::sleepFor(std::chrono::milliseconds(2));
                const QString outcome = *installOutcome;
                installOutcome.reset();
                if (!outcome.isEmpty())
                    throw std::runtime_error(outcome.toStdString());
            };
        }
        section = std::make_unique<TranscriptionSection>(std::move(services), Theme::theme(ThemeID::kiv), false);
        section->resize(640, 560);
        // Qt's isVisible is false for any child whose window was never shown, so the visibility
        // checks in these tests need this.
        section->show();
        // Lets work the section queued while starting, such as its first microphone read, begin
        // before the test looks.
        QCoreApplication::processEvents();
        return *section;
    }
    QWidget* row(TranscriptionModel model) const
    {
        // Rows are named "modelRow_" plus the model's raw value; a missing row gives null, which
        // the helpers below do not check.
        return section->findChild<QWidget*>(QStringLiteral("modelRow_") + model.rawValue());
    }
    QString captionOf(TranscriptionModel model) const { return row(model)->findChild<QLabel*>("caption")->text(); }
    bool shows(TranscriptionModel model, const char* name) const { return row(model)->findChild<QWidget*>(name)->isVisible(); }
    template <typename T = QAbstractButton>
    T* control(const char* name) const
    {
        return section->findChild<T*>(QString::fromLatin1(name));
    }
    // Sums plays over every sound object the fake has made, so any cue played anywhere in the
    // section counts.
    int plays() const
    {
        int n = 0;
        for (const auto& r : sound->made)
            n += r->plays;
        return n;
    }

    // Value returned by the hooked reference clock; tests add to it to make time pass for the ETA
    // text.
    double now = 5000;
    QTemporaryDir caches;
    std::shared_ptr<FakeSoundOutput> sound = std::make_shared<FakeSoundOutput>();
    // A shared pointer so a test can swap in HeldAudioDevices before open() captures it.
    std::shared_ptr<FakeAudioDevices> audio = std::make_shared<FakeAudioDevices>();
    std::shared_ptr<FakeLanguageModelRuntime> runtime = std::make_shared<FakeLanguageModelRuntime>();
    std::unique_ptr<TranscriptCleaner> cleaner;
    std::unique_ptr<ModelStore> models;
    std::unique_ptr<SoundService> sounds;
    std::unique_ptr<TranscriptionSection> section;
    QList<std::shared_ptr<PendingPrefetch>> prefetches;
    // The locales the fake analyzer reports; open() returns this list, so changing it changes what
    // the picker offers.
    QStringList analyzerLocales{"de-DE", "en-US", "fr-FR"};
    QStringList installs;
    std::optional<QString> installOutcome;  // empty: success; else the error's text
};

TEST_F(TranscriptionSectionTest, MicrophoneNameFollowsTheDefaultInput)
{
    // The default input the section reads; the label is checked only after micName is set, because
    // the read is asynchronous.
    audio->device = InputDeviceFacts{QStringLiteral("Built-in Audio Analog Stereo"), 48000.0, false};
    TranscriptionSection& s = open();
    auto* name = control<QLabel>("microphoneName");
    ASSERT_TRUE(waitUntil([&] { return s.micName().has_value(); }));
    EXPECT_EQ(name->text(), "Built-in Audio Analog Stereo");

    audio->device = InputDeviceFacts{QStringLiteral("USB Headset"), 16000.0, false};
    // pollMicrophone reads the default input again, so a new device replaces the name without
    // reopening.
    s.pollMicrophone();
    ASSERT_TRUE(waitUntil([&] { return name->text() == "USB Headset"; }));

    // Both no device at all and default-constructed facts must read as "Unknown" with micName
    // cleared. After each, the headset is restored to show that recovery works.
    for (const std::optional<InputDeviceFacts>& gone : {std::optional<InputDeviceFacts>{}, std::optional<InputDeviceFacts>{InputDeviceFacts{}}}) {
        audio->device = gone;
        s.pollMicrophone();
        ASSERT_TRUE(waitUntil([&] { return name->text() == "Unknown"; }));
        EXPECT_EQ(s.micName(), std::nullopt);
        audio->device = InputDeviceFacts{QStringLiteral("USB Headset"), 16000.0, false};
        s.pollMicrophone();
        ASSERT_TRUE(waitUntil([&] { return name->text() == "USB Headset"; }));
    }
    // No platform analyzer here: the language section stays away, and the stored language is
    // resolved against the empty list.
    UserDefaults::standard().setString("dictationLanguage", "fr-FR");
    // Hiding and showing runs what the section does on show, which resolves the stored language.
    // fr-FR is not in the empty analyzer list, so it falls back to en-US and is written back.
    section->hide();
    section->show();
    ASSERT_TRUE(waitUntil([] { return UserDefaults::standard().stringValue("dictationLanguage") == "en-US"; }));
    EXPECT_FALSE(s.languageSectionShown());
}

// A sound server that answers only when the test lets it.
class HeldAudioDevices : public FakeAudioDevices {
public:
    // Counts the ask and wakes anyone waiting, then blocks the calling thread until release(). The
    // test later waits on the global thread pool for the read to end, so it is expected to run
    // there.
    std::optional<InputDeviceFacts> defaultInput() override
    {
        std::unique_lock lock(m_lock);
        ++m_asked;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        return device;
    }
    // Lets the test wait until the read is actually blocked before closing the section.
    bool asked() const
    {
        std::lock_guard lock(m_lock);
        return m_asked > 0;
    }
    // Wakes the blocked read; notify_all also covers a read that is not yet waiting, because the
    // wait predicate checks m_released.
    void release()
    {
        std::lock_guard lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    // Mutable so the const asked() can lock it.
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    int m_asked = 0;
    bool m_released = false;
};

// The section closes while the sound server is still answering: the late answer goes nowhere,
// and a section opened afterwards names the microphone as usual.
TEST_F(TranscriptionSectionTest, AMicrophoneAnswerAfterTheSectionClosedGoesNowhere)
{
    // Swapped in before open(), because the services copy the audio pointer when the section is
    // built.
    auto held = std::make_shared<HeldAudioDevices>();
    held->device = InputDeviceFacts{QStringLiteral("USB Headset"), 16000.0, false};
    audio = held;
    open();
    ASSERT_TRUE(waitUntil([&] { return held->asked(); }));
    // Destroys the section while its read is still blocked in defaultInput.
    section.reset();
    held->release();
    // Waits for the pool read to return; 30 seconds is only a guard against a hang.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000)) << "the read did not end";
    // Delivers any answer the finished read posted, now with no section to receive it.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();

    // A fresh section must still name the microphone, so the late answer left nothing behind.
    TranscriptionSection& again = open();
    ASSERT_TRUE(waitUntil([&] { return again.micName() == QStringLiteral("USB Headset"); }));
    EXPECT_EQ(control<QLabel>("microphoneName")->text(), "USB Headset");
}

TEST(LanguageRows, Texts)
{
    // Underscore and hyphen forms of a locale name give the same text, and the result is a
    // readable name rather than the raw code; empty stays empty.
    EXPECT_EQ(LanguageRows::displayName("fr_FR"), LanguageRows::displayName("fr-FR"));
    EXPECT_NE(LanguageRows::displayName("fr-FR"), "fr-FR");
    EXPECT_EQ(LanguageRows::displayName(""), "");
    EXPECT_EQ(LanguageRows::idleText(), "Kiv transcribes in the language you pick — it does not guess.");
}

TEST_F(TranscriptionSectionTest, LanguagesInstallOneAtATimeAndFailuresKeepTheStoredOne)
{
    // Stored in underscore form; opening must normalise it to en-US, as the next checks show.
    UserDefaults::standard().setString("dictationLanguage", "en_US");
    TranscriptionSection& s = open(machine(16), true);
    ASSERT_TRUE(waitUntil([&] { return s.languageSectionShown(); }));
    EXPECT_EQ(UserDefaults::standard().stringValue("dictationLanguage"), "en-US");
    EXPECT_TRUE(section->findChild<QWidget*>("languageSection")->isVisible());
    // When the analyzer offers languages, the language section takes the place of the model
    // section.
    EXPECT_FALSE(section->findChild<QWidget*>("modelSection")->isVisible());
    auto* picker = control<QComboBox>("languagePicker");
    auto* text = control<QLabel>("languageText");
    EXPECT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->currentData().toString(), "en-US");
    EXPECT_EQ(text->text(), LanguageRows::idleText());

    // Choosing the language already in use starts no install.
    s.selectLanguage("en-US");
    EXPECT_EQ(s.pendingLanguage(), std::nullopt);

    const QString french = LanguageRows::displayName("fr-FR");
    const QString english = LanguageRows::displayName("en-US");
    // A different choice becomes pending: the row is disabled, the picker already shows the
    // target, and the text names both languages.
    s.selectLanguage("fr-FR");
    EXPECT_EQ(s.pendingLanguage(), "fr-FR");
    EXPECT_FALSE(section->findChild<QWidget*>("languageRow")->isEnabled());
    EXPECT_EQ(picker->currentData().toString(), "fr-FR");
    EXPECT_EQ(text->text(), "Downloading the " + french + " model. Dictation stays in " + english + " until it finishes.");
    // A second choice while one is pending is ignored; the pending language and the install count
    // stay as they were.
    s.selectLanguage("de-DE");
    EXPECT_EQ(s.pendingLanguage(), "fr-FR");
    ASSERT_TRUE(waitUntil([&] { return installs.size() == 1; }));

    // Captures the log before the failure, so the analyzer's error line can be checked.
    TestSupport::LogCapture log;
    // This outcome is thrown by the install hook, which ends the pending install as a failure.
    installOutcome = QStringLiteral("The server could not be reached.");
    ASSERT_TRUE(waitUntil([&] { return !s.pendingLanguage(); }));
    // The failure keeps the stored language: the message quotes the thrown text, the picker goes
    // back to en-US, and the row is enabled again.
    EXPECT_EQ(text->text(), "Couldn't download the " + french + " model — The server could not be reached. Dictation is still in "
            + english + ".");
    EXPECT_EQ(text->palette().color(QPalette::WindowText), SectionPalette::from(Theme::theme(ThemeID::kiv), false).warning);
    EXPECT_TRUE(log.contains("[KIV-ANALYZER] install failed for fr-FR: The server could not be reached."));
    EXPECT_EQ(UserDefaults::standard().stringValue("dictationLanguage"), "en-US");
    EXPECT_EQ(picker->currentData().toString(), "en-US");
    EXPECT_TRUE(section->findChild<QWidget*>("languageRow")->isEnabled());

    // A new choice clears the error; success stores it.
    s.selectLanguage("de-DE");
    EXPECT_EQ(s.languageError(), std::nullopt);
    // An empty outcome is success, so de-DE is stored and the text returns to the idle wording.
    installOutcome = QString();
    ASSERT_TRUE(waitUntil([&] { return !s.pendingLanguage(); }));
    EXPECT_EQ(UserDefaults::standard().stringValue("dictationLanguage"), "de-DE");
    EXPECT_EQ(picker->currentData().toString(), "de-DE");
    EXPECT_EQ(text->text(), LanguageRows::idleText());
    // Only the two accepted choices were installed; the de-DE pick made while fr-FR was pending
    // never reached the hook.
    EXPECT_EQ(installs, (QStringList{"fr-FR", "de-DE"}));
}

TEST_F(TranscriptionSectionTest, ModelRowsFollowTheStoreThroughEveryPhase)
{
    using M = TranscriptionModel;
    // Only tiny is installed, so tiny starts selected and the others offer the download hint.
    writeModel(M::tiny);
    TranscriptionSection& s = open(machine(16));
    EXPECT_TRUE(row(M::tiny)->property("selected").toBool());
    EXPECT_EQ(captionOf(M::tiny), "In use · 75 MB · ~2s per sentence");
    EXPECT_TRUE(shows(M::tiny, "activeBadge"));
    EXPECT_FALSE(shows(M::base, "activeBadge"));
    EXPECT_TRUE(shows(M::base, "downloadHint"));
    EXPECT_FALSE(shows(M::tiny, "removeModel"));

    // Clicking a missing model starts its download.
    QTest::mouseClick(row(M::base), Qt::LeftButton, {}, QPoint(200, 10));
    ASSERT_TRUE(waitUntil([&] { return prefetches.size() == 1; }));
    EXPECT_EQ(captionOf(M::base), "Downloading…");
    EXPECT_TRUE(shows(M::base, "cancelDownload"));
    // Progress reported for the variant reaches the row. The first report at 2% shows the percent
    // but no ETA yet.
    ModelDownloadProgress::report(M(M::base).whisperVariant(), 0.02);
    ASSERT_TRUE(waitUntil([&] { return row(M::base)->findChild<QLabel*>("percent")->text() == "2%"; }));
    EXPECT_EQ(captionOf(M::base), "Downloading…");
    // After 30 clock units, a jump to 50% yields an ETA of about 30s, and the bar's fraction
    // property follows the report.
    now += 30;
    ModelDownloadProgress::report(M(M::base).whisperVariant(), 0.5);
    ASSERT_TRUE(waitUntil([&] { return row(M::base)->findChild<QLabel*>("percent")->text() == "50%"; }));
    EXPECT_EQ(captionOf(M::base), "Downloading · about 30s left");
    EXPECT_DOUBLE_EQ(row(M::base)->findChild<QWidget*>("progress")->property("fraction").toDouble(), 0.5);
    // A second click on a downloading row starts nothing new.
    QTest::mouseClick(row(M::base), Qt::LeftButton, {}, QPoint(200, 10));
    QTest::qWait(10);
    EXPECT_EQ(prefetches.size(), 1);

    // Cancelled mid-download: back to not installed.
    row(M::base)->findChild<QToolButton*>("cancelDownload")->click();
    ASSERT_TRUE(waitUntil([&] { return captionOf(M::base) == "145 MB · ~2s per sentence"; }));
    EXPECT_TRUE(shows(M::base, "downloadHint"));
    EXPECT_EQ(row(M::base)->findChild<QWidget*>("progress")->property("kind").toInt(), 0);

    // A failed download shows the store's message and offers Retry.
    QTest::mouseClick(row(M::small), Qt::LeftButton, {}, QPoint(200, 10));
    ASSERT_TRUE(waitUntil([&] { return prefetches.size() == 2; }));
    // Answering false makes the store mark the download failed; the row then shows the store's
    // message in the warning colour, with Retry.
    prefetches.last()->answer = false;
    ASSERT_TRUE(waitUntil([&] { return shows(M::small, "retry"); }));
    EXPECT_EQ(captionOf(M::small), ModelStore::downloadFailedMessage);
    EXPECT_EQ(row(M::small)->findChild<QLabel*>("caption")->palette().color(QPalette::WindowText),
        SectionPalette::from(Theme::theme(ThemeID::kiv), false).warning);

    // Retry, then the download ends and the model is warmed up and selected.
    row(M::small)->findChild<QPushButton*>("retry")->click();
    ASSERT_TRUE(waitUntil([&] { return prefetches.size() == 3; }));
    // The files are written before answering true, so the model is on disk when the download
    // reports success.
    writeModel(M::small);
    prefetches.last()->answer = true;
    // A finished download moves the selection to small and away from tiny; the caption waits for
    // warm-up to end.
    ASSERT_TRUE(waitUntil([&] { return row(M::small)->property("selected").toBool(); }));
    EXPECT_FALSE(row(M::tiny)->property("selected").toBool());
    ASSERT_TRUE(waitUntil([&] { return captionOf(M::small) == "In use · 470 MB · ~6s per sentence"; }));
    EXPECT_TRUE(shows(M::small, "activeBadge"));
    // The selected row never offers removal; clicking it does nothing.
    EXPECT_FALSE(shows(M::small, "removeModel"));
    // Clicking the selected, installed row starts no prefetch; the count stays at 3.
    QTest::mouseClick(row(M::small), Qt::LeftButton, {}, QPoint(200, 10));
    QTest::qWait(10);
    EXPECT_EQ(prefetches.size(), 3);
    (void)s;
}

TEST_F(TranscriptionSectionTest, PreparingShowsWarmingUp)
{
    using M = TranscriptionModel;
    writeModel(M::tiny);
    // Both models are installed, so clicking base needs no download and goes straight to the
    // reload hook.
    writeModel(M::base);
    bool release = false;
    // The reload hook spins until release is set, which holds the store in the preparing phase so
    // its caption can be seen.
    models->setReloadTranscriptionModel([&release]() -> QCoro::Task<> {
        while (!release)
            co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    });
    open();
    QTest::mouseClick(row(M::base), Qt::LeftButton, {}, QPoint(200, 10));
    ASSERT_TRUE(waitUntil([&] { return captionOf(M::base) == "Warming up…"; }));
    // Preparing uses progress kind 2 and hides both the remove button and the download hint.
    EXPECT_EQ(row(M::base)->findChild<QWidget*>("progress")->property("kind").toInt(), 2);
    EXPECT_FALSE(shows(M::base, "removeModel"));
    EXPECT_FALSE(shows(M::base, "downloadHint"));
    release = true;
    ASSERT_TRUE(waitUntil([&] { return captionOf(M::base) == "In use · 145 MB · ~2s per sentence"; }));
}

TEST_F(TranscriptionSectionTest, ModelsThatDoNotFitAreDimmedAndInert)
{
    using M = TranscriptionModel;
    writeModel(M::tiny);
    // 3 GB is below small's 4 GB need, while base and tiny fit.
    open(machine(3));
    QWidget* scribe = row(M::small);
    EXPECT_FALSE(scribe->property("fits").toBool());
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(scribe->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_TRUE(effect->isEnabled());
    // Rows that do not fit get an enabled opacity effect at 0.45; rows that fit keep it disabled.
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.45);
    EXPECT_EQ(captionOf(M::small), "Needs ~4 GB RAM");
    EXPECT_FALSE(shows(M::small, "downloadHint"));
    // Clicking a row that does not fit starts nothing; a fitting missing row does, as the base
    // click below shows.
    QTest::mouseClick(scribe, Qt::LeftButton, {}, QPoint(200, 10));
    QTest::qWait(10);
    EXPECT_TRUE(prefetches.isEmpty());
    EXPECT_TRUE(row(M::base)->property("fits").toBool());
    EXPECT_FALSE(qobject_cast<QGraphicsOpacityEffect*>(row(M::base)->graphicsEffect())->isEnabled());
    QTest::mouseClick(row(M::base), Qt::LeftButton, {}, QPoint(200, 10));
    ASSERT_TRUE(waitUntil([&] { return prefetches.size() == 1; }));
}

TEST_F(TranscriptionSectionTest, RemovalAsksAndOnlyRemoveDeletes)
{
    using M = TranscriptionModel;
    writeModel(M::tiny);
    writeModel(M::small);
    TranscriptionSection& s = open();
    ASSERT_TRUE(shows(M::small, "removeModel"));
    // The tooltip states the space freed, using the model's size.
    EXPECT_EQ(row(M::small)->findChild<QToolButton*>("removeModel")->toolTip(), "Remove to free 470 MB");

    row(M::small)->findChild<QToolButton*>("removeModel")->click();
    // The section keeps the open confirmation and the model it would delete, so the test can reach
    // its buttons.
    QMessageBox* box = s.removalConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(s.pendingDelete(), M(M::small));
    EXPECT_EQ(box->text(), "Remove Scribe?");
    EXPECT_EQ(box->informativeText(), "Frees 470 MB of disk space. You can re-download it anytime.");
    // Cancel clears the pending delete and leaves the files installed.
    box->findChild<QPushButton*>("cancelRemove")->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(s.pendingDelete(), std::nullopt);
    EXPECT_TRUE(models->isInstalled(M::small));

    row(M::small)->findChild<QToolButton*>("removeModel")->click();
    // Confirm removes the model; the row drops back to the not-installed caption and hint without
    // the trash button.
    s.removalConfirmation()->findChild<QPushButton*>("confirmRemove")->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(models->isInstalled(M::small));
    EXPECT_EQ(s.pendingDelete(), std::nullopt);
    EXPECT_EQ(captionOf(M::small), "470 MB · ~6s per sentence");
    EXPECT_TRUE(shows(M::small, "downloadHint"));
    EXPECT_FALSE(shows(M::small, "removeModel"));
}

TEST_F(TranscriptionSectionTest, SoundSetChangesPlayOnlyWhenChosen)
{
    // A desktop sound theme holding the file the warm set starts with.
    QTemporaryDir dataDirs;
    // Builds a freedesktop-style sound theme under a temporary data dir holding the file the warm
    // set starts with, so choosing Warm has something to play.
    const QString stereo = dataDirs.path() + "/sounds/freedesktop/stereo/";
    QDir().mkpath(stereo);
    ASSERT_TRUE(QFile::copy(QStringLiteral(KIV_TESTS_DIR "/../resources/sounds/listen-start.aif"), stereo + "device-added.oga"));
    const QByteArray savedDataDirs = qgetenv("XDG_DATA_DIRS");
    qputenv("XDG_DATA_DIRS", QFile::encodeName(dataDirs.path()));
    // Restores XDG_DATA_DIRS in its destructor, so it is put back even when an ASSERT returns
    // early.
    struct Restore {
        QByteArray value;
        ~Restore() { qputenv("XDG_DATA_DIRS", value); }
    } restore{savedDataDirs};

    TranscriptionSection& s = open();
    (void)s;
    auto* combo = control<QComboBox>("soundTheme");
    // The default set is Bubble, and opening the section plays nothing.
    EXPECT_EQ(combo->currentText(), "Bubble");
    EXPECT_EQ(control<QLabel>("soundDescription")->text(), "Kiv's signature soft pops.");
    // Showing the section plays nothing.
    EXPECT_EQ(plays(), 0);

    const int warm = combo->findText("Warm");
    // setCurrentIndex does not emit activated, which Qt sends only on user choice, so the test
    // emits it to act as the user.
    combo->setCurrentIndex(warm);
    emit combo->activated(warm);
    // Choosing Warm stores "hum", updates SoundService, and plays one cue from the start.
    EXPECT_EQ(UserDefaults::standard().stringValue("soundTheme"), "hum");
    EXPECT_EQ(sounds->theme(), SoundTheme(SoundTheme::warm));
    EXPECT_EQ(control<QLabel>("soundDescription")->text(), "Soft, deep and rounded.");
    ASSERT_EQ(sound->made.size(), 1);
    EXPECT_EQ(plays(), 1);
    EXPECT_EQ(sound->made.last()->currentTime, 0.0);

    const int playsBefore = plays();
    const int none = combo->findText("None");
    combo->setCurrentIndex(none);
    // Choosing None stores "none", plays nothing, and disables Preview.
    emit combo->activated(none);
    EXPECT_EQ(UserDefaults::standard().stringValue("soundTheme"), "none");
    EXPECT_EQ(plays(), playsBefore);
    EXPECT_FALSE(control("soundPreview")->isEnabled());

    // A stored value that names no set: no description, and Preview stays usable.
    UserDefaults::standard().setString("soundTheme", "chimes");
    EXPECT_EQ(control<QLabel>("soundDescription")->text(), "");
    EXPECT_TRUE(control("soundPreview")->isEnabled());
    EXPECT_EQ(plays(), playsBefore);
}

TEST_F(TranscriptionSectionTest, PreviewPlaysTheCompletionCueOfTheCurrentSet)
{
    open();
    EXPECT_EQ(plays(), 0);
    // Preview plays from the start; the second click reuses the same sound object, so made stays
    // at 1 while plays reaches 2.
    control("soundPreview")->click();
    ASSERT_EQ(sound->made.size(), 1);
    EXPECT_EQ(sound->made.first()->plays, 1);
    EXPECT_EQ(sound->made.first()->currentTime, 0.0);
    control("soundPreview")->click();
    EXPECT_EQ(sound->made.size(), 1);
    EXPECT_EQ(sound->made.first()->plays, 2);
}

TEST_F(TranscriptionSectionTest, CleanupOffDisablesTheRewritingControlsOnly)
{
    // With cleanup off, only the rewriting controls are disabled; the mode and sound pickers stay
    // usable.
    UserDefaults::standard().setBool("cleanupTranscriptions", false);
    open();
    EXPECT_TRUE(control("cleanupToggle")->isEnabled());
    EXPECT_FALSE(control("cleanupToggle")->isChecked());
    for (const char* name : {"toneTab_casual", "toneOption_emoji", "numbersAsDigits", "removeFillerWords"})
        EXPECT_FALSE(control(name)->isEnabled()) << name;
    EXPECT_FALSE(control<QPlainTextEdit>("rephraseExtension")->isEnabled());
    EXPECT_TRUE(control<QComboBox>("defaultMode")->isEnabled());
    EXPECT_TRUE(control<QComboBox>("soundTheme")->isEnabled());
    EXPECT_EQ(control<QLabel>("cleanupStatusText")->text(), "Off");
    EXPECT_EQ(section->findChild<QLabel*>("cleanupHardwareNote"), nullptr);

    // Switching it on enables them and starts loading the cleanup model.
    runtime->holdLoads();
    control("cleanupToggle")->click();
    EXPECT_EQ(UserDefaults::standard().boolValue("cleanupTranscriptions"), true);
    EXPECT_TRUE(control("toneOption_emoji")->isEnabled());
    EXPECT_EQ(cleaner->loadState(), TranscriptCleaner::LoadState::loading);
    EXPECT_EQ(control<QLabel>("cleanupStatusText")->text(), "Downloading…");
    EXPECT_TRUE(section->findChild<QWidget*>("statusSpinner")->isVisible());
    runtime->releaseLoads();
    ASSERT_TRUE(waitUntil([&] { return cleaner->loadState() != TranscriptCleaner::LoadState::loading; }));
    // The load can end ready or failed, so the text is compared with the helper's wording for
    // whatever state was reached.
    EXPECT_EQ(control<QLabel>("cleanupStatusText")->text(),
        CleanupRows::status(cleaner->loadState(), true).text);
    // Off again: nothing is called, and an idle or loaded model keeps its state.
    const auto state = cleaner->loadState();
    // Turning cleanup off again leaves the cleaner's load state as it was.
    control("cleanupToggle")->click();
    EXPECT_EQ(cleaner->loadState(), state);
}

// A failed cleanup-model download says why and offers a Retry that loads it again.
TEST_F(TranscriptionSectionTest, AFailedCleanupDownloadSaysWhyAndRetries)
{
    // Queues one failing load for the cleanup repository; the failure text must reach the reason
    // label.
    runtime->queueLoad(TranscriptCleaner::cleanConfig().repository,
        {FakeLanguageModelRuntime::LoadOutcome::Kind::fail, QStringLiteral("Host example.invalid not found"), {}});
    open();
    cleaner->preload();
    ASSERT_TRUE(waitUntil([&] { return cleaner->loadState() == TranscriptCleaner::LoadState::failed; }));
    EXPECT_EQ(control<QLabel>("cleanupStatusText")->text(), "Download failed");
    auto* reason = control<QLabel>("cleanupFailure");
    ASSERT_NE(reason, nullptr);
    EXPECT_TRUE(reason->isVisible());
    EXPECT_TRUE(reason->text().contains(QStringLiteral("example.invalid"))) << reason->text().toStdString();
    QAbstractButton* retry = control("cleanupRetry");
    ASSERT_NE(retry, nullptr);
    ASSERT_TRUE(retry->isVisible());

    // Retry loads again; this time the model comes.
    runtime->holdLoads();
    // Retry starts a new load: both the retry button and the reason hide while it runs, and the
    // held load then succeeds.
    retry->click();
    EXPECT_EQ(cleaner->loadState(), TranscriptCleaner::LoadState::loading);
    EXPECT_FALSE(retry->isVisible());
    EXPECT_FALSE(reason->isVisible());
    runtime->releaseLoads();
    ASSERT_TRUE(waitUntil([&] { return cleaner->loadState() == TranscriptCleaner::LoadState::ready; }));
    EXPECT_EQ(control<QLabel>("cleanupStatusText")->text(), "Ready");
    EXPECT_FALSE(retry->isVisible());
}

// The rows name the Whisper variant each model is, and the page says where files go by hand.
TEST_F(TranscriptionSectionTest, ModelsNameTheirVariantAndWhereFilesGoByHand)
{
    using M = TranscriptionModel;
    // Each row names its variant, and the manual-install text gives the folder pattern and which
    // row maps to which variant.
    open(machine(16));
    const struct {
        M model;
        const char* variant;
    } cases[] = {{M::tiny, "Whisper tiny.en"}, {M::base, "Whisper base.en"}, {M::small, "Whisper small.en"}};
    for (const auto& c : cases)
        EXPECT_EQ(row(c.model)->findChild<QLabel*>("variant")->text(), c.variant);
    const QString manual = control<QLabel>("manualInstall")->text();
    EXPECT_TRUE(manual.contains(QStringLiteral("/Kiv/Models/openai_whisper-<variant>"))) << manual.toStdString();
    for (const char* pair : {"Glance is tiny.en", "Note is base.en", "Scribe is small.en"})
        EXPECT_TRUE(manual.contains(QLatin1String(pair))) << pair;
}

TEST_F(TranscriptionSectionTest, WithoutARuntimeTheCleanupSwitchIsDisabledAndExplained)
{
    // Without the processor path the switch is disabled but keeps the stored on state, and a
    // hardware note explains why.
    runtime->setProcessorPath(false);
    UserDefaults::standard().setBool("cleanupTranscriptions", true);
    open();
    EXPECT_FALSE(control("cleanupToggle")->isEnabled());
    EXPECT_TRUE(control("cleanupToggle")->isChecked());
    ASSERT_NE(section->findChild<QLabel*>("cleanupHardwareNote"), nullptr);
    EXPECT_TRUE(section->findChild<QLabel*>("cleanupHardwareNote")->isVisible());
    // The controls below follow the stored value.
    EXPECT_TRUE(control("numbersAsDigits")->isEnabled());
    // Preloading now reports unsupported hardware, which the status text shows.
    cleaner->preload();
    EXPECT_EQ(control<QLabel>("cleanupStatusText")->text(), "Can't run on this computer");
}

TEST_F(TranscriptionSectionTest, ToneOptionsAreStoredPerTone)
{
    // The tab opens on the stored default mode; options are stored under toneopt.<tone>.<option>,
    // so emoji on casual does not touch professional.
    UserDefaults::standard().setString("defaultDictationMode", "casual");
    TranscriptionSection& s = open();
    EXPECT_EQ(s.toneTab(), RephraseTone(RephraseTone::casual));
    EXPECT_TRUE(control("toneTab_casual")->isChecked());
    EXPECT_EQ(control<QLabel>("toneNote")->text(), "Applies whenever you use the Casual tone.");
    control("toneOption_emoji")->click();
    EXPECT_EQ(UserDefaults::standard().boolValue("toneopt.casual.emoji"), true);
    EXPECT_FALSE(UserDefaults::standard().contains("toneopt.professional.emoji"));

    // The professional tab is shown to the user as Formal and shows its own unset emoji option;
    // going back to casual shows the stored one.
    control("toneTab_professional")->click();
    EXPECT_EQ(s.toneTab(), RephraseTone(RephraseTone::professional));
    EXPECT_FALSE(control("toneOption_emoji")->isChecked());
    EXPECT_EQ(control<QLabel>("toneNote")->text(), "Applies whenever you use the Formal tone.");
    control("toneTab_casual")->click();
    EXPECT_TRUE(control("toneOption_emoji")->isChecked());

    // Choosing another default mode stores it and leaves the tab where it is.
    auto* mode = control<QComboBox>("defaultMode");
    const int vivid = mode->findText("Vivid");
    mode->setCurrentIndex(vivid);
    // Vivid stores "imaginative" as the default mode and leaves the open tab alone.
    emit mode->activated(vivid);
    EXPECT_EQ(UserDefaults::standard().stringValue("defaultDictationMode"), "imaginative");
    EXPECT_EQ(s.toneTab(), RephraseTone(RephraseTone::casual));
}

TEST_F(TranscriptionSectionTest, PersonalTextIsWrittenAtEveryKeystroke)
{
    open();
    auto* edit = control<QPlainTextEdit>("rephraseExtension");
    EXPECT_EQ(edit->placeholderText(), "e.g. I'm a physician — keep it concise and sign off as Dr. Lee");
    edit->setFocus();
    // Each keystroke is written to defaults at once, not on focus loss.
    QTest::keyClicks(edit, "Hi");
    EXPECT_EQ(UserDefaults::standard().stringValue("rephrasePromptExtension"), "Hi");
    const int twoLines = edit->height();
    const QString huge = QStringLiteral("שלום ").repeated(20000);
    // A very long right-to-left text is stored in full, while the edit's height grows but stays
    // within about five lines (2.5 times the two-line height, plus a few pixels).
    edit->setPlainText(huge);
    EXPECT_EQ(UserDefaults::standard().stringValue("rephrasePromptExtension"), huge);
    // It grows to five lines at most.
    EXPECT_GT(edit->height(), twoLines);
    EXPECT_LE(edit->height(), twoLines * 5 / 2 + 4);
    // A change made elsewhere in defaults is shown in the edit.
    UserDefaults::standard().setString("rephrasePromptExtension", "from elsewhere");
    EXPECT_EQ(edit->toPlainText(), "from elsewhere");
}

TEST_F(TranscriptionSectionTest, RewritingNoteReadsTheDiskWhenShownAndOnCleanerChanges)
{
    open();
    auto* note = control<QLabel>("rewritingNote");
    EXPECT_EQ(note->text(), CleanupRows::rewritingNote(false));
    // Whether the files load is the runtime's to say: the app's own runtime here.
    const TestSupport::ScopedShared<LanguageModelFactory> sharedLanguageModelFactory{std::make_shared<LocalLanguageModelFactory>(1, &QuantKernelSet::portable())};
    const QString folder = cleaner->rephraseModelDirectory();
    QDir().mkpath(folder);
    // Files with the right names that do not load are no model.
    for (const char* name : {"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json"}) {
        QFile f(folder + '/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{}");
    }
    EXPECT_FALSE(TranscriptCleaner::modelIsDownloaded(folder));
    section->hide();
    section->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(note->text(), CleanupRows::rewritingNote(false));

    QDir(folder).removeRecursively();
    // A real checkpoint loads. The disk is not watched, though, so the note changes only when the
    // section is shown again.
    ASSERT_TRUE(TestSupport::copyFiles(TestSupport::languageModelCheckpoint(), folder));
    ASSERT_TRUE(TranscriptCleaner::modelIsDownloaded(folder));
    LanguageModelFactory::setShared(nullptr);
    // Not observed: unchanged until the section is shown again.
    EXPECT_EQ(note->text(), CleanupRows::rewritingNote(false));
    section->hide();
    section->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(note->text(), CleanupRows::rewritingNote(true));

    // The cleaner's own changes re-read it too.
    QDir(folder).removeRecursively();
    runtime->holdLoads();
    // With the folder removed and the load held, the cleaner's own change makes the section read
    // the disk again, so the note goes back to false.
    cleaner->preloadRephrase();
    EXPECT_EQ(note->text(), CleanupRows::rewritingNote(false));
    runtime->releaseLoads();
    // Waits for the released load to end before TearDown, so no cleaner load is still running when
    // the fixture tears down.
    waitUntil([&] { return cleaner->rephraseLoadState() != TranscriptCleaner::LoadState::loading; });
}

}  // namespace
