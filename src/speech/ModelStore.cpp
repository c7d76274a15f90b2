/*
 * Tracks the install display of each Whisper variant in four observable containers: fraction,
 * start time, preparing and failed. Each container is replaced whole through a setter that signals
 * only on a real change. select() stores a fresh token and cancel token and updates the row at
 * once. runSelection() later fetches the files, stores the choice, reloads the recogniser and
 * clears the row through endSelect(); after every await it rechecks the token, so a superseded or
 * cancelled run stops without touching the display. The download relay's callbacks also feed
 * progress, while m_claimed and m_cancelled decide which of their reports count.
 */
#include "speech/ModelStore.h"

#include "core/Lifetime.h"
#include "core/ReferenceClock.h"
#include "core/UserDefaults.h"
#include "speech/ModelDownloadProgress.h"
#include "speech/ModelInstaller.h"
#include "speech/WhisperEngine.h"

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <cmath>

namespace {
// Works on a copy and returns it, so the setter can compare the new container with the stored one
// and signal only when it differs.
template <typename Container, typename... Value>
Container with(Container container, const QString& variant, const Value&... value)
{
    container.insert(variant, value...);
    return container;
}

template <typename Container>
Container without(Container container, const QString& variant)
{
    container.remove(variant);
    return container;
}
}  // namespace

ModelStore& ModelStore::shared()
{
    static ModelStore* const store = new ModelStore();
    return *store;
}

ModelStore::ModelStore(QObject* parent)
    : QObject(parent)
    , m_prefetch([](TranscriptionModel model, CancelToken cancel) { return WhisperEngine::prefetch(model, cancel); })
{
    QPointer<ModelStore> self(this);
    // Assigning the relay's callbacks replaces any set by an earlier store. The QPointer turns
    // each callback into a no-op once this store is destroyed.
    ModelDownloadProgress::onProgress = [self](const QString& variant, double value) {
        if (!self || self->m_cancelled.contains(variant))
            return;
        // Whoever started the download: the engine's launch-time install shows progress too.
        self->setFraction(with(self->m_fraction, variant, value));
    };
    // A finished transfer clears the cancelled mark. The progress row is cleared here only when no
    // selection has claimed the variant, since a claiming selection clears it through its own
    // transitions.
    ModelDownloadProgress::onFinished = [self](const QString& variant) {
        if (!self)
            return;
        self->m_cancelled.remove(variant);
        if (self->m_claimed.contains(variant))
            return;
        self->setFraction(without(self->m_fraction, variant));
        self->setStartedAt(without(self->m_startedAt, variant));
    };
}

ModelStore::~ModelStore()
{
    // Running selections hold the store weakly and end on their own; stop their downloads.
    for (const CancelToken& task : std::as_const(m_selectTasks))
        task.cancel();
}

void ModelStore::setPrefetch(Prefetch prefetch)
{
    m_prefetch = std::move(prefetch);
}

void ModelStore::setReloadTranscriptionModel(Reload reload)
{
    m_reload = std::move(reload);
}

bool ModelStore::isInstalled(TranscriptionModel model) const
{
    // No weights ship with Kiv: tiny too is installed only when it is on disk. The engine's own
    // download counts once its files passed their check.
    const QString variant = model.whisperVariant();
    return ModelInstaller::isInstalled(variant) || ModelInstaller::hasCheckedHubSnapshot(variant);
}

ModelStore::Phase ModelStore::phase(TranscriptionModel model) const
{
    const QString variant = model.whisperVariant();
    if (const auto found = m_fraction.constFind(variant); found != m_fraction.constEnd()) {
        const double fraction = *found;
        std::optional<qint64> eta;
        // The ETA scales elapsed time by the remaining share. For example, fraction 0.25 after 30
        // s gives trunc(0.75 × 30 / 0.25) = 90 s. Below 3% no ETA is given, and an estimate under
        // 1 is raised to 1.
        if (fraction > 0.03 && m_startedAt.contains(variant)) {
            const double elapsed = ReferenceClock::now() - m_startedAt.value(variant);
            const double estimate = std::trunc((1.0 - fraction) * elapsed / fraction);
            // Clamped so that a clock jump cannot overflow the whole-second count.
            eta = estimate < 1.0 ? 1 : qint64(std::min(estimate, 1e12));
        }
        return Phase::downloading(fraction, eta);
    }
    // Order matters: downloading wins over preparing, and preparing over installed. A model whose
    // files exist therefore still shows preparing until its selection ends.
    if (m_preparingIDs.contains(variant))
        return Phase::preparing();
    if (isInstalled(model))
        return Phase::installed();
    if (const auto found = m_failed.constFind(variant); found != m_failed.constEnd())
        return Phase::failed(*found);
    return Phase::notInstalled();
}

