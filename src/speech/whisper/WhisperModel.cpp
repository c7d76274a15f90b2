#include "speech/whisper/WhisperModel.h"

#include "speech/WhisperRuntime.h"
#include "speech/whisper/SafeTensorsFile.h"
#include "speech/whisper/TensorMath.h"
#include "speech/whisper/ThreadPool.h"
#include "speech/whisper/VectorKernels.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Names in a checkpoint may carry the "model." prefix or not.
std::string tensorName(const SafeTensorsFile& file, const std::string& name)
{
    const std::string full = "model." + name;
    return file.find(full) || !file.find(name) ? full : name;
}

// Tensors come from the checkpoint.
struct FileSource {
    const SafeTensorsFile& file;
    std::vector<float> get(const std::string& name, const std::vector<int64_t>& shape)
    {
        return file.floats(tensorName(file, name), shape);
    }
    // Copies an F16 tensor's bits as they are; false (and nothing read) for other types.
    bool half(const std::string& name, const std::vector<int64_t>& shape, std::vector<uint16_t>& out)
    {
        const SafeTensorsFile::Tensor& t = file.checked(tensorName(file, name), shape);
        if (t.dtype != SafeTensorsFile::DType::F16)
            return false;
        out.resize(size_t(t.elementCount()));
        std::memcpy(out.data(), t.data, out.size() * sizeof(uint16_t));
        return true;
    }
};

// Checks that every tensor the configuration asks for is in the checkpoint, with its shape and a
// usable type, and counts what they will take as floats; allocates nothing.
struct CheckSource {
    const SafeTensorsFile& file;
    uint64_t bytes = 0;
    std::vector<float> get(const std::string& name, const std::vector<int64_t>& shape)
    {
        bytes += uint64_t(file.checked(tensorName(file, name), shape).elementCount()) * sizeof(float);
        return {};
    }
    bool half(const std::string&, const std::vector<int64_t>&, std::vector<uint16_t>&) { return false; }
};

// Random weights of the right scale, for benchmarks.
struct RandomSource {
    std::mt19937 rng;
    bool halfEmbedding = false;
    bool half(const std::string& name, const std::vector<int64_t>& shape, std::vector<uint16_t>& out)
    {
        if (!halfEmbedding)
            return false;
        const std::vector<float> v = get(name, shape);
        out.resize(v.size());
        for (size_t i = 0; i < v.size(); ++i)
            out[i] = VectorKernels::toHalf(v[i]);
        return true;
    }
    std::vector<float> get(const std::string& name, const std::vector<int64_t>& shape)
    {
        int64_t n = 1;
        for (int64_t d : shape)
            n *= d;
        std::vector<float> v(static_cast<size_t>(n));
        const bool isNormGain = name.find("layer_norm.weight") != std::string::npos;
        const float fanIn = shape.size() > 1 ? float(n / shape[0]) : 1.0f;
        std::normal_distribution<float> dist(0.0f, shape.size() > 1 ? 1.0f / std::sqrt(fanIn) : 0.02f);
        for (float& x : v)
            x = isNormGain ? 1.0f : dist(rng);
        return v;
    }
};

}  // namespace

