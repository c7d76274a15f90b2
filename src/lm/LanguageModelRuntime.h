#pragma once

#include "core/CancelToken.h"
#include "download/HubClient.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// The language-model facility as the cleanup pipeline uses it: a factory that loads a model
// (fetching its snapshot through the hub client first) into a container, and a container that
// lends its model to one piece of work at a time. The work renders the model's chat template
// over role-tagged messages, then generates with a fresh key-value cache, calling back after
// every token; the callback is the only way to stop a generation early.
//
// Threads: load(), perform() and everything inside the work block; call them off the main thread
// (the thread pool). The progress and token callbacks are called on that same thread. A container
// may be used from any thread; its perform() serialises the work on it.
//
// Errors: load() throws DownloadError as the hub client raised it (Kind::offline when the client
// refused the network and the snapshot is not complete) and LanguageModelError for everything
// else (a model that cannot run here, missing or corrupt files, too little memory). prepare() and
// generate() throw LanguageModelError. what() is a user-readable description.
//
// An implementation never logs prompt or generated text: dictations may come from private fields.

// A model as the hub publishes it, e.g. "mlx-community/Qwen2.5-1.5B-Instruct-4bit" at "main".
struct LanguageModelConfiguration {
    QString repository;
    QString revision = QStringLiteral("main");
    // Tokens that end an answer besides the model's own end-of-sequence tokens.
    QStringList extraEndOfSequenceTokens;

    bool operator==(const LanguageModelConfiguration&) const = default;
};

struct ChatMessage {
    enum class Role { system, user, assistant };
    Role role = Role::user;
    QString content;  // text only

    bool operator==(const ChatMessage&) const = default;
};

// Sampling and cache settings of one generation.
struct GenerateParameters {
    int maxTokens = 256;                       // the generation stops after this many tokens
    std::optional<int> maxKVSize;              // none: the cache grows as needed
    std::optional<int> kvBits;                 // none: the cache is not quantised
    int kvGroupSize = 64;
    int quantizedKVStart = 0;
    float temperature = 0.0f;                  // 0: greedy (arg-max) decoding
    float topP = 1.0f;                         // 1: the whole distribution
    std::optional<float> repetitionPenalty;    // none: no penalty
    int repetitionContextSize = 20;
    std::optional<std::uint64_t> seed;         // none: a fresh random seed per generation

    bool operator==(const GenerateParameters&) const = default;
};

// The chat template rendered and tokenised: what generate() starts from.
struct LanguageModelInput {
    std::vector<int> tokens;
};

struct GenerateResult {
    enum class StopReason { endOfSequence, maxTokens, stopped };
    QString output;               // the decoded answer, without end-of-sequence tokens
    StopReason stopReason = StopReason::endOfSequence;
    int promptTokenCount = 0;
    int generatedTokenCount = 0;
};

// Answered by the per-token callback.
enum class TokenDisposition { more, stop };

// Called after every generated token with the token's id; `stop` ends the generation there, with
// the tokens generated so far (the one just passed included) as its result.
using TokenCallback = std::function<TokenDisposition(int token)>;

// A failure of the runtime with a user-readable description (what()).
class LanguageModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    explicit LanguageModelError(const QString& description)
        : std::runtime_error(description.toStdString())
    {
    }
    QString description() const { return QString::fromUtf8(what()); }
};

// The loaded model, its tokenizer and its input processor, lent to one piece of work.
// Valid only inside LanguageModelContainer::perform().
class LanguageModelContext {
public:
    virtual ~LanguageModelContext() = default;
    // Renders the model's chat template over the messages (system first, then user/assistant
    // turns, the last one a user turn), with the prompt for the assistant's answer appended; no
    // tools, no extra template context.
    virtual LanguageModelInput prepare(const QList<ChatMessage>& messages) = 0;
    // Generates from the input with a fresh key-value cache until the model ends its answer,
    // parameters.maxTokens is reached or onToken answers stop.
    virtual GenerateResult generate(const LanguageModelInput& input, const GenerateParameters& parameters,
                                    const TokenCallback& onToken) = 0;
    // Reads the input ahead of a request: a runtime that keeps the last prompt's keys and values
    // starts a later prompt that begins the same way after the shared part (generate() gives the
    // same answer either way). A runtime without such a cache does nothing.
    virtual void prefill(const LanguageModelInput& input) { (void)input; }
};

