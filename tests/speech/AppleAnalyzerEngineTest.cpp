// The analyzer engine over a scripted platform analyzer: asset installation, joining and
// replacing installations, reservations at the system's limit, and the recognition pass.
#include "FakeSpeechAnalyzer.h"
#include "ScopedHook.h"
#include "SpeechTestSupport.h"
#include "core/UserDefaults.h"
#include "speech/AppleAnalyzerEngine.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <optional>

using namespace SpeechTestSupport;

namespace {

// Each test gets fresh defaults and a fake analyzer that supports en_US, fr_FR and de_DE, made the
// shared analyzer. It also gets a log capture and an engine. The tests script the fake, then read
// back what the engine asked of it.
class AppleAnalyzerEngineTest : public testing::Test {
protected:
    AppleAnalyzerEngineTest()
    {
        TestSupport::resetDefaults();
        analyzer->setSupportedLocales({QStringLiteral("en_US"), QStringLiteral("fr_FR"), QStringLiteral("de_DE")});
        sharedAnalyzer.emplace(analyzer);
    }
    // The destructor body runs before any member is destroyed. Held downloads are let go and the
    // global thread pool is drained while the engine and the fake still exist. A download left
    // held would keep waitForDone from returning.
    ~AppleAnalyzerEngineTest() override
    {
        analyzer->releaseDownloads();
        QThreadPool::globalInstance()->waitForDone();
    }

    // The stored language uses a dash ("fr-FR") while the analyzer's locales use an underscore.
    // After this call the tests expect the engine to ask for "fr_FR".
    static void setLanguage(const QString& locale)
    {
        UserDefaults::standard().setString(QStringLiteral("dictationLanguage"), locale);
    }

    // Blocks on transcribe through QCoro::waitFor, with a CancelToken that is never cancelled. An
    // empty optional means the engine gave no result.
    std::optional<STTResult> recognise(std::vector<float> audio, QStringList hints = {})
    {
        return QCoro::waitFor(engine.transcribe(std::move(audio), std::move(hints), CancelToken()));
    }

    // Declared before analyzer and engine, so it is destroyed after both. It is an optional so
    // that the constructor body can build it from analyzer.
    std::optional<TestSupport::ScopedShared<SpeechAnalyzer>> sharedAnalyzer;
    std::shared_ptr<FakeSpeechAnalyzer> analyzer = std::make_shared<FakeSpeechAnalyzer>();
    TestSupport::LogCapture log;
    AppleAnalyzerEngine engine;
};

// With no stored language the engine installs en_US. A later ensureLoaded with any model name adds
// no request, no download and no second "asset ready" line.
TEST_F(AppleAnalyzerEngineTest, AnUnchangedLanguageInstallsOnce)
{
    complete(engine.ensureAssetInstalled());
    complete(engine.ensureLoaded(QStringLiteral("ignored")));

    EXPECT_EQ(analyzer->requests(), QStringList{QStringLiteral("en_US")});
    EXPECT_EQ(analyzer->downloads(), QStringList{QStringLiteral("en_US")});
    EXPECT_EQ(engine.installedLocale(), std::optional<QString>(QStringLiteral("en_US")));
    EXPECT_EQ(log.lines().filter(QStringLiteral("[KIV-ANALYZER] asset ready in ")).size(), 1);
    // The dictation language's own installation does not touch the remembered order.
    EXPECT_FALSE(UserDefaults::standard().contains(QStringLiteral("reservedLocaleOrder")));
}

// Downloads are held, so the English installation is still running when French is asked for. The
// second call sends its own request at once, and the installed locale reads fr_FR before either
// finishes. Once released, both complete, giving two downloads.
TEST_F(AppleAnalyzerEngineTest, ANewLanguageStartsItsOwnInstallationWithoutWaiting)
{
    analyzer->holdDownloads();
    QCoro::Task<> english = engine.ensureAssetInstalled();
    ASSERT_TRUE(waitUntil([&] { return analyzer->requests().size() == 1; }));

    setLanguage(QStringLiteral("fr-FR"));
    QCoro::Task<> french = engine.ensureAssetInstalled();
    ASSERT_TRUE(waitUntil([&] { return analyzer->requests().size() == 2; }));
    EXPECT_EQ(analyzer->requests(), (QStringList{QStringLiteral("en_US"), QStringLiteral("fr_FR")}));
    EXPECT_EQ(engine.installedLocale(), std::optional<QString>(QStringLiteral("fr_FR")));

    analyzer->releaseDownloads();
    complete(std::move(english));
    complete(std::move(french));
    EXPECT_EQ(analyzer->downloads().size(), 2);
}

// The fake's failure message reaches both the caller and the log. The next call asks again, making
// two requests, and the only finished download is the retried en_US.
TEST_F(AppleAnalyzerEngineTest, AFailedInstallationIsReportedAndTriedAgainNextTime)
{
    analyzer->failNextDownload(QStringLiteral("The asset server is unreachable."));
    EXPECT_EQ(failureOf(engine.ensureAssetInstalled()),
              QStringLiteral("The asset server is unreachable."));
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-ANALYZER] asset install failed: The asset server is unreachable.")));

