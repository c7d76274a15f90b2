// The model store's phases and actions, with a scripted prefetch and reload.
#include "FakeLanguageModelRuntime.h"
#include "FakeNetworkPathMonitor.h"
#include "LocalHttpServer.h"
#include "ModelTestSupport.h"
#include "ScopedHook.h"
#include "TestSupport.h"

#include "app/ModelDownloadNetwork.h"

#include "core/ReferenceClock.h"
#include "core/UserDefaults.h"
#include "download/HubClient.h"
#include "speech/LocalWhisperRuntime.h"
#include "speech/ModelDownloadProgress.h"
#include "speech/ModelInstaller.h"
#include "speech/ModelSource.h"
#include "speech/ModelStore.h"
#include "speech/WhisperEngine.h"
#include "system/NetworkStatus.h"
#include "text/TranscriptCleaner.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <memory>
#include <optional>
#include <functional>

using namespace ModelTest;
using Phase = ModelStore::Phase;

namespace {

// A prefetch or reload that waits until the test answers it. Like the real prefetch, a cancelled
// call gives up with false.
struct PendingCall {
    // The model the store asked for; reload calls leave it default.
    TranscriptionModel model;
    // The store's token for this call; waitForAnswer polls it.
    CancelToken cancel;
    // Stays empty until the test answers; the value becomes the prefetch result.
    std::optional<bool> answer;
    // The saved transcriptionModel when a reload was requested; only reloads set it.
    QString selectedAtCall;
    // Set when waitForAnswer returns, so TearDown can wait for every scripted call to end.
    bool done = false;
};

// Polls every 2 ms; a set answer is returned even if the token was cancelled meanwhile, while a
// cancel seen before any answer gives false.
QCoro::Task<bool> waitForAnswer(std::shared_ptr<PendingCall> call)
{
    while (!call->answer) {
        if (call->cancel.isCancelled()) {
            call->done = true;
            co_return false;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    }
    call->done = true;
    co_return *call->answer;
}

// Wraps waitForAnswer in the value-less task that the reload hook must return, dropping its bool.
QCoro::Task<> waitForReload(std::shared_ptr<PendingCall> call)
{
    co_await waitForAnswer(call);
}

class ModelStoreTest : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedHook<std::function<double()>>> clock;
    // Early too: emptied once nothing below writes into them.
    std::optional<TestSupport::ScopedEmptyFolder> installFolder, hubFolder;

    void SetUp() override
    {
        // Resets the defaults so each test starts with the same stored selection; several tests
        // check that transcriptionModel is absent.
        TestSupport::resetDefaults();
        ASSERT_TRUE(resources.isValid());
        resourcesEnv.emplace("KIV_RESOURCES_DIR", resources.path().toUtf8());
        // Most cases want tiny at hand, as a build that ships it would have.
        writeModelFolder(shippedTiny());
        installFolder.emplace(ModelSource::installDirectory());
        hubFolder.emplace(WhisperEngine::hubFolder());
        // ReferenceClock reads this fixture's now, so tests set elapsed time by moving now.
        clock.emplace(&ReferenceClock::setNowForTesting, [this] { return now; });

        // The store is built after the environment and the hooks, and its prefetch and reload are
        // replaced by scripted calls that tests answer through prefetches and reloads.
        store = std::make_unique<ModelStore>();
        store->setPrefetch([this](TranscriptionModel model, CancelToken cancel) {
            // Records the requested model and the store's token; the answer starts empty and done
            // false.
            auto call = std::make_shared<PendingCall>(PendingCall{model, cancel, std::nullopt, {}});
            prefetches.append(call);
            return waitForAnswer(call);
        });
        store->setReloadTranscriptionModel([this] {
            auto call = std::make_shared<PendingCall>();
            // Captures the saved selection at the moment of the reload, showing whether the store
            // saved it before asking to reload.
            call->selectedAtCall = UserDefaults::standard().stringForKey(QStringLiteral("transcriptionModel")).value_or(QString());
            // When set, the reload ends at its first poll; tests clear it to watch the preparing
            // phase.
            if (answerReloadsAtOnce)
                call->answer = true;
            reloads.append(call);
            return waitForReload(call);
        });
    }

    void TearDown() override
    {
        // Unanswered prefetches are answered false and every reload true, so no coroutine waits
        // past the test.
        for (const auto& call : prefetches)
            call->answer = call->answer.value_or(false);
        for (const auto& call : reloads)
            call->answer = true;
        // Every scripted call ends before the next test, so no selection outlives its test.
        waitUntil([&] {
            for (const auto& call : prefetches + reloads)
                if (!call->done)
                    return false;
            return true;
        });
        // The store is destroyed only after every scripted call has ended, and the events it
        // leaves are flushed before the next test.
        store.reset();
        QCoreApplication::processEvents();
    }

    QString shippedTiny() const { return resources.path() + QStringLiteral("/Models/openai_whisper-tiny.en"); }
    static void installOnDisk(TranscriptionModel model) { writeModelFolder(ModelSource::localFolder(model.whisperVariant())); }
    static bool onDisk(TranscriptionModel model) { return QFileInfo::exists(ModelSource::localFolder(model.whisperVariant())); }
    // A model is idle when the store runs no selection for it.
    bool idle(TranscriptionModel model) const { return !store->isSelecting(model); }

    QTemporaryDir resources;
    std::optional<ScopedEnv> resourcesEnv;
    double now = 1000.0;
    std::unique_ptr<ModelStore> store;
    QList<std::shared_ptr<PendingCall>> prefetches;
    QList<std::shared_ptr<PendingCall>> reloads;
    bool answerReloadsAtOnce = true;
};

TEST_F(ModelStoreTest, PhasesBeforeAnySelectionFollowTheDisk)
{
    // Tiny counts as installed because SetUp wrote the shipped copy; base starts with nothing on
    // disk.
    EXPECT_EQ(store->phase(TranscriptionModel::tiny), Phase::installed());
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::notInstalled());
    installOnDisk(TranscriptionModel::base);
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::installed());
    // Removing one of the three files turns base back to not installed.
    QFile::remove(ModelSource::localFolder(QStringLiteral("base.en")) + QStringLiteral("/tokenizer.json"));
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::notInstalled());
}

