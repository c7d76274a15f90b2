#pragma once

#include "core/CancelToken.h"

#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// The Whisper speech-recognition facility as the program uses it: create an instance from a
// configuration, its optional tokenizer, its maximum token context, and transcription of 16 kHz
// mono float samples with decoding options. Calls block; callers run them off the main thread.
//
// An implementation never logs recognised or decoded text: recordings may come from secure fields.

struct WhisperConfiguration {
    QString modelName;                  // the variant, e.g. "tiny.en"
    QString downloadBase;               // the "hub" folder
    std::optional<QString> modelFolder; // absent: obtain the variant from the hub into downloadBase
    bool verbose = true;
    QString logLevel = QStringLiteral("info");
    bool prewarm = false;
    bool load = false;
    bool download = true;
};

struct WhisperDecodingOptions {
    bool verbose = false;
    QString task = QStringLiteral("transcribe");
    QString language = QStringLiteral("en");
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    int sampleLength = 224;
    int topK = 5;
    bool usePrefillPrompt = true;
    std::optional<bool> detectLanguage;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp;
    std::optional<int> maxWindowSeek;
    std::vector<float> clipTimestamps;
    float windowClipTime = 1.0f;
    std::optional<std::vector<int>> promptTokens;
    std::optional<std::vector<int>> prefixTokens;
    bool suppressBlank = false;
    std::optional<std::vector<int>> suppressTokens;
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -0.7f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold;
    std::optional<int> concurrentWorkerCount;
};

struct WhisperSegment {
    QString text;
    float start = 0.0f;  // seconds
    float end = 0.0f;
    std::vector<int> tokens;
    float temperature = 0.0f;
    float avgLogprob = 0.0f;
    float compressionRatio = 0.0f;
    float noSpeechProb = 0.0f;
};

struct WhisperResult {
    QString text;
    std::vector<WhisperSegment> segments;
    QString language;
};

// A failure with a user-readable description (what()).
class WhisperError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WhisperTokenizer {
public:
    virtual ~WhisperTokenizer() = default;
    virtual std::vector<int> encode(const QString& text) const = 0;
};

class WhisperInstance {
public:
    virtual ~WhisperInstance() = default;
    // Absent when the model came without a tokenizer.
    virtual const WhisperTokenizer* tokenizer() const = 0;
    // The maximum number of tokens sampled per window (224 for the published models).
    virtual int maxTokenContext() const = 0;
    // Throws WhisperError; stops early (throwing) when cancel is set. Safe to call concurrently.
    virtual std::vector<WhisperResult> transcribe(const std::vector<float>& samples,
                                                  const WhisperDecodingOptions& options,
                                                  const CancelToken& cancel) = 0;
};

class WhisperRuntime {
public:
    virtual ~WhisperRuntime() = default;
    // Throws WhisperError. With no model folder and download allowed, fetches the variant first.
    // With load false (a prefetch) it only makes sure the files are there and returns null.
    virtual std::shared_ptr<WhisperInstance> create(const WhisperConfiguration& configuration,
                                                    const CancelToken& cancel) = 0;

    // Kiv's own engine (LocalWhisperRuntime) unless replaced; tests install a fake. After
    // setShared(nullptr), create() throws WhisperError("The speech engine is not available.").
    static WhisperRuntime& shared();
    // The same runtime, held for work that may outlive a later setShared().
    static std::shared_ptr<WhisperRuntime> sharedPointer();
    static void setShared(std::shared_ptr<WhisperRuntime> runtime);
};
