// The speech-to-text service: its loading states, engine choice and fallbacks, the waits, the
// vocabulary corrections, the e-mail short-cut, the cleanup rule, the query and launcher fixes and
// the performance line.
#include "FakeLanguageModelRuntime.h"
#include "FakeTranscriptionEngine.h"
#include "SpeechTestSupport.h"
#include "core/UserDefaults.h"
#include "speech/SpeechToTextService.h"
#include "text/LocalVocabularyStore.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

using namespace SpeechTestSupport;

namespace {

// Describes one call to transcribe. The defaults give 32000 samples, which at the 16000 Hz rate
// that start passes is two seconds of audio, with no cleanup mode and no query, launcher or secure
// flag.
struct Request {
    std::size_t sampleCount = 32000;
    std::optional<TranscriptCleaner::Mode> cleanupMode;
    bool isQuery = false;
    bool isLauncher = false;
    bool isSecure = false;
    // Copies of the token share their cancelled state: the cancellation test starts the call with
    // a copy and then cancels through its own Request.
    CancelToken cancel;
};

class SpeechToTextServiceTest : public testing::Test {
protected:
    // The store lives in the fixture and the service gets only its pointer, so the store outlives
    // the service; each call replaces the previous store with one over a new folder.
    std::unique_ptr<SpeechToTextService> makeService(FakeTranscriptionEngine* analyzer = nullptr,
                                                     const QList<VocabularyEntry>& entries = {})
    {
        store = env.makeStore(entries);
        return std::make_unique<SpeechToTextService>(analyzer, store.get());
    }

    // Passes the request's fields in the positional order transcribe expects; the tone, the
    // medium, the false flag and the nullopt argument are the same in every test.
    static QCoro::Task<std::optional<QString>> start(SpeechToTextService& service, Request r = {})
    {
        return service.transcribe(samples(r.sampleCount), 16000, r.cleanupMode, RephraseTone::professional,
                                  Medium::unknown, false, r.isQuery, std::nullopt, r.isLauncher, r.isSecure,
                                  r.cancel);
    }

    static std::optional<QString> run(SpeechToTextService& service, Request r = {})
    {
        return QCoro::waitFor(start(service, std::move(r)));
    }

    // Queues one result for the fake runtime's next recognition: the text with a single segment of
    // the given log probability, -0.2 by default.
    void answer(const QString& text, float logProb = -0.2f)
    {
        env.runtime().queueResults({FakeWhisperRuntime::result(text, {FakeWhisperRuntime::segment(logProb)})});
    }

    // The analyzer result repeats the text in its first two fields and carries 0.0 in its third.
    static STTResult analyzerText(const QString& text) { return STTResult{text, text, 0.0f}; }

    // Keeps only the performance lines of the captured log, so tests can count the rounds that
    // reached the performance report.
    QStringList perfLines() const { return log.lines().filter(QStringLiteral("[KIV-PERF]")); }