template <class Source>
void WhisperModel::loadAll(Source& src)
{
    const int d = m_dims.width;
    auto linear = [&](const std::string& prefix, int out, int in, bool bias) {
        Linear l;
        l.out = out;
        l.in = in;
        l.w = src.get(prefix + ".weight", {out, in});
        if (bias)
            l.b = src.get(prefix + ".bias", {out});
        return l;
    };
    auto norm = [&](const std::string& prefix) {
        return Norm{src.get(prefix + ".weight", {d}), src.get(prefix + ".bias", {d})};
    };
    auto attention = [&](const std::string& prefix) {
        return Attention{linear(prefix + ".q_proj", d, d, true), linear(prefix + ".k_proj", d, d, false),
                         linear(prefix + ".v_proj", d, d, true), linear(prefix + ".out_proj", d, d, true)};
    };

    m_conv1.out = d;
    m_conv1.in = m_dims.nMels * 3;
    m_conv1.w = src.get("encoder.conv1.weight", {d, m_dims.nMels, 3});
    m_conv1.b = src.get("encoder.conv1.bias", {d});
    m_conv2.out = d;
    m_conv2.in = d * 3;
    m_conv2.w = src.get("encoder.conv2.weight", {d, d, 3});
    m_conv2.b = src.get("encoder.conv2.bias", {d});
    m_encoderPositions = src.get("encoder.embed_positions.weight", {m_dims.audioContext, d});
    for (int i = 0; i < m_dims.encoderLayers; ++i) {
        const std::string p = "encoder.layers." + std::to_string(i);
        EncoderLayer l;
        l.attn = attention(p + ".self_attn");
        l.attnNorm = norm(p + ".self_attn_layer_norm");
        l.fc1 = linear(p + ".fc1", m_dims.encoderFfn, d, true);
        l.fc2 = linear(p + ".fc2", d, m_dims.encoderFfn, true);
        l.mlpNorm = norm(p + ".final_layer_norm");
        m_encoderLayers.push_back(std::move(l));
    }
    m_encoderNorm = norm("encoder.layer_norm");

    if (!src.half("decoder.embed_tokens.weight", {m_dims.vocabularySize, d}, m_tokenEmbeddingHalf))
        m_tokenEmbedding = src.get("decoder.embed_tokens.weight", {m_dims.vocabularySize, d});
    m_decoderPositions = src.get("decoder.embed_positions.weight", {m_dims.textContext, d});
    for (int i = 0; i < m_dims.decoderLayers; ++i) {
        const std::string p = "decoder.layers." + std::to_string(i);
        DecoderLayer l;
        l.attn = attention(p + ".self_attn");
        l.attnNorm = norm(p + ".self_attn_layer_norm");
        l.cross = attention(p + ".encoder_attn");
        l.crossNorm = norm(p + ".encoder_attn_layer_norm");
        l.fc1 = linear(p + ".fc1", m_dims.decoderFfn, d, true);
        l.fc2 = linear(p + ".fc2", d, m_dims.decoderFfn, true);
        l.mlpNorm = norm(p + ".final_layer_norm");
        m_decoderLayers.push_back(std::move(l));
    }
    m_decoderNorm = norm("decoder.layer_norm");
}

WhisperModel::WhisperModel(const WhisperDimensions& dims, const SafeTensorsFile& file, std::shared_ptr<ThreadPool> pool)
    : m_dims(dims)
    , m_pool(std::move(pool))
{
    // A configuration the file cannot back fails here, before any weight is allocated.
    CheckSource check{file};
    loadAll(check);
    m_encoderLayers.clear();
    m_decoderLayers.clear();
    // Tensors never share bytes and hold at least two bytes per value, so the weights as floats
    // take at most twice the file.
    if (check.bytes / 2 > file.dataBytes())
        throw WhisperError("The model's weights need more memory than its file can hold.");
    FileSource src{file};
    loadAll(src);
}

WhisperModel::WhisperModel(const WhisperDimensions& dims, uint32_t seed, std::shared_ptr<ThreadPool> pool,
                           bool halfEmbedding)
    : m_dims(dims)
    , m_pool(std::move(pool))
{
    RandomSource src{std::mt19937(seed), halfEmbedding};
    loadAll(src);
}

WhisperModel::~WhisperModel() = default;

size_t WhisperModel::parameterBytes() const
{
    size_t n = m_conv1.w.size() + m_conv1.b.size() + m_conv2.w.size() + m_conv2.b.size() + m_encoderPositions.size()
        + m_tokenEmbedding.size() + m_tokenEmbeddingHalf.size() / 2 + m_decoderPositions.size() + 4 * size_t(m_dims.width);
    auto lin = [](const Linear& l) { return l.w.size() + l.b.size(); };
    auto att = [&](const Attention& a) { return lin(a.q) + lin(a.k) + lin(a.v) + lin(a.o); };
    const size_t norm = 2 * size_t(m_dims.width);
    for (const EncoderLayer& l : m_encoderLayers)
        n += att(l.attn) + lin(l.fc1) + lin(l.fc2) + 2 * norm;
    for (const DecoderLayer& l : m_decoderLayers)
        n += 2 * att(l.attn) + lin(l.fc1) + lin(l.fc2) + 3 * norm;
    return n * sizeof(float);
}

namespace {

void apply(ThreadPool& pool, const WhisperModel::Linear& l, const float* x, int rows, float* y)
{
    TensorMath::linear(pool, x, rows, l.in, l.w.data(), l.b.empty() ? nullptr : l.b.data(), l.out, y);
}

void normalise(const WhisperModel::Norm& n, const float* x, int rows, int width, float* y)
{
    TensorMath::layerNorm(x, rows, width, n.gamma.data(), n.beta.data(), y);
}

}  // namespace