    complete(engine.ensureAssetInstalled());
    EXPECT_EQ(analyzer->requests().size(), 2);
    EXPECT_EQ(analyzer->downloads(), QStringList{QStringLiteral("en_US")});
}

// installAsset for de_DE queues behind the running en_US installation, which then fails. That
// failure belongs only to the first task. The chosen task goes on to install de_DE, logs its own
// line, and is remembered in dashed form as "de-DE".
TEST_F(AppleAnalyzerEngineTest, InstallAssetWaitsForTheRunningOneAndIgnoresItsFailure)
{
    analyzer->holdDownloads();
    analyzer->failNextDownload(QStringLiteral("first failed"));
    QCoro::Task<> running = engine.ensureAssetInstalled();
    ASSERT_TRUE(waitUntil([&] { return analyzer->requests().size() == 1; }));
    QCoro::Task<> chosen = engine.installAsset(QStringLiteral("de_DE"));
    // Twenty short turns of the event loop give the queued installation every chance to send its
    // request. The request count staying at one shows that it waits.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Still waiting behind the running installation.
    EXPECT_EQ(analyzer->requests().size(), 1);

    analyzer->releaseDownloads();
    EXPECT_EQ(failureOf(std::move(running)), QStringLiteral("first failed"));
    // An empty failure text from failureOf means the task finished without error.
    EXPECT_EQ(failureOf(std::move(chosen)), QString());
    EXPECT_EQ(analyzer->downloads(), QStringList{QStringLiteral("de_DE")});
    EXPECT_EQ(engine.installedLocale(), std::optional<QString>(QStringLiteral("de_DE")));
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-ANALYZER] asset for de_DE ready in ")));
    EXPECT_EQ(UserDefaults::standard().stringArrayForKey(QStringLiteral("reservedLocaleOrder")),
              std::optional<QStringList>(QStringList{QStringLiteral("de-DE")}));
}

