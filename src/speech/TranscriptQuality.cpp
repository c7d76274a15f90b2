/*
 * Decides whether one Whisper result is kept, using per-segment metrics: the highest compression
 * ratio, and the mean log-probability and mean no-speech probability across all segments.
 */
#include "speech/TranscriptQuality.h"

#include <algorithm>

namespace {
constexpr float kCompressionRatioCeiling = 2.4f;
constexpr float kHardLogProbFloor = -1.0f;
constexpr float kSoftLogProbFloor = -0.5f;
constexpr float kNoSpeechCeiling = 0.6f;
}  // namespace

bool TranscriptQuality::isAcceptable(const std::vector<WhisperSegment>& segments)
{
    // With no segments there is nothing to hold against the result, so it passes.
    if (segments.empty())
        return true;
    float maxCompression = segments.front().compressionRatio;
    float logProbSum = 0.0f;
    float noSpeechSum = 0.0f;
    for (const WhisperSegment& segment : segments) {
        maxCompression = std::max(maxCompression, segment.compressionRatio);
        logProbSum += segment.avgLogprob;
        noSpeechSum += segment.noSpeechProb;
    }
    if (maxCompression > kCompressionRatioCeiling)
        return false;
    const float count = static_cast<float>(segments.size());
    const float meanLogProb = logProbSum / count;
    const float meanNoSpeech = noSpeechSum / count;
    if (meanLogProb < kHardLogProbFloor)
        return false;
    // The soft floor alone does not reject. For example, a mean log-probability of -0.7 passes
    // with mean no-speech 0.5 but fails with 0.7.
    if (meanLogProb < kSoftLogProbFloor && meanNoSpeech > kNoSpeechCeiling)
        return false;
    return true;
}