std::vector<float> WhisperModel::encoderOutput(const std::vector<float>& mel) const
{
    ThreadPool& pool = *m_pool;
    const int d = m_dims.width, mels = m_dims.nMels;
    constexpr int frames = 3000;
    const int ctx = m_dims.audioContext;
    if (mel.size() != size_t(mels) * frames)
        throw WhisperError("The audio window has the wrong size.");

    // conv1 (kernel 3, padding 1) as a product over unfolded columns: [frames x mels*3].
    std::vector<float> cols(size_t(frames) * size_t(mels) * 3);
    pool.parallelFor(frames, pool.size(), [&](int t0, int t1) {
        for (int t = t0; t < t1; ++t) {
            float* row = cols.data() + size_t(t) * size_t(mels) * 3;
            for (int c = 0; c < mels; ++c)
                for (int k = 0; k < 3; ++k) {
                    const int s = t + k - 1;
                    row[c * 3 + k] = s >= 0 && s < frames ? mel[size_t(c) * frames + size_t(s)] : 0.0f;
                }
        }
    });
    std::vector<float> h1(size_t(frames) * d);
    apply(pool, m_conv1, cols.data(), frames, h1.data());
    TensorMath::gelu(pool, h1.data(), long(h1.size()));

    // conv2 (kernel 3, stride 2, padding 1) over the time-major output of conv1.
    cols.assign(size_t(ctx) * size_t(d) * 3, 0.0f);
    pool.parallelFor(ctx, pool.size(), [&](int t0, int t1) {
        for (int t = t0; t < t1; ++t) {
            float* row = cols.data() + size_t(t) * size_t(d) * 3;
            for (int k = 0; k < 3; ++k) {
                const int s = 2 * t + k - 1;
                if (s < 0 || s >= frames)
                    continue;
                const float* src = h1.data() + size_t(s) * d;
                for (int c = 0; c < d; ++c)
                    row[c * 3 + k] = src[c];
            }
        }
    });
    std::vector<float> x(size_t(ctx) * d);
    apply(pool, m_conv2, cols.data(), ctx, x.data());
    cols = {};
    h1 = {};
    TensorMath::gelu(pool, x.data(), long(x.size()));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += m_encoderPositions[i];

    std::vector<float> h(x.size()), q(x.size()), k(x.size()), v(x.size()), a(x.size());
    std::vector<float> ffn(size_t(ctx) * size_t(m_dims.encoderFfn));
    for (const EncoderLayer& l : m_encoderLayers) {
        normalise(l.attnNorm, x.data(), ctx, d, h.data());
        apply(pool, l.attn.q, h.data(), ctx, q.data());
        apply(pool, l.attn.k, h.data(), ctx, k.data());
        apply(pool, l.attn.v, h.data(), ctx, v.data());
        TensorMath::attention(pool, q.data(), ctx, k.data(), v.data(), ctx, d, m_dims.encoderHeads, -1, a.data());
        apply(pool, l.attn.o, a.data(), ctx, h.data());
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += h[i];
        normalise(l.mlpNorm, x.data(), ctx, d, h.data());
        apply(pool, l.fc1, h.data(), ctx, ffn.data());
        TensorMath::gelu(pool, ffn.data(), long(ffn.size()));
        apply(pool, l.fc2, ffn.data(), ctx, h.data());
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += h[i];
    }
    normalise(m_encoderNorm, x.data(), ctx, d, x.data());
    return x;
}

class WhisperModel::DecoderWindow : public WhisperNetwork::Window {
public:
    DecoderWindow(const WhisperModel& model, const std::vector<float>& audio)
        : m(model)
    {
        const WhisperDimensions& dims = m.m_dims;
        const size_t audioSize = size_t(dims.audioContext) * size_t(dims.width);
        const size_t cacheSize = size_t(dims.textContext) * size_t(dims.width);
        for (const DecoderLayer& l : m.m_decoderLayers) {
            Cache c;
            c.crossK.resize(audioSize);
            c.crossV.resize(audioSize);
            apply(*m.m_pool, l.cross.k, audio.data(), dims.audioContext, c.crossK.data());
            apply(*m.m_pool, l.cross.v, audio.data(), dims.audioContext, c.crossV.data());
            c.selfK.resize(cacheSize);
            c.selfV.resize(cacheSize);
            m_caches.push_back(std::move(c));
        }
    }

    void reset() override { m_length = 0; }

