#pragma once

#include "speech/whisper/WhisperDimensions.h"
#include "speech/whisper/WhisperNetwork.h"

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

class SafeTensorsFile;
class ThreadPool;

// The Whisper encoder-decoder transformer (Hugging Face tensor names). The matrices of an F16
// checkpoint stay half precision, read in place from the file's mapping; everything else is held
// as 32-bit floats. Immutable after loading, so any number of windows may be encoded and decoded
// at once.
class WhisperModel : public WhisperNetwork {
public:
    // Reads every tensor, checking its shape against the dimensions; keeps the file open for as long
    // as weights point into it. Throws WhisperError.
    WhisperModel(const WhisperDimensions& dims, std::shared_ptr<const SafeTensorsFile> file,
                 std::shared_ptr<ThreadPool> pool);
    // Random weights (for benchmarks); halfWeights holds the matrices as an F16 checkpoint's are.
    WhisperModel(const WhisperDimensions& dims, uint32_t seed, std::shared_ptr<ThreadPool> pool,
                 bool halfWeights = false);
    ~WhisperModel() override;

    // Checks that the file holds every tensor the dimensions ask for, with its shape and a usable
    // type, and that their floats fit what the file can hold; reads no weight. Throws WhisperError.
    static void checkWeights(const WhisperDimensions& dims, const SafeTensorsFile& file);

    const WhisperDimensions& dimensions() const { return m_dims; }
    int melCount() const override { return m_dims.nMels; }
    int vocabularySize() const override { return m_dims.vocabularySize; }
    int textContext() const override { return m_dims.textContext; }
    std::unique_ptr<Window> encode(const std::vector<float>& mel) override;

    // The encoder output for one window, row-major [audioContext x width].
    std::vector<float> encoderOutput(const std::vector<float>& mel) const;
    // One silent window through the encoder and one decoding step, results dropped: the weights'
    // pages, the working buffers kept for the next window and the pool's threads are touched here
    // rather than in the first real window.
    void warmUp();
    // Bytes of every weight as held, whether in the model's own memory or in the file's mapping.
    size_t parameterBytes() const;
    // Bytes of weights in the model's own memory (converted or copied), not shared with the file.
    size_t ownedParameterBytes() const;

    struct Linear {
        const float* w = nullptr;         // [out x in], or null when wHalf holds the weights
        const uint16_t* wHalf = nullptr;  // [out x in] as half-precision bits
        const float* b = nullptr;         // null when the layer has none
        int out = 0, in = 0;
    };
    struct Norm {
        const float* gamma = nullptr;
        const float* beta = nullptr;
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
    // Owns the weights that do not point into the file.
    struct WeightStore;

private:
    // Dimensions only, for checkWeights.
    explicit WhisperModel(const WhisperDimensions& dims);
    class DecoderWindow;
    struct EncoderScratch;
    struct DecoderCaches;
    std::unique_ptr<EncoderScratch> takeScratch() const;
    void returnScratch(std::unique_ptr<EncoderScratch> scratch) const;
    std::unique_ptr<DecoderCaches> takeCaches(bool halfCross) const;
    void returnCaches(std::unique_ptr<DecoderCaches> caches) const;
    // The encoder output for one window into work.x.
    void encode(const std::vector<float>& mel, EncoderScratch& work) const;
    template <class Source>
    void loadAll(Source& source);

    WhisperDimensions m_dims;
    std::shared_ptr<ThreadPool> m_pool;
    std::shared_ptr<const SafeTensorsFile> m_file;
    std::unique_ptr<WeightStore> m_store;
    Linear m_conv1, m_conv2;  // weights flattened to [out x in*3]
    const float* m_encoderPositions = nullptr;
    std::vector<EncoderLayer> m_encoderLayers;
    Norm m_encoderNorm;
    // [vocab x width], also the output projection, the largest product of each token.
    Linear m_tokenEmbedding;
    const float* m_decoderPositions = nullptr;
    std::vector<DecoderLayer> m_decoderLayers;
    Norm m_decoderNorm;
    // Working buffers of finished encoder calls, kept so the next call does not fault in fresh pages.
    mutable std::mutex m_scratchMutex;
    mutable std::vector<std::unique_ptr<EncoderScratch>> m_spareScratch;
    mutable std::vector<std::unique_ptr<DecoderCaches>> m_spareCaches;
};
