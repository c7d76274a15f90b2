#pragma once

#include "core/CancelToken.h"
#include "lm/LanguageModelRuntime.h"
#include "vocabulary/Medium.h"
#include "vocabulary/RephraseTone.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <qcoro/qcorotask.h>

// The process-wide owner of the two language models (a small one for cleanup, a larger one for
// rewriting) and the cleanup and rewrite pipeline over them. On the main thread: it downloads and
// loads each model on request, publishes a load state and a download fraction per model, holds the
// loaded models for the life of the process, and lets one generation run at a time.
//
// Model answers pass through sanitize() before they are guarded and laid out.
class TranscriptCleaner : public QObject {
    Q_OBJECT
    Q_PROPERTY(LoadState loadState READ loadState NOTIFY loadStateChanged)
    Q_PROPERTY(LoadState rephraseLoadState READ rephraseLoadState NOTIFY rephraseLoadStateChanged)

public:
    enum class Mode { clean, rephrase };
    Q_ENUM(Mode)
    enum class LoadState { idle, loading, ready, failed, blockedByMeteredNetwork, unsupportedHardware };
    Q_ENUM(LoadState)

    // Sleeps on the main thread; answers false when the token cut the sleep short.
    using Sleep = std::function<QCoro::Task<bool>(std::chrono::milliseconds, CancelToken)>;

    // What the cleaner stands on; every field has a working default.
    struct Environment {
        std::shared_ptr<LanguageModelFactory> factory;  // none: LanguageModelFactory::sharedPointer() per load
        // Whether the network may carry a model download now: online, neither expensive nor
        // constrained. Asked on the main thread as a load begins; none: always.
        std::function<bool()> networkAllowsDownloads;
        // Finishes once the network's first state is known: no load asks before. None: known.
        std::function<QFuture<void>()> networkKnown;
        Sleep sleep;                                    // none: a timer, cut short by the token
        QString cachesFolder;                           // empty: Paths::caches()
        QUrl hubEndpoint;                               // empty: the hub client's default
    };

    // The one instance, created on first use and never released.
    static TranscriptCleaner& shared();
    // Tests make their own cleaners.
    explicit TranscriptCleaner(Environment environment = {}, QObject* parent = nullptr);
    ~TranscriptCleaner() override;

    // The network's part in a load (see Environment); installed once at start-up.
    void setNetworkGate(std::function<bool()> allowsDownloads, std::function<QFuture<void>()> known);

    LoadState loadState() const { return m_clean.state; }
    LoadState rephraseLoadState() const { return m_rephrase.state; }
    std::optional<double> cleanProgress() const { return m_clean.progress; }
    // Why the cleanup model's last load failed; none unless its state is failed.
    std::optional<QString> loadError() const { return m_clean.error; }
    std::optional<double> rephraseProgress() const { return m_rephrase.progress; }

    // Start downloading and loading a model unless it is loaded, loading (or, for the cleanup
    // model, cannot run here). Return at once.
    void preload();
    void preloadRephrase();
    void retryBlockedDownloads();
    // Records the user's consent to downloads on metered networks, then retries.
    void allowMeteredDownloadsAndRetry();
    // Restarts a rewriting-model download that an earlier run left unfinished. Returns at once:
    // the folder is checked on the thread pool.
    void resumeRephraseDownloadIfPartial();

    // <Caches>/models/mlx-community/Qwen3-4B-Instruct-2507-4bit
    QString rephraseModelDirectory() const;
    static bool modelIsDownloaded(const QString& folder);
    // modelIsDownloaded without parsing the files on this thread: while the folder's check has
    // not run for its files as they are, false, and the check runs on the thread pool.
    static bool modelIsKnownDownloaded(const QString& folder);
    static bool hasPartialDownload(const QString& folder);

    static const LanguageModelConfiguration& cleanConfig();
    static const LanguageModelConfiguration& rephraseConfig();
    // The language models can run on this machine (the cleanup model's gate).
    bool canRunModels() const;

    // Asks the running generation to stop at its next token; calls still waiting for their turn
    // give up when they get it.
    void cancelGeneration();
    int generationEpoch() const { return m_generationEpoch; }

    // The processed transcript, or text unchanged whenever the language model cannot help. A
    // cancelled token cuts the waits for a model short and stops a generation at its next token.
    QCoro::Task<QString> clean(QString text, Mode mode, RephraseTone tone, Medium medium, float confidence,
                               bool allowsStructure, std::optional<QString> domainHint,
                               CancelToken cancel = CancelToken());