    void append(const std::vector<int>& tokens, const std::vector<int>& rows, std::vector<float>& logits) override
    {
        const WhisperDimensions& dims = m.m_dims;
        ThreadPool& pool = *m.m_pool;
        const int n = int(tokens.size()), d = dims.width;
        if (m_length + n > dims.textContext)
            throw WhisperError("The decoder ran past its context.");
        std::vector<float> x(size_t(n) * d), h(x.size()), q(x.size()), a(x.size());
        for (int i = 0; i < n; ++i) {
            const int t = tokens[size_t(i)];
            if (t < 0 || t >= dims.vocabularySize)
                throw WhisperError("A token lies outside the model's vocabulary.");
            const float* p = m.m_decoderPositions.data() + size_t(m_length + i) * d;
            if (m.m_tokenEmbedding.empty()) {
                const uint16_t* e = m.m_tokenEmbeddingHalf.data() + size_t(t) * d;
                for (int j = 0; j < d; ++j)
                    x[size_t(i) * d + j] = SafeTensorsFile::halfToFloat(e[j]) + p[j];
            } else {
                const float* e = m.m_tokenEmbedding.data() + size_t(t) * d;
                for (int j = 0; j < d; ++j)
                    x[size_t(i) * d + j] = e[j] + p[j];
            }
        }
        std::vector<float> ffn(size_t(n) * size_t(dims.decoderFfn));
        for (size_t li = 0; li < m.m_decoderLayers.size(); ++li) {
            const DecoderLayer& l = m.m_decoderLayers[li];
            Cache& c = m_caches[li];
            normalise(l.attnNorm, x.data(), n, d, h.data());
            apply(pool, l.attn.q, h.data(), n, q.data());
            apply(pool, l.attn.k, h.data(), n, c.selfK.data() + size_t(m_length) * d);
            apply(pool, l.attn.v, h.data(), n, c.selfV.data() + size_t(m_length) * d);
            TensorMath::attention(pool, q.data(), n, c.selfK.data(), c.selfV.data(), m_length + n, d, dims.decoderHeads,
                                  m_length, a.data());
            apply(pool, l.attn.o, a.data(), n, h.data());
            for (size_t i = 0; i < x.size(); ++i)
                x[i] += h[i];

            normalise(l.crossNorm, x.data(), n, d, h.data());
            apply(pool, l.cross.q, h.data(), n, q.data());
            TensorMath::attention(pool, q.data(), n, c.crossK.data(), c.crossV.data(), dims.audioContext, d,
                                  dims.decoderHeads, -1, a.data());
            apply(pool, l.cross.o, a.data(), n, h.data());
            for (size_t i = 0; i < x.size(); ++i)
                x[i] += h[i];

            normalise(l.mlpNorm, x.data(), n, d, h.data());
            apply(pool, l.fc1, h.data(), n, ffn.data());
            TensorMath::gelu(pool, ffn.data(), long(ffn.size()));
            apply(pool, l.fc2, ffn.data(), n, h.data());
            for (size_t i = 0; i < x.size(); ++i)
                x[i] += h[i];
        }
        m_length += n;

        const int r = int(rows.size());
        std::vector<float> picked(size_t(r) * d);
        for (int i = 0; i < r; ++i) {
            const int row = rows[size_t(i)];
            if (row < 0 || row >= n)
                throw WhisperError("A logits row lies outside the tokens fed.");
            normalise(m.m_decoderNorm, x.data() + size_t(row) * d, 1, d, picked.data() + size_t(i) * d);
        }
        logits.resize(size_t(r) * size_t(dims.vocabularySize));
        if (r > 0 && m.m_tokenEmbedding.empty())
            TensorMath::linearHalf(pool, picked.data(), r, d, m.m_tokenEmbeddingHalf.data(), nullptr,
                                   dims.vocabularySize, logits.data());
        else if (r > 0)
            TensorMath::linear(pool, picked.data(), r, d, m.m_tokenEmbedding.data(), nullptr, dims.vocabularySize,
                               logits.data());
    }

private:
    struct Cache {
        std::vector<float> selfK, selfV, crossK, crossV;
    };
    const WhisperModel& m;
    std::vector<Cache> m_caches;
    int m_length = 0;
};

std::unique_ptr<WhisperNetwork::Window> WhisperModel::encode(const std::vector<float>& mel)
{
    return std::make_unique<DecoderWindow>(*this, encoderOutput(mel));
}
