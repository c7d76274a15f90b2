#pragma once

#include "lm/LanguageModelRuntime.h"
#include "lm/ModelShape.h"

#include <QString>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

class BpeTokenizer;
class QwenModel;
class WorkerTeam;
struct QuantKernels;

// A loaded model with its tokenizer, the end-of-sequence ids and the cache of the last prompt.
// Everything here runs on the caller's thread plus the container's worker threads.
class LocalLanguageModel {
public:
    // Loads a complete snapshot folder; throws LanguageModelError.
    // warmUp: runs QwenModel::warmUp before returning, so that the first request runs at the
    // speed of the next ones.
    LocalLanguageModel(const QString& folder, const LanguageModelConfiguration& configuration,
                       const QuantKernels& kernels, int threads, const LanguageModelFactory::Progress& progress,
                       bool warmUp = true);
    ~LocalLanguageModel();

    const ModelShape& shape() const;
    const QuantKernels& kernels() const { return m_kernels; }
    const BpeTokenizer& tokenizer() const { return *m_tokenizer; }
    QwenModel& network() { return *m_model; }
    WorkerTeam& team() { return *m_team; }
    const std::vector<int>& endOfSequenceIds() const { return m_endOfSequence; }

    // The chat template these models use, rendered straight to tokens. Only the template's own
    // markers are control tokens: text in a message that looks like one stays text. Throws
    // LanguageModelError when the tokenizer cannot split the text in time.
    std::vector<int> renderChat(const QList<ChatMessage>& messages) const;

    GenerateResult generate(const std::vector<int>& prompt, const GenerateParameters& parameters,
                            const TokenCallback& onToken);

    // Runs the prompt into the cache (reusing its cached start), so that the next request that
    // begins the same way starts after the shared part.
    void prefill(const std::vector<int>& prompt);

    // The logits after the prompt, reusing the cached start of the previous prompt when
    // allowed; for tests, which compare them with a fresh run.
    std::vector<float> promptLogits(const std::vector<int>& prompt, bool reusePrefix);
    // Prompt positions the last prompt run took from the cache.
    int reusedPrefixTokens() const { return m_reused; }

    // Decoding drafts the next tokens from the prompt (an answer that mostly repeats the input,
    // as a cleanup's does) and checks the draft in one pass over the weights, keeping the
    // tokens the model itself picks; the answer is exactly the one of decoding token by token.
    // At most `tokens` drafted per pass; 0 decodes one token at a time.
    void setDraftLimit(int tokens) { m_draftLimit = std::max(0, tokens); }
    struct Drafting {
        int passes = 0;    // passes over the weights after the prompt
        int drafted = 0;   // drafted tokens checked
        int accepted = 0;  // drafted tokens the model agreed with
    };
    // What the last generate() drafted.
    const Drafting& drafting() const { return m_drafting; }

    // The continuation in `prompt` of the longest run of it that ends the answer so far (at most
    // `limit` tokens; among equal runs the one with more to draft, then the latest); empty when
    // the answer's last token is not in the prompt.
    static std::vector<int> draftFromPrompt(const std::vector<int>& prompt, const std::vector<int>& answer, int limit);

private:
    void runPrompt(const std::vector<int>& prompt, bool reusePrefix, std::vector<float>& logits);
    std::vector<int> renderTurns(const QList<ChatMessage>& messages) const;

    const QuantKernels& m_kernels;
    std::unique_ptr<QwenModel> m_model;
    std::unique_ptr<BpeTokenizer> m_tokenizer;
    std::unique_ptr<WorkerTeam> m_team;
    std::vector<int> m_endOfSequence;
    int m_imStart = -1, m_imEnd = -1;
    // The cache holds the keys and values of m_cachedPrompt's tokens (computed on the prompt
    // path) followed by whatever the last generation added.
    std::unique_ptr<struct KeyValueCache> m_cache;
    std::vector<int> m_cachedPrompt;
    int m_reused = 0;
    int m_draftLimit = 8;
    Drafting m_drafting;
};

// The runtime the app uses: our own engine on this processor's vector path.
class LocalLanguageModelFactory : public LanguageModelFactory {
public:
    // threads <= 0: one per processor core. kernels: nullptr picks this processor's path; tests
    // pass the portable one.
    // warmUp: see LocalLanguageModel (off only for benchmarks that measure the cold start).
    explicit LocalLanguageModelFactory(int threads = 0, const QuantKernels* kernels = nullptr, bool warmUp = true);

    bool hasProcessorPath() const override;
    qint64 memoryNeed(const LanguageModelConfiguration& configuration) const override;
    std::shared_ptr<LanguageModelContainer> load(const LanguageModelConfiguration& configuration, const HubClient& hub,
                                                 const CancelToken& cancel, const Progress& progress) override;
    std::shared_ptr<LanguageModelContainer> loadFolder(const QString& folder,
                                                       const LanguageModelConfiguration& configuration,
                                                       const Progress& progress) override;

    // The files of a snapshot the runtime reads, and whether a folder holds all of them.
    static bool isWantedFile(const QString& path);
    static bool isCompleteSnapshot(const QString& folder);
    // What keeps a snapshot folder from loading, or none: its files are there, config.json gives
    // a shape, the tokenizer parses with the chat markers, and every tensor the shape asks for is
    // in the weights' headers with its type and shape. Maps the weights but reads none of them.
    static std::optional<QString> loadProblem(const QString& folder);
    // loadProblem, its verdict kept while the folder's files stay unchanged.
    std::optional<QString> folderProblem(const QString& folder) const override;
    std::optional<std::optional<QString>> knownFolderProblem(const QString& folder) const override;

    // The model inside a container this factory made; nullptr for any other container.
    static LocalLanguageModel* modelOf(LanguageModelContainer& container);

private:
    int m_threads;
    const QuantKernels* m_kernels;
    bool m_warmUp;
};