    // The most tokens one answer may take.
    static int tokenCap(Mode mode, Medium medium, int inputCount);

    // Removes what small models wrap around an answer: echoed role markers, quotes around the
    // whole answer, emphasis at the edges, placeholders, escapes and punctuation inside a
    // closing quote. `input` is the trimmed dictation: anything it contains itself is kept.
    static QString sanitize(const QString& output, const QString& input);

    // Prompt pieces.
    static QString assembledCleanInstructions(bool removeFillers);
    // The instructions for the setting "dictationLanguage".
    static QString cleanInstructions();
    static QList<std::pair<QString, QString>> cleanExamplePairs();
    // The full system text of one call, as clean() assembles it from the settings of the moment.
    static QString systemText(Mode mode, RephraseTone tone, Medium medium, float confidence, bool allowsStructure,
                              const std::optional<QString>& domainHint);

    // The start of every cleanup prompt with these settings: the system text and the examples,
    // before the dictation's turn.
    static QList<ChatMessage> cleanPromptStart(Medium medium, float confidence, const std::optional<QString>& domainHint);

    static QString stateName(LoadState state);

signals:
    void loadStateChanged();
    void rephraseLoadStateChanged();
    void cleanProgressChanged();
    void rephraseProgressChanged();

private:
    // One per pipeline call; read by the runtime's thread after every token.
    class CancelFlag {
    public:
        void set()
        {
            std::lock_guard lock(m_lock);
            m_flag = true;
        }
        bool read() const
        {
            std::lock_guard lock(m_lock);
            return m_flag;
        }

    private:
        mutable std::mutex m_lock;
        bool m_flag = false;
    };

    struct ModelSlot {
        explicit ModelSlot(bool rephrase = false)
            : isRephrase(rephrase)
        {
        }
        bool isRephrase = false;
        LoadState state = LoadState::idle;
        std::optional<double> progress;
        std::shared_ptr<LanguageModelContainer> container;
        std::optional<QString> error;  // the failed load's reason
        int loadId = 0;  // the load whose reports count; earlier loads' late reports are dropped
    };
    struct GateAwaiter;
    struct Generated {
        QString output;
        std::optional<QString> error;
    };

    std::shared_ptr<LanguageModelFactory> factory() const;
    void setLoadState(ModelSlot& slot, LoadState state);
    void setProgress(ModelSlot& slot, std::optional<double> progress);
    void startLoad(ModelSlot& slot);
    void applyProgress(bool rephrase, int loadId, double fraction);
    static QCoro::Task<> runLoad(QPointer<TranscriptCleaner> self, bool rephrase, int loadId);
    static QCoro::Task<> resumeIfPartial(QPointer<TranscriptCleaner> self, QString folder);
    HubClient hub() const;
    QCoro::Task<bool> sleep(std::chrono::milliseconds duration, const CancelToken& cancel);
    QCoro::Task<> beginGeneration();
    void endGeneration();
    static QCoro::Task<Generated> generate(std::shared_ptr<LanguageModelContainer> container,
                                           QList<ChatMessage> messages, GenerateParameters parameters,
                                           std::shared_ptr<CancelFlag> flag, CancelToken cancel);

    Environment m_environment;
    ModelSlot m_clean;
    ModelSlot m_rephrase{true};

    bool m_generationBusy = false;
    std::deque<std::coroutine_handle<>> m_generationWaiters;
    std::shared_ptr<CancelFlag> m_currentCancelFlag;
    int m_generationEpoch = 0;
};

// Prompt texts of cleanup in languages other than English.
namespace CleanPrompts {
// The complete instructions for a dictation language ("es-MX", "zh_TW", ...); none for English
// and for languages without their own text.
std::optional<QString> instructions(const QString& languageIdentifier);
}  // namespace CleanPrompts

// The individual artefact rules used by TranscriptCleaner::sanitize.
namespace ModelArtifacts {

// Drops bracketed runs of 1 to 40 characters ("[Name]") that the dictation does not contain.
QString stripPlaceholders(const QString& text, const QString& input);
// Removes a backslash before punctuation or a symbol, unless the dictation has a backslash.
QString stripEscapes(const QString& text, const QString& input);
// Moves a full stop or comma from inside a closing double quote to behind it.
QString moveQuotedTerminalPunctuation(const QString& text, const QString& input);

}  // namespace ModelArtifacts