// Files in place that do not load are no model: the model is not installed, and selecting it
// downloads it again.
TEST_F(ModelStoreTest, AModelWhoseFilesDoNotLoadIsNotInstalledAndSelectingItDownloads)
{
    installOnDisk(TranscriptionModel::base);
    const QString weights = ModelSource::localFolder(QStringLiteral("base.en")) + QStringLiteral("/model.safetensors");
    // Keeps only the first 4096 bytes of the weights, so the files exist but cannot load.
    ASSERT_TRUE(writeFile(weights, readFile(weights).left(4096)));
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::notInstalled());
    EXPECT_FALSE(store->isInstalled(TranscriptionModel::base));

    store->select(TranscriptionModel::base);
    // The row shows downloading at fraction 0 with no estimate at once, before the prefetch is
    // even called.
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::downloading(0.0, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return prefetches.size() == 1; }));
    EXPECT_EQ(prefetches[0]->model, TranscriptionModel::base);
}

TEST_F(ModelStoreTest, TinyIsInstalledOnlyWhenItIsOnDisk)
{
    QDir(shippedTiny()).removeRecursively();
    EXPECT_EQ(store->phase(TranscriptionModel::tiny), Phase::notInstalled());

    // It downloads like any other model.
    store->select(TranscriptionModel::tiny);
    EXPECT_EQ(store->phase(TranscriptionModel::tiny), Phase::downloading(0.0, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return prefetches.size() == 1; }));
    EXPECT_EQ(prefetches[0]->model, TranscriptionModel::tiny);
    installOnDisk(TranscriptionModel::tiny);
    prefetches[0]->answer = true;
    ASSERT_TRUE(waitUntil([&] { return idle(TranscriptionModel::tiny); }));
    EXPECT_EQ(store->phase(TranscriptionModel::tiny), Phase::installed());

    // The downloaded tiny is the fallback of every other model: neither delete nor cancel removes it.
    store->deleteModel(TranscriptionModel::tiny);
    store->cancel(TranscriptionModel::tiny);
    // Delete and cancel both leave a downloaded tiny on disk and installed.
    EXPECT_TRUE(onDisk(TranscriptionModel::tiny));
    EXPECT_EQ(store->phase(TranscriptionModel::tiny), Phase::installed());
}

