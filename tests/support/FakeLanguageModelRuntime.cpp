/*
 * Scripts a language-model runtime for tests. A shared Script, guarded by one mutex and one
 * condition variable, holds what loads and generations should do and records what they did. load()
 * waits while loads are held, takes the repository's next queued outcome, downloads through the
 * hub when files are set, and then throws or returns a FakeContainer. Each container runs one
 * perform() at a time and gives the work a fresh FakeContext, whose generate() consumes the next
 * queued answer. Containers and contexts share the Script through shared_ptr, so records stay
 * readable while they run, and the destructor wakes anything still blocked.
 */
#include "FakeLanguageModelRuntime.h"

#include "download/DownloadError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

// Shared by the runtime, its containers and their contexts. Every shown access happens under
// mutex, and changed wakes both held loads and held generations.
struct FakeLanguageModelRuntime::Script {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool processorPath = true;
    QHash<QString, qint64> memoryNeeds;
    QHash<QString, std::deque<LoadOutcome>> outcomes;
    QHash<QString, QList<HubClient::RemoteFile>> downloadFiles;
    bool loadsHeld = false;
    int waitingLoads = 0;
    std::deque<Answer> answers;
    bool generationReleased = false;
    bool generationWaiting = false;
    // running counts generate() calls in progress on any container, and maxRunning keeps its
    // highest value for maxConcurrentGenerations().
    int running = 0;
    int maxRunning = 0;
    QList<Load> loads;
    QList<Generation> generations;
    QList<bool> folderChecksOnMainThread;
};

namespace {

// Returns false when no application object exists, so a record made then reads as not on the main
// thread.
bool onMainThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

class FakeContext : public LanguageModelContext {
public:
    FakeContext(std::shared_ptr<FakeLanguageModelRuntime::Script> script, QString repository)
        : m_script(std::move(script))
        , m_repository(std::move(repository))
    {
    }

    // Makes one token per UTF-16 code unit of every message in turn. For example, messages "ab"
    // and "c" give tokens 97, 98, 99. It also keeps the messages so that generate() can record
    // them.
    LanguageModelInput prepare(const QList<ChatMessage>& messages) override
    {
        m_messages = messages;
        LanguageModelInput input;
        for (const ChatMessage& message : messages)
            for (QChar c : message.content)
                input.tokens.push_back(c.unicode());
        return input;
    }

    GenerateResult generate(const LanguageModelInput& input, const GenerateParameters& parameters,
                            const TokenCallback& onToken) override
    {
        using Script = FakeLanguageModelRuntime::Script;
        // The lock is held for the whole generation except around the callback.
        std::unique_lock lock(m_script->mutex);
        FakeLanguageModelRuntime::Answer answer;
        // With nothing queued, a default Answer with no tokens is used, so the loop ends at once
        // with endOfSequence and empty output.
        if (!m_script->answers.empty()) {
            answer = m_script->answers.front();
            m_script->answers.pop_front();
        }
        // An index stays valid when concurrent generations append to the list, where a reference
        // might not.
        const qsizetype record = m_script->generations.size();
        m_script->generations.append({m_repository, m_messages, parameters, 0, false, onMainThread()});
        m_script->running += 1;
        m_script->maxRunning = std::max(m_script->maxRunning, m_script->running);
        // Lowers running on every way out of generate(), including the throws.
        struct Leave {
            Script* script;
            ~Leave() { script->running -= 1; }
        } leave{m_script.get()};

        GenerateResult result;
        result.promptTokenCount = int(input.tokens.size());
        // This reason stays if the token budget runs out before the answer does.
        result.stopReason = GenerateResult::StopReason::maxTokens;
        // Runs to tokens.size() inclusive, so a hold or throw placed after all tokens still
        // happens before end of sequence. For example, tokens {"a","b"} with holdAfter 2 emit a
        // and b, wait, then end.
        for (int i = 0; i <= answer.tokens.size(); ++i) {
            if (i == answer.holdAfter) {
                m_script->generationWaiting = true;
                m_script->changed.notify_all();
                // The wait releases the mutex so releaseGeneration() can set the flag. Resetting
                // the flag lets each release through only one held generation, and a release with
                // nobody waiting lets the next hold pass at once.
                m_script->changed.wait(lock, [&] { return m_script->generationReleased; });
                m_script->generationReleased = false;
                m_script->generationWaiting = false;
            }
            // Checked after the hold, so an answer with holdAfter equal to throwAfter waits first
            // and then throws.
            if (i == answer.throwAfter)
                throw LanguageModelError(answer.errorMessage);
            if (i == answer.tokens.size()) {
                result.stopReason = GenerateResult::StopReason::endOfSequence;
                break;
            }
            // The budget is checked before each token. With maxTokens 2 and three tokens, two are
            // emitted and the reason stays maxTokens.
            if (result.generatedTokenCount >= parameters.maxTokens)
                break;
            result.output += answer.tokens.at(i);
            result.generatedTokenCount += 1;
            m_script->generations[record].tokensGenerated = result.generatedTokenCount;
            // The callback may take the caller's own locks: never call it under ours.
            lock.unlock();
            // The callback gets the index of the token just appended. Without a callback,
            // generation continues.
            const TokenDisposition disposition = onToken ? onToken(i) : TokenDisposition::more;
            lock.lock();
            if (disposition == TokenDisposition::stop) {
                m_script->generations[record].stoppedByCallback = true;
                result.stopReason = GenerateResult::StopReason::stopped;
                break;
            }
        }
        return result;
    }

private:
    std::shared_ptr<FakeLanguageModelRuntime::Script> m_script;
    QString m_repository;
    QList<ChatMessage> m_messages;
};

class FakeContainer : public LanguageModelContainer {
public:
    FakeContainer(std::shared_ptr<FakeLanguageModelRuntime::Script> script, LanguageModelConfiguration configuration)
        : m_script(std::move(script))
        , m_configuration(std::move(configuration))
    {
    }
    LanguageModelConfiguration configuration() const override { return m_configuration; }
    // m_exclusive serializes work on this container only, so maxRunning above one needs several
    // containers. A fresh context per call means messages from one perform() never reach the next.
    void perform(const std::function<void(LanguageModelContext&)>& work) override
    {
        std::lock_guard exclusive(m_exclusive);
        FakeContext context(m_script, m_configuration.repository);
        work(context);
    }

private:
    std::shared_ptr<FakeLanguageModelRuntime::Script> m_script;
    LanguageModelConfiguration m_configuration;
    std::mutex m_exclusive;
};

}  // namespace

