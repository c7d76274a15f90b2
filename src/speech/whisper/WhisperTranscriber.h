#pragma once

#include "core/CancelToken.h"
#include "speech/whisper/WhisperInstance.h"
#include "speech/whisper/WhisperNetwork.h"
#include "speech/whisper/WhisperSpecialTokens.h"

#include <random>
#include <vector>

class BpeTokenizer;
class LogMelSpectrogram;

// Whisper's decoding procedure over a network: 30 s windows with seeking, the prompt and start
// sequence, the timestamp rules, greedy or top-k sampling with the temperature fallback ladder,
// the silent-window rule and the per-segment metrics. One instance serves one call.
class WhisperTranscriber {
public:
    // One decoding attempt over one window.
    struct Attempt {
        std::vector<int> tokens;  // sampled tokens, without the end-of-text token
        QString text;
        float temperature = 0.0f;
        float sumLogprob = 0.0f;
        float avgLogprob = 0.0f;         // sumLogprob / (tokens + 1): the end of text counts too
        float firstTokenLogprob = 0.0f;  // 0 when nothing was sampled
        float noSpeechProb = 0.0f;
        float compressionRatio = 0.0f;
    };

    WhisperTranscriber(WhisperNetwork& network, const BpeTokenizer& tokenizer, const WhisperSpecialTokens& tokens,
                       const LogMelSpectrogram& frontEnd);

    // Throws WhisperError, also when cancelled.
    WhisperResult transcribe(const std::vector<float>& samples, const WhisperDecodingOptions& options,
                             const CancelToken& cancel);

    // The tokens fed before sampling: <|startofprev|> and the newest prompt tokens that fit,
    // then the start sequence. sotIndex receives the position of <|startoftranscript|>.
    std::vector<int> initialTokens(const std::vector<int>& prompt, const WhisperDecodingOptions& options,
                                   int* sotIndex) const;
    Attempt decode(WhisperNetwork::Window& window, const std::vector<int>& initial, int sotIndex, float temperature,
                   const WhisperDecodingOptions& options, const CancelToken& cancel);
    Attempt decodeWithFallback(WhisperNetwork::Window& window, const std::vector<int>& initial, int sotIndex,
                               const WhisperDecodingOptions& options, const CancelToken& cancel);
    // Masks (to -inf) what may not follow the sampled tokens.
    void applyLogitFilters(const std::vector<int>& sampled, const WhisperDecodingOptions& options,
                           std::vector<float>& logits) const;

    // UTF-8 length over zlib-compressed length; 0 for an empty text.
    static float compressionRatio(const QString& text);

private:
    void applyTimestampRules(const std::vector<int>& sampled, const WhisperDecodingOptions& options,
                             std::vector<float>& logits) const;

    WhisperNetwork& m_network;
    const BpeTokenizer& m_tokenizer;
    WhisperSpecialTokens m_tokens;
    const LogMelSpectrogram& m_frontEnd;
    std::mt19937 m_rng;
};