TEST_F(ModelStoreTest, DownloadEstimateFromFractionAndElapsedTime)
{
    struct Case {
        double fraction;
        double elapsed;
        std::optional<qint64> eta;
    };
    // Read with the fraction and elapsed seconds, the expected estimate is elapsed × (1 −
    // fraction) / fraction, at least 1: 0.25 after 30 s gives 30 × 0.75 / 0.25 = 90; 0.125 after
    // 80 gives 560; 0.9 after 1 gives 0.11, shown as 1; a zero or negative elapsed gives 1; at
    // 0.03 and below no estimate is shown.
    const QList<Case> cases = {
        {0.25, 30, 90}, {0.02, 30, std::nullopt}, {0.03, 30, std::nullopt}, {1.0, 30, 1},
        {0.5, 0, 1},    {0.125, 80, 560},         {0.9, 1, 1},                {0.5, -20, 1},
    };
    store->select(TranscriptionModel::base);
    ASSERT_TRUE(waitUntil([&] { return prefetches.size() == 1; }));
    // The start time the store keeps is the now at selection, since now has not moved since
    // select.
    const double started = now;
    for (const Case& c : cases) {
        now = started + c.elapsed;
        // Calls the hook directly, not report, so the phase changes before the next line reads it.
        ModelDownloadProgress::onProgress(QStringLiteral("base.en"), c.fraction);
        EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::downloading(c.fraction, c.eta))
            << c.fraction << " after " << c.elapsed;
    }
}

TEST_F(ModelStoreTest, SelectionDownloadsPreparesAndInstalls)
{
    // Holding reloads open lets the test see the preparing phase.
    answerReloadsAtOnce = false;
    store->select(TranscriptionModel::base);
    // The row changes at once, before the selection task runs.
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::downloading(0.0, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return prefetches.size() == 1; }));
    EXPECT_EQ(prefetches[0]->model, TranscriptionModel::base);

    ModelDownloadProgress::onProgress(QStringLiteral("base.en"), 0.5);
    EXPECT_EQ(store->phase(TranscriptionModel::base).fraction, 0.5);
    // Selecting the model already being downloaded neither restarts it nor resets its fraction.
    store->select(TranscriptionModel::base);  // already running: nothing new
    EXPECT_EQ(store->phase(TranscriptionModel::base).fraction, 0.5);

    installOnDisk(TranscriptionModel::base);
    prefetches[0]->answer = true;
    ASSERT_TRUE(waitUntil([&] { return reloads.size() == 1; }));
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::preparing());
    // The selection is saved as "base" before the reload is asked for.
    EXPECT_EQ(reloads[0]->selectedAtCall, QStringLiteral("base"));

    reloads[0]->answer = true;
    ASSERT_TRUE(waitUntil([&] { return idle(TranscriptionModel::base); }));
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::installed());
    EXPECT_EQ(prefetches.size(), 1);
    // After success the fraction, start-time and preparing records all drop base's entries.
    EXPECT_TRUE(store->fraction().isEmpty());
    EXPECT_TRUE(store->startedAt().isEmpty());
    EXPECT_TRUE(store->preparingIDs().isEmpty());
}

TEST_F(ModelStoreTest, SelectingAnInstalledModelOnlyReloads)
{
    installOnDisk(TranscriptionModel::small);
    store->select(TranscriptionModel::small);
    // An installed model skips downloading and goes straight to preparing.
    EXPECT_EQ(store->phase(TranscriptionModel::small), Phase::preparing());
    ASSERT_TRUE(waitUntil([&] { return idle(TranscriptionModel::small); }));
    EXPECT_TRUE(prefetches.isEmpty());
    ASSERT_EQ(reloads.size(), 1);
    EXPECT_EQ(reloads[0]->selectedAtCall, QStringLiteral("small"));
    EXPECT_EQ(TranscriptionModel::selected(), TranscriptionModel::small);
    EXPECT_EQ(store->phase(TranscriptionModel::small), Phase::installed());

    // Without a registered reload the selection still completes.
    store->setReloadTranscriptionModel({});
    store->select(TranscriptionModel::tiny);
    ASSERT_TRUE(waitUntil([&] { return idle(TranscriptionModel::tiny); }));
    EXPECT_EQ(TranscriptionModel::selected(), TranscriptionModel::tiny);
    EXPECT_EQ(reloads.size(), 1);
}

