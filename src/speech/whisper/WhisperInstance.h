#pragma once

#include "core/CancelToken.h"
#include "modelfiles/WhisperError.h"
#include "modelfiles/WhisperTokenizer.h"

#include <QString>
#include <optional>
#include <vector>

// What one loaded Whisper model is asked: decoding options in, segments out. The runtime that
// creates instances is WhisperRuntime (src/speech).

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
