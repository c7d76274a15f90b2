#pragma once

#include <stdexcept>

// A failure with a user-readable description (what()): of the Whisper engine, and of the model-file
// readers both engines share (tokenizer.json, .safetensors).
class WhisperError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