TEST_F(ModelStoreTest, SelectingAnotherModelAbandonsTheRunningDownload)
{
    store->select(TranscriptionModel::small);
    ASSERT_TRUE(waitUntil([&] { return prefetches.size() == 1; }));
    ModelDownloadProgress::onProgress(QStringLiteral("small.en"), 0.4);

    store->select(TranscriptionModel::base);
    // The new selection cancels small's token and clears small's row at once.
    EXPECT_TRUE(prefetches[0]->cancel.isCancelled());
    EXPECT_EQ(store->phase(TranscriptionModel::small), Phase::notInstalled());
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::downloading(0.0, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return prefetches.size() == 2; }));

    // The abandoned download reports late, then ends; it never touches base's row.
    ModelDownloadProgress::onProgress(QStringLiteral("small.en"), 0.6);
    // A late report for the abandoned download shows it again as downloading until its end notice
    // arrives.
    EXPECT_EQ(store->phase(TranscriptionModel::small).kind, Phase::Kind::downloading);
    ModelDownloadProgress::finished(QStringLiteral("small.en"));
    ASSERT_TRUE(waitUntil([&] { return store->phase(TranscriptionModel::small) == Phase::notInstalled(); }));
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::downloading(0.0, std::nullopt));

    // base's own end notice does not clear the row the store drives.
    ModelDownloadProgress::finished(QStringLiteral("base.en"));
    QCoreApplication::processEvents();
    EXPECT_EQ(store->phase(TranscriptionModel::base).kind, Phase::Kind::downloading);

    installOnDisk(TranscriptionModel::base);
    prefetches[1]->answer = true;
    ASSERT_TRUE(waitUntil([&] { return idle(TranscriptionModel::base); }));
    EXPECT_EQ(TranscriptionModel::selected(), TranscriptionModel::base);
    EXPECT_EQ(store->phase(TranscriptionModel::small), Phase::notInstalled());
    // The abandoned download leaves no failure recorded.
    EXPECT_TRUE(store->failed().isEmpty());
}

TEST_F(ModelStoreTest, FailedDownloadShowsTheMessageUntilSelectedAgain)
{
    store->select(TranscriptionModel::base);
    ASSERT_TRUE(waitUntil([&] { return prefetches.size() == 1; }));
    prefetches[0]->answer = false;
    ASSERT_TRUE(waitUntil([&] { return idle(TranscriptionModel::base); }));
    // A prefetch answering false shows this fixed message, requests no reload, and saves no
    // selection.
    EXPECT_EQ(store->phase(TranscriptionModel::base),
              Phase::failed(QStringLiteral("Download failed — check your connection, then retry.")));
    EXPECT_TRUE(reloads.isEmpty());
    EXPECT_FALSE(UserDefaults::standard().contains(QStringLiteral("transcriptionModel")));

    store->select(TranscriptionModel::base);
    // Selecting again replaces the failure with a fresh downloading row.
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::downloading(0.0, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return prefetches.size() == 2; }));

    // cancel clears a failure too.
    prefetches[1]->answer = false;
    ASSERT_TRUE(waitUntil([&] { return idle(TranscriptionModel::base); }));
    store->cancel(TranscriptionModel::base);
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::notInstalled());
}

