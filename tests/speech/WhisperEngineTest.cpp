// The Whisper adapter over a scripted runtime: loading, the chain of loads, decoding options,
// the short-clip trick, the prompt, gating and filtering, seed promotion, cancellation, prefetch.
#include "ScopedHook.h"
#include "SpeechTestSupport.h"
#include "core/Paths.h"
#include "speech/WhisperEngine.h"
#include "text/LocalVocabularyStore.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using namespace SpeechTestSupport;

namespace {

// The arguments are a segment's mean log-probability, compression ratio and no-speech probability.
// The metrics test shows this: it averages the first and third arguments and takes the maximum of
// the second. These values pass the quality gate.
const WhisperSegment kGood = FakeWhisperRuntime::segment(-0.2f, 1.2f, 0.1f);
// Fails the quality gate: mean log-probability below -1.0.
const WhisperSegment kPoor = FakeWhisperRuntime::segment(-2.0f, 1.2f, 0.1f);

// Members are built in declaration order, and this constructor relies on it: env must exist before
// makeStore() is called, and store must exist before engine takes its raw pointer. Reordering env,
// store and engine would hand the engine a null or dangling store.
class WhisperEngineTest : public testing::Test {
protected:
    WhisperEngineTest()
        : store(env.makeStore())
        , engine(store.get())
    {
    }

    // complete() drives the load task to its end, so later recognitions see the loaded variant.
    void loadTiny() { complete(engine.load(QStringLiteral("tiny.en"))); }

    // Blocks on the coroutine with a token that is never cancelled; nullopt means the engine
    // answered nothing.
    std::optional<STTResult> recognise(std::vector<float> audio, QStringList hints = {}, bool isSecure = false)
    {
        return QCoro::waitFor(engine.transcribe(std::move(audio), std::move(hints), isSecure, CancelToken()));
    }

    // Queues exactly one scripted result for the next recognition. The default single good segment
    // lets the result pass the gate unless a test passes poorer segments.
    void answer(const QString& text, std::vector<WhisperSegment> segments = {kGood})
    {
        env.runtime().queueResults({FakeWhisperRuntime::result(text, std::move(segments))});
    }