void ModelStore::select(TranscriptionModel model)
{
    const QString variant = model.whisperVariant();
    // A repeated select of a running variant is ignored, so the running task keeps its token.
    if (m_selectTasks.contains(variant))
        return;
    // Ends every other variant's selection and clears their rows, so only this variant's selection
    // is left running.
    abortInstalls(variant);
    setFailed(without(m_failed, variant));

    // Each selection gets a new token. cancel(), abortInstalls() or a newer select() remove or
    // replace it, which silences the older run.
    const QUuid token = QUuid::createUuid();
    m_installTokens.insert(variant, token);
    // The row changes before the task runs: preparing when the files exist, a 0% download
    // otherwise.
    if (isInstalled(model))
        beginPreparing(variant);
    else
        beginDownload(variant);

    const CancelToken cancel;
    // Recorded before the task starts, so that the task's own end can remove it.
    m_selectTasks.insert(variant, cancel);
    runSelection(QPointer<ModelStore>(this), model, token, cancel);
}

QCoro::Task<> ModelStore::runSelection(QPointer<ModelStore> store, TranscriptionModel model, QUuid token,
                                       CancelToken cancel)
{
    // Like a task queued on the main thread: select() returns before any of this runs.
    co_await guarded(store, QCoro::sleepFor(std::chrono::milliseconds(0)));
    const QString variant = model.whisperVariant();
    // Cancelled or superseded before it ever ran: nothing of it may show.
    if (cancel.isCancelled() || store->m_installTokens.value(variant) != token)
        co_return;

    // Installation is checked again, since files may have appeared or gone since select().
    if (!store->isInstalled(model)) {
        store->beginDownload(variant);
        // The callable is copied, so a setPrefetch() during the download does not replace the one
        // being awaited.
        const Prefetch prefetch = store->m_prefetch;
        bool ok = false;
        try {
            ok = co_await prefetch(model, cancel);
        } catch (...) {
            ok = false;
        }
        // After the await, a destroyed store or a changed token means this run no longer owns the
        // row.
        if (!store || store->m_installTokens.value(variant) != token)
            co_return;
        if (cancel.isCancelled()) {
            store->endSelect(variant, token);
            co_return;
        }
        // A failure drops the token and task without finish(), so the message set by markFailed()
        // stays visible.
        if (!ok) {
            store->markFailed(variant, downloadFailedMessage);
            store->m_installTokens.remove(variant);
            store->m_selectTasks.remove(variant);
            co_return;
        }
    }

    if (store->m_installTokens.value(variant) != token)
        co_return;
    if (cancel.isCancelled()) {
        store->endSelect(variant, token);
        co_return;
    }
    store->beginPreparing(variant);
    // The choice is stored before reloading, because the reload reads the model from
    // "transcriptionModel".
    UserDefaults::standard().setString(QStringLiteral("transcriptionModel"), model.rawValue());

    // With no reload registered, the selection ends right after storing the choice.
    if (const Reload reload = store->m_reload) {
        try {
            co_await reload();
        } catch (...) {
            // A reload that fails is the speech service's to report.
        }
        if (!store)
            co_return;
    }
    store->endSelect(variant, token);
}

void ModelStore::cancel(TranscriptionModel model)
{
    const QString variant = model.whisperVariant();
    // Removing the token means the task returns at its next check without touching the display.
    if (const auto task = m_selectTasks.constFind(variant); task != m_selectTasks.constEnd())
        task->cancel();
    m_selectTasks.remove(variant);
    m_installTokens.remove(variant);
    // Reports still arriving from this variant's transfer are ignored until the relay announces
    // its end.
    m_cancelled.insert(variant);
    finish(variant);
    // tiny is the model every other falls back to: its files stay, like its copy in the resources.
    if (model != TranscriptionModel::tiny)
        removeDownloads(variant);
}