// A loaded model. Kept for the life of the process once loaded.
class LanguageModelContainer {
public:
    virtual ~LanguageModelContainer() = default;
    virtual LanguageModelConfiguration configuration() const = 0;
    // Runs the work with exclusive use of the model: one piece of work at a time per container;
    // a second caller blocks until the first returns. Whatever the work throws comes back out.
    virtual void perform(const std::function<void(LanguageModelContext&)>& work) = 0;
};

class LanguageModelFactory {
public:
    // Overall fraction, 0 to 1, of fetching and loading a model.
    using Progress = std::function<void(double fraction)>;

    virtual ~LanguageModelFactory() = default;

    // A processor path for this machine exists. Cheap; reads nothing from disk.
    virtual bool hasProcessorPath() const = 0;
    // Bytes of memory the model needs while loaded (weights and a working cache), known before
    // anything is downloaded; -1 for a model the runtime does not know.
    virtual qint64 memoryNeed(const LanguageModelConfiguration& configuration) const = 0;

    // Fetches the configuration's snapshot through the hub (root/models/<repository>, resuming
    // partial files; a complete snapshot needs no network), then loads it. Checks canRun() first
    // and throws before anything is downloaded when the model cannot run here. Progress is
    // reported from 0 to 1 on the calling thread. Throws DownloadError or LanguageModelError.
    virtual std::shared_ptr<LanguageModelContainer> load(const LanguageModelConfiguration& configuration,
                                                         const HubClient& hub, const CancelToken& cancel,
                                                         const Progress& progress) = 0;

    // Loads a complete snapshot folder without the network (config.json, the weights in
    // *.safetensors, the tokenizer files). Progress as for load(). Throws LanguageModelError for a
    // missing, unreadable or corrupt file and for a model that cannot run here.
    virtual std::shared_ptr<LanguageModelContainer> loadFolder(const QString& folder,
                                                               const LanguageModelConfiguration& configuration,
                                                               const Progress& progress) = 0;

    // What keeps a complete snapshot folder from loading in this runtime, or none. A runtime
    // that cannot look inside the files has nothing to object.
    virtual std::optional<QString> folderProblem(const QString& folder) const;
    // folderProblem's verdict when it is known without running the check (nor waiting for one
    // under way); none when it is not known yet.
    virtual std::optional<std::optional<QString>> knownFolderProblem(const QString& folder) const;

    // The language models can run on this machine: a processor path exists and the model fits
    // in the machine's memory (the machine's physical memory from SystemFactsSource; an unknown size or memory passes).
    bool canRun(const LanguageModelConfiguration& configuration) const;

    // The runtime chosen at start-up; until one is set, a runtime that cannot run anywhere
    // (UnavailableLanguageModelFactory). Tests install a fake.
    static LanguageModelFactory& shared();
    // The same factory, held for work that may outlive a later setShared().
    static std::shared_ptr<LanguageModelFactory> sharedPointer();
    // nullptr restores the unavailable runtime.
    static std::shared_ptr<LanguageModelFactory> setShared(std::shared_ptr<LanguageModelFactory> factory);
};

// The runtime of a machine without one: no processor path; load() throws LanguageModelError
// before touching the hub.
class UnavailableLanguageModelFactory : public LanguageModelFactory {
public:
    bool hasProcessorPath() const override { return false; }
    qint64 memoryNeed(const LanguageModelConfiguration&) const override { return -1; }
    std::shared_ptr<LanguageModelContainer> load(const LanguageModelConfiguration& configuration, const HubClient& hub,
                                                 const CancelToken& cancel, const Progress& progress) override;
    std::shared_ptr<LanguageModelContainer> loadFolder(const QString& folder,
                                                       const LanguageModelConfiguration& configuration,
                                                       const Progress& progress) override;
};