    SpeechEnvironment env;
    TestSupport::LogCapture log;
    std::unique_ptr<LocalVocabularyStore> store;
    WhisperEngine engine;
};

// Checks the one configuration handed to the runtime for a variant that ships in the resources: it
// loads from the bundled folder, prewarms, and may still download into the hub.
TEST_F(WhisperEngineTest, LoadsTheInstalledFolderWithTheLoadConfiguration)
{
    loadTiny();

    ASSERT_TRUE(engine.hasLoadedEngine());
    const QList<WhisperConfiguration> configurations = env.runtime().configurations();
    ASSERT_EQ(configurations.size(), 1);
    const WhisperConfiguration& c = configurations.first();
    EXPECT_EQ(c.modelName, QStringLiteral("tiny.en"));
    EXPECT_EQ(c.modelFolder, std::optional<QString>(env.bundledTinyFolder()));
    // The hub lives under the application support folder, and WhisperEngine::hubFolder() must
    // agree with what the load used.
    EXPECT_EQ(c.downloadBase, Paths::applicationSupport() + QStringLiteral("/hub"));
    EXPECT_EQ(WhisperEngine::hubFolder(), c.downloadBase);
    EXPECT_TRUE(c.verbose);
    EXPECT_EQ(c.logLevel, QStringLiteral("info"));
    EXPECT_TRUE(c.prewarm);
    EXPECT_TRUE(c.load);
    EXPECT_TRUE(c.download);
    // The load creates the hub folder if it was absent.
    EXPECT_TRUE(QFileInfo(c.downloadBase).isDir());
}

// base.en is not bundled and the installer fails in this environment, so the runtime gets no
// folder and downloads into the hub itself.
TEST_F(WhisperEngineTest, FallsBackToTheEnginesOwnDownloadWhenTheInstallerFails)
{
    complete(engine.load(QStringLiteral("base.en")));

    const QList<WhisperConfiguration> configurations = env.runtime().configurations();
    ASSERT_EQ(configurations.size(), 1);
    EXPECT_EQ(configurations.first().modelName, QStringLiteral("base.en"));
    EXPECT_FALSE(configurations.first().modelFolder.has_value());
    EXPECT_EQ(configurations.first().downloadBase, WhisperEngine::hubFolder());

    answer(QStringLiteral("from the hub"));
    ASSERT_TRUE(recognise(samples(32000)).has_value());
    // Each recorded recognition carries the model name that served it, which shows which loaded
    // variant answered.
    EXPECT_EQ(env.runtime().recognitions().first().modelName, QStringLiteral("base.en"));
}

// The runtime throws on the next create with this message, and failureOf() returns the message the
// load task failed with.
TEST_F(WhisperEngineTest, AFailedLoadKeepsRecognisingWithThePreviousVariant)
{
    loadTiny();
    env.runtime().failNextCreate(QStringLiteral("The model files are damaged."));

    EXPECT_EQ(failureOf(engine.load(QStringLiteral("base.en"))),
              QStringLiteral("The model files are damaged."));

    answer(QStringLiteral("still here"));
    const std::optional<STTResult> result = recognise(samples(32000));
    ASSERT_TRUE(result.has_value());
    // The failed load left the earlier tiny.en engine in place, and it still answers.
    EXPECT_EQ(env.runtime().recognitions().first().modelName, QStringLiteral("tiny.en"));
}

// holdCreates() stalls every create until releaseCreates(), so the first load stays in flight
// while the second is queued.
TEST_F(WhisperEngineTest, LoadsRunOneAfterAnotherAndAFailureDoesNotStopTheNext)
{
    env.runtime().holdCreates();
    env.runtime().failNextCreate(QStringLiteral("first failed"));
    QCoro::Task<> first = engine.load(QStringLiteral("base.en"));
    QCoro::Task<> second = engine.load(QStringLiteral("tiny.en"));

    // Waits until the first load has reached the runtime before probing whether the second one
    // waits behind it.
    ASSERT_TRUE(waitUntil([&] { return env.runtime().configurations().size() == 1; }));
    // The second variant ships in the resources, so unchained it would reach the engine at once.
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    EXPECT_EQ(env.runtime().configurations().size(), 1);
    env.runtime().releaseCreates();

    EXPECT_EQ(failureOf(std::move(first)), QStringLiteral("first failed"));
    // An empty string from failureOf() means the task finished without error.
    EXPECT_EQ(failureOf(std::move(second)), QString());
    const QList<WhisperConfiguration> configurations = env.runtime().configurations();
    ASSERT_EQ(configurations.size(), 2);
    EXPECT_EQ(configurations[0].modelName, QStringLiteral("base.en"));
    EXPECT_EQ(configurations[1].modelName, QStringLiteral("tiny.en"));

    answer(QStringLiteral("second won"));
    ASSERT_TRUE(recognise(samples(32000)).has_value());
    // The later load wins even though the earlier one failed first.
    EXPECT_EQ(env.runtime().recognitions().first().modelName, QStringLiteral("tiny.en"));
}

// Each row is traced on one poor result. Clips under 20000 samples are sent as the clip, 6400
// silent samples, then the clip again: 1 becomes 2+6400=6402 and 19999 becomes 39998+6400=46398.
// These doubled clips escape the gate. Clips from 20000 upward are sent unchanged and gated. Only
// at 32000 is the no-speech threshold set. An empty clip yields nothing.
TEST_F(WhisperEngineTest, ClipLengthDecidesDoublingThresholdAndGate)
{
    loadTiny();
    const struct {
        std::size_t n;
        std::size_t audio;
        std::optional<float> noSpeechThreshold;
        bool gated;
    } cases[] = {
        {0, 0, std::nullopt, true},
        {1, 6402, std::nullopt, false},
        {19999, 46398, std::nullopt, false},
        {20000, 20000, std::nullopt, true},
        {31999, 31999, std::nullopt, true},
        {32000, 32000, 0.6f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        // Counting the recognitions first lets each row assert exactly one new one.
        const int before = int(env.runtime().recognitions().size());
        answer(QStringLiteral("Poorly heard."), {kPoor});
        const std::optional<STTResult> result = recognise(samples(c.n, 0.5f));
        const QList<FakeWhisperRuntime::Recognition> recognitions = env.runtime().recognitions();
        ASSERT_EQ(recognitions.size(), before + 1);
        const FakeWhisperRuntime::Recognition& r = recognitions.last();
        EXPECT_EQ(r.audio.size(), c.audio);
        EXPECT_EQ(r.options.noSpeechThreshold, c.noSpeechThreshold);
        // A result must appear exactly when the row is not gated, despite the poor segment.
        EXPECT_EQ(result.has_value(), !c.gated);
    }
}

// Every sample is between 0.01 and 0.07, never zero, so the silent gap is distinguishable from the
// clip around it.
TEST_F(WhisperEngineTest, AShortClipIsRepeatedAroundSilenceAndItsRepeatRemoved)
{
    loadTiny();
    std::vector<float> clip(16000);
    for (std::size_t i = 0; i < clip.size(); ++i)
        clip[i] = float(i % 7) * 0.01f + 0.01f;
    answer(QStringLiteral(" Call me back. Call me back."));

    const std::optional<STTResult> result = recognise(clip);

    const std::vector<float> audio = env.runtime().recognitions().first().audio;
    // 16000 samples give 2×16000+6400=38400: the clip in [0,16000), zeros in [16000,22400), the
    // clip again in [22400,38400).
    ASSERT_EQ(audio.size(), 2 * clip.size() + 6400);
    EXPECT_TRUE(std::equal(clip.begin(), clip.end(), audio.begin()));
    EXPECT_TRUE(std::all_of(audio.begin() + 16000, audio.begin() + 22400, [](float s) { return s == 0.0f; }));
    EXPECT_TRUE(std::equal(clip.begin(), clip.end(), audio.begin() + 22400));
    ASSERT_TRUE(result.has_value());
    // The doubled transcript collapses to one copy, trimmed and without the trailing period, in
    // both text and rawText.
    EXPECT_EQ(result->text, QStringLiteral("Call me back"));
    EXPECT_EQ(result->rawText, QStringLiteral("Call me back"));
}

// Pins every decoding option for a long clip, so any change to the fixed set shows up here.
TEST_F(WhisperEngineTest, DecodingOptionsAreTheFixedSet)
{
    loadTiny();
    answer(QStringLiteral("hello"));
    // R2D2 is expected to be left out of the prompt while Kubernetes and Anna are kept.
    recognise(samples(40000), {QStringLiteral("Kubernetes"), QStringLiteral("R2D2"), QStringLiteral("Anna")});

    const WhisperDecodingOptions o = env.runtime().recognitions().first().options;
    EXPECT_FALSE(o.verbose);
    EXPECT_EQ(o.task, QStringLiteral("transcribe"));
    EXPECT_EQ(o.language, QStringLiteral("en"));
    EXPECT_EQ(o.temperature, 0.0f);
    EXPECT_EQ(o.temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(o.temperatureFallbackCount, 5);
    EXPECT_EQ(o.sampleLength, 224);
    EXPECT_EQ(o.topK, 5);
    EXPECT_TRUE(o.usePrefillPrompt);
    EXPECT_FALSE(o.detectLanguage.has_value());
    EXPECT_FALSE(o.skipSpecialTokens);
    EXPECT_FALSE(o.withoutTimestamps);
    EXPECT_FALSE(o.wordTimestamps);
    EXPECT_FALSE(o.maxInitialTimestamp.has_value());
    EXPECT_FALSE(o.maxWindowSeek.has_value());
    EXPECT_TRUE(o.clipTimestamps.empty());
    EXPECT_EQ(o.windowClipTime, 1.0f);
    EXPECT_FALSE(o.prefixTokens.has_value());
    EXPECT_FALSE(o.suppressBlank);
    EXPECT_FALSE(o.suppressTokens.has_value());
    EXPECT_EQ(o.compressionRatioThreshold, std::optional<float>(2.4f));
    EXPECT_EQ(o.logProbThreshold, std::optional<float>(-0.7f));
    EXPECT_EQ(o.firstTokenLogProbThreshold, std::optional<float>(-1.5f));
    EXPECT_EQ(o.noSpeechThreshold, std::optional<float>(0.6f));
    EXPECT_FALSE(o.concurrentWorkerCount.has_value());

    // The prompt: a space, then the safe hints joined by ", ", encoded by the model's tokenizer.
    EXPECT_EQ(env.runtime().encodedTexts(), QStringList{QStringLiteral(" Kubernetes, Anna")});
    ASSERT_TRUE(o.promptTokens.has_value());
    // The fake tokenizer encodes each UTF-16 code unit as its numeric value, so the expected
    // tokens are built the same way.
    std::vector<int> expected;
    for (QChar ch : QStringLiteral(" Kubernetes, Anna"))
        expected.push_back(ch.unicode());
    EXPECT_EQ(*o.promptTokens, expected);
}

// C++ is dropped as unsafe. Only the first 40 of the 50 safe hints reach the prompt, in their
// given order.
TEST_F(WhisperEngineTest, PromptTakesTheFirstFortySafeHints)
{
    loadTiny();
    QStringList hints{QStringLiteral("C++")};
    QStringList safe;
    for (int i = 0; i < 50; ++i)
        safe.append(QStringLiteral("Term") + QChar(u'a' + i / 26) + QChar(u'a' + i % 26));
    hints += safe;
    answer(QStringLiteral("hello"));
    recognise(samples(40000), hints);

    EXPECT_EQ(env.runtime().encodedTexts(),
              QStringList{QStringLiteral(" ") + safe.mid(0, 40).join(QStringLiteral(", "))});
}

// R2D2 and x are both rejected, so there is nothing to encode and no prompt tokens are set.
TEST_F(WhisperEngineTest, NoPromptWithoutSafeHintsOrWithoutTokenizer)
{
    loadTiny();
    answer(QStringLiteral("hello"));
    recognise(samples(40000), {QStringLiteral("R2D2"), QStringLiteral("x")});
    EXPECT_FALSE(env.runtime().recognitions().last().options.promptTokens.has_value());

    // After reloading with a runtime that offers no tokenizer, the engine must not try to encode
    // at all, even with a safe hint.
    env.runtime().setProvidesTokenizer(false);
    complete(engine.load(QStringLiteral("tiny.en")));
    answer(QStringLiteral("hello"));
    recognise(samples(40000), {QStringLiteral("Kubernetes")});
    EXPECT_FALSE(env.runtime().recognitions().last().options.promptTokens.has_value());
    EXPECT_TRUE(env.runtime().encodedTexts().isEmpty());
}

// Two segments give metrics of avg(-0.25,-0.75)=-0.5 for log-probability, avg(0.25,0.75)=0.5 for
// no-speech, and max(1.25,1.5)=1.5 for compression. The confidence equals the mean
// log-probability.
TEST_F(WhisperEngineTest, ResultTextRawTextConfidenceAndMetricsLine)
{
    loadTiny();
    answer(QStringLiteral(" Hello (laughs) world. "),
           {FakeWhisperRuntime::segment(-0.25f, 1.25f, 0.25f), FakeWhisperRuntime::segment(-0.75f, 1.5f, 0.75f)});

    const std::optional<STTResult> result = recognise(samples(40000));

    ASSERT_TRUE(result.has_value());
    // The parenthesised marker is removed and the spacing tidied in text, while rawText keeps the
    // transcript exactly as returned.
    EXPECT_EQ(result->text, QStringLiteral("Hello world."));
    EXPECT_EQ(result->rawText, QStringLiteral(" Hello (laughs) world. "));
    EXPECT_EQ(result->confidence, -0.5f);
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-STT] metrics avgLogprob=-0.5 avgNoSpeech=0.5 maxCompression=1.5")));
}

// With no segments every metric and the confidence are zero rather than a division by zero.
TEST_F(WhisperEngineTest, ResultWithoutSegmentsHasZeroMetrics)
{
    loadTiny();
    answer(QStringLiteral("Fine."), {});
    const std::optional<STTResult> result = recognise(samples(40000));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->confidence, 0.0f);
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-STT] metrics avgLogprob=0.0 avgNoSpeech=0.0 maxCompression=0.0")));
}

