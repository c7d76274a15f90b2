#include "text/TranscriptCleaner.h"

#include "core/Lifetime.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"
#include "download/DownloadError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaEnum>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

namespace {

const QString kAllowMeteredKey = QStringLiteral("allowMeteredModelDownloads");
const QByteArray kNetworkMonitorVariable = QByteArrayLiteral("CI_DISABLE_NETWORK_MONITOR");

bool hasNameEnding(const QString& folder, const QString& suffix)
{
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return std::any_of(names.cbegin(), names.cend(), [&](const QString& name) { return name.endsWith(suffix); });
}

// Resumes the coroutine from the main thread's event queue, behind every event posted before.
struct QueuedResume {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

}  // namespace

TranscriptCleaner& TranscriptCleaner::shared()
{
    static TranscriptCleaner* cleaner = new TranscriptCleaner;
    return *cleaner;
}

TranscriptCleaner::TranscriptCleaner(Environment environment, QObject* parent)
    : QObject(parent)
    , m_environment(std::move(environment))
{
}

TranscriptCleaner::~TranscriptCleaner() = default;

void TranscriptCleaner::setNetworkGate(std::function<bool()> allowsDownloads, std::function<QFuture<void>()> known)
{
    m_environment.networkAllowsDownloads = std::move(allowsDownloads);
    m_environment.networkKnown = std::move(known);
}

const LanguageModelConfiguration& TranscriptCleaner::cleanConfig()
{
    static const LanguageModelConfiguration config{QStringLiteral("mlx-community/Qwen2.5-1.5B-Instruct-4bit"),
                                                   QStringLiteral("main"), {}};
    return config;
}

const LanguageModelConfiguration& TranscriptCleaner::rephraseConfig()
{
    static const LanguageModelConfiguration config{QStringLiteral("mlx-community/Qwen3-4B-Instruct-2507-4bit"),
                                                   QStringLiteral("main"), {}};
    return config;
}

std::shared_ptr<LanguageModelFactory> TranscriptCleaner::factory() const
{
    return m_environment.factory ? m_environment.factory : LanguageModelFactory::sharedPointer();
}

bool TranscriptCleaner::canRunModels() const { return factory()->canRun(cleanConfig()); }

QString TranscriptCleaner::stateName(LoadState state)
{
    return QString::fromLatin1(QMetaEnum::fromType<LoadState>().valueToKey(int(state)));
}

void TranscriptCleaner::setLoadState(ModelSlot& slot, LoadState state)
{
    if (slot.state == state)
        return;
    if (state != LoadState::failed)
        slot.error.reset();
    slot.state = state;
    emit slot.isRephrase ? rephraseLoadStateChanged() : loadStateChanged();
}

void TranscriptCleaner::setProgress(ModelSlot& slot, std::optional<double> progress)
{
    if (slot.progress == progress)
        return;
    slot.progress = progress;
    emit slot.isRephrase ? rephraseProgressChanged() : cleanProgressChanged();
}

void TranscriptCleaner::preload()
{
    if (!canRunModels()) {
        setLoadState(m_clean, LoadState::unsupportedHardware);
        return;
    }
    startLoad(m_clean);
}

void TranscriptCleaner::preloadRephrase()
{
    // No processor check here: the pipeline makes it before it needs the model.
    startLoad(m_rephrase);
}

void TranscriptCleaner::startLoad(ModelSlot& slot)
{
    if (slot.state == LoadState::loading || slot.state == LoadState::ready
        || slot.state == LoadState::unsupportedHardware)
        return;
    setLoadState(slot, LoadState::loading);
    slot.loadId += 1;
    runLoad(QPointer<TranscriptCleaner>(this), slot.isRephrase, slot.loadId);
}

HubClient TranscriptCleaner::hub() const
{
    const QString root = m_environment.cachesFolder.isEmpty() ? Paths::caches() : m_environment.cachesFolder;
    HubClient client = m_environment.hubEndpoint.isEmpty() ? HubClient(root) : HubClient(root, m_environment.hubEndpoint);
    // Decided here, on the main thread, when the client is made: the consent in the environment
    // and the network at this moment. Offline is held back like metered, so that the load is
    // retried when the network comes back rather than failing on a refused connection.
    const bool monitorDisabled = qEnvironmentVariable(kNetworkMonitorVariable.constData()) == QLatin1String("1");
    const bool networkGood = !m_environment.networkAllowsDownloads || m_environment.networkAllowsDownloads();
    const bool allowed = monitorDisabled || networkGood;
    client.setNetworkAllowed([allowed] { return allowed; });
    return client;
}

void TranscriptCleaner::applyProgress(bool rephrase, int loadId, double fraction)
{
    ModelSlot& slot = rephrase ? m_rephrase : m_clean;
    // A report that arrives after its load ended, or from an earlier load, says nothing now.
    if (slot.loadId != loadId || slot.state != LoadState::loading)
        return;
    setProgress(slot, fraction);
}

QCoro::Task<> TranscriptCleaner::runLoad(QPointer<TranscriptCleaner> self, bool rephrase, int loadId)
{
    struct Outcome {
        std::shared_ptr<LanguageModelContainer> container;
        bool offline = false;
        QString error;
        QString prefillError;
    };
    // Like a task queued on the main thread: the preload returns before any of this runs, even
    // when the runtime answers at once.
    co_await guarded(self, QueuedResume{});
    // At start-up the network's first report may not have been applied yet: a client made now
    // would take a metered or offline network for a good one.
    if (self->m_environment.networkKnown) {
        const QFuture<void> known = self->m_environment.networkKnown();
        co_await guarded(self, known);
    }
    const LanguageModelConfiguration configuration = rephrase ? rephraseConfig() : cleanConfig();
    const HubClient hub = self->hub();
    const std::shared_ptr<LanguageModelFactory> factory = self->factory();
    // Reports come from the loading thread; each is handed to the main thread on its own.
    const LanguageModelFactory::Progress progress = [self, rephrase, loadId](double fraction) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, rephrase, loadId, fraction] {
                if (self)
                    self->applyProgress(rephrase, loadId, fraction);
            },
            Qt::QueuedConnection);
    };
    // The cleanup prompt most dictations start with (a confidently recognised dictation into a
    // field of no known kind): read right after the load, so that the first cleanup reads only its
    // own turn. A prompt with other settings still shares the instructions up to where it differs.
    const QList<ChatMessage> promptStart =
        rephrase ? QList<ChatMessage>() : cleanPromptStart(Medium::unknown, 0.0f, std::nullopt);
    const Outcome outcome = co_await guarded(self, QtConcurrent::run([&]() -> Outcome {
        Outcome result;
        try {
            result.container = factory->load(configuration, hub, CancelToken(), progress);
            if (!result.container)
                result.error = QStringLiteral("The language model did not load.");
        } catch (const DownloadError& e) {
            result.offline = e.kind() == DownloadError::Kind::offline;
            result.error = e.errorDescription();
        } catch (const std::exception& e) {
            result.error = QString::fromUtf8(e.what());
        } catch (...) {
            result.error = QStringLiteral("Unknown error.");
        }
        if (result.container && !promptStart.isEmpty()) {
            try {
                result.container->perform(
                    [&](LanguageModelContext& context) { context.prefill(context.prepare(promptStart)); });
            } catch (const std::exception& e) {
                // The first cleanup then reads the whole prompt itself.
                result.prefillError = QString::fromUtf8(e.what());
            } catch (...) {
                result.prefillError = QStringLiteral("Unknown error.");
            }
        }
        return result;
    }));
    // Progress reports were queued before the load returned: let them land first.
    co_await guarded(self, QueuedResume{});
    ModelSlot& slot = rephrase ? self->m_rephrase : self->m_clean;
    if (outcome.container) {
        if (!outcome.prefillError.isEmpty())
            Log::line(QString::fromUtf8("TranscriptCleaner: prompt start not read ahead — ") + outcome.prefillError);
        slot.container = outcome.container;
        self->setProgress(slot, std::nullopt);
        self->setLoadState(slot, LoadState::ready);
        co_return;
    }
    self->setProgress(slot, std::nullopt);
    const LoadState state = outcome.offline ? LoadState::blockedByMeteredNetwork : LoadState::failed;
    if (state == LoadState::failed)
        slot.error = outcome.error;
    self->setLoadState(slot, state);
    Log::line((rephrase ? QStringLiteral("TranscriptCleaner: rephrase model load failed [")
                        : QStringLiteral("TranscriptCleaner: model load failed ["))
              + stateName(state) + QString::fromUtf8("] — ") + outcome.error);
}

