#pragma once

#include "speech/whisper/WhisperInstance.h"
#include "speech/whisper/WhisperSpecialTokens.h"

#include <QString>

#include <memory>
#include <optional>

class BpeTokenizer;
class LogMelSpectrogram;
class ThreadPool;
class WhisperModel;

// A Whisper model folder in the Hugging Face layout (config.json, model.safetensors,
// tokenizer.json, optionally generation_config.json), loaded for transcription.
class LocalWhisperInstance : public WhisperInstance {
public:
    // Throws WhisperError with a readable description. threads <= 0 uses every core.
    static std::shared_ptr<LocalWhisperInstance> load(const QString& folder, int threads = 0);
    // True when the folder holds the three files a load needs.
    static bool hasModelFiles(const QString& folder);
    // What keeps the folder from loading, or none: the files a load reads are there and parse
    // (configuration, tokenizer and its special tokens, the weights' header), and every tensor
    // the configuration asks for has its shape. Maps the weights but reads none of them.
    static std::optional<QString> loadProblem(const QString& folder);

    ~LocalWhisperInstance() override;

    const WhisperTokenizer* tokenizer() const override;
    int maxTokenContext() const override;
    std::vector<WhisperResult> transcribe(const std::vector<float>& samples, const WhisperDecodingOptions& options,
                                          const CancelToken& cancel) override;

    // Runs the model once on silence, so the first recording does not pay for the first touch of
    // its weights and buffers.
    void warmUp();

    WhisperModel& model() const { return *m_model; }
    const BpeTokenizer& bpeTokenizer() const { return *m_tokenizer; }
    const WhisperSpecialTokens& specialTokens() const { return m_tokens; }
    const LogMelSpectrogram& frontEnd() const { return *m_frontEnd; }

private:
    struct Parts;
    LocalWhisperInstance();

    std::shared_ptr<ThreadPool> m_pool;
    std::unique_ptr<WhisperModel> m_model;
    std::unique_ptr<BpeTokenizer> m_tokenizer;
    std::unique_ptr<LogMelSpectrogram> m_frontEnd;
    WhisperSpecialTokens m_tokens;
};