    SpeechEnvironment env;
    TestSupport::LogCapture log;
    std::unique_ptr<LocalVocabularyStore> store;
};

TEST_F(SpeechToTextServiceTest, LoadPassesThroughLoadingToReadyAndTakesTheVocabulary)
{
    auto service = makeService(nullptr, {entry(QStringLiteral("Kubernetes"), 1.0, QStringLiteral("learned"),
                                               QStringLiteral("cooper netties"))});
    // The service starts uninitialized with no load task. The spy records each state's description
    // as it changes, so the expected list shows loading entered and ready following it with
    // nothing in between.
    EXPECT_EQ(service->state(), SpeechToTextService::State::uninitialized);
    EXPECT_FALSE(service->loadTask().has_value());
    QStringList states;
    QObject::connect(service.get(), &SpeechToTextService::stateChanged,
                     [&] { states.append(service->state().description()); });

    complete(service->startLoad(QStringLiteral("tiny.en")));

    EXPECT_EQ(states, (QStringList{QStringLiteral("loading"), QStringLiteral("ready")}));
    ASSERT_TRUE(service->loadTask().has_value());
    EXPECT_TRUE(service->loadTask()->isFinished());
    // Hints are keyed by the lowercase form of the learned spelling, replacements by the misheard
    // phrase, and both map to the learned spelling.
    EXPECT_EQ(service->vocabularyHints(), (QMap<QString, QString>{{QStringLiteral("kubernetes"), QStringLiteral("Kubernetes")}}));
    EXPECT_EQ(service->vocabularyReplacements(),
              (QMap<QString, QString>{{QStringLiteral("cooper netties"), QStringLiteral("Kubernetes")}}));
}

TEST_F(SpeechToTextServiceTest, LoadTakesTheSelectedModelNotTheArgument)
{
    // The stored setting of small wins over the argument, and the runtime is configured once with
    // the English variant small.en.
    UserDefaults::standard().setString(QStringLiteral("transcriptionModel"), QStringLiteral("small"));
    auto service = makeService();
    complete(service->startLoad(QStringLiteral("tiny.en")));
    ASSERT_EQ(env.runtime().configurations().size(), 1);
    EXPECT_EQ(env.runtime().configurations().first().modelName, QStringLiteral("small.en"));
}

TEST_F(SpeechToTextServiceTest, AFailedLoadIsAnErrorAndRecognitionIsRefused)
{
    auto service = makeService();
    // Only the single creation fails. The service turns the message into an error state prefixed
    // with "Failed to load model: ", and later transcriptions return nothing without reaching the
    // runtime.
    env.runtime().failNextCreate(QStringLiteral("No space left on the disk."));
    complete(service->startLoad(QStringLiteral("tiny.en")));

    EXPECT_EQ(service->state(),
              SpeechToTextService::State::makeError(QStringLiteral("Failed to load model: No space left on the disk.")));
    EXPECT_FALSE(run(*service).has_value());
    EXPECT_TRUE(log.contains(
        QStringLiteral("[KIV-STT] not ready state=error(\"Failed to load model: No space left on the disk.\")")));
    EXPECT_TRUE(env.runtime().recognitions().isEmpty());
}

TEST_F(SpeechToTextServiceTest, UninitializedRefusesAtOnce)
{
    auto service = makeService();
    EXPECT_FALSE(run(*service).has_value());
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-STT] not ready state=uninitialized")));
    EXPECT_FALSE(log.contains(QStringLiteral("waiting")));
    EXPECT_EQ(service->state(), SpeechToTextService::State::uninitialized);
}

TEST_F(SpeechToTextServiceTest, RecognitionDuringALoadWaitsForItsOutcome)
{
    // Runs the same sequence once with a load that succeeds and once with one that fails, on a
    // fresh service each time.
    for (const bool loadFails : {false, true}) {
        SCOPED_TRACE(loadFails);
        auto service = makeService();
        // Creation is held so the load is still loading when the recognition starts, which sends
        // the recognition into the wait that the log line reports.
        env.runtime().holdCreates();
        if (loadFails)
            env.runtime().failNextCreate(QStringLiteral("broken"));
        QCoro::Task<> load = service->startLoad(QStringLiteral("tiny.en"));
        answer(QStringLiteral("hello there everyone"));
        QCoro::Task<std::optional<QString>> recognition = start(*service);
        EXPECT_TRUE(log.contains(QStringLiteral("[KIV-STT] engine still loading — waiting")));

        // Releasing creation lets the load finish; the waiting recognition then either runs
        // against the queued answer or gives up on the error state.
        env.runtime().releaseCreates();
        const std::optional<QString> text = QCoro::waitFor(recognition);
        // The load task is awaited after the recognition; complete records a failure if startLoad
        // itself threw.
        complete(std::move(load));

        if (loadFails) {
            EXPECT_FALSE(text.has_value());
            EXPECT_TRUE(log.contains(QStringLiteral("[KIV-STT] not ready state=error(\"Failed to load model: broken\")")));
        } else {
            EXPECT_EQ(text, std::optional<QString>(QStringLiteral("hello there everyone")));
            EXPECT_EQ(service->state(), SpeechToTextService::State::ready);
        }
    }
}