TEST_F(ModelStoreTest, CancelStopsTheSelectionAndRemovesTheDownload)
{
    // During the download: the prefetch sees the cancellation; no failure is shown.
    store->select(TranscriptionModel::small);
    ASSERT_TRUE(waitUntil([&] { return prefetches.size() == 1; }));
    store->cancel(TranscriptionModel::small);
    EXPECT_TRUE(prefetches[0]->cancel.isCancelled());
    EXPECT_EQ(store->phase(TranscriptionModel::small), Phase::notInstalled());
    QCoreApplication::processEvents();
    // After cancel the row is not installed at once, and no failure appears once the prefetch
    // returns false.
    EXPECT_TRUE(waitUntil([&] { return idle(TranscriptionModel::small); }));
    EXPECT_EQ(store->phase(TranscriptionModel::small), Phase::notInstalled());

    // During the preparation of a downloaded model: its folder goes.
    answerReloadsAtOnce = false;
    installOnDisk(TranscriptionModel::base);
    store->select(TranscriptionModel::base);
    ASSERT_TRUE(waitUntil([&] { return reloads.size() == 1; }));
    store->cancel(TranscriptionModel::base);
    // Cancelling while preparing deletes the downloaded folder before the reload has ended.
    EXPECT_FALSE(onDisk(TranscriptionModel::base));
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::notInstalled());
    reloads[0]->answer = true;
    QCoreApplication::processEvents();
    // The reload ending after the cancel does not bring the row back.
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::notInstalled());

    // tiny ships with the app: cancelling it deletes nothing.
    store->cancel(TranscriptionModel::tiny);
    EXPECT_EQ(store->phase(TranscriptionModel::tiny), Phase::installed());
}

