#pragma once

#include "lm/LanguageModelRuntime.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

// A scripted language-model runtime for tests; install it with LanguageModelFactory::setShared or
// hand it to a TranscriptCleaner. Calls arrive on the thread pool, so the script and the records
// are locked.
//
// load(): records the call; while loads are held, waits for releaseLoads() or its cancel token;
// downloads the repository's scripted files through the given hub client when files are set;
// reports the outcome's progress values; then fails as the next queued outcome says (a
// LanguageModelError, or the hub client's offline DownloadError) or succeeds, through loadFolder()
// on the downloaded snapshot when there were files. Without queued outcomes it succeeds.
// loadFolder(): checks the folder's files as described there, then loads.
// generate(): answers with the queued answers in order, token by token (one token per entry),
// calling the callback after each; with no answer queued it answers nothing. An answer can throw
// after some tokens, and can wait after some tokens until releaseGeneration().
class FakeLanguageModelRuntime : public LanguageModelFactory {
public:
    struct LoadOutcome {
        enum class Kind { succeed, fail, offline };
        Kind kind = Kind::succeed;
        QString message;           // what() of a failure
        QList<double> progress;    // reported in order before the outcome
    };
    struct Answer {
        QStringList tokens;        // decoded pieces; the output is their concatenation
        int throwAfter = -1;       // >= 0: throw LanguageModelError(errorMessage) after this many tokens
        QString errorMessage = QStringLiteral("The model stopped unexpectedly.");
        int holdAfter = -1;        // >= 0: after this many tokens, wait for releaseGeneration()
    };
    struct Load {
        LanguageModelConfiguration configuration;
        QString hubRoot;
        QString threadName;        // empty: not the main thread
        Progress progress;         // as the caller passed it, to report late from a test
    };
    struct Generation {
        QString repository;
        QList<ChatMessage> messages;
        GenerateParameters parameters;
        int tokensGenerated = 0;
        bool stoppedByCallback = false;
        bool onMainThread = false;
    };

    FakeLanguageModelRuntime();
    ~FakeLanguageModelRuntime() override;

    // Script.
    void setProcessorPath(bool available);
    void setMemoryNeed(const QString& repository, qint64 bytes);
    void queueLoad(const QString& repository, LoadOutcome outcome);
    void holdLoads();
    void releaseLoads();
    // Files load() fetches through the hub client before loading this repository.
    void setDownloadFiles(const QString& repository, QList<HubClient::RemoteFile> files);
    void queueAnswer(Answer answer);
    void queueAnswer(const QStringList& tokens);
    void releaseGeneration();

    // Records.
    QList<Load> loads() const;
    int loadCount(const QString& repository) const;
    QList<Generation> generations() const;
    // Each folder check, whether it ran on the main thread.
    QList<bool> folderChecksOnMainThread() const;
    // Loads that are waiting because loads are held.
    int heldLoads() const;
    // A generation is waiting at its holdAfter point.
    bool generationHeld() const;
    // The most generations that ran at the same moment, over all containers.
    int maxConcurrentGenerations() const;

    bool hasProcessorPath() const override;
    // Finds nothing wrong; records where it ran.
    std::optional<QString> folderProblem(const QString& folder) const override;
    qint64 memoryNeed(const LanguageModelConfiguration& configuration) const override;
    std::shared_ptr<LanguageModelContainer> load(const LanguageModelConfiguration& configuration, const HubClient& hub,
                                                 const CancelToken& cancel, const Progress& progress) override;
    // Needs config.json holding a JSON object and at least one *.safetensors file in the folder.
    std::shared_ptr<LanguageModelContainer> loadFolder(const QString& folder,
                                                       const LanguageModelConfiguration& configuration,
                                                       const Progress& progress) override;

    struct Script;

private:
    std::shared_ptr<Script> m_script;
};
