#pragma once

#include <QString>
#include <vector>

// Text to token ids, as a loaded Whisper model hands its tokenizer out (BpeTokenizer is one).
class WhisperTokenizer {
public:
    virtual ~WhisperTokenizer() = default;
    virtual std::vector<int> encode(const QString& text) const = 0;
};