TEST_F(ModelStoreTest, OnlyTheLatestSelectionFinishesAModel)
{
    answerReloadsAtOnce = false;
    installOnDisk(TranscriptionModel::base);
    store->select(TranscriptionModel::base);
    ASSERT_TRUE(waitUntil([&] { return reloads.size() == 1; }));
    store->cancel(TranscriptionModel::base);
    installOnDisk(TranscriptionModel::base);
    store->select(TranscriptionModel::base);
    ASSERT_TRUE(waitUntil([&] { return reloads.size() == 2; }));

    // The superseded selection ends now; the new one keeps its row.
    reloads[0]->answer = true;
    ASSERT_TRUE(waitUntil([&] { return reloads[0]->done; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(store->isSelecting(TranscriptionModel::base));
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::preparing());

    reloads[1]->answer = true;
    ASSERT_TRUE(waitUntil([&] { return idle(TranscriptionModel::base); }));
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::installed());
}

TEST_F(ModelStoreTest, DeletingFallsBackToTinyWhenNeeded)
{
    UserDefaults::standard().setString(QStringLiteral("transcriptionModel"), QStringLiteral("small"));
    // Deleting tiny while small is selected changes nothing, and no fallback selection starts.
    store->deleteModel(TranscriptionModel::tiny);
    EXPECT_EQ(TranscriptionModel::selected(), TranscriptionModel::small);
    EXPECT_FALSE(store->isSelecting(TranscriptionModel::tiny));

    installOnDisk(TranscriptionModel::base);
    // Deleting a model that is not selected removes it without any fallback.
    store->deleteModel(TranscriptionModel::base);  // not the selected one
    EXPECT_FALSE(onDisk(TranscriptionModel::base));
    EXPECT_FALSE(store->isSelecting(TranscriptionModel::tiny));

    installOnDisk(TranscriptionModel::small);
    store->deleteModel(TranscriptionModel::small);
    EXPECT_FALSE(onDisk(TranscriptionModel::small));
    EXPECT_EQ(store->phase(TranscriptionModel::small), Phase::notInstalled());
    // Deleting the selected model falls back to tiny, which is shown preparing while its reload
    // runs.
    EXPECT_EQ(store->phase(TranscriptionModel::tiny), Phase::preparing());
    ASSERT_TRUE(waitUntil([&] { return idle(TranscriptionModel::tiny); }));
    EXPECT_EQ(TranscriptionModel::selected(), TranscriptionModel::tiny);
    ASSERT_EQ(reloads.size(), 1);
    EXPECT_EQ(reloads[0]->selectedAtCall, QStringLiteral("tiny"));
}

TEST_F(ModelStoreTest, DownloadsTheStoreDidNotStartShowUntilTheyEnd)
{
    // report is not applied at once, so the test waits for the store to take it.
    ModelDownloadProgress::report(QStringLiteral("small.en"), 0.3);
    ASSERT_TRUE(waitUntil([&] { return store->fraction().contains(QStringLiteral("small.en")); }));
    EXPECT_EQ(store->phase(TranscriptionModel::small), Phase::downloading(0.3, std::nullopt));
    ModelDownloadProgress::finished(QStringLiteral("small.en"));
    // The end notice clears a download the store did not start.
    ASSERT_TRUE(waitUntil([&] { return store->fraction().isEmpty(); }));
    EXPECT_EQ(store->phase(TranscriptionModel::small), Phase::notInstalled());

    // With no store listening, a report is dropped quietly.
    ModelDownloadProgress::onProgress = {};
    ModelDownloadProgress::report(QStringLiteral("small.en"), 0.5);
    QCoreApplication::processEvents();
    EXPECT_TRUE(store->fraction().isEmpty());
}

TEST_F(ModelStoreTest, ObserversHearOnlyRealChanges)
{
    QSignalSpy fraction(store.get(), &ModelStore::fractionChanged);
    QSignalSpy failed(store.get(), &ModelStore::failedChanged);
    // The same fraction twice sends one signal; a different one sends another, so three calls give
    // two.
    ModelDownloadProgress::onProgress(QStringLiteral("base.en"), 0.5);
    ModelDownloadProgress::onProgress(QStringLiteral("base.en"), 0.5);
    ModelDownloadProgress::onProgress(QStringLiteral("base.en"), 0.75);
    EXPECT_EQ(fraction.count(), 2);
    // Cancelling a model with no shown fraction sends no signal.
    store->cancel(TranscriptionModel::small);  // nothing of small was shown
    EXPECT_EQ(fraction.count(), 2);
    EXPECT_EQ(failed.count(), 0);
    // Cancelling base removes its shown fraction, which is a change and sends a third signal.
    store->cancel(TranscriptionModel::base);
    EXPECT_EQ(fraction.count(), 3);
}

TEST_F(ModelStoreTest, SelectionOutlivingItsStoreEndsQuietly)
{
    store->select(TranscriptionModel::base);
    ASSERT_TRUE(waitUntil([&] { return prefetches.size() == 1; }));
    const CancelToken cancel = prefetches[0]->cancel;
    // Destroying the store cancels the running selection's token.
    store.reset();
    EXPECT_TRUE(cancel.isCancelled());
    // A success arriving after the store is gone saves no selection.
    prefetches[0]->answer = true;
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(UserDefaults::standard().contains(QStringLiteral("transcriptionModel")));
}

TEST_F(ModelStoreTest, SelectionCancelledBeforeItRunsShowsNothing)
{
    // All five calls run before any selection task gets the event loop, so each task finds itself
    // superseded or cancelled.
    store->select(TranscriptionModel::base);
    store->cancel(TranscriptionModel::base);
    // Superseded before its task ran: small's row must not come back either.
    store->select(TranscriptionModel::small);
    store->select(TranscriptionModel::base);
    store->cancel(TranscriptionModel::base);
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::notInstalled());
    EXPECT_EQ(store->phase(TranscriptionModel::small), Phase::notInstalled());
    EXPECT_TRUE(store->fraction().isEmpty());
    EXPECT_TRUE(store->startedAt().isEmpty());
    // No selection task got as far as calling the prefetch.
    EXPECT_TRUE(prefetches.isEmpty());
    EXPECT_TRUE(idle(TranscriptionModel::base));
}

