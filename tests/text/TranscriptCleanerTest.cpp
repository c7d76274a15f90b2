/*
 * Checks the transcript cleaner's model loading, download gating, generation gate and cleanup or
 * rewrite pipeline against a fake model runtime, a local HTTP hub and virtual time. The fixture
 * builds each cleaner from an Environment whose factory, network check, sleep and caches folder
 * the test controls. Tests queue load outcomes and token answers on the shared runtime, start
 * clean calls as coroutines that store into Call records, then pump the event loop with waitFor
 * until states or results settle. VirtualClock turns every poll delay into a recorded entry plus
 * one event-loop turn, so wait limits are counted as sleeps and a hook can change the world at a
 * chosen poll. Captured log lines are filtered to the cleaner's two prefixes and compared exactly.
 */
#include "FakeLanguageModelRuntime.h"
#include "FakeSystemInfo.h"
#include "LocalHttpServer.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include "text/CleanGuard.h"
#include "text/TranscriptCleaner.h"
#include "text/TranscriptLayout.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPromise>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <chrono>

using namespace std::chrono_literals;
using LoadState = TranscriptCleaner::LoadState;
using Mode = TranscriptCleaner::Mode;
using Outcome = FakeLanguageModelRuntime::LoadOutcome;

namespace {

// Repository names the fake runtime keys its queued loads, load counts and recorded generations
// by; a generation's repository field tells which of the two models answered.
const QString kCleanRepo = QStringLiteral("mlx-community/Qwen2.5-1.5B-Instruct-4bit");
const QString kRephraseRepo = QStringLiteral("mlx-community/Qwen3-4B-Instruct-2507-4bit");

// Builds QString from UTF-8 so expected lines with the em dash and escape sequences compare equal
// to the captured log text.
QString u(const char* text) { return QString::fromUtf8(text); }

// Virtual time for the pipeline's polls: each sleep is recorded and returns on the next turn of
// the event loop; a hook runs at every sleep so a test can change the world at a chosen poll.
struct VirtualClock {
    // One entry per sleep in call order; tests count entries to know how many polls a wait made,
    // such as 60 for a cleanup wait that runs out.
    QList<std::chrono::milliseconds> sleeps;
    // Called with the 1-based index of the sleep just recorded, before the sleep yields; tests use
    // it to cancel a token or release held loads at a chosen poll.
    std::function<void(int index, const CancelToken& cancel)> onSleep;
};

// Resumes from the event loop's queue, like a timer that has already expired.
struct NextTurn {
    // Never ready, so every await suspends and the rest of the coroutine is deferred to the event
    // loop rather than running inline.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        // The resume is queued on the application object, so it happens on the main thread's next
        // event-loop pass; waitFor's pumping is what drives it.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

// Implements the environment's sleep without real time: it records the duration, runs the hook,
// yields one event-loop turn and then reports whether the caller may keep waiting.
QCoro::Task<bool> virtualSleep(VirtualClock* clock, std::chrono::milliseconds duration, CancelToken cancel)
{
    clock->sleeps.append(duration);
    // The hook runs after the append, so the index it gets is the count including this sleep: the
    // first sleep passes 1.
    if (clock->onSleep)
        clock->onSleep(int(clock->sleeps.size()), cancel);
    co_await NextTurn{};
    // False tells the pipeline to stop waiting; for example a hook that cancels at index 3 leaves
    // exactly 3 recorded sleeps.
    co_return !cancel.isCancelled();
}

// Runs a pipeline call to its end, keeping its answer; `done` runs on the main thread right after.
struct Call {
    // Empty until the cleaner's task returns; waitFor loops poll has_value to learn that the call
    // has finished.
    std::optional<QString> result;
    // Runs right after the result is stored, which lets a test start a new call at the exact
    // moment the previous one completes.
    std::function<void()> done;
};

// Callers discard the returned task and read only the Call record, so that record must stay alive
// until the result is written; the fixture keeps its records in the calls vector for the whole
// test.
QCoro::Task<> collect(QCoro::Task<QString> task, Call* call)
{
    call->result = co_await std::move(task);
    if (call->done)
        call->done();
}

// Pumps events until the condition holds or 10 seconds pass, returning false on time-out so the
// surrounding assertion reports a hang instead of blocking forever.
bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 10000); }

void writeFile(const QString& path, const QByteArray& bytes)
{
    // Parent folders are created first so nested paths such as the download cache's .incomplete
    // files can be written in one call.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Fixture that gives each test a fresh cleaner wired to the shared fake runtime, a listening local
// hub server, a temporary caches folder and the virtual clock; tests that need other environment
// settings build their own TranscriptCleaner from the same runtime.
class CleanerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Defaults and the network-monitor variable are cleared on both ends because consent to
        // metered downloads writes both, and a value left over would change later tests.
        TestSupport::resetDefaults();
        qunsetenv("CI_DISABLE_NETWORK_MONITOR");
        runtime = std::make_shared<FakeLanguageModelRuntime>();
        TranscriptCleaner::Environment environment;
        environment.factory = runtime;
        // The lambda reads the fixture's fields on each call, so a test can flip metered or online
        // mid-test and the cleaner's next check sees the change.
        environment.networkAllowsDownloads = [this] { return !metered && online; };
        // Routes every poll of the pipeline to the virtual clock, so waits end in event-loop turns
        // rather than real seconds.
        environment.sleep = [this](std::chrono::milliseconds d, CancelToken c) { return virtualSleep(&clock, d, c); };
        environment.cachesFolder = caches.path();
        environment.hubEndpoint = server.url();
        ASSERT_TRUE(server.listen());
        environment.hubEndpoint = server.url();
        cleaner = std::make_unique<TranscriptCleaner>(environment);
    }

    void TearDown() override
    {
        // Releasing anything a test left held lets pending loads and generations finish, and the
        // cleaner is destroyed only once neither model is loading.
        runtime->releaseLoads();
        runtime->releaseGeneration();
        EXPECT_TRUE(waitFor([&] { return !isLoading(); })) << "a load is still running";
        cleaner.reset();
        qunsetenv("CI_DISABLE_NETWORK_MONITOR");
        TestSupport::resetDefaults();
    }

    // True while either model is loading; TearDown and several sleep hooks wait for it to turn
    // false before going on.
    bool isLoading() const
    {
        return cleaner->loadState() == LoadState::loading || cleaner->rephraseLoadState() == LoadState::loading;
    }

    // Loads both models and waits until they are ready.
    void loadModels()
    {
        // Both preloads start together and the wait returns only when both states are ready, so a
        // failure in either shows up as a time-out.
        cleaner->preload();
        cleaner->preloadRephrase();
        ASSERT_TRUE(waitFor([&] {
            return cleaner->loadState() == LoadState::ready && cleaner->rephraseLoadState() == LoadState::ready;
        }));
    }

    // Starts a call without waiting and returns its record, owned by the calls vector so a pending
    // coroutine can still write to it. Defaults are the message medium, confidence -0.3, the
    // professional tone and a fresh CancelToken; the true flag and the nullopt argument are the
    // same for every fixture call.
    Call* start(const QString& text, Mode mode, Medium medium = Medium::message, float confidence = -0.3f,
                RephraseTone tone = RephraseTone::professional, CancelToken cancel = {})
    {
        calls.push_back(std::make_unique<Call>());
        Call* call = calls.back().get();
        collect(cleaner->clean(text, mode, tone, medium, confidence, true, std::nullopt, cancel), call);
        return call;
    }

    // Blocking form: waits for the answer and returns a marker string if none came within the
    // time-out, so an equality check fails visibly instead of reading an empty optional.
    QString run(const QString& text, Mode mode, Medium medium = Medium::message, float confidence = -0.3f,
                RephraseTone tone = RephraseTone::professional)
    {
        Call* call = start(text, mode, medium, confidence, tone);
        EXPECT_TRUE(waitFor([&] { return call->result.has_value(); }));
        return call->result.value_or(QStringLiteral("<no result>"));
    }

    // Only lines with the cleaner's two prefixes are kept, so logging from other code in the
    // capture cannot upset the exact-list comparisons.
    QStringList cleanLines() const
    {
        QStringList out;
        for (const QString& line : log.lines())
            if (line.startsWith(QLatin1String("[KIV-CLEAN]")) || line.startsWith(QLatin1String("TranscriptCleaner:")))
                out.append(line);
        return out;
    }

    QTemporaryDir caches;
    LocalHttpServer server;
    bool metered = false;
    bool online = true;
    VirtualClock clock;
    std::shared_ptr<FakeLanguageModelRuntime> runtime;
    std::unique_ptr<TranscriptCleaner> cleaner;
    std::vector<std::unique_ptr<Call>> calls;
    TestSupport::LogCapture log;
};

}  // namespace