// Each failure path must yield nullopt and log its own line; the not-loaded case skips the load
// entirely.
TEST_F(WhisperEngineTest, EveryFailureYieldsNothingWithItsLine)
{
    FakeWhisperRuntime& runtime = env.runtime();
    const struct {
        const char* name;
        bool load;
        std::function<void()> script;
        QString line;
    } cases[] = {
        {"not loaded", false, [] {}, QStringLiteral("[KIV-STT] not ready")},
        {"engine failed", true, [&] { runtime.queueFailure(QStringLiteral("decoder ran out of memory")); },
         QStringLiteral("Transcription failed: decoder ran out of memory")},
        {"no results", true, [&] { runtime.queueResults({}); }, QStringLiteral("[KIV-STT] no result (samples=40000)")},
        {"gate", true, [&] { answer(QStringLiteral("la la la"), {kPoor}); },
         QStringLiteral("[KIV-STT] rejected by quality gate")},
        {"markers only", true, [&] { answer(QStringLiteral(" [Music] \u266a ")); },
         QStringLiteral("[KIV-STT] empty after stripping markers")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine per case keeps one case's loaded state from leaking into the next, while
        // store, runtime and log stay shared.
        WhisperEngine fresh(store.get());
        if (c.load)
            complete(fresh.load(QStringLiteral("tiny.en")));
        c.script();
        // Only lines logged after this point are searched, so an earlier case's line cannot
        // satisfy a later one.
        const int before = int(log.lines().size());
        EXPECT_FALSE(QCoro::waitFor(fresh.transcribe(samples(40000), {}, false, CancelToken())).has_value());
        EXPECT_TRUE(log.lines().mid(before).contains(c.line)) << log.lines().join(u'\n').toStdString();
    }
}

// The seed is stored at confidence 0.3. Hearing it in lower case promotes it to 1.0 even though
// the poor segment makes the gate reject the result. Secure input leaves it untouched.
TEST_F(WhisperEngineTest, HeardSeedWordsArePromotedEvenWhenTheGateRejects)
{
    const auto seeded = [this] { return env.makeStore({entry(QStringLiteral("Kubernetes"), 0.3, QStringLiteral("seed"))}); };
    const struct {
        bool isSecure;
        double confidenceAfter;
    } cases[] = {{false, 1.0}, {true, 0.3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.isSecure);
        // A new seeded store per case, so the first case's promotion does not carry into the
        // second.
        std::unique_ptr<LocalVocabularyStore> seeds = seeded();
        WhisperEngine withSeeds(seeds.get());
        complete(withSeeds.load(QStringLiteral("tiny.en")));
        answer(QStringLiteral("we use kubernetes, obviously."), {kPoor});
        const auto result = QCoro::waitFor(withSeeds.transcribe(samples(40000), {}, c.isSecure, CancelToken()));
        EXPECT_FALSE(result.has_value());
        ASSERT_EQ(seeds->entries().size(), 1);
        EXPECT_EQ(seeds->entries().first().confidence, c.confidenceAfter);
    }
}

TEST_F(WhisperEngineTest, ACancelledRecognitionStopsAndAnswersNothing)
{
    loadTiny();
    // Recognitions stall until released, so the cancellation lands while the runtime is
    // mid-recognition.
    env.runtime().holdRecognitions();
    answer(QStringLiteral("too late"));
    CancelToken cancel;
    QCoro::Task<std::optional<STTResult>> task =
        engine.transcribe(samples(40000), {}, false, cancel);
    // Cancels only once the recognition has actually reached the runtime.
    ASSERT_TRUE(waitUntil([&] { return env.runtime().recognitions().size() == 1; }));

    cancel.cancel();

    EXPECT_FALSE(QCoro::waitFor(task).has_value());
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-STT] recognition cancelled")));
}