TEST_F(SpeechToTextServiceTest, LoadWithAnAnalyzerFallsBackToTheBundledWhisperModel)
{
    UserDefaults::standard().setString(QStringLiteral("transcriptionModel"), QStringLiteral("base"));
    // Each case sets whether the analyzer load and the next Whisper creation fail, then checks the
    // final state and the Whisper models configured during that case's load.
    const struct {
        const char* name;
        bool analyzerFails;
        bool whisperFails;
        SpeechToTextService::State state;
        QStringList whisperLoads;
    } cases[] = {
        {"analyzer ready", false, false, SpeechToTextService::State::ready, {}},
        {"tiny serves", true, false, SpeechToTextService::State::ready, {QStringLiteral("tiny.en")}},
        {"both fail", true, true,
         SpeechToTextService::State::makeError(QStringLiteral("Failed to load model: Asset unavailable.")),
         {QStringLiteral("tiny.en")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTranscriptionEngine analyzer;
        if (c.analyzerFails)
            analyzer.loadFailure = QStringLiteral("Asset unavailable.");
        if (c.whisperFails)
            env.runtime().failNextCreate(QStringLiteral("Whisper broke too."));
        auto service = makeService(&analyzer);
        // Configurations accumulate in the fixture's runtime across cases, so only those added
        // after this point belong to the current case.
        const int before = int(env.runtime().configurations().size());

        complete(service->startLoad(QStringLiteral("en_US")));

        // In every case the analyzer is tried first with the argument, although the stored model
        // setting is base.
        EXPECT_EQ(analyzer.loadedModels, QStringList{QStringLiteral("en_US")});
        EXPECT_EQ(service->state(), c.state) << service->state().description().toStdString();
        QStringList loads;
        for (const WhisperConfiguration& configuration : env.runtime().configurations().mid(before))
            loads.append(configuration.modelName);
        // The fallback loads tiny.en rather than the selected base model, and when the analyzer
        // succeeds Whisper is not configured at all.
        EXPECT_EQ(loads, c.whisperLoads);
    }
}

TEST_F(SpeechToTextServiceTest, AnalyzerWithoutResultFallsBackToTinyWhisper)
{
    UserDefaults::standard().setString(QStringLiteral("transcriptionModel"), QStringLiteral("small"));
    FakeTranscriptionEngine analyzer;
    // A queued nullopt makes the analyzer return no result for the first transcription, which
    // hands the round to Whisper.
    analyzer.answers.push_back(std::nullopt);
    auto service = makeService(&analyzer, {entry(QStringLiteral("Kubernetes"), 1.0)});
    complete(service->startLoad(QStringLiteral("en_US")));
    answer(QStringLiteral("rescued by whisper"));

    EXPECT_EQ(run(*service), std::optional<QString>(QStringLiteral("rescued by whisper")));
    // Both engines get the store's hints.
    EXPECT_EQ(analyzer.hintsSeen, QList<QStringList>{QStringList{QStringLiteral("Kubernetes")}});
    // The fake runtime records the hint with a leading space, the same term the analyzer received
    // as a list entry.
    EXPECT_EQ(env.runtime().encodedTexts(), QStringList{QStringLiteral(" Kubernetes")});
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-STT] appleAnalyzer returned nil — falling back to Whisper")));
    ASSERT_EQ(env.runtime().configurations().size(), 1);
    // A successful analyzer load configures no Whisper model, so this single tiny.en configuration
    // comes from the fallback during the transcription and not from the small setting.
    EXPECT_EQ(env.runtime().configurations().first().modelName, QStringLiteral("tiny.en"));
    ASSERT_EQ(perfLines().size(), 1);
    // The one performance line still names the analyzer as the engine, although Whisper produced
    // the text.
    EXPECT_TRUE(perfLines().first().startsWith(QStringLiteral("[KIV-PERF] engine=appleAnalyzer ")));
}

TEST_F(SpeechToTextServiceTest, AnEmptyAnalyzerTextIsAResultNotAFailure)
{
    FakeTranscriptionEngine analyzer;
    analyzer.answers.push_back(analyzerText(QStringLiteral("first words here")));
    // An empty text is unlike nullopt: Whisper is never configured, and the service returns no
    // text but clears the last raw transcript and still logs a performance line with zero words.
    analyzer.answers.push_back(analyzerText(QString()));
    auto service = makeService(&analyzer);
    complete(service->startLoad(QStringLiteral("en_US")));
    ASSERT_TRUE(run(*service).has_value());
    EXPECT_EQ(service->lastRawTranscript(), QStringLiteral("first words here"));

    EXPECT_FALSE(run(*service).has_value());

    EXPECT_TRUE(env.runtime().configurations().isEmpty());
    EXPECT_EQ(service->lastRawTranscript(), QString());
    EXPECT_EQ(service->state(), SpeechToTextService::State::ready);
    ASSERT_EQ(perfLines().size(), 2);
    EXPECT_TRUE(perfLines().last().endsWith(QStringLiteral("words=0 out=''")));
}

TEST_F(SpeechToTextServiceTest, CleanupRunsForRewritesAndForMoreThanTwoWords)
{
    auto service = makeService();
    complete(service->startLoad(QStringLiteral("tiny.en")));
    using Mode = TranscriptCleaner::Mode;
    // Cleanup runs when a mode is given and the text has more than two words, or for rephrase at
    // any length; a newline separates words, so one\ntwo counts as two.
    const struct {
        std::optional<Mode> mode;
        QString text;
        bool cleaned;
    } cases[] = {
        {std::nullopt, QStringLiteral("one two three"), false},
        {Mode::clean, QStringLiteral("one two"), false},
        {Mode::clean, QStringLiteral("one\ntwo"), false},
        {Mode::clean, QStringLiteral("one two three"), true},
        {Mode::rephrase, QStringLiteral("hi"), true},
    };
    // A timed cleanup prints seconds with two decimals between clean= and total=, as in
    // clean=0.12s total=; a skipped one prints the word skipped.
    const QRegularExpression timed(QStringLiteral(" clean=\\d+\\.\\d\\ds total="));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        answer(c.text);
        Request request;
        request.cleanupMode = c.mode;
        ASSERT_TRUE(run(*service, request).has_value());
        const QString line = perfLines().last();
        EXPECT_EQ(line.contains(timed), c.cleaned) << line.toStdString();
        EXPECT_EQ(line.contains(QStringLiteral(" clean=skipped ")), !c.cleaned) << line.toStdString();
    }
}