// The real prefetch: the model host has no archive, so the engine fetches the model from the hub.
class ModelStoreHubTest : public ModelStoreTest {
protected:
    void SetUp() override
    {
        // Runs the base fixture first, so the store and its scripted reload exist before the real
        // prefetch replaces the scripted one.
        ModelStoreTest::SetUp();
        ASSERT_TRUE(server.listen());
        // Only the archive host is set; no archive is routed, so the real prefetch has to fall
        // back to the hub served by the same server.
        hostEnv.emplace("KIV_MODEL_HOST", server.url(QStringLiteral("/models")).toEncoded());
        // The runtime's hub is this server's root URL.
        runtime.emplace(std::make_shared<LocalWhisperRuntime>(server.url()));
        store->setPrefetch([](TranscriptionModel model, CancelToken cancel) { return WhisperEngine::prefetch(model, cancel); });
        // Builds a JSON array with one file entry per model file, giving its size and the SHA-256
        // hex of its bytes; a comma goes before every entry after the first, since listing holds
        // only "[" until then.
        QByteArray listing = "[";
        for (const ZipEntry& file : modelFiles()) {
            server.routeRanged(QStringLiteral("/openai/whisper-base.en/resolve/main/") + file.name, file.data);
            if (listing.size() > 1)
                listing += ',';
            listing += R"({"type":"file","path":")" + file.name.toUtf8() + R"(","size":)" + QByteArray::number(file.data.size())
                + R"(,"lfs":{"oid":")" + QCryptographicHash::hash(file.data, QCryptographicHash::Sha256).toHex()
                + R"(","size":)" + QByteArray::number(file.data.size()) + "}}";
        }
        server.route(QStringLiteral("/api/models/openai/whisper-base.en/tree/main"), Response::ok(listing + "]"));
    }
    void TearDown() override
    {
        ModelStoreTest::TearDown();
        // Waits for pooled work after the base teardown and before the runtime is released.
        QThreadPool::globalInstance()->waitForDone();
        runtime.reset();
    }
    // The folder inside the hub cache where the runtime keeps base.en's files.
    static QString snapshot() { return LocalWhisperRuntime::hubFolder(WhisperEngine::hubFolder(), QStringLiteral("base.en")); }

    using Response = LocalHttpServer::Response;
    LocalHttpServer server;
    std::optional<ScopedEnv> hostEnv;
    std::optional<TestSupport::ScopedShared<WhisperRuntime>> runtime;
};

TEST_F(ModelStoreHubTest, TheEnginesOwnDownloadCountsAsInstalledAndIsDeleted)
{
    store->select(TranscriptionModel::base);
    ASSERT_TRUE(waitUntil([&] { return idle(TranscriptionModel::base); }));
    // The archive was asked for first; after it failed, the files came from the hub.
    EXPECT_GE(server.count("GET", QStringLiteral("/models/openai_whisper-base.en.zip")), 1);
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::installed());
    EXPECT_EQ(TranscriptionModel::selected(), TranscriptionModel::base);
    // The hub copy counts as installed although the installer's own folder does not exist.
    EXPECT_FALSE(onDisk(TranscriptionModel::base));  // not the installer's folder
    EXPECT_TRUE(QFileInfo::exists(snapshot() + QStringLiteral("/model.safetensors")));

    // A file that no longer matches its check does not count.
    const QString weights = snapshot() + QStringLiteral("/model.safetensors");
    const QByteArray kept = readFile(weights);
    // Truncating the weights to 10 bytes makes the model not installed.
    ASSERT_TRUE(writeFile(weights, kept.left(10)));
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::notInstalled());
    ASSERT_TRUE(writeFile(weights, kept));
    // With the bytes restored but the record of the passed check removed, the model still does not
    // count until the check runs again.
    QFile::remove(snapshot() + QStringLiteral("/.cache/kiv/model.safetensors.checked"));
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::notInstalled());

    // Selected again, only the check runs: nothing is downloaded a second time.
    const int weightGets = server.count("GET", QStringLiteral("/openai/whisper-base.en/resolve/main/model.safetensors"));
    store->select(TranscriptionModel::base);
    ASSERT_TRUE(waitUntil([&] { return idle(TranscriptionModel::base); }));
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::installed());
    // Reselection reruns only the check, so the weights are not fetched a second time.
    EXPECT_EQ(server.count("GET", QStringLiteral("/openai/whisper-base.en/resolve/main/model.safetensors")), weightGets);

    // Deleting frees the space.
    store->deleteModel(TranscriptionModel::base);
    EXPECT_FALSE(QFileInfo::exists(snapshot()));
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::notInstalled());
    // Deleting the selected base falls back to tiny; the test waits for that selection to end.
    ASSERT_TRUE(waitUntil([&] { return idle(TranscriptionModel::tiny); }));
}

