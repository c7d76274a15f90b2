#pragma once

#include <memory>
#include <vector>

// The transformer as the decoding loop sees it: encode one 30 s mel window, then feed tokens and
// read logits. The real model implements it; tests script it.
class WhisperNetwork {
public:
    // The decoder state of one encoded window. Not shared between threads.
    class Window {
    public:
        virtual ~Window() = default;
        // Forgets the tokens fed so far; the window's encoded audio is kept.
        virtual void reset() = 0;
        // Feeds tokens after those already fed and writes the logits at the listed positions
        // (indices into tokens), rows.size() x vocabularySize(), into logits.
        virtual void append(const std::vector<int>& tokens, const std::vector<int>& rows, std::vector<float>& logits) = 0;
    };

    virtual ~WhisperNetwork() = default;
    virtual int melCount() const = 0;
    virtual int vocabularySize() const = 0;
    virtual int textContext() const = 0;
    // mel: row-major [melCount x 3000]. Safe to call from several threads at once.
    virtual std::unique_ptr<Window> encode(const std::vector<float>& mel) = 0;
};