TEST_F(SpeechToTextServiceTest, LineAndParagraphSeparatorsSeparateWordsForTheCleanupRule)
{
    // The analyzer's text reaches the rule as it is, separators and all.
    FakeTranscriptionEngine analyzer;
    auto service = makeService(&analyzer);
    complete(service->startLoad(QStringLiteral("en_US")));
    const struct {
        QString text;
        bool cleaned;
        int words;
    } cases[] = {
        {QStringLiteral("one") + QChar(0x2028) + QStringLiteral("two"), false, 2},
        {QStringLiteral("one") + QChar(0x2029) + QStringLiteral("two"), false, 2},
        {QStringLiteral("one") + QChar(0x2028) + QStringLiteral("two") + QChar(0x2029) + QStringLiteral("three"), true, 3},
        {QStringLiteral("one") + QChar(0x00A0) + QStringLiteral("two"), false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        analyzer.answers.push_back(analyzerText(c.text));
        Request request;
        request.cleanupMode = TranscriptCleaner::Mode::clean;
        ASSERT_TRUE(run(*service, request).has_value());
        const QString line = perfLines().last();
        EXPECT_EQ(line.contains(QStringLiteral(" clean=skipped ")), !c.cleaned) << line.toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral(" words=%1 ").arg(c.words))) << line.toStdString();
    }
}