// ---- Loading ---------------------------------------------------------------------------------

TEST_F(CleanerTest, PreloadLoadsOnceOffTheMainThreadWithProgress)
{
    QList<LoadState> states;
    QList<std::optional<double>> progress;
    QObject::connect(cleaner.get(), &TranscriptCleaner::loadStateChanged, [&] { states.append(cleaner->loadState()); });
    QObject::connect(cleaner.get(), &TranscriptCleaner::cleanProgressChanged,
                     [&] { progress.append(cleaner->cleanProgress()); });
    // The fake load reports 0.25, 0.5, 0.5 and 1.0 before succeeding; the repeated 0.5 is what the
    // silent-store check below relies on.
    runtime->queueLoad(kCleanRepo, {Outcome::Kind::succeed, {}, {0.25, 0.5, 0.5, 1.0}});

    cleaner->preload();
    // The second preload while loading and the third once ready must both be ignored, leaving a
    // single load of the cleanup model.
    cleaner->preload();
    EXPECT_EQ(cleaner->loadState(), LoadState::loading);
    ASSERT_TRUE(waitFor([&] { return cleaner->loadState() == LoadState::ready; }));
    cleaner->preload();

    EXPECT_EQ(runtime->loadCount(kCleanRepo), 1);
    EXPECT_EQ(runtime->loadCount(kRephraseRepo), 0);
    EXPECT_EQ(runtime->loads().at(0).threadName, QString()) << "loaded on the main thread";
    EXPECT_EQ(runtime->loads().at(0).hubRoot, caches.path());
    // Exactly two state signals: the extra preloads cause no further loading transition.
    EXPECT_EQ(states, (QList<LoadState>{LoadState::loading, LoadState::ready}));
    // An equal report is stored silently; the fraction goes away when the load ends.
    EXPECT_EQ(progress, (QList<std::optional<double>>{0.25, 0.5, 1.0, std::nullopt}));
    EXPECT_EQ(cleaner->rephraseLoadState(), LoadState::idle);
    // A successful load writes no cleaner log lines.
    EXPECT_TRUE(cleanLines().isEmpty());
}

TEST_F(CleanerTest, LoadFailuresEndInTheirStateWithOneLine)
{
    struct Case {
        bool rephrase;
        Outcome outcome;
        LoadState state;
        QString line;
    };
    // An offline outcome ends in blockedByMeteredNetwork, not failed, and each line names which
    // model, the state and the runtime's message; the second case reports 0.1 before failing, yet
    // progress must still be cleared.
    const Case cases[] = {
        {false, {Outcome::Kind::fail, QStringLiteral("The model has no weights."), {}}, LoadState::failed,
         u("TranscriptCleaner: model load failed [failed] — The model has no weights.")},
        {false, {Outcome::Kind::offline, QStringLiteral("Paused on this network."), {0.1}},
         LoadState::blockedByMeteredNetwork,
         u("TranscriptCleaner: model load failed [blockedByMeteredNetwork] — Paused on this network.")},
        {true, {Outcome::Kind::fail, QStringLiteral("The model's config.json is damaged."), {}}, LoadState::failed,
         u("TranscriptCleaner: rephrase model load failed [failed] — The model's config.json is damaged.")},
        {true, {Outcome::Kind::offline, QStringLiteral("Paused."), {}}, LoadState::blockedByMeteredNetwork,
         u("TranscriptCleaner: rephrase model load failed [blockedByMeteredNetwork] — Paused.")},
    };
    for (const Case& c : cases) {
        TestSupport::LogCapture lines;
        TranscriptCleaner::Environment environment;
        environment.factory = runtime;
        environment.cachesFolder = caches.path();
        // Each case gets its own cleaner so both states start idle; its first load consumes the
        // queued outcome, and the reload at the end gets the runtime's default outcome, which must
        // succeed for the ready wait to pass.
        TranscriptCleaner own(environment);
        runtime->queueLoad(c.rephrase ? kRephraseRepo : kCleanRepo, c.outcome);
        c.rephrase ? own.preloadRephrase() : own.preload();
        const auto state = [&] { return c.rephrase ? own.rephraseLoadState() : own.loadState(); };
        ASSERT_TRUE(waitFor([&] { return state() != LoadState::loading; }));
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(c.rephrase ? own.rephraseProgress() : own.cleanProgress(), std::nullopt);
        EXPECT_EQ(lines.lines(), QStringList{c.line});
        // A failed or blocked model loads again on the next request.
        c.rephrase ? own.preloadRephrase() : own.preload();
        EXPECT_EQ(state(), LoadState::loading);
        ASSERT_TRUE(waitFor([&] { return state() == LoadState::ready; }));
    }
}

TEST_F(CleanerTest, AMachineThatCannotRunTheModelsGivesUnsupportedForCleanupOnly)
{
    // With no usable processor path the cleanup preload reaches unsupportedHardware synchronously,
    // without asking the runtime, and the repeated preload emits no second signal.
    runtime->setProcessorPath(false);
    QSignalSpy changes(cleaner.get(), &TranscriptCleaner::loadStateChanged);
    cleaner->preload();
    cleaner->preload();
    EXPECT_EQ(cleaner->loadState(), LoadState::unsupportedHardware);
    EXPECT_EQ(changes.count(), 1);
    // The rewriting preload does not look at the processor; its load fails in the runtime.
    cleaner->preloadRephrase();
    EXPECT_EQ(cleaner->rephraseLoadState(), LoadState::loading);
    ASSERT_TRUE(waitFor([&] { return cleaner->rephraseLoadState() != LoadState::loading; }));
    EXPECT_EQ(cleaner->rephraseLoadState(), LoadState::failed);
    EXPECT_EQ(runtime->loadCount(kCleanRepo), 0);
    EXPECT_EQ(cleanLines(), QStringList{u("TranscriptCleaner: rephrase model load failed [failed] — The language "
                                          "models cannot run on this computer.")});
    // Transcripts come back as they were given, untrimmed, without a load.
    EXPECT_EQ(run(QStringLiteral("  hello there world  "), Mode::clean), QStringLiteral("  hello there world  "));
    EXPECT_EQ(run(QStringLiteral(" hello there world "), Mode::rephrase), QStringLiteral(" hello there world "));
    // The runtime refused before fetching anything.
    EXPECT_EQ(runtime->loadCount(kCleanRepo), 0);
    EXPECT_EQ(runtime->loadCount(kRephraseRepo), 0);
    EXPECT_TRUE(runtime->generations().isEmpty());
}

TEST_F(CleanerTest, TooLittleMemoryForTheCleanupModelCountsAsUnsupported)
{
    // The fake reports 4 GiB of physical memory (4 << 30 bytes) while the cleanup model is set to
    // need 5 GiB, so the check rules it out before any load.
    auto info = std::make_shared<FakeSystemInfo>(SystemFacts{std::nullopt, 4ull << 30, false});
    const TestSupport::ScopedShared<SystemInfo> sharedSystemInfo{info};
    runtime->setMemoryNeed(kCleanRepo, 5ll << 30);
    cleaner->preload();
    EXPECT_EQ(cleaner->loadState(), LoadState::unsupportedHardware);
    // Raising memory to 8 GiB afterwards changes nothing, so the verdict is kept rather than
    // checked again.
    info->reported.physicalMemory = 8ull << 30;
    // Once unsupported, it stays so for the life of the process.
    cleaner->preload();
    EXPECT_EQ(cleaner->loadState(), LoadState::unsupportedHardware);
    EXPECT_EQ(runtime->loadCount(kCleanRepo), 0);
}

