#pragma once

#include "speech/whisper/WhisperDimensions.h"
#include "speech/whisper/WhisperNetwork.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

class SafeTensorsFile;
class ThreadPool;

// The Whisper encoder-decoder transformer with 32-bit weights (Hugging Face tensor names).
// Immutable after loading, so any number of windows may be encoded and decoded at once.
class WhisperModel : public WhisperNetwork {
public:
    // Reads every tensor, checking its shape against the dimensions. Throws WhisperError.
    WhisperModel(const WhisperDimensions& dims, const SafeTensorsFile& file, std::shared_ptr<ThreadPool> pool);
    // Random weights (for benchmarks); halfEmbedding keeps the token embedding as an F16 file would.
    WhisperModel(const WhisperDimensions& dims, uint32_t seed, std::shared_ptr<ThreadPool> pool,
                 bool halfEmbedding = false);
    ~WhisperModel() override;

    const WhisperDimensions& dimensions() const { return m_dims; }
    int melCount() const override { return m_dims.nMels; }
    int vocabularySize() const override { return m_dims.vocabularySize; }
    int textContext() const override { return m_dims.textContext; }
    std::unique_ptr<Window> encode(const std::vector<float>& mel) override;

    // The encoder output for one window, row-major [audioContext x width].
    std::vector<float> encoderOutput(const std::vector<float>& mel) const;
    size_t parameterBytes() const;

    struct Linear {
        std::vector<float> w, b;  // w [out x in]; b empty when the layer has none
        int out = 0, in = 0;
    };
    struct Norm {
        std::vector<float> gamma, beta;
    };
    struct Attention {
        Linear q, k, v, o;
    };
    struct EncoderLayer {
        Norm attnNorm;
        Attention attn;
        Norm mlpNorm;
        Linear fc1, fc2;
    };
    struct DecoderLayer {
        Norm attnNorm;
        Attention attn;
        Norm crossNorm;
        Attention cross;
        Norm mlpNorm;
        Linear fc1, fc2;
    };

private:
    class DecoderWindow;
    template <class Source>
    void loadAll(Source& source);

    WhisperDimensions m_dims;
    std::shared_ptr<ThreadPool> m_pool;
    Linear m_conv1, m_conv2;  // weights flattened to [out x in*3]
    std::vector<float> m_encoderPositions;
    std::vector<EncoderLayer> m_encoderLayers;
    Norm m_encoderNorm;
    // [vocab x width], also the output projection, the largest product of each token. Kept as the
    // file's half-precision bits when it has them (m_tokenEmbedding is then empty).
    std::vector<float> m_tokenEmbedding;
    std::vector<uint16_t> m_tokenEmbeddingHalf;
    std::vector<float> m_decoderPositions;
    std::vector<DecoderLayer> m_decoderLayers;
    Norm m_decoderNorm;
};