FakeLanguageModelRuntime::FakeLanguageModelRuntime()
    : m_script(std::make_shared<Script>())
{
}

FakeLanguageModelRuntime::~FakeLanguageModelRuntime()
{
    // Nothing may stay blocked on a runtime that is gone.
    releaseLoads();
    std::lock_guard lock(m_script->mutex);
    // Lets a generation waiting at its hold point finish instead of blocking on a runtime that is
    // being destroyed.
    m_script->generationReleased = true;
    m_script->changed.notify_all();
}

void FakeLanguageModelRuntime::setProcessorPath(bool available)
{
    std::lock_guard lock(m_script->mutex);
    m_script->processorPath = available;
}

void FakeLanguageModelRuntime::setMemoryNeed(const QString& repository, qint64 bytes)
{
    std::lock_guard lock(m_script->mutex);
    m_script->memoryNeeds.insert(repository, bytes);
}

void FakeLanguageModelRuntime::queueLoad(const QString& repository, LoadOutcome outcome)
{
    std::lock_guard lock(m_script->mutex);
    m_script->outcomes[repository].push_back(std::move(outcome));
}

void FakeLanguageModelRuntime::holdLoads()
{
    std::lock_guard lock(m_script->mutex);
    m_script->loadsHeld = true;
}

void FakeLanguageModelRuntime::releaseLoads()
{
    {
        std::lock_guard lock(m_script->mutex);
        m_script->loadsHeld = false;
    }
    // Notified after the flag is cleared under the lock, so a waking load sees loadsHeld false.
    m_script->changed.notify_all();
}

void FakeLanguageModelRuntime::setDownloadFiles(const QString& repository, QList<HubClient::RemoteFile> files)
{
    std::lock_guard lock(m_script->mutex);
    m_script->downloadFiles.insert(repository, std::move(files));
}

void FakeLanguageModelRuntime::queueAnswer(Answer answer)
{
    std::lock_guard lock(m_script->mutex);
    m_script->answers.push_back(std::move(answer));
}

void FakeLanguageModelRuntime::queueAnswer(const QStringList& tokens)
{
    Answer answer;
    answer.tokens = tokens;
    queueAnswer(std::move(answer));
}

void FakeLanguageModelRuntime::releaseGeneration()
{
    std::lock_guard lock(m_script->mutex);
    m_script->generationReleased = true;
    m_script->changed.notify_all();
}

QList<FakeLanguageModelRuntime::Load> FakeLanguageModelRuntime::loads() const
{
    std::lock_guard lock(m_script->mutex);
    return m_script->loads;
}

std::optional<QString> FakeLanguageModelRuntime::folderProblem(const QString&) const
{
    std::lock_guard lock(m_script->mutex);
    m_script->folderChecksOnMainThread.append(onMainThread());
    return std::nullopt;
}

QList<bool> FakeLanguageModelRuntime::folderChecksOnMainThread() const
{
    std::lock_guard lock(m_script->mutex);
    return m_script->folderChecksOnMainThread;
}

int FakeLanguageModelRuntime::loadCount(const QString& repository) const
{
    std::lock_guard lock(m_script->mutex);
    int count = 0;
    for (const Load& load : m_script->loads)
        count += load.configuration.repository == repository ? 1 : 0;
    return count;
}