TEST_F(CleanerTest, ProgressThatArrivesAfterItsLoadIsIgnored)
{
    runtime->queueLoad(kCleanRepo, {Outcome::Kind::fail, QStringLiteral("No."), {0.5}});
    cleaner->preload();
    ASSERT_TRUE(waitFor([&] { return cleaner->loadState() == LoadState::failed; }));
    // The first load's progress callback is kept and called twice more: after its load failed, and
    // while a second load runs; only the current load's reports may change cleanProgress.
    const LanguageModelFactory::Progress first = runtime->loads().at(0).progress;
    first(0.75);
    QCoreApplication::processEvents();
    EXPECT_EQ(cleaner->cleanProgress(), std::nullopt);

    // Held loads stay in loading until released, which gives the second load a window in which to
    // receive progress.
    runtime->holdLoads();
    cleaner->preload();
    ASSERT_TRUE(waitFor([&] { return runtime->heldLoads() == 1; }));
    runtime->loads().at(1).progress(0.2);
    first(0.9);  // the earlier load, late
    // Waits for the 0.2 report to arrive through the event loop, then one more pass lets any late
    // 0.9 land; the value must still be 0.2.
    ASSERT_TRUE(waitFor([&] { return cleaner->cleanProgress().has_value(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(cleaner->cleanProgress(), 0.2);
    runtime->releaseLoads();
    ASSERT_TRUE(waitFor([&] { return cleaner->loadState() == LoadState::ready; }));
    // Once the load is ready even the current load's callback is ignored and the fraction stays
    // cleared.
    runtime->loads().at(1).progress(1.0);
    QCoreApplication::processEvents();
    EXPECT_EQ(cleaner->cleanProgress(), std::nullopt);
}

TEST_F(CleanerTest, SnapshotFoldersTellCompleteFromPartial)
{
    struct Case {
        const char* name;
        QStringList files;  // relative paths written into the folder
        bool downloaded;
        bool partial;
    };
    // A download needs config.json plus a top-level .safetensors file, and sharded names count
    // while weights in a subfolder do not; an .incomplete file under the download cache marks a
    // partial download and also makes the folder not downloaded, while a .metadata file there does
    // neither.
    const Case cases[] = {
        {"complete", {QStringLiteral("config.json"), QStringLiteral("model.safetensors")}, true, false},
        {"sharded", {QStringLiteral("config.json"), QStringLiteral("model-00001-of-00002.safetensors")}, true, false},
        {"only config", {QStringLiteral("config.json")}, false, false},
        {"no config", {QStringLiteral("model.safetensors")}, false, false},
        {"weights in a subfolder", {QStringLiteral("config.json"), QStringLiteral("sub/model.safetensors")}, false,
         false},
        {"interrupted",
         {QStringLiteral("config.json"), QStringLiteral("model.safetensors"),
          QStringLiteral(".cache/huggingface/download/tokenizer.json.incomplete")},
         false, true},
        {"partial only", {QStringLiteral(".cache/huggingface/download/model.safetensors.incomplete")}, false, true},
        {"finished cache", {QStringLiteral("config.json"), QStringLiteral("model.safetensors"),
                            QStringLiteral(".cache/huggingface/download/model.safetensors.metadata")},
         true, false},
    };
    for (const Case& c : cases) {
        QTemporaryDir folder;
        for (const QString& file : c.files)
            writeFile(folder.filePath(file), "{}");
        EXPECT_EQ(TranscriptCleaner::modelIsDownloaded(folder.path()), c.downloaded) << c.name;
        EXPECT_EQ(TranscriptCleaner::hasPartialDownload(folder.path()), c.partial) << c.name;
    }
    EXPECT_FALSE(TranscriptCleaner::modelIsDownloaded(caches.filePath(QStringLiteral("missing"))));
    EXPECT_FALSE(TranscriptCleaner::hasPartialDownload(caches.filePath(QStringLiteral("missing"))));

    // A folder that cannot be listed answers false.
    QTemporaryDir locked;
    writeFile(locked.filePath(QStringLiteral("config.json")), "{}");
    writeFile(locked.filePath(QStringLiteral("model.safetensors")), "x");
    // Removing read permission makes the folder unlistable; the check runs only if listing really
    // comes back empty, since some accounts, such as root, can still list it.
    QFile::setPermissions(locked.path(), QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (QDir(locked.path()).entryList(QDir::Files).isEmpty()) {
        EXPECT_FALSE(TranscriptCleaner::modelIsDownloaded(locked.path()));
    }
    // Read permission is restored so the temporary folder can be removed when it goes out of
    // scope.
    QFile::setPermissions(locked.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // The rewriting model's folder sits under models/ followed by its repository name inside the
    // caches folder.
    EXPECT_EQ(cleaner->rephraseModelDirectory(),
              caches.path() + QStringLiteral("/models/mlx-community/Qwen3-4B-Instruct-2507-4bit"));
}

// A metered network holds the download back until the network changes or the user agrees; the
// hub client itself refuses, and the consent reaches it through the environment.
TEST_F(CleanerTest, MeteredNetworkBlocksUntilRetriedOrAllowed)
{
    // These routes serve the two files the fake runtime is told to download, so an allowed load
    // really fetches them from the local server.
    server.route(QStringLiteral("/") + kCleanRepo + QStringLiteral("/resolve/main/config.json"),
                 LocalHttpServer::Response::ok("{}"));
    server.route(QStringLiteral("/") + kCleanRepo + QStringLiteral("/resolve/main/model.safetensors"),
                 LocalHttpServer::Response::ok("weights"));
    runtime->setDownloadFiles(kCleanRepo, {{QStringLiteral("config.json")}, {QStringLiteral("model.safetensors")}});
    metered = true;

    cleaner->preload();
    ASSERT_TRUE(waitFor([&] { return cleaner->loadState() != LoadState::loading; }));
    EXPECT_EQ(cleaner->loadState(), LoadState::blockedByMeteredNetwork);
    ASSERT_EQ(cleanLines().size(), 1);
    EXPECT_TRUE(cleanLines().at(0).startsWith(u("TranscriptCleaner: model load failed [blockedByMeteredNetwork] — ")));
    // The refusal happens before any request reaches the server.
    EXPECT_TRUE(server.requests().isEmpty());

    // Still metered: the retry is refused again.
    cleaner->retryBlockedDownloads();
    // The retry puts the blocked model back into loading synchronously and asks the runtime again,
    // bringing the count to 2.
    EXPECT_EQ(cleaner->loadState(), LoadState::loading);
    ASSERT_TRUE(waitFor([&] { return cleaner->loadState() != LoadState::loading; }));
    EXPECT_EQ(cleaner->loadState(), LoadState::blockedByMeteredNetwork);
    EXPECT_EQ(runtime->loadCount(kCleanRepo), 2);

    // Consent stores the allowMeteredModelDownloads default, sets the monitor variable to 1 and
    // restarts the blocked load; metered is still true here, so the download goes ahead only
    // because of the consent.
    cleaner->allowMeteredDownloadsAndRetry();
    EXPECT_EQ(UserDefaults::standard().boolValue(QStringLiteral("allowMeteredModelDownloads")), true);
    EXPECT_EQ(qEnvironmentVariable("CI_DISABLE_NETWORK_MONITOR"), QStringLiteral("1"));
    EXPECT_EQ(cleaner->loadState(), LoadState::loading);
    // Nothing of the rewriting model is on disk, so it is left alone.
    EXPECT_EQ(cleaner->rephraseLoadState(), LoadState::idle);
    ASSERT_TRUE(waitFor([&] { return cleaner->loadState() != LoadState::loading; }));
    EXPECT_EQ(cleaner->loadState(), LoadState::ready);
    // The fetched files now satisfy the downloaded probe in the model's folder.
    EXPECT_TRUE(TranscriptCleaner::modelIsDownloaded(caches.filePath(QStringLiteral("models/") + kCleanRepo)));

    // A ready model is not retried.
    cleaner->retryBlockedDownloads();
    // The count stays at 3, the consented load being the third.
    EXPECT_EQ(runtime->loadCount(kCleanRepo), 3);
}

// Offline is held back like metered: the hub client declines before any request, the load ends
// blocked rather than failed, and it resumes once the network is online and unmetered.
TEST_F(CleanerTest, NetworksThatMayNotCarryDownloadsHoldTheLoadBack)
{
    server.route(QStringLiteral("/") + kCleanRepo + QStringLiteral("/resolve/main/config.json"),
                 LocalHttpServer::Response::ok("{}"));
    server.route(QStringLiteral("/") + kCleanRepo + QStringLiteral("/resolve/main/model.safetensors"),
                 LocalHttpServer::Response::ok("weights"));
    runtime->setDownloadFiles(kCleanRepo, {{QStringLiteral("config.json")}, {QStringLiteral("model.safetensors")}});
    // Offline, metered and both together each count as a network that may not carry downloads.
    const struct {
        const char* name;
        bool metered, online;
    } cases[] = {
        {"offline", false, false},
        {"metered", true, true},
        {"metered and offline", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        TranscriptCleaner::Environment environment;
        environment.factory = runtime;
        environment.networkAllowsDownloads = [this] { return !metered && online; };
        environment.cachesFolder = root.path();
        environment.hubEndpoint = server.url();
        // A cleaner with a fresh root per case, so files fetched in an earlier case cannot make
        // the model look downloaded.
        TranscriptCleaner own(environment);
        metered = c.metered;
        online = c.online;
        // Requests are compared with the count before this case because the server's request log
        // is shared by all cases.
        const qsizetype requestsBefore = server.requests().size();
        own.preload();
        ASSERT_TRUE(waitFor([&] { return own.loadState() != LoadState::loading; }));
        EXPECT_EQ(own.loadState(), LoadState::blockedByMeteredNetwork);
        EXPECT_EQ(server.requests().size(), requestsBefore);

        // The network comes back good: the held-back load goes on.
        metered = false;
        online = true;
        own.retryBlockedDownloads();
        ASSERT_TRUE(waitFor([&] { return own.loadState() != LoadState::loading; }));
        EXPECT_EQ(own.loadState(), LoadState::ready);
        // More requests than before shows that the retry really downloaded.
        EXPECT_GT(server.requests().size(), requestsBefore);
    }
}

// At start-up the network's first report may still be on its way: no load asks the network
// before it is known, so a metered network is never taken for an unmetered one.
TEST_F(CleanerTest, NoDownloadStartsBeforeTheNetworksFirstState)
{
    server.route(QStringLiteral("/") + kCleanRepo + QStringLiteral("/resolve/main/config.json"),
                 LocalHttpServer::Response::ok("{}"));
    server.route(QStringLiteral("/") + kCleanRepo + QStringLiteral("/resolve/main/model.safetensors"),
                 LocalHttpServer::Response::ok("weights"));
    runtime->setDownloadFiles(kCleanRepo, {{QStringLiteral("config.json")}, {QStringLiteral("model.safetensors")}});
    // The cleaner waits on this promise's future before it may consult networkAllowsDownloads; the
    // future stays pending until finish() is called.
    QPromise<void> firstReport;
    firstReport.start();
    bool known = false;
    TranscriptCleaner::Environment environment;
    environment.factory = runtime;
    // Until the first report the network reads as good, as the status object's initial values do.
    environment.networkAllowsDownloads = [&] { return !known || !metered; };
    environment.networkKnown = [&] { return firstReport.future(); };
    environment.cachesFolder = caches.path();
    environment.hubEndpoint = server.url();
    TranscriptCleaner own(environment);

    own.preload();
    // Twenty event-loop passes give a load every chance to start; the model must stay in loading
    // with no runtime load requested.
    for (int turn = 0; turn < 20; ++turn)
        QCoreApplication::processEvents();
    EXPECT_EQ(own.loadState(), LoadState::loading);
    EXPECT_EQ(runtime->loadCount(kCleanRepo), 0);

    // The first report: metered.
    metered = true;
    known = true;
    firstReport.finish();
    ASSERT_TRUE(waitFor([&] { return own.loadState() != LoadState::loading; }));
    EXPECT_EQ(own.loadState(), LoadState::blockedByMeteredNetwork);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(CleanerTest, ConsentAlsoResumesABlockedOrPartialRewritingModel)
{
    struct Case {
        const char* name;
        bool blocked;       // the rewriting model was refused before
        bool partialFolder; // its folder holds an unfinished download
        bool loads;
    };
    // Consent reloads the rewriting model only when it was blocked or its folder already holds
    // something, and leaves an untouched one idle.
    const Case cases[] = {
        {"blocked", true, false, true},
        {"partial", false, true, true},
        {"untouched", false, false, false},
    };
    for (const Case& c : cases) {
        QTemporaryDir root;
        TranscriptCleaner::Environment environment;
        environment.factory = runtime;
        environment.cachesFolder = root.path();
        TranscriptCleaner own(environment);
        if (c.blocked) {
            runtime->queueLoad(kRephraseRepo, {Outcome::Kind::offline, QStringLiteral("Paused."), {}});
            own.preloadRephrase();
            ASSERT_TRUE(waitFor([&] { return own.rephraseLoadState() == LoadState::blockedByMeteredNetwork; }));
        }
        if (c.partialFolder)
            writeFile(own.rephraseModelDirectory() + QStringLiteral("/config.json"), "{}");
        // Counted before consent because the blocked case has already loaded once.
        const int before = runtime->loadCount(kRephraseRepo);
        own.allowMeteredDownloadsAndRetry();
        EXPECT_EQ(own.rephraseLoadState() == LoadState::loading, c.loads) << c.name;
        ASSERT_TRUE(waitFor([&] {
            return own.loadState() != LoadState::loading && own.rephraseLoadState() != LoadState::loading;
        }));
        EXPECT_EQ(runtime->loadCount(kRephraseRepo) - before, c.loads ? 1 : 0) << c.name;
    }
}

// An interrupted download of the rewriting model resumes where it stopped.
TEST_F(CleanerTest, ResumesAnInterruptedRewritingDownloadFromItsPartialFile)
{
    // 128 KiB of weights in two distinguishable halves, served with range support so a resumed
    // request can start mid-file.
    const QByteArray weights = QByteArray(64 * 1024, 'w') + QByteArray(64 * 1024, 'x');
    server.routeRanged(QStringLiteral("/") + kRephraseRepo + QStringLiteral("/resolve/main/model.safetensors"), weights);
    server.route(QStringLiteral("/") + kRephraseRepo + QStringLiteral("/resolve/main/config.json"),
                 LocalHttpServer::Response::ok("{}"));
    runtime->setDownloadFiles(kRephraseRepo, {{QStringLiteral("config.json")}, {QStringLiteral("model.safetensors")}});

    // No folder: the download never started, so nothing resumes.
    cleaner->resumeRephraseDownloadIfPartial();
    EXPECT_EQ(cleaner->rephraseLoadState(), LoadState::idle);

    const QString folder = cleaner->rephraseModelDirectory();
    writeFile(folder + QStringLiteral("/config.json"), "{}");
    // The partial file holds exactly the first 64 KiB, so the resumed request must ask for bytes
    // from 65536 on.
    writeFile(folder + QStringLiteral("/.cache/huggingface/download/model.safetensors.incomplete"), weights.left(64 * 1024));
    EXPECT_FALSE(TranscriptCleaner::modelIsDownloaded(folder));

    cleaner->resumeRephraseDownloadIfPartial();
    // Resuming starts asynchronously, so the loading state is awaited before waiting for it to
    // end.
    ASSERT_TRUE(waitFor([&] { return cleaner->rephraseLoadState() == LoadState::loading; }));
    ASSERT_TRUE(waitFor([&] { return cleaner->rephraseLoadState() != LoadState::loading; }));
    EXPECT_EQ(cleaner->rephraseLoadState(), LoadState::ready);
    EXPECT_EQ(cleanLines(), QStringList{QStringLiteral("TranscriptCleaner: resuming interrupted rephrase model download")});

    QList<LocalHttpServer::Request> weightRequests;
    // Only GET requests for the weights are counted; requests for config.json or with other
    // methods are left out.
    for (const LocalHttpServer::Request& r : server.requests())
        if (r.path.endsWith(QLatin1String("model.safetensors")) && r.method == "GET")
            weightRequests.append(r);
    ASSERT_EQ(weightRequests.size(), 1);
    // The range is open-ended from the partial file's length: 64 * 1024 = 65536.
    EXPECT_EQ(weightRequests.at(0).header("range"), QByteArray("bytes=65536-"));
    QFile done(folder + QStringLiteral("/model.safetensors"));
    ASSERT_TRUE(done.open(QIODevice::ReadOnly));
    // The finished file equals both halves, so the 64 KiB already on disk were kept and the rest
    // appended.
    EXPECT_EQ(done.readAll(), weights);
    EXPECT_TRUE(TranscriptCleaner::modelIsDownloaded(folder));

    // Complete now: nothing to resume.
    cleaner->resumeRephraseDownloadIfPartial();
    // Still one load: the last call found a complete folder and started nothing.
    EXPECT_EQ(runtime->loadCount(kRephraseRepo), 1);
}

// The rewriting model's folder is checked at every start; the check parses its tokenizer
// (megabytes), so it runs on the thread pool while the main thread goes on.
TEST_F(CleanerTest, TheStartUpFolderCheckRunsOffTheMainThread)
{
    // Shares the fake runtime as the process-wide factory for this scope, since the folder check
    // goes through it and records whether it ran on the main thread.
    const TestSupport::ScopedShared<LanguageModelFactory> sharedLanguageModelFactory{runtime};
    const QString folder = cleaner->rephraseModelDirectory();
    writeFile(folder + QStringLiteral("/config.json"), "{}");
    writeFile(folder + QStringLiteral("/model.safetensors"), "weights");
    cleaner->resumeRephraseDownloadIfPartial();
    EXPECT_TRUE(waitFor([&] { return !runtime->folderChecksOnMainThread().isEmpty(); }));
    // Exactly one check was made, and it was not on the main thread.
    EXPECT_EQ(runtime->folderChecksOnMainThread(), QList<bool>{false});
    EXPECT_EQ(cleaner->rephraseLoadState(), LoadState::idle);  // downloaded: nothing to resume
}

// ---- The generation gate -----------------------------------------------------------------------

TEST_F(CleanerTest, OneGenerationAtATimeAndWaitersInTheirOrder)
{
    loadModels();
    // The first answer is held inside generation, so the three later calls arrive while the gate
    // is taken.
    FakeLanguageModelRuntime::Answer held;
    held.tokens = {QStringLiteral("First"), QStringLiteral(" one.")};
    held.holdAfter = 0;
    runtime->queueAnswer(held);
    // The remaining answers are consumed in generation order, so each caller's result also shows
    // the order in which the gate let them through.
    for (const char* answer : {"Second one.", "Third one.", "Fourth one."})
        runtime->queueAnswer(QStringList{u(answer)});

    Call* first = start(QStringLiteral("first one"), Mode::clean);
    ASSERT_TRUE(waitFor([&] { return runtime->generationHeld(); }));
    Call* second = start(QStringLiteral("second one"), Mode::rephrase);
    Call* third = start(QStringLiteral("third one"), Mode::clean);
    Call* fourth = start(QStringLiteral("fourth one"), Mode::rephrase);
    QCoreApplication::processEvents();
    // Only the held generation has started; cleanup and rewriting calls wait on the same gate.
    EXPECT_EQ(runtime->generations().size(), 1) << "the others wait for the gate";
    runtime->releaseGeneration();
    ASSERT_TRUE(waitFor([&] { return fourth->result.has_value(); }));

    EXPECT_EQ(first->result, QStringLiteral("First one."));
    EXPECT_EQ(second->result, QStringLiteral("Second one."));
    EXPECT_EQ(third->result, QStringLiteral("Third one."));
    EXPECT_EQ(fourth->result, QStringLiteral("Fourth one."));
    QStringList order;
    for (const auto& g : runtime->generations())
        order.append(g.messages.last().content);
    EXPECT_EQ(order, (QStringList{QStringLiteral("first one"), QStringLiteral("second one"), QStringLiteral("third one"),
                                  QStringLiteral("fourth one")}));
    // The fake records peak concurrency and the thread of each generation: never more than one at
    // a time and none on the main thread.
    EXPECT_EQ(runtime->maxConcurrentGenerations(), 1);
    for (const auto& g : runtime->generations())
        EXPECT_FALSE(g.onMainThread);
}

// The woken waiter runs later, from the event loop: a call that arrives in between takes the
// gate first and the woken one waits again.
TEST_F(CleanerTest, ACallerArrivingAsTheGateOpensGoesFirst)
{
    loadModels();
    FakeLanguageModelRuntime::Answer held;
    held.tokens = {QStringLiteral("One.")};
    held.holdAfter = 0;
    // Answers are queued as one, three, two because the call started from first's done hook is
    // expected to generate before the second call that was already waiting.
    runtime->queueAnswer(held);
    runtime->queueAnswer(QStringList{QStringLiteral("Three.")});
    runtime->queueAnswer(QStringList{QStringLiteral("Two.")});

    Call* first = start(QStringLiteral("one"), Mode::clean);
    ASSERT_TRUE(waitFor([&] { return runtime->generationHeld(); }));
    Call* second = start(QStringLiteral("two"), Mode::clean);
    Call* third = nullptr;
    // Runs as the first call completes, after the gate has opened but before the woken waiter
    // resumes from the event loop.
    first->done = [&] { third = start(QStringLiteral("three"), Mode::clean); };
    runtime->releaseGeneration();
    ASSERT_TRUE(waitFor([&] { return second->result.has_value() && third && third->result.has_value(); }));
    QStringList order;
    for (const auto& g : runtime->generations())
        order.append(g.messages.last().content);
    EXPECT_EQ(order, (QStringList{QStringLiteral("one"), QStringLiteral("three"), QStringLiteral("two")}));
    EXPECT_EQ(second->result, QStringLiteral("Two."));
    EXPECT_EQ(third->result, QStringLiteral("Three."));
}

TEST_F(CleanerTest, CancelStopsTheRunningGenerationAtItsNextTokenAndDropsWaiters)
{
    loadModels();
    FakeLanguageModelRuntime::Answer held;
    held.tokens = {QStringLiteral("Send"), QStringLiteral(" the"), QStringLiteral(" report"), QStringLiteral(" now.")};
    held.holdAfter = 1;
    runtime->queueAnswer(held);

    Call* running = start(QStringLiteral("send the report now please"), Mode::rephrase, Medium::chat);
    ASSERT_TRUE(waitFor([&] { return runtime->generationHeld(); }));
    Call* waiting = start(QStringLiteral("another dictation here"), Mode::clean);
    QCoreApplication::processEvents();
    // cancelGeneration raises the epoch by one synchronously on every call, whether or not
    // anything is running.
    const int epoch = cleaner->generationEpoch();
    cleaner->cancelGeneration();
    EXPECT_EQ(cleaner->generationEpoch(), epoch + 1);
    runtime->releaseGeneration();
    ASSERT_TRUE(waitFor([&] { return running->result.has_value() && waiting->result.has_value(); }));

    const auto generations = runtime->generations();
    ASSERT_EQ(generations.size(), 1) << "no retry after a cancel, and the waiter never generates";
    // The held generation yielded two tokens before its stop callback saw the cancel, and no retry
    // followed.
    EXPECT_EQ(generations.at(0).tokensGenerated, 2);
    EXPECT_TRUE(generations.at(0).stoppedByCallback);
    // The partial answer goes through the remaining steps; the caller drops it by its own epoch.
    EXPECT_EQ(running->result, QStringLiteral("Send the"));
    // The waiter is dropped without generating and gets its own input back unchanged.
    EXPECT_EQ(waiting->result, QStringLiteral("another dictation here"));
    // Cancels write no log lines.
    EXPECT_TRUE(cleanLines().isEmpty());

    // Twice in a row with nothing running: the epoch grows by two, and the stale flag stops nothing.
    cleaner->cancelGeneration();
    cleaner->cancelGeneration();
    EXPECT_EQ(cleaner->generationEpoch(), epoch + 3);
    runtime->queueAnswer({QStringLiteral("Fresh"), QStringLiteral(" answer.")});
    EXPECT_EQ(run(QStringLiteral("fresh answer"), Mode::clean), QStringLiteral("Fresh answer."));
    // A fresh call runs to its end: the earlier cancels do not reach it.
    EXPECT_FALSE(runtime->generations().last().stoppedByCallback);
}

// The caller's token (the round's time-out) stops a running generation too; its half answer is
// not used.
TEST_F(CleanerTest, CallersCancelStopsTheGenerationAndKeepsTheInput)
{
    loadModels();
    FakeLanguageModelRuntime::Answer held;
    held.tokens = {QStringLiteral("Send"), QStringLiteral(" the"), QStringLiteral(" report"), QStringLiteral(" now.")};
    held.holdAfter = 1;
    runtime->queueAnswer(held);
    CancelToken cancel;
    Call* running = start(QStringLiteral("send the report now please"), Mode::rephrase, Medium::chat, -0.3f,
                          RephraseTone::professional, cancel);
    ASSERT_TRUE(waitFor([&] { return runtime->generationHeld(); }));
    // Only the caller's own token is cancelled, not the cleaner's epoch, while the generation is
    // held.
    cancel.cancel();
    runtime->releaseGeneration();
    ASSERT_TRUE(waitFor([&] { return running->result.has_value(); }));
    const auto generations = runtime->generations();
    ASSERT_EQ(generations.size(), 1) << "no retry after a cancel";
    EXPECT_EQ(generations.at(0).tokensGenerated, 2);
    EXPECT_TRUE(generations.at(0).stoppedByCallback);
    // Unlike the cleaner-wide cancel above, which let the partial answer through, the caller's
    // cancel gives back the untouched input.
    EXPECT_EQ(running->result, QStringLiteral("send the report now please"));
}

// ---- The pipeline ------------------------------------------------------------------------------

TEST_F(CleanerTest, CleanupSendsInstructionsPairsAndTheTrimmedTranscript)
{
    loadModels();
    UserDefaults::standard().setBool(QStringLiteral("removeFillerWords"), true);
    // The answer arrives in two tokens wrapped in quotes; the expected result has the quotes
    // stripped and no surrounding space.
    runtime->queueAnswer({QStringLiteral("\"Remind me"), QStringLiteral(" to call mom at 6 PM.\"")});
    const QString result = run(QStringLiteral("  remind me to call mom at six pm \n"), Mode::clean, Medium::notes, -0.5f);
    EXPECT_EQ(result, QStringLiteral("Remind me to call mom at 6 PM.")) << "sanitised and trimmed";

    const auto generation = runtime->generations().at(0);
    EXPECT_EQ(generation.repository, kCleanRepo);
    const QList<ChatMessage>& m = generation.messages;
    // One system message, nine example user and assistant pairs, and the transcript: 1 + 18 + 1 =
    // 20 messages.
    ASSERT_EQ(m.size(), 1 + 2 * 9 + 1);
    EXPECT_EQ(m.at(0).role, ChatMessage::Role::system);
    EXPECT_EQ(m.at(0).content,
              TranscriptCleaner::systemText(Mode::clean, RephraseTone::professional, Medium::notes, -0.5f, true, {}));
    const auto pairs = TranscriptCleaner::cleanExamplePairs();
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(m.at(1 + 2 * i), (ChatMessage{ChatMessage::Role::user, pairs.at(i).first}));
        EXPECT_EQ(m.at(2 + 2 * i), (ChatMessage{ChatMessage::Role::assistant, pairs.at(i).second}));
    }
    // The first pair's literal text is checked as well, so the order of the examples is pinned
    // down and not only their agreement with cleanExamplePairs.
    EXPECT_EQ(m.at(1).content, QStringLiteral("um so testing one two three"));
    EXPECT_EQ(m.at(2).content, QStringLiteral("Testing one, two, three."));
    // The last message is the trimmed transcript, without the leading spaces or the trailing
    // newline.
    EXPECT_EQ(m.last(), (ChatMessage{ChatMessage::Role::user, QStringLiteral("remind me to call mom at six pm")}));

    // Cleanup decodes greedily with a 96-token cap for this short input; every other parameter
    // keeps its default, so topP is 1 and there is no repetition penalty, KV quantisation or KV
    // size limit.
    GenerateParameters expected;
    expected.maxTokens = 96;
    expected.temperature = 0.0f;
    EXPECT_EQ(generation.parameters, expected);
    EXPECT_EQ(generation.parameters.topP, 1.0f);
    EXPECT_FALSE(generation.parameters.repetitionPenalty.has_value());
    EXPECT_FALSE(generation.parameters.kvBits.has_value());
    EXPECT_FALSE(generation.parameters.maxKVSize.has_value());
}

TEST_F(CleanerTest, RewritingSendsOnlyTheSystemTextAndTheTranscript)
{
    loadModels();
    UserDefaults::standard().setString(QStringLiteral("rephrasePromptExtension"), QStringLiteral("Sign as Sam."));
    // Each tone is tried, and rewriting sends no example pairs, only the system text and the
    // transcript.
    for (RephraseTone tone : RephraseTone::allCases()) {
        runtime->queueAnswer(QStringList{QStringLiteral("Could we move the call to Friday?")});
        EXPECT_EQ(run(QStringLiteral("can we move the call to friday"), Mode::rephrase, Medium::email, -0.9f, tone),
                  QStringLiteral("Could we move the call to Friday?"));
        const auto generation = runtime->generations().last();
        EXPECT_EQ(generation.repository, kRephraseRepo);
        ASSERT_EQ(generation.messages.size(), 2);
        // The expected system text uses confidence 0 though the call passed -0.9, so the rewriting
        // prompt does not depend on the confidence value.
        EXPECT_EQ(generation.messages.at(0).content,
                  TranscriptCleaner::systemText(Mode::rephrase, tone, Medium::email, 0.0f, true, {}));
        EXPECT_EQ(generation.messages.at(1).content, QStringLiteral("can we move the call to friday"));
        EXPECT_EQ(generation.parameters.maxTokens, 96);
        // The temperature must fall between the tone's lowest and highest step; the exact step is
        // not fixed by this test.
        const float t = generation.parameters.temperature;
        EXPECT_GE(t, tone.temperature(0));
        EXPECT_LE(t, tone.temperature(RephraseTone::temperatureSteps));
    }
}

// A long dictation is capped by the token limit of its mode and medium.
TEST_F(CleanerTest, ALongDictationIsCapped)
{
    loadModels();
    // 10000 characters of repeated words, long enough that every mode is held to its cap.
    QString longText;
    while (longText.size() < 10000)
        longText += QStringLiteral("the quick brown fox jumps over the lazy dog ");
    longText.truncate(10000);
    run(longText, Mode::clean, Medium::docs);
    run(longText, Mode::rephrase, Medium::email);
    run(longText, Mode::rephrase, Medium::message);
    const auto generations = runtime->generations();
    ASSERT_GE(generations.size(), 3);
    // The caps: 512 tokens for cleanup in docs and 700 for rewriting in both email and message.
    EXPECT_EQ(generations.at(0).parameters.maxTokens, 512);
    EXPECT_EQ(generations.at(1).parameters.maxTokens, 700);
    EXPECT_EQ(generations.last().parameters.maxTokens, 700);
}

TEST_F(CleanerTest, RewritingRetriesAnEmptyOrEchoedAnswerOnce)
{
    loadModels();
    struct Case {
        const char* name;
        QString input;
        QStringList answers;   // first, then the retry's (when any)
        int generations;
        QString result;
    };
    // An empty, blank or echoed answer (the same words apart from letter case) gets exactly one
    // retry; an echoed retry is still returned, while a retry with nothing usable gives back the
    // untrimmed input.
    const Case cases[] = {
        {"different", u("see you at six"), {u("See you at 6pm!")}, 1, u("See you at 6pm!")},
        {"empty", u("see you at six"), {u(""), u("See you at 6pm!")}, 2, u("See you at 6pm!")},
        {"blank", u("see you at six"), {u(" \n\t\u0007 "), u("See you at 6pm!")}, 2, u("See you at 6pm!")},
        {"echo", u("see you at six"), {u("See You At Six"), u("Catch you at 6pm!")}, 2, u("Catch you at 6pm!")},
        {"echo twice", u(" see you at six "), {u("SEE YOU AT SIX"), u("see you at six")}, 2, u("see you at six")},
        {"empty twice", u(" see you at six "), {u(""), u("  ")}, 2, u(" see you at six ")},
    };
    for (const Case& c : cases) {
        const int before = int(runtime->generations().size());
        for (const QString& answer : c.answers)
            runtime->queueAnswer(QStringList{answer});
        EXPECT_EQ(run(c.input, Mode::rephrase, Medium::message), c.result) << c.name;
        const auto generations = runtime->generations();
        ASSERT_EQ(generations.size() - before, c.generations) << c.name;
        if (c.generations == 2) {
            // The retry runs at temperature 0.5 with the same messages and the same token cap as
            // the first attempt.
            EXPECT_EQ(generations.last().parameters.temperature, 0.5f) << c.name;
            EXPECT_EQ(generations.last().messages, generations.at(before).messages) << c.name;
            EXPECT_EQ(generations.last().parameters.maxTokens, generations.at(before).parameters.maxTokens);
        }
    }
    // Retries write no log lines.
    EXPECT_TRUE(cleanLines().isEmpty());
}

TEST_F(CleanerTest, ARewriteMustKeepTheDictatedQuestion)
{
    loadModels();
    struct Case {
        QString input;
        QString answer;
        QString result;
        bool rejected;
    };
    // A dictated question must stay a question: a statement in answer is rejected and the raw
    // input comes back untrimmed, while a question for a question, or a statement for a statement,
    // passes.
    const Case cases[] = {
        {u(" are we still on for lunch? "), u("We are still on for lunch."), u(" are we still on for lunch? "), true},
        {u("are we still on for lunch?"), u("Are we still good for lunch?"), u("Are we still good for lunch?"), false},
        {u("we are still on for lunch"), u("We're still on for lunch."), u("We're still on for lunch."), false},
    };
    for (const Case& c : cases) {
        TestSupport::LogCapture lines;
        runtime->queueAnswer(QStringList{c.answer});
        EXPECT_EQ(run(c.input, Mode::rephrase, Medium::message), c.result) << c.input.toStdString();
        EXPECT_EQ(lines.lines().contains(u("[KIV-CLEAN] rejected questionDropped — using raw")), c.rejected);
    }
    // The gate is free again after a rejection.
    runtime->queueAnswer(QStringList{QStringLiteral("Lunch is on.")});
    EXPECT_EQ(run(QStringLiteral("lunch is on"), Mode::rephrase), QStringLiteral("Lunch is on."));
}

TEST_F(CleanerTest, TheGuardAndTheLayoutShapeTheCleanup)
{
    loadModels();
    const QString input = QStringLiteral("please send the quarterly report to the finance team before friday");
    const QString drifted = QStringLiteral("Bananas are a good source of potassium and grow in warm places.");
    // The guard is asked directly first, so the expected line uses the same rejection description
    // the pipeline will log.
    const std::optional<CleanGuard::Rejection> rejection = CleanGuard::rejection(input, drifted);
    ASSERT_TRUE(rejection.has_value());
    runtime->queueAnswer(QStringList{drifted});
    // The rejected answer gives back the raw input, leading space included.
    EXPECT_EQ(run(QStringLiteral(" ") + input, Mode::clean), QStringLiteral(" ") + input);
    EXPECT_EQ(cleanLines(),
              QStringList{QStringLiteral("[KIV-CLEAN] rejected ") + rejection->description() + u(" — using raw")});

    const QString listed = QStringLiteral("First, buy milk. Second, call the bank. Third, book the flight.");
    // The expected output is the layout applied to the model's answer for notes, so the cleanup
    // must pass its answer through the layout.
    const QString laidOut = TranscriptLayout::apply(listed, Medium::notes, true);
    ASSERT_NE(laidOut, listed) << "the layout makes a list of this";
    runtime->queueAnswer(QStringList{listed});
    EXPECT_EQ(run(QStringLiteral("first buy milk second call the bank third book the flight"), Mode::clean, Medium::notes),
              laidOut);
}

TEST_F(CleanerTest, FailuresAndEmptyAnswersReturnTheInputUntrimmed)
{
    loadModels();
    // Whitespace only: no model is asked.
    EXPECT_EQ(run(QStringLiteral("   "), Mode::clean), QStringLiteral("   "));
    EXPECT_EQ(run(QStringLiteral(" \n "), Mode::rephrase), QStringLiteral(" \n "));
    EXPECT_TRUE(runtime->generations().isEmpty());

    FakeLanguageModelRuntime::Answer failing;
    failing.tokens = {QStringLiteral("Half"), QStringLiteral(" way")};
    // The fake throws partway through this answer; the half answer is dropped, the input returned
    // untrimmed and the error's text logged.
    failing.throwAfter = 1;
    runtime->queueAnswer(failing);
    EXPECT_EQ(run(QStringLiteral(" one two three four "), Mode::clean), QStringLiteral(" one two three four "));
    EXPECT_EQ(cleanLines().last(), u("[KIV-CLEAN] generation failed — The model stopped unexpectedly."));

    // The retry's failure is handled the same way.
    runtime->queueAnswer(QStringList{QString()});
    runtime->queueAnswer(failing);
    EXPECT_EQ(run(QStringLiteral(" one two three four "), Mode::rephrase), QStringLiteral(" one two three four "));
    EXPECT_EQ(cleanLines().last(), u("[KIV-CLEAN] generation failed — The model stopped unexpectedly."));

    // Nothing visible in the answer: white space and control characters.
    runtime->queueAnswer(QStringList{u("\u0001\u200B\n \u0007")});
    EXPECT_EQ(run(QStringLiteral(" one two three four "), Mode::clean), QStringLiteral(" one two three four "));
    runtime->queueAnswer(QStringList{u("  ")});
    EXPECT_EQ(run(QStringLiteral(" one two three four "), Mode::clean), QStringLiteral(" one two three four "));

    // Every failure released the gate.
    runtime->queueAnswer(QStringList{QStringLiteral("One, two, three, four.")});
    EXPECT_EQ(run(QStringLiteral("one two three four"), Mode::clean), QStringLiteral("One, two, three, four."));
}

// The waits for a model: 250 ms polls, 60 for cleanup and 120 for rewriting, ending as soon as
// the state leaves loading.
TEST_F(CleanerTest, WaitsForTheModelAreBoundedAndNamedWhenTheyRunOut)
{
    runtime->holdLoads();
    // With loads held, cleanup's request starts the load and polls 60 times at 250 ms, 15 seconds
    // of virtual time, before giving up and naming the state.
    EXPECT_EQ(run(QStringLiteral(" tidy this please "), Mode::clean), QStringLiteral(" tidy this please "));
    EXPECT_EQ(clock.sleeps.size(), 60);
    EXPECT_TRUE(std::all_of(clock.sleeps.cbegin(), clock.sleeps.cend(), [](auto d) { return d == 250ms; }));
    EXPECT_EQ(cleanLines(), QStringList{u("[KIV-CLEAN] clean model not ready (state=loading) — returning raw whisper text")});

    clock.sleeps.clear();
    // Rewriting allows 120 polls, 30 seconds of virtual time, and its line does not name the
    // state.
    EXPECT_EQ(run(QStringLiteral(" rewrite this please "), Mode::rephrase), QStringLiteral(" rewrite this please "));
    EXPECT_EQ(clock.sleeps.size(), 120);
    EXPECT_EQ(cleanLines().last(), u("[KIV-CLEAN] rephrase model not ready — returning raw text"));
    // Each mode's wait started exactly one load of its own model.
    EXPECT_EQ(runtime->loadCount(kCleanRepo), 1);
    EXPECT_EQ(runtime->loadCount(kRephraseRepo), 1);

    // The load ends during the 5th poll's sleep: the 6th poll finds the model and generation starts.
    clock.sleeps.clear();
    // Releasing at sleep 5 and waiting for both loads means the next poll finds the cleanup model
    // ready, so only 5 sleeps are recorded.
    clock.onSleep = [&](int index, const CancelToken&) {
        if (index == 5) {
            runtime->releaseLoads();
            ASSERT_TRUE(waitFor([&] { return !isLoading(); }));
        }
    };
    runtime->queueAnswer(QStringList{QStringLiteral("Tidy this, please.")});
    EXPECT_EQ(run(QStringLiteral("tidy this please"), Mode::clean), QStringLiteral("Tidy this, please."));
    EXPECT_EQ(clock.sleeps.size(), 5);
    runtime->queueAnswer(QStringList{QStringLiteral("Could you rewrite this?")});
    EXPECT_EQ(run(QStringLiteral("rewrite this"), Mode::rephrase), QStringLiteral("Could you rewrite this?"));
    // The same release readied the rewriting model, so its call adds no sleep.
    EXPECT_EQ(clock.sleeps.size(), 5) << "a loaded model needs no wait";
}

TEST_F(CleanerTest, CleanupRetriesAFailedModelAndNamesTheStateItEndsIn)
{
    struct Case {
        Outcome first;    // the load before the dictation
        Outcome second;   // the load the dictation starts
        QString line;
    };
    // The preload consumes the first outcome; the dictation then finds the model not ready, starts
    // one more load that consumes the second outcome, waits for it and logs the state it ended in.
    const Case cases[] = {
        {{Outcome::Kind::fail, QStringLiteral("Bad."), {}}, {Outcome::Kind::offline, QStringLiteral("Paused."), {}},
         u("[KIV-CLEAN] clean model not ready (state=blockedByMeteredNetwork) — returning raw whisper text")},
        {{Outcome::Kind::offline, QStringLiteral("Paused."), {}}, {Outcome::Kind::fail, QStringLiteral("Bad."), {}},
         u("[KIV-CLEAN] clean model not ready (state=failed) — returning raw whisper text")},
    };
    for (const Case& c : cases) {
        TranscriptCleaner::Environment environment;
        environment.factory = runtime;
        environment.cachesFolder = caches.path();
        environment.sleep = [this](std::chrono::milliseconds d, CancelToken t) { return virtualSleep(&clock, d, t); };
        TranscriptCleaner own(environment);
        runtime->queueLoad(kCleanRepo, c.first);
        runtime->queueLoad(kCleanRepo, c.second);
        own.preload();
        ASSERT_TRUE(waitFor([&] { return own.loadState() != LoadState::loading; }));
        const int loads = runtime->loadCount(kCleanRepo);
        // Each virtual sleep blocks until the new load has settled, so the next poll already sees
        // the final state.
        clock.onSleep = [&](int, const CancelToken&) { waitFor([&] { return own.loadState() != LoadState::loading; }); };
        TestSupport::LogCapture lines;
        Call call;
        collect(own.clean(QStringLiteral("tidy this up"), Mode::clean, RephraseTone::casual, Medium::notes, 0.0f, true,
                          std::nullopt),
                &call);
        ASSERT_TRUE(waitFor([&] { return call.result.has_value(); }));
        EXPECT_EQ(call.result, QStringLiteral("tidy this up"));
        // Exactly one extra load: the call retried the failed or blocked model once.
        EXPECT_EQ(runtime->loadCount(kCleanRepo), loads + 1);
        EXPECT_EQ(lines.lines().last(), c.line);
        clock.onSleep = {};
    }
}

TEST_F(CleanerTest, ACancelledCallerCutsTheWaitShort)
{
    runtime->holdLoads();
    CancelToken cancel;
    // Cancelling at the third sleep makes virtualSleep return false, so the wait stops after three
    // polls and logs the same not-ready line a time-out would.
    clock.onSleep = [&](int index, const CancelToken&) {
        if (index == 3)
            cancel.cancel();
    };
    Call* call = start(QStringLiteral(" tidy this please "), Mode::clean, Medium::notes, 0.0f, RephraseTone::casual, cancel);
    ASSERT_TRUE(waitFor([&] { return call->result.has_value(); }));
    EXPECT_EQ(call->result, QStringLiteral(" tidy this please "));
    EXPECT_EQ(clock.sleeps.size(), 3);
    EXPECT_EQ(cleanLines(), QStringList{u("[KIV-CLEAN] clean model not ready (state=loading) — returning raw whisper text")});
}

// A newer dictation while a rewrite waits for its model: the old call gives up quietly.
TEST_F(CleanerTest, ANewerDictationDuringTheRewriteWaitEndsTheOldCall)
{
    runtime->holdLoads();
    // The epoch changes at sleep 2 and the loads are released at sleep 4; the call then returns
    // its input without generating or logging.
    clock.onSleep = [&](int index, const CancelToken&) {
        if (index == 2)
            cleaner->cancelGeneration();
        if (index == 4) {
            runtime->releaseLoads();
            waitFor([&] { return !isLoading(); });
        }
    };
    EXPECT_EQ(run(QStringLiteral(" move lunch to friday "), Mode::rephrase), QStringLiteral(" move lunch to friday "));
    // Four sleeps: the wait went on past the cancel at sleep 2 and gave up at the first poll after
    // the model became ready.
    EXPECT_EQ(clock.sleeps.size(), 4);
    EXPECT_TRUE(runtime->generations().isEmpty());
    EXPECT_TRUE(cleanLines().isEmpty());
}

// A snapshot whose files are missing or damaged fails the load with the runtime's description.
TEST_F(CleanerTest, ADamagedSnapshotFailsTheLoad)
{
    struct Case {
        QByteArray config;
        bool weights;
        QString line;
    };
    const Case cases[] = {
        {"{broken", true, u("TranscriptCleaner: model load failed [failed] — The model's config.json is damaged.")},
        {"{}", false, u("TranscriptCleaner: model load failed [failed] — The model has no weights.")},
    };
    for (const Case& c : cases) {
        QTemporaryDir root;
        const QString base = QStringLiteral("/") + kCleanRepo + QStringLiteral("/resolve/main/");
        server.route(base + QStringLiteral("config.json"), LocalHttpServer::Response::ok(c.config));
        server.route(base + QStringLiteral("model.safetensors"), LocalHttpServer::Response::ok("weights"));
        // The weights are routed in both cases but listed for download only in the first, so the
        // second snapshot lacks them.
        QList<HubClient::RemoteFile> files{{QStringLiteral("config.json")}};
        if (c.weights)
            files.append(HubClient::RemoteFile{QStringLiteral("model.safetensors")});
        runtime->setDownloadFiles(kCleanRepo, files);
        TranscriptCleaner::Environment environment;
        environment.factory = runtime;
        environment.cachesFolder = root.path();
        environment.hubEndpoint = server.url();
        TranscriptCleaner own(environment);
        TestSupport::LogCapture lines;
        own.preload();
        ASSERT_TRUE(waitFor([&] { return own.loadState() != LoadState::loading; }));
        EXPECT_EQ(own.loadState(), LoadState::failed);
        // The runtime's description makes up the tail of the single line.
        EXPECT_EQ(lines.lines(), QStringList{c.line});
    }
}

// The cleaner's own timer sleep ends at once for a caller that has already gone away.
TEST_F(CleanerTest, TheTimerSleepHonoursAGoneCaller)
{
    // No sleep is set, so the cleaner's own timer sleep is used; a token cancelled before the call
    // ends that sleep at once, with no real waiting.
    TranscriptCleaner::Environment environment;
    environment.factory = runtime;
    environment.cachesFolder = caches.path();
    TranscriptCleaner own(environment);
    runtime->holdLoads();
    CancelToken gone;
    gone.cancel();
    Call call;
    collect(own.clean(QStringLiteral(" tidy this "), Mode::rephrase, RephraseTone::casual, Medium::chat, 0.0f, true,
                      std::nullopt, gone),
            &call);
    ASSERT_TRUE(waitFor([&] { return call.result.has_value(); }));
    EXPECT_EQ(call.result, QStringLiteral(" tidy this "));
    EXPECT_EQ(cleanLines(), QStringList{u("[KIV-CLEAN] rephrase model not ready — returning raw text")});
    // The load the call started goes on after the caller has gone and still reaches ready.
    EXPECT_EQ(own.rephraseLoadState(), LoadState::loading);
    runtime->releaseLoads();
    ASSERT_TRUE(waitFor([&] { return own.rephraseLoadState() == LoadState::ready; }));
}