TEST_F(SpeechToTextServiceTest, LearnedSpellingsReplaceWholeWordsLiterally)
{
    // Replacements match whole words only: food keeps its letters although foo is a misheard form.
    // The lowercase hint key catches KUBERNETES, and the replacement C$1\x is inserted as it
    // stands, with no capture references expanded.
    auto service = makeService(nullptr,
                               {entry(QStringLiteral("Kubernetes"), 1.0, QStringLiteral("learned"), QStringLiteral("cooper netties")),
                                entry(QStringLiteral("foo"), 1.0),
                                entry(QStringLiteral("Fu"), 1.0, QStringLiteral("learned"), QStringLiteral("foo")),
                                entry(QStringLiteral("C$1\\x"), 1.0, QStringLiteral("learned"), QStringLiteral("see one"))});
    complete(service->startLoad(QStringLiteral("tiny.en")));
    answer(QStringLiteral("cooper netties and KUBERNETES and foo and food and see one"));

    EXPECT_EQ(run(*service),
              std::optional<QString>(QStringLiteral("Kubernetes and Kubernetes and Fu and food and C$1\\x")));
}

TEST_F(SpeechToTextServiceTest, ADictatedAddressSkipsCleanupAndThePerformanceLine)
{
    auto service = makeService();
    complete(service->startLoad(QStringLiteral("tiny.en")));
    // A spoken address becomes dots and an at sign and is returned without cleanup, even with
    // rephrase requested and the launcher flag set, and no performance line is logged.
    answer(QStringLiteral("john dot smith at example dot com"));
    Request request;
    request.cleanupMode = TranscriptCleaner::Mode::rephrase;
    request.isLauncher = true;

    EXPECT_EQ(run(*service, request), std::optional<QString>(QStringLiteral("john.smith@example.com")));
    EXPECT_TRUE(perfLines().isEmpty());
    EXPECT_EQ(service->state(), SpeechToTextService::State::ready);
}

TEST_F(SpeechToTextServiceTest, QueryAndLauncherFixesApplyLast)
{
    auto service = makeService();
    complete(service->startLoad(QStringLiteral("tiny.en")));
    // With rephrase requested, the query flag drops the final period and the launcher flag maps
    // spoken app names; together, Chrome. loses its period and becomes Google Chrome.
    const struct {
        bool isQuery;
        bool isLauncher;
        QString heard;
        QString expected;
    } cases[] = {
        {false, false, QStringLiteral("weather in paris."), QStringLiteral("weather in paris.")},
        {true, false, QStringLiteral("weather in paris."), QStringLiteral("weather in paris")},
        {false, true, QStringLiteral("pie charm"), QStringLiteral("PyCharm")},
        {true, true, QStringLiteral("Chrome."), QStringLiteral("Google Chrome")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heard.toStdString());
        answer(c.heard);
        Request request;
        request.isQuery = c.isQuery;
        request.isLauncher = c.isLauncher;
        request.cleanupMode = TranscriptCleaner::Mode::rephrase;
        EXPECT_EQ(run(*service, request), std::optional<QString>(c.expected));
    }
}

TEST_F(SpeechToTextServiceTest, PerformanceLineLeavesOutTheTextOfSecureFields)
{
    auto service = makeService();
    complete(service->startLoad(QStringLiteral("tiny.en")));
    // Two seconds of audio prints as audio=2.0s; stt, the xRT factor and total are printed with
    // two decimals, and cleanup is skipped for two words.
    const QRegularExpression shape(QStringLiteral(
        "^\\[KIV-PERF\\] engine=whisper audio=2\\.0s stt=\\d+\\.\\d\\ds \\(\\d+\\.\\d\\dxRT\\) clean=skipped "
        "total=\\d+\\.\\d\\ds words=2"));
    for (const bool isSecure : {false, true}) {
        SCOPED_TRACE(isSecure);
        answer(QStringLiteral("hunter two"));
        Request request;
        request.isSecure = isSecure;
        ASSERT_TRUE(run(*service, request).has_value());
        const QString line = perfLines().last();
        EXPECT_TRUE(line.contains(shape)) << line.toStdString();
        // The out='…' tail appears only for a non-secure request; a secure line ends at the word
        // count.
        EXPECT_EQ(line.endsWith(QStringLiteral("words=2 out='hunter two'")), !isSecure) << line.toStdString();
        EXPECT_EQ(line.endsWith(QStringLiteral("words=2")), isSecure) << line.toStdString();
    }
    // The scan starts just past the non-secure round's performance line, which shows the text, so
    // only lines from the secure round are checked for it.
    for (const QString& line : log.lines().mid(log.lines().indexOf(perfLines().first()) + 1))
        EXPECT_FALSE(line.contains(QStringLiteral("hunter"))) << line.toStdString();
}