void ModelStore::deleteModel(TranscriptionModel model)
{
    if (model == TranscriptionModel::tiny)
        return;
    const QString variant = model.whisperVariant();
    removeDownloads(variant);
    finish(variant);
    // Files and row are cleared first. If the deleted model was the selected one, a selection of
    // tiny starts.
    if (TranscriptionModel::selected() == model)
        select(TranscriptionModel::tiny);
}

void ModelStore::removeDownloads(const QString& variant)
{
    ModelInstaller::remove(variant);
    ModelInstaller::removeHubSnapshot(variant);
}

// MARK: Transitions

void ModelStore::beginDownload(const QString& variant)
{
    m_cancelled.remove(variant);
    // The claim keeps the relay's onFinished from clearing this selection's row. finish() and
    // markFailed() release it.
    m_claimed.insert(variant);
    setFraction(with(m_fraction, variant, 0.0));
    setStartedAt(with(m_startedAt, variant, ReferenceClock::now()));
    setFailed(without(m_failed, variant));
}

void ModelStore::beginPreparing(const QString& variant)
{
    m_cancelled.remove(variant);
    m_claimed.insert(variant);
    setFraction(without(m_fraction, variant));
    setStartedAt(without(m_startedAt, variant));
    setPreparingIDs(with(m_preparingIDs, variant));
}

void ModelStore::markFailed(const QString& variant, const QString& message)
{
    m_claimed.remove(variant);
    setFraction(without(m_fraction, variant));
    setStartedAt(without(m_startedAt, variant));
    setPreparingIDs(without(m_preparingIDs, variant));
    setFailed(with(m_failed, variant, message));
}

void ModelStore::finish(const QString& variant)
{
    m_claimed.remove(variant);
    setFraction(without(m_fraction, variant));
    setStartedAt(without(m_startedAt, variant));
    setPreparingIDs(without(m_preparingIDs, variant));
    setFailed(without(m_failed, variant));
}

void ModelStore::abortInstalls(const std::optional<QString>& keep)
{
    // The keys are copied because the loop removes entries from m_selectTasks.
    const QList<QString> running = m_selectTasks.keys();
    for (const QString& variant : running) {
        if (keep && variant == *keep)
            continue;
        m_selectTasks.value(variant).cancel();
        m_selectTasks.remove(variant);
        m_installTokens.remove(variant);
    }
    // A row can exist without a task, such as a download started by the engine itself. Rows are
    // therefore collected from the progress and preparing containers and cleared as well.
    QSet<QString> shown(m_fraction.keyBegin(), m_fraction.keyEnd());
    shown.unite(m_preparingIDs);
    for (const QString& variant : std::as_const(shown))
        if (!keep || variant != *keep)
            finish(variant);
}

void ModelStore::endSelect(const QString& variant, const QUuid& token)
{
    // A stale run must not end a newer selection of the same variant.
    if (m_installTokens.value(variant) != token)
        return;
    m_installTokens.remove(variant);
    m_selectTasks.remove(variant);
    finish(variant);
}

// MARK: Observable fields: each notifies only when its value changes.

namespace {
template <typename T>
bool assign(T& field, T value)
{
    // Whole containers are compared, so rewriting identical contents emits nothing.
    if (field == value)
        return false;
    field = std::move(value);
    return true;
}
}  // namespace

void ModelStore::setFraction(QHash<QString, double> value)
{
    if (assign(m_fraction, std::move(value)))
        emit fractionChanged();
}

void ModelStore::setStartedAt(QHash<QString, double> value)
{
    if (assign(m_startedAt, std::move(value)))
        emit startedAtChanged();
}

void ModelStore::setPreparingIDs(QSet<QString> value)
{
    if (assign(m_preparingIDs, std::move(value)))
        emit preparingIDsChanged();
}

void ModelStore::setFailed(QHash<QString, QString> value)
{
    if (assign(m_failed, std::move(value)))
        emit failedChanged();
}