// Runs twice, once with the release of fr_FR working and once with it failing. The limit is two
// and both slots are taken. The remembered order lists fr-FR before en-US, so fr_FR is the least
// recently used and is released for de_DE. A working release drops fr-FR, giving en-US, de-DE; a
// failed one keeps it, giving fr-FR, en-US, de-DE. de_DE is reserved either way.
TEST_F(AppleAnalyzerEngineTest, AtTheLimitTheLeastRecentlyUsedReservationMakesRoom)
{
    for (const bool releaseWorks : {true, false}) {
        SCOPED_TRACE(releaseWorks);
        TestSupport::resetDefaults();
        auto local = std::make_shared<FakeSpeechAnalyzer>();
        local->setSupportedLocales({QStringLiteral("en_US"), QStringLiteral("fr_FR"), QStringLiteral("de_DE")});
        local->setMaximumReservedLocales(2);
        local->setReservedLocales({QStringLiteral("en_US"), QStringLiteral("fr_FR")});
        if (!releaseWorks)
            local->failRelease(QStringLiteral("fr_FR"));
        // Each pass makes its own fake the shared analyzer and builds a fresh engine, so the
        // fixture's engine and fake take no part.
        SpeechAnalyzer::setShared(local);
        UserDefaults::standard().setStringArray(QStringLiteral("reservedLocaleOrder"),
                                                {QStringLiteral("fr-FR"), QStringLiteral("en-US")});
        AppleAnalyzerEngine fresh;

        complete(fresh.installAsset(QStringLiteral("de_DE")));

        EXPECT_EQ(local->releases(), QStringList{QStringLiteral("fr_FR")});
        EXPECT_TRUE(log.contains(QStringLiteral("[KIV-ANALYZER] released reserved locale fr_FR (")
                                 + (releaseWorks ? QStringLiteral("ok") : QStringLiteral("failed"))
                                 + QStringLiteral(") to make room for de_DE")));
        EXPECT_EQ(local->reservations(), QStringList{QStringLiteral("de_DE")});
        const QStringList expectedOrder = releaseWorks ? QStringList{QStringLiteral("en-US"), QStringLiteral("de-DE")}
                                                       : QStringList{QStringLiteral("fr-FR"), QStringLiteral("en-US"),
                                                                     QStringLiteral("de-DE")};
        EXPECT_EQ(UserDefaults::standard().stringArrayForKey(QStringLiteral("reservedLocaleOrder")),
                  std::optional<QStringList>(expectedOrder));
    }
}

// One slot is taken and reserve is scripted to fail. The failure is only logged, and de_DE is
// still downloaded.
TEST_F(AppleAnalyzerEngineTest, AFailedReservationIsLoggedAndTheInstallationGoesOn)
{
    analyzer->setMaximumReservedLocales(1);
    analyzer->setReservedLocales({QStringLiteral("fr_FR")});
    analyzer->failReserve(QStringLiteral("quota exceeded"));

    complete(engine.installAsset(QStringLiteral("de_DE")));

    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-ANALYZER] reserve failed for de_DE: quota exceeded")));
    EXPECT_EQ(analyzer->downloads(), QStringList{QStringLiteral("de_DE")});
}

// A locale already installed and reserved skips both download and reservation. It logs no ready
// line and writes no remembered order, unlike the fresh de_DE install earlier, which records
// "de-DE".
TEST_F(AppleAnalyzerEngineTest, AnAlreadyInstalledAssetNeedsNoDownloadAndIsNotRemembered)
{
    analyzer->setInstalledLocales({QStringLiteral("de_DE")});
    analyzer->setReservedLocales({QStringLiteral("de_DE")});

    complete(engine.installAsset(QStringLiteral("de_DE")));

    EXPECT_TRUE(analyzer->downloads().isEmpty());
    EXPECT_TRUE(analyzer->reservations().isEmpty());
    EXPECT_TRUE(log.lines().filter(QStringLiteral("ready in")).isEmpty());
    EXPECT_FALSE(UserDefaults::standard().contains(QStringLiteral("reservedLocaleOrder")));
}

// Partial results are dropped and final ones are joined in arrival order: "Hello " then "world."
// gives "Hello world.". That text fills both text fields, with confidence 0. The hints become the
// pass's context. The 8000 samples go in as one buffer at 16000 Hz mono, which is half a second,
// and the pass is both started and finalized.
TEST_F(AppleAnalyzerEngineTest, RecognitionJoinsTheFinalResults)
{
    analyzer->setResults({{false, QStringLiteral("hel")}, {true, QStringLiteral("Hello ")}, {false, QStringLiteral("wor")},
                          {true, QStringLiteral("world.")}});

    const std::optional<STTResult> result = recognise(samples(8000), {QStringLiteral("Kiv"), QStringLiteral("Anya")});

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (STTResult{QStringLiteral("Hello world."), QStringLiteral("Hello world."), 0.0f}));
    const QList<FakeSpeechAnalyzer::Transcription> passes = analyzer->transcriptions();
    ASSERT_EQ(passes.size(), 1);
    EXPECT_EQ(passes[0].locale, QStringLiteral("en_US"));
    EXPECT_EQ(passes[0].context, std::optional<QStringList>({QStringLiteral("Kiv"), QStringLiteral("Anya")}));
    ASSERT_EQ(passes[0].appended.size(), 1);
    EXPECT_EQ(passes[0].appended[0].frameLength, 8000u);
    EXPECT_EQ(passes[0].appended[0].format, (SpeechAudioFormat{16000.0, 1}));
    EXPECT_TRUE(passes[0].started);
    EXPECT_TRUE(passes[0].finalized);
}