QString TranscriptCleaner::rephraseModelDirectory() const
{
    const QString root = m_environment.cachesFolder.isEmpty() ? Paths::caches() : m_environment.cachesFolder;
    return root + QStringLiteral("/models/") + rephraseConfig().repository;
}

bool TranscriptCleaner::modelIsDownloaded(const QString& folder)
{
    if (!QFileInfo(QDir(folder).filePath(QStringLiteral("config.json"))).isFile())
        return false;
    if (!hasNameEnding(folder, QStringLiteral(".safetensors")))
        return false;
    if (hasPartialDownload(folder))
        return false;
    // Files that are there but do not load are no model; loading downloads them again.
    return !LanguageModelFactory::shared().folderProblem(folder);
}

bool TranscriptCleaner::modelIsKnownDownloaded(const QString& folder)
{
    if (!QFileInfo(QDir(folder).filePath(QStringLiteral("config.json"))).isFile())
        return false;
    if (!hasNameEnding(folder, QStringLiteral(".safetensors")) || hasPartialDownload(folder))
        return false;
    const std::optional<std::optional<QString>> known = LanguageModelFactory::shared().knownFolderProblem(folder);
    if (known)
        return !*known;
    // The verdict is kept for the next asker.
    (void)QtConcurrent::run([folder] { modelIsDownloaded(folder); });
    return false;
}

