#pragma once

#include "speech/LocalWhisperRuntime.h"
#include "speech/WhisperRuntime.h"

#include <QUrl>
#include <atomic>
#include <memory>
#include <vector>

// The synthetic checkpoint's random weights decode any sound into one token repeated to the end of
// the window, which the quality gate rightly rejects (compression ratio above 20). The engine still
// runs on the captured audio; this wrapper only gives its answer a readable text of the size of
// the decode, so the rest of the pipeline sees something to insert.
class ReadableAnswers : public WhisperRuntime {
public:
    class Instance : public WhisperInstance {
    public:
        explicit Instance(std::shared_ptr<WhisperInstance> engine)
            : m_engine(std::move(engine))
        {
        }
        const WhisperTokenizer* tokenizer() const override { return m_engine->tokenizer(); }
        int maxTokenContext() const override { return m_engine->maxTokenContext(); }
        std::vector<WhisperResult> transcribe(const std::vector<float>& samples, const WhisperDecodingOptions& options,
            const CancelToken& cancel) override
        {
            std::vector<WhisperResult> results = m_engine->transcribe(samples, options, cancel);
            for (WhisperResult& result : results) {
                std::size_t tokens = 0;
                for (WhisperSegment& segment : result.segments) {
                    tokens += segment.tokens.size();
                    segment.compressionRatio = 1.0f;
                }
                result.text = QStringLiteral("Decoded %1 tokens").arg(tokens);
                for (WhisperSegment& segment : result.segments)
                    segment.text = result.text;
            }
            ++recognitions;
            return results;
        }
        std::atomic_int recognitions{0};

    private:
        std::shared_ptr<WhisperInstance> m_engine;
    };

    std::shared_ptr<WhisperInstance> create(const WhisperConfiguration& configuration, const CancelToken& cancel) override
    {
        auto engine = m_engine.create(configuration, cancel);
        if (!engine)
            return nullptr;
        instance = std::make_shared<Instance>(engine);
        return instance;
    }
    std::shared_ptr<Instance> instance;

private:
    LocalWhisperRuntime m_engine{QUrl(), [] { return false; }};
};