TEST_F(SpeechToTextServiceTest, KeepsTheLastRawTranscriptAndConfidenceAndSignalsChangesOnly)
{
    auto service = makeService();
    complete(service->startLoad(QStringLiteral("tiny.en")));
    QSignalSpy rawChanges(service.get(), &SpeechToTextService::lastRawTranscriptChanged);
    QSignalSpy confidenceChanges(service.get(), &SpeechToTextService::lastConfidenceChanged);

    // The same answer twice gives identical raw text and confidence, so each change signal fires
    // once; the second round sets equal values without signalling.
    for (int i = 0; i < 2; ++i) {
        answer(QStringLiteral("  Hello there. (laughs) "), -0.5f);
        // The returned text is trimmed and loses the (laughs) marker, while lastRawTranscript
        // keeps both, and lastConfidence is the single segment's log probability of -0.5.
        EXPECT_EQ(run(*service), std::optional<QString>(QStringLiteral("Hello there.")));
    }

    EXPECT_EQ(service->lastRawTranscript(), QStringLiteral("  Hello there. (laughs) "));
    EXPECT_EQ(service->lastConfidence(), -0.5f);
    EXPECT_EQ(rawChanges.count(), 1);
    EXPECT_EQ(confidenceChanges.count(), 1);

    // Nothing recognised: both keep their values.
    env.runtime().queueResults({});
    EXPECT_FALSE(run(*service).has_value());
    EXPECT_EQ(service->lastRawTranscript(), QStringLiteral("  Hello there. (laughs) "));
    EXPECT_EQ(perfLines().size(), 2);
}

TEST_F(SpeechToTextServiceTest, ACancelledRecognitionAnswersNothingAndLeavesTheServiceReady)
{
    auto service = makeService();
    complete(service->startLoad(QStringLiteral("tiny.en")));
    // Recognitions are held so the round stays in transcribing until it is cancelled; waitUntil
    // confirms the runtime received the call before the state is read.
    env.runtime().holdRecognitions();
    answer(QStringLiteral("never delivered"));
    Request request;
    QCoro::Task<std::optional<QString>> recognition = start(*service, request);
    ASSERT_TRUE(waitUntil([&] { return env.runtime().recognitions().size() == 1; }));
    EXPECT_EQ(service->state(), SpeechToTextService::State::transcribing);

    // Cancelling through the test's token reaches the running call, which returns nullopt, goes
    // back to ready and logs no performance line.
    request.cancel.cancel();

    EXPECT_FALSE(QCoro::waitFor(recognition).has_value());
    EXPECT_EQ(service->state(), SpeechToTextService::State::ready);
    EXPECT_TRUE(perfLines().isEmpty());
}

// Nothing said into a password field stays in the service once its round is over: not its raw
// text, and not the raw text of the dictation before it either.
TEST_F(SpeechToTextServiceTest, SecureFieldKeepsNoRawTranscript)
{
    auto service = makeService();
    complete(service->startLoad(QStringLiteral("tiny.en")));
    answer(QStringLiteral("meeting at noon"));
    ASSERT_TRUE(run(*service).has_value());
    ASSERT_EQ(service->lastRawTranscript(), QStringLiteral("meeting at noon"));

    answer(QStringLiteral("hunter two"));
    Request secure;
    secure.isSecure = true;
    EXPECT_EQ(run(*service, secure), std::optional<QString>(QStringLiteral("hunter two")));
    // After the secure round the raw transcript is empty rather than the earlier meeting at noon,
    // while the secure text itself is still returned to the caller.
    EXPECT_EQ(service->lastRawTranscript(), QString());
}