// For prefetch, a bundled variant needs no runtime. An unbundled one gets a download-only create
// that neither prewarms nor loads. A create failure returns false and logs the variant and
// message. A token cancelled beforehand stops it before any create.
TEST_F(WhisperEngineTest, PrefetchUsesTheInstallerThenTheEnginesDownload)
{
    // Shipped in the resources: nothing to fetch.
    EXPECT_TRUE(QCoro::waitFor(WhisperEngine::prefetch(TranscriptionModel::tiny)));
    EXPECT_TRUE(env.runtime().configurations().isEmpty());

    // The installer fails; the engine downloads into "hub" without loading anything.
    EXPECT_TRUE(QCoro::waitFor(WhisperEngine::prefetch(TranscriptionModel::base)));
    ASSERT_EQ(env.runtime().configurations().size(), 1);
    const WhisperConfiguration c = env.runtime().configurations().first();
    EXPECT_EQ(c.modelName, QStringLiteral("base.en"));
    EXPECT_FALSE(c.modelFolder.has_value());
    EXPECT_EQ(c.downloadBase, WhisperEngine::hubFolder());
    EXPECT_FALSE(c.prewarm);
    EXPECT_FALSE(c.load);
    EXPECT_TRUE(c.download);

    env.runtime().failNextCreate(QStringLiteral("The hub is unreachable."));
    EXPECT_FALSE(QCoro::waitFor(WhisperEngine::prefetch(TranscriptionModel::small)));
    EXPECT_TRUE(log.contains(
        QStringLiteral("SpeechToTextService: prefetch failed for small.en — The hub is unreachable.")));

    // Cancelled while the installer ran: the engine's download is not tried.
    CancelToken cancel;
    cancel.cancel();
    EXPECT_FALSE(QCoro::waitFor(WhisperEngine::prefetch(TranscriptionModel::small, cancel)));
    // Still two configurations: the cancelled prefetch never called the runtime.
    EXPECT_EQ(env.runtime().configurations().size(), 2);
}

