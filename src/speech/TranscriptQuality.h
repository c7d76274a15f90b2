#pragma once

#include "speech/WhisperRuntime.h"

#include <vector>

// The quality gate over the segments of one Whisper result: repetitive or low-confidence output
// is rejected. The text filters that go with it are static members of WhisperEngine.
namespace TranscriptQuality {

bool isAcceptable(const std::vector<WhisperSegment>& segments);

}  // namespace TranscriptQuality