// The time-out's cancel reaches the language-model step: a cleanup waiting for its model, which
// is still loading, gives up at the next poll. The recognised words were handed out before the
// wait, through the rules that apply last.
TEST_F(SpeechToTextServiceTest, CancelEndsTheWaitForALoadingCleanupModel)
{
    QTemporaryDir caches;
    auto runtime = std::make_shared<FakeLanguageModelRuntime>();
    // Model loads are held, so the cleaner's model stays loading for the whole transcription.
    runtime->holdLoads();
    CancelToken cancel;
    int polls = 0;
    TranscriptCleaner::Environment environment;
    environment.factory = runtime;
    environment.cachesFolder = caches.path();
    // The injected sleep counts polls, cancels the shared token on the second one and then reports
    // whether its own token is cancelled; a false return ends the cleaner's wait.
    environment.sleep = [&](std::chrono::milliseconds, CancelToken token) -> QCoro::Task<bool> {
        if (++polls == 2)
            cancel.cancel();  // the round's time-out, in the middle of the wait
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        co_return !token.isCancelled();
    };
    TranscriptCleaner cleaner(environment);

    auto service = makeService();
    service->setCleaner(&cleaner);
    complete(service->startLoad(QStringLiteral("tiny.en")));
    answer(QStringLiteral("weather in paris today."));
    QStringList recognised;
    // The same token goes into transcribe, so the cancel inside the sleep reaches the cleanup
    // wait; the last argument collects the text handed out before cleanup.
    const std::optional<QString> text = QCoro::waitFor(service->transcribe(samples(32000), 16000,
        TranscriptCleaner::Mode::clean, RephraseTone::professional, Medium::unknown, false, /*isQuery*/ true,
        std::nullopt, false, false, cancel, [&](const QString& plain) { recognised.append(plain); }));

    // The query rule has already dropped the period when the callback fires, and the final text
    // matches it because the cancelled cleanup leaves the text unchanged.
    EXPECT_EQ(recognised, QStringList{QStringLiteral("weather in paris today")});
    EXPECT_EQ(polls, 2);  // not the full wait of 60 polls
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-CLEAN] clean model not ready (state=loading)")));
    EXPECT_EQ(text, std::optional<QString>(QStringLiteral("weather in paris today")));
    EXPECT_EQ(service->state(), SpeechToTextService::State::ready);

    // Releasing the load and waiting until the cleaner leaves loading lets that work finish before
    // the caches folder and the runtime are destroyed at the end of the test.
    runtime->releaseLoads();
    EXPECT_TRUE(waitUntil([&] { return cleaner.loadState() != TranscriptCleaner::LoadState::loading; }));
}

TEST_F(SpeechToTextServiceTest, RefreshVocabularySignalsOnlyWhenTheMapsChange)
{
    auto service = makeService();
    QSignalSpy hintChanges(service.get(), &SpeechToTextService::vocabularyHintsChanged);
    QSignalSpy replacementChanges(service.get(), &SpeechToTextService::vocabularyReplacementsChanged);

    // The first refresh picks up Anya with misheard anja and changes both maps, so each signal
    // fires once; the second refresh finds equal maps and stays silent.
    store->savePreferred(QStringLiteral("Anya"), QStringLiteral("anja"));
    service->refreshVocabulary();
    service->refreshVocabulary();

    EXPECT_EQ(hintChanges.count(), 1);
    EXPECT_EQ(replacementChanges.count(), 1);
    EXPECT_EQ(service->vocabularyReplacements().value(QStringLiteral("anja")), QStringLiteral("Anya"));
}

}  // namespace