QList<FakeLanguageModelRuntime::Generation> FakeLanguageModelRuntime::generations() const
{
    std::lock_guard lock(m_script->mutex);
    return m_script->generations;
}

int FakeLanguageModelRuntime::heldLoads() const
{
    std::lock_guard lock(m_script->mutex);
    return m_script->waitingLoads;
}

bool FakeLanguageModelRuntime::generationHeld() const
{
    std::lock_guard lock(m_script->mutex);
    return m_script->generationWaiting;
}

int FakeLanguageModelRuntime::maxConcurrentGenerations() const
{
    std::lock_guard lock(m_script->mutex);
    return m_script->maxRunning;
}

bool FakeLanguageModelRuntime::hasProcessorPath() const
{
    std::lock_guard lock(m_script->mutex);
    return m_script->processorPath;
}

qint64 FakeLanguageModelRuntime::memoryNeed(const LanguageModelConfiguration& configuration) const
{
    std::lock_guard lock(m_script->mutex);
    // Answers -1 for a repository whose need was never set.
    return m_script->memoryNeeds.value(configuration.repository, -1);
}

std::shared_ptr<LanguageModelContainer> FakeLanguageModelRuntime::load(const LanguageModelConfiguration& configuration,
                                                                       const HubClient& hub, const CancelToken& cancel,
                                                                       const Progress& progress)
{
    // Throws before anything is recorded when canRun rejects the configuration.
    if (!canRun(configuration))
        throw LanguageModelError(QStringLiteral("The language models cannot run on this computer."));
    QList<HubClient::RemoteFile> files;
    LoadOutcome outcome;
    {
        std::unique_lock lock(m_script->mutex);
        // threadName is "main" on the main thread and empty elsewhere.
        m_script->loads.append(
            {configuration, hub.root(), onMainThread() ? QStringLiteral("main") : QString(), progress});
        m_script->waitingLoads += 1;
        // Polls every 5 ms besides waking on notification, because cancelling the token touches
        // nothing in the script and would otherwise never wake this wait.
        while (m_script->loadsHeld && !cancel.isCancelled())
            m_script->changed.wait_for(lock, std::chrono::milliseconds(5));
        m_script->waitingLoads -= 1;
        // Files and outcome are read after the wait, so a test may script them while the load is
        // held.
        files = m_script->downloadFiles.value(configuration.repository);
        std::deque<LoadOutcome>& queue = m_script->outcomes[configuration.repository];
        // With no outcome queued, the default LoadOutcome succeeds.
        if (!queue.empty()) {
            outcome = queue.front();
            queue.pop_front();
        }
    }
    // Checked outside the lock; a load cancelled while held has still consumed its queued outcome.
    if (cancel.isCancelled())
        throw DownloadError::cancelled();
    QString snapshot;
    // Downloads outside the lock because it blocks, so records and the script stay usable
    // meanwhile.
    if (!files.isEmpty())
        snapshot = hub.downloadBlocking(configuration.repository, files, configuration.revision, cancel, progress);
    for (double fraction : outcome.progress)
        if (progress)
            progress(fraction);
    switch (outcome.kind) {
    case LoadOutcome::Kind::succeed:
        // Success with a downloaded snapshot goes through loadFolder(), which checks the files and
        // reports 1.0. Without a snapshot it falls through to a plain container.
        if (!snapshot.isEmpty())
            return loadFolder(snapshot, configuration, progress);
        break;
    case LoadOutcome::Kind::fail: throw LanguageModelError(outcome.message);
    case LoadOutcome::Kind::offline: throw DownloadError(DownloadError::Kind::offline, outcome.message);
    }
    return std::make_shared<FakeContainer>(m_script, configuration);
}

std::shared_ptr<LanguageModelContainer> FakeLanguageModelRuntime::loadFolder(const QString& folder,
                                                                             const LanguageModelConfiguration& configuration,
                                                                             const Progress& progress)
{
    if (!canRun(configuration))
        throw LanguageModelError(QStringLiteral("The language models cannot run on this computer."));
    // Checks run in order: a readable config.json, a JSON object in it, then a .safetensors file.
    // The first that fails gives the error.
    QFile config(QDir(folder).filePath(QStringLiteral("config.json")));
    if (!config.open(QIODevice::ReadOnly))
        throw LanguageModelError(QStringLiteral("The model has no readable config.json."));
    if (!QJsonDocument::fromJson(config.readAll()).isObject())
        throw LanguageModelError(QStringLiteral("The model's config.json is damaged."));
    if (QDir(folder).entryList({QStringLiteral("*.safetensors")}, QDir::Files).isEmpty())
        throw LanguageModelError(QStringLiteral("The model has no weights."));
    if (progress)
        progress(1.0);
    return std::make_shared<FakeContainer>(m_script, configuration);
}