TEST_F(WhisperEngineTest, CancellingAPrefetchStopsTheEnginesOwnDownload)
{
    // Creates stall, so the engine's own download is still running when the token is cancelled.
    env.runtime().holdCreates();
    CancelToken cancel;
    std::optional<bool> result;
    // The coroutine captures result and cancel by reference, so the test must not return before it
    // finishes, which the final wait ensures.
    auto run = [&]() -> QCoro::Task<> { result = co_await WhisperEngine::prefetch(TranscriptionModel::base, cancel); };
    QCoro::Task<> prefetching = run();
    // The installer failed; the engine's own download has started and would run on.
    ASSERT_TRUE(waitUntil([&] { return env.runtime().configurations().size() == 1; }));
    cancel.cancel();
    // Records whether the prefetch ended while the create was still held, that is, whether
    // cancellation alone stopped it.
    const bool stopped = waitUntil([&] { return result.has_value(); });
    // Let a download that did not stop end before the test does.
    env.runtime().releaseCreates();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(stopped) << "the download never heard of the cancellation";
    EXPECT_FALSE(*result);
}

// Only tiny.en has a folder in the resources; other variants get nullopt.
TEST_F(WhisperEngineTest, BundledModelFolderOnlyWhenShipped)
{
    EXPECT_EQ(WhisperEngine::bundledModelFolder(QStringLiteral("tiny.en")),
              std::optional<QString>(env.bundledTinyFolder()));
    EXPECT_FALSE(WhisperEngine::bundledModelFolder(QStringLiteral("small.en")).has_value());
}

// With no runtime installed, the default runtime's create must throw WhisperError with this
// message instead of returning.
TEST(WhisperRuntimeDefault, RefusesUntilAnEngineIsInstalled)
{
    // For this scope, the shared runtime is replaced by nothing.
    const TestSupport::ScopedShared<WhisperRuntime> none{nullptr};
    WhisperConfiguration configuration;
    configuration.modelName = QStringLiteral("tiny.en");
    try {
        WhisperRuntime::shared().create(configuration, CancelToken());
        FAIL() << "the default runtime must refuse";
    } catch (const WhisperError& error) {
        EXPECT_STREQ(error.what(), "The speech engine is not available.");
    }
}

}  // namespace