TEST_F(AppleAnalyzerEngineTest, RecognitionEdgeCases)
{
    // Only partial results: an empty text, which is still a result.
    analyzer->setResults({{false, QStringLiteral("maybe")}});
    // Only a partial result arrives, so the text is empty, yet a result is still returned.
    const std::optional<STTResult> partial = recognise(samples(8000));
    ASSERT_TRUE(partial.has_value());
    EXPECT_TRUE(partial->text.isEmpty());
    // No hints: no context at all.
    EXPECT_FALSE(analyzer->transcriptions().last().context.has_value());

    // No samples: nothing, after the asset check, without a message.
    const int lines = int(log.lines().size());
    // Empty audio gives no result. Lines are counted beforehand so that only what this call logged
    // is searched for "error".
    EXPECT_FALSE(recognise({}).has_value());
    EXPECT_TRUE(log.lines().mid(lines).filter(QStringLiteral("error")).isEmpty());
    // The last recorded transcription was never started, so empty audio stops before any analysis
    // begins.
    EXPECT_FALSE(analyzer->transcriptions().last().started);
}

// With a preferred format of 48000 Hz mono, the 16000 Hz samples are converted first. The expected
// capacity of 4024 frames is the 1000 input frames scaled by 48000 / 16000 = 3, plus 1024. The
// appended buffer then carries the preferred format.
TEST_F(AppleAnalyzerEngineTest, RecognitionConvertsToThePreferredFormat)
{
    analyzer->setBestFormat(SpeechAudioFormat{48000.0, 1});
    analyzer->setResults({{true, QStringLiteral("ok")}});
    ASSERT_TRUE(recognise(samples(1000)).has_value());
    ASSERT_EQ(analyzer->conversions().size(), 1);
    EXPECT_EQ(analyzer->conversions()[0].frameCapacity, 3u * 1000u + 1024u);
    EXPECT_EQ(analyzer->transcriptions().last().appended[0].format, (SpeechAudioFormat{48000.0, 1}));

    // A failed conversion gives nothing, silently.
    analyzer->failConversion(true);
    const int lines = int(log.lines().size());
    // A failed conversion yields no result, and the slice of new log lines shows nothing was
    // logged at all.
    EXPECT_FALSE(recognise(samples(1000)).has_value());
    EXPECT_TRUE(log.lines().mid(lines).isEmpty());
}

// A failure to start the analyzer gives no result and logs its message after "error:".
TEST_F(AppleAnalyzerEngineTest, PlatformFailuresYieldNothingWithTheErrorLine)
{
    analyzer->failStart(QStringLiteral("analyzer crashed"));
    EXPECT_FALSE(recognise(samples(8000)).has_value());
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-ANALYZER] error: analyzer crashed")));

    // A second engine, with the language set to de-DE, must install before it can recognise. The
    // scripted download failure is logged once as an install failure and again as the error, and
    // the call yields no result.
    AppleAnalyzerEngine other;
    analyzer->failNextDownload(QStringLiteral("no asset"));
    setLanguage(QStringLiteral("de-DE"));
    EXPECT_FALSE(QCoro::waitFor(other.transcribe(samples(8000), {}, CancelToken())).has_value());
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-ANALYZER] asset install failed: no asset")));
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-ANALYZER] error: no asset")));
}

// With no analyzer installed, shared() still returns an object. That object reports itself
// unavailable and throws SpeechAnalyzerError when asked for a transcription.
TEST(AppleAnalyzerEngineNull, TheLinuxDefaultHasNoAnalyzer)
{
    const TestSupport::ScopedShared<SpeechAnalyzer> none{nullptr};
    EXPECT_FALSE(SpeechAnalyzer::shared()->isAvailable());
    EXPECT_THROW(SpeechAnalyzer::shared()->makeTranscription(QStringLiteral("en_US")), SpeechAnalyzerError);
}

}  // namespace