TEST_F(ModelStoreHubTest, CancelStopsTheEnginesDownloadAndRemovesIt)
{
    Response stalled = Response::ok(modelFiles().at(1).data);
    // The weights stop after 500 bytes and the server never ends the response.
    stalled.stallAfter = 500;
    server.route(QStringLiteral("/openai/whisper-base.en/resolve/main/model.safetensors"), stalled);
    store->select(TranscriptionModel::base);
    ASSERT_TRUE(waitUntil([&] {
        return server.count("GET", QStringLiteral("/openai/whisper-base.en/resolve/main/model.safetensors")) == 1;
    }));
    store->cancel(TranscriptionModel::base);
    // The transfer stops although the server keeps the line open.
    EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return idle(TranscriptionModel::base); }));
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::notInstalled());
    // The partial weights are removed along with the snapshot file.
    EXPECT_FALSE(QFileInfo::exists(snapshot() + QStringLiteral("/model.safetensors")));
    EXPECT_FALSE(UserDefaults::standard().contains(QStringLiteral("transcriptionModel")));
}

// The app's own wiring on a metered network: the chosen speech model is fetched at once, while the
// language models wait for a better network and go on when it comes.
TEST_F(ModelStoreHubTest, OnAMeteredNetworkTheSpeechModelDownloadsWhileTheLanguageModelsWait)
{
    auto owned = std::make_unique<FakeNetworkPathMonitor>();
    FakeNetworkPathMonitor* monitor = owned.get();
    // The monitor is moved into the factory; the raw pointer stays valid for reports while the
    // shared status owns it.
    const TestSupport::ScopedHook network(&NetworkStatus::setMonitorFactory, [&owned] { return std::move(owned); });
    // The app's wiring below replaces the retry handler.
    const TestSupport::ScopedHook retries(&NetworkStatus::setRetryHandler, {});
    NetworkStatus::shared();
    // The shared status must have been made by this call, otherwise it would not use the fake
    // monitor.
    ASSERT_EQ(monitor->starts, 1) << "the shared network status was made before this test";
    // After this report the status is known and allows no downloads, which the next line waits
    // for.
    monitor->report(true, true);
    ASSERT_TRUE(waitUntil([] { return NetworkStatus::shared().isKnown() && !NetworkStatus::allowsDownloads(); }));

    const QString repo = TranscriptCleaner::cleanConfig().repository;
    const QString lmConfig = QStringLiteral("/%1/resolve/main/config.json").arg(repo);
    server.route(lmConfig, Response::ok("{}"));
    server.route(QStringLiteral("/%1/resolve/main/model.safetensors").arg(repo), Response::ok("weights"));
    auto languageModels = std::make_shared<FakeLanguageModelRuntime>();
    languageModels->setDownloadFiles(repo, {{QStringLiteral("config.json")}, {QStringLiteral("model.safetensors")}});
    QTemporaryDir caches;
    TranscriptCleaner::Environment environment;
    environment.factory = languageModels;
    environment.cachesFolder = caches.path();
    environment.hubEndpoint = server.url();
    TranscriptCleaner cleaner(environment);
    // Wires the store's network rules and the cleaner the same way the app does, using the local
    // server as the hub.
    ModelDownloadNetwork::install(cleaner, server.url());

    store->select(TranscriptionModel::base);
    cleaner.preload();
    ASSERT_TRUE(waitUntil([&] {
        return idle(TranscriptionModel::base) && cleaner.loadState() != TranscriptCleaner::LoadState::loading;
    }));
    EXPECT_EQ(store->phase(TranscriptionModel::base), Phase::installed());
    EXPECT_EQ(server.count("GET", QStringLiteral("/openai/whisper-base.en/resolve/main/model.safetensors")), 1);
    // The speech model was fetched once, while the language model stays blocked and has not
    // requested its config.
    EXPECT_EQ(cleaner.loadState(), TranscriptCleaner::LoadState::blockedByMeteredNetwork);
    EXPECT_EQ(server.count("GET", lmConfig), 0);

    // Unmetered again: the held-back download resumes by itself.
    monitor->report(false, true);
    // Once downloads are allowed again the cleaner finishes loading with no further call, fetching
    // its config exactly once.
    EXPECT_TRUE(waitUntil([&] { return cleaner.loadState() == TranscriptCleaner::LoadState::ready; }));
    EXPECT_EQ(server.count("GET", lmConfig), 1);
}

}  // namespace