bool TranscriptCleaner::hasPartialDownload(const QString& folder)
{
    return hasNameEnding(folder + QStringLiteral("/.cache/huggingface/download"), QStringLiteral(".incomplete"));
}

void TranscriptCleaner::resumeRephraseDownloadIfPartial()
{
    const QString folder = rephraseModelDirectory();
    if (!QFileInfo(folder).isDir())
        return;
    resumeIfPartial(QPointer<TranscriptCleaner>(this), folder);
}

QCoro::Task<> TranscriptCleaner::resumeIfPartial(QPointer<TranscriptCleaner> self, QString folder)
{
    // The check parses the model's tokenizer (megabytes): not on the main thread at start-up.
    QFuture<bool> checking = QtConcurrent::run([folder] { return modelIsDownloaded(folder); });
    const bool downloaded = co_await guarded(self, std::move(checking));
    if (downloaded)
        co_return;
    Log::line(QStringLiteral("TranscriptCleaner: resuming interrupted rephrase model download"));
    self->preloadRephrase();
}

void TranscriptCleaner::retryBlockedDownloads()
{
    if (m_clean.state == LoadState::blockedByMeteredNetwork)
        preload();
    if (m_rephrase.state == LoadState::blockedByMeteredNetwork)
        preloadRephrase();
}

void TranscriptCleaner::allowMeteredDownloadsAndRetry()
{
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setBool(kAllowMeteredKey, true);
    if (defaults.boolValue(kAllowMeteredKey) == true)
        qputenv(kNetworkMonitorVariable.constData(), QByteArrayLiteral("1"));
    preload();
    if (m_rephrase.state == LoadState::blockedByMeteredNetwork) {
        preloadRephrase();
        return;
    }
    const QString folder = rephraseModelDirectory();
    if (QFileInfo(folder).isDir() && !modelIsDownloaded(folder))
        preloadRephrase();
}

QCoro::Task<bool> TranscriptCleaner::sleep(std::chrono::milliseconds duration, const CancelToken& cancel)
{
    if (m_environment.sleep)
        co_return co_await guarded(this, m_environment.sleep(duration, cancel));
    // The token cannot wake us, so the sleep is cut into slices that look at it.
    constexpr std::chrono::milliseconds slice(25);
    for (std::chrono::milliseconds left = duration; left.count() > 0; left -= slice) {
        if (cancel.isCancelled())
            co_return false;
        co_await guarded(this, QCoro::sleepFor(std::min(left, slice)));
    }
    co_return !cancel.isCancelled();
}
