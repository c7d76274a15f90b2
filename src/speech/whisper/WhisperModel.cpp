/*
 * Holds the weights of a Whisper encoder-decoder and runs them: encode turns one 3000-frame mel
 * window into encoder states, and the DecoderWindow it returns feeds tokens and yields logits
 * against per-window key and value caches. Weights come through loadAll, which is a template over
 * a source. CheckSource only validates shapes and counts bytes, FileSource reads tensors in place
 * or converts them into the WeightStore, and RandomSource fills them for benchmarks. The weights
 * are only read after loading, while encoder scratch and decoder caches are taken from
 * mutex-guarded spare lists and handed back. Concurrent calls therefore each work in their own
 * buffers.
 */
#include "speech/whisper/WhisperModel.h"

#include "modelfiles/SafeTensorsFile.h"
#include "modelfiles/WhisperError.h"
#include "speech/whisper/TensorMath.h"
#include "speech/whisper/ThreadPool.h"
#include "speech/whisper/VectorKernels.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstring>

// heldBytes counts every weight, including those read in place from the file mapping, while
// ownedBytes counts only the arrays allocated here.
struct WhisperModel::WeightStore {
    std::vector<std::unique_ptr<float[]>> floats;
    std::vector<std::unique_ptr<uint16_t[]>> halves;
    size_t ownedBytes = 0;
    size_t heldBytes = 0;

    // Left uninitialised: every caller writes all of it.
    float* newFloats(size_t n)
    {
        floats.emplace_back(new float[n]);
        ownedBytes += n * sizeof(float);
        heldBytes += n * sizeof(float);
        return floats.back().get();
    }
    uint16_t* newHalves(size_t n)
    {
        halves.emplace_back(new uint16_t[n]);
        ownedBytes += n * sizeof(uint16_t);
        heldBytes += n * sizeof(uint16_t);
        return halves.back().get();
    }
};

namespace {

// Names in a checkpoint may carry the "model." prefix or not.
std::string tensorName(const SafeTensorsFile& file, const std::string& name)
{
    const std::string full = "model." + name;
    // The prefixed name wins when it exists, and also when neither form exists, so checked then
    // receives the prefixed name. A file holding only "encoder.conv1.weight" yields the bare name.
    return file.find(full) || !file.find(name) ? full : name;
}

bool alignedFor(const void* p, size_t alignment)
{
    return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

// Tensors come from the checkpoint, read in place where their type and alignment allow.
struct FileSource {
    const SafeTensorsFile& file;
    WhisperModel::WeightStore& store;
    // Only an F32 tensor whose data is float-aligned is used without copying; that adds to
    // heldBytes but not to ownedBytes. Every other case converts or copies into owned floats.
    const float* get(const std::string& name, const std::vector<int64_t>& shape)
    {
        const SafeTensorsFile::Tensor& t = file.checked(tensorName(file, name), shape);
        const size_t n = size_t(t.elementCount());
        if (t.dtype == SafeTensorsFile::DType::F32 && alignedFor(t.data, alignof(float))) {
            store.heldBytes += t.bytes;
            return reinterpret_cast<const float*>(t.data);
        }
        float* out = store.newFloats(n);
        switch (t.dtype) {
        case SafeTensorsFile::DType::F32:
            std::memcpy(out, t.data, n * sizeof(float));
            break;
        case SafeTensorsFile::DType::F16:
            if (alignedFor(t.data, alignof(uint16_t))) {
                VectorKernels::bestHalfToFloat()(reinterpret_cast<const uint16_t*>(t.data), long(n), out);
                break;
            }
            // Unaligned half data cannot be read through a uint16_t pointer, so it goes through
            // the file's general converter like the other types.
            [[fallthrough]];
        default:
            file.toFloats(t, out);
            break;
        }
        return out;
    }
    // An F16 tensor's bits; null (and nothing read) for other types.
    const uint16_t* half(const std::string& name, const std::vector<int64_t>& shape)
    {
        const SafeTensorsFile::Tensor& t = file.checked(tensorName(file, name), shape);
        if (t.dtype != SafeTensorsFile::DType::F16)
            return nullptr;
        if (alignedFor(t.data, alignof(uint16_t))) {
            store.heldBytes += t.bytes;
            return reinterpret_cast<const uint16_t*>(t.data);
        }
        uint16_t* out = store.newHalves(size_t(t.elementCount()));
        std::memcpy(out, t.data, t.bytes);
        return out;
    }
};

// Checks that every tensor the configuration asks for is in the checkpoint, with its shape and a
// usable type, and counts what they would take as floats; allocates nothing.
struct CheckSource {
    const SafeTensorsFile& file;
    uint64_t bytes = 0;
    // Returns null because loadAll only stores the pointers and never reads through them during a
    // check.
    const float* get(const std::string& name, const std::vector<int64_t>& shape)
    {
        bytes += uint64_t(file.checked(tensorName(file, name), shape).elementCount()) * sizeof(float);
        return nullptr;
    }
    // Always null, so every matrix also goes through get, and each tensor is checked and counted
    // once, as floats.
    const uint16_t* half(const std::string&, const std::vector<int64_t>&) { return nullptr; }
};

// Random weights of the right scale, for benchmarks.
struct RandomSource {
    std::mt19937 rng;
    WhisperModel::WeightStore& store;
    bool halfWeights = false;
    const uint16_t* half(const std::string& name, const std::vector<int64_t>& shape)
    {
        if (!halfWeights)
            return nullptr;
        // Values are drawn as floats and then narrowed, so half and float runs with one seed draw
        // the same sequence.
        const size_t n = count(shape);
        std::vector<float> v(n);
        fill(name, shape, v.data());
        uint16_t* out = store.newHalves(n);
        for (size_t i = 0; i < n; ++i)
            out[i] = VectorKernels::toHalf(v[i]);
        return out;
    }
    const float* get(const std::string& name, const std::vector<int64_t>& shape)
    {
        float* out = store.newFloats(count(shape));
        fill(name, shape, out);
        return out;
    }

private:
    static size_t count(const std::vector<int64_t>& shape)
    {
        int64_t n = 1;
        for (int64_t d : shape)
            n *= d;
        return size_t(n);
    }
    void fill(const std::string& name, const std::vector<int64_t>& shape, float* out)
    {
        const size_t n = count(shape);
        // This matches the encoder, decoder and per-layer norm gains (for example
        // "self_attn_layer_norm.weight"), which are set to 1 rather than drawn.
        const bool isNormGain = name.find("layer_norm.weight") != std::string::npos;
        // The fan-in is the product of all dimensions after the first: {1536, 384} gives 384 and a
        // standard deviation near 0.051, and conv1's {384, 80, 3} gives 240. One-dimensional
        // biases and norm offsets use 0.02.
        const float fanIn = shape.size() > 1 ? float(int64_t(n) / shape[0]) : 1.0f;
        std::normal_distribution<float> dist(0.0f, shape.size() > 1 ? 1.0f / std::sqrt(fanIn) : 0.02f);
        for (size_t i = 0; i < n; ++i)
            out[i] = isNormGain ? 1.0f : dist(rng);
    }
};

}  // namespace

template <class Source>
void WhisperModel::loadAll(Source& src)
{
    // Every shape asked of the source comes from m_dims, so a checkpoint that disagrees with the
    // configuration fails in the source's shape check.
    const int d = m_dims.width;
    // Matrices stay half precision when the source has them so; the rest is read as floats.
    auto matrix = [&](const std::string& name, const std::vector<int64_t>& shape, Linear& l) {
        l.wHalf = src.half(name, shape);
        if (!l.wHalf)
            l.w = src.get(name, shape);
    };
    auto linear = [&](const std::string& prefix, int out, int in, bool bias) {
        Linear l;
        l.out = out;
        l.in = in;
        matrix(prefix + ".weight", {out, in}, l);
        if (bias)
            l.b = src.get(prefix + ".bias", {out});
        return l;
    };
    auto norm = [&](const std::string& prefix) {
        Norm n;
        n.gamma = src.get(prefix + ".weight", {d});
        n.beta = src.get(prefix + ".bias", {d});
        return n;
    };
    auto attention = [&](const std::string& prefix) {
        Attention a;
        a.q = linear(prefix + ".q_proj", d, d, true);
        // The key projection is read without a bias, unlike q, v and out.
        a.k = linear(prefix + ".k_proj", d, d, false);
        a.v = linear(prefix + ".v_proj", d, d, true);
        a.o = linear(prefix + ".out_proj", d, d, true);
        return a;
    };

    m_conv1.out = d;
    m_conv1.in = m_dims.nMels * 3;
    // The [d, mels, 3] kernel is read as one [d x mels*3] matrix, which matches the column order
    // c*3+k that encode unfolds into.
    matrix("encoder.conv1.weight", {d, m_dims.nMels, 3}, m_conv1);
    m_conv1.b = src.get("encoder.conv1.bias", {d});
    m_conv2.out = d;
    m_conv2.in = d * 3;
    matrix("encoder.conv2.weight", {d, d, 3}, m_conv2);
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
        m_encoderLayers.push_back(l);
    }
    m_encoderNorm = norm("encoder.layer_norm");

    m_tokenEmbedding.out = m_dims.vocabularySize;
    m_tokenEmbedding.in = d;
    matrix("decoder.embed_tokens.weight", {m_dims.vocabularySize, d}, m_tokenEmbedding);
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
        m_decoderLayers.push_back(l);
    }
    m_decoderNorm = norm("decoder.layer_norm");
}

WhisperModel::WhisperModel(const WhisperDimensions& dims, std::shared_ptr<const SafeTensorsFile> file,
                           std::shared_ptr<ThreadPool> pool)
    : m_dims(dims)
    , m_pool(std::move(pool))
    , m_file(std::move(file))
    , m_store(std::make_unique<WeightStore>())
{
    // A configuration the file cannot back fails here, before any weight is allocated.
    checkWeights(m_dims, *m_file);
    // Tensors read in place point into the mapping, which is why m_file is kept for the model's
    // whole life.
    FileSource src{*m_file, *m_store};
    loadAll(src);
}

WhisperModel::WhisperModel(const WhisperDimensions& dims)
    : m_dims(dims)
{
}

void WhisperModel::checkWeights(const WhisperDimensions& dims, const SafeTensorsFile& file)
{
    // This probe has no pool and no store, and CheckSource touches neither, so it only walks the
    // same names and shapes as a real load.
    WhisperModel probe(dims);
    CheckSource check{file};
    probe.loadAll(check);
    // Tensors never share bytes and hold at least two bytes per value, so the weights as floats
    // take at most twice the file.
    if (check.bytes / 2 > file.dataBytes())
        throw WhisperError("The model's weights need more memory than its file can hold.");
}

WhisperModel::WhisperModel(const WhisperDimensions& dims, uint32_t seed, std::shared_ptr<ThreadPool> pool,
                           bool halfWeights)
    : m_dims(dims)
    , m_pool(std::move(pool))
    , m_store(std::make_unique<WeightStore>())
{
    // This model has no file, so every weight is owned and parameterBytes equals
    // ownedParameterBytes.
    RandomSource src{std::mt19937(seed), *m_store, halfWeights};
    loadAll(src);
}

WhisperModel::~WhisperModel() = default;

size_t WhisperModel::parameterBytes() const
{
    return m_store->heldBytes;
}

size_t WhisperModel::ownedParameterBytes() const
{
    return m_store->ownedBytes;
}

namespace {

void apply(ThreadPool& pool, const WhisperModel::Linear& l, const float* x, int rows, float* y)
{
    // The choice follows the invariant set in loadAll: wHalf when the matrix stayed half
    // precision, otherwise w.
    if (l.wHalf)
        TensorMath::linearHalf(pool, x, rows, l.in, l.wHalf, l.b, l.out, y);
    else
        TensorMath::linear(pool, x, rows, l.in, l.w, l.b, l.out, y);
}

// This packs one projection for linearFewRows, which runs several products over the same input
// rows in a single pool hand-off.
TensorMath::FewRowProduct product(const WhisperModel::Linear& l, float* y)
{
    TensorMath::FewRowProduct p;
    p.w = l.w;
    p.wHalf = l.wHalf;
    p.bias = l.b;
    p.out = l.out;
    p.y = y;
    return p;
}

void normalise(ThreadPool& pool, const WhisperModel::Norm& n, const float* x, int rows, int width, float* y)
{
    TensorMath::layerNorm(pool, x, rows, width, n.gamma, n.beta, y);
}

}  // namespace

// Buffers of one encoder call, all fully written before they are read.
struct WhisperModel::EncoderScratch {
    std::unique_ptr<float[]> cols, h1, h, q, k, v, a, ffn, x;
};

// A decoding window's caches, handed back to the model when the window goes so the next one
// finds them in memory: fresh pages for every dictation cost a fault each, and giving them back
// to the system interrupts every processor the pool's threads touched them on.
struct WhisperModel::DecoderCaches {
    struct Layer {
        std::unique_ptr<float[]> selfK, selfV, crossK, crossV;
        std::unique_ptr<uint16_t[]> crossKHalf, crossVHalf;  // instead of crossK and crossV
    };
    std::vector<Layer> layers;
    std::unique_ptr<float[]> widened;  // a product's floats before they are narrowed to halves
};

std::unique_ptr<WhisperModel::EncoderScratch> WhisperModel::takeScratch() const
{
    {
        std::lock_guard lock(m_scratchMutex);
        // Spares are reused last in, first out. The lists are only emptied when the model is
        // destroyed, so they grow to the largest number of calls that ran at once.
        if (!m_spareScratch.empty()) {
            std::unique_ptr<EncoderScratch> s = std::move(m_spareScratch.back());
            m_spareScratch.pop_back();
            return s;
        }
    }
    const size_t frames = 3000, ctx = size_t(m_dims.audioContext), d = size_t(m_dims.width);
    auto s = std::make_unique<EncoderScratch>();
    // cols serves both convolutions' unfoldings, so it takes the larger of the two. With 80 mels
    // and width 384, that is max(240000, 576000) * 3 = 1728000 floats.
    s->cols.reset(new float[std::max(frames * size_t(m_dims.nMels), ctx * d) * 3]);
    s->h1.reset(new float[frames * d]);
    for (auto* b : {&s->h, &s->q, &s->k, &s->v, &s->a, &s->x})
        b->reset(new float[ctx * d]);
    s->ffn.reset(new float[ctx * size_t(m_dims.encoderFfn)]);
    return s;
}

void WhisperModel::returnScratch(std::unique_ptr<EncoderScratch> scratch) const
{
    std::lock_guard lock(m_scratchMutex);
    m_spareScratch.push_back(std::move(scratch));
}

std::unique_ptr<WhisperModel::DecoderCaches> WhisperModel::takeCaches(bool halfCross) const
{
    {
        std::lock_guard lock(m_scratchMutex);
        // A reused set is returned whatever halfCross is asked for now.
        if (!m_spareCaches.empty()) {
            std::unique_ptr<DecoderCaches> c = std::move(m_spareCaches.back());
            m_spareCaches.pop_back();
            return c;
        }
    }
    // Left uninitialised: the cross keys and values are written whole for each window, and a row
    // of the self cache is written before attention first reads it.
    const size_t audioSize = size_t(m_dims.audioContext) * size_t(m_dims.width);
    const size_t cacheSize = size_t(m_dims.textContext) * size_t(m_dims.width);
    auto c = std::make_unique<DecoderCaches>();
    // Each layer has its own self cache of [textContext x width] (448 x 384 floats with the
    // default sizes) and its own cross keys and values of [audioContext x width].
    c->layers.resize(m_decoderLayers.size());
    for (DecoderCaches::Layer& l : c->layers) {
        if (halfCross) {
            l.crossKHalf.reset(new uint16_t[audioSize]);
            l.crossVHalf.reset(new uint16_t[audioSize]);
        } else {
            l.crossK.reset(new float[audioSize]);
            l.crossV.reset(new float[audioSize]);
        }
        l.selfK.reset(new float[cacheSize]);
        l.selfV.reset(new float[cacheSize]);
    }
    // One widened buffer serves every layer, because the window narrows each layer's product
    // before it computes the next.
    if (halfCross)
        c->widened.reset(new float[audioSize]);
    return c;
}

void WhisperModel::returnCaches(std::unique_ptr<DecoderCaches> caches) const
{
    std::lock_guard lock(m_scratchMutex);
    m_spareCaches.push_back(std::move(caches));
}

std::vector<float> WhisperModel::encoderOutput(const std::vector<float>& mel) const
{
    std::unique_ptr<EncoderScratch> scratch = takeScratch();
    encode(mel, *scratch);
    // The output is copied out because the scratch goes back to the spare list and the next
    // encoder call overwrites it.
    std::vector<float> out(scratch->x.get(), scratch->x.get() + size_t(m_dims.audioContext) * size_t(m_dims.width));
    returnScratch(std::move(scratch));
    return out;
}

void WhisperModel::encode(const std::vector<float>& mel, EncoderScratch& work) const
{
    ThreadPool& pool = *m_pool;
    const int d = m_dims.width, mels = m_dims.nMels;
    constexpr int frames = 3000;
    const int ctx = m_dims.audioContext;
    // The mel input is channel-major, [mels x 3000], as the indexing mel[c*frames + s] below reads
    // it.
    if (mel.size() != size_t(mels) * frames)
        throw WhisperError("The audio window has the wrong size.");
    EncoderScratch* const scratch = &work;
    float* const cols = scratch->cols.get();
    float* const h1 = scratch->h1.get();

    // conv1 (kernel 3, padding 1) as a product over unfolded columns: [frames x mels*3].
    pool.parallelFor(frames, pool.size(), [&](int t0, int t1) {
        for (int t = t0; t < t1; ++t) {
            float* row = cols + size_t(t) * size_t(mels) * 3;
            for (int c = 0; c < mels; ++c)
                for (int k = 0; k < 3; ++k) {
                    // Frame t reads inputs t-1, t and t+1; at t = 0 the first tap falls at -1 and
                    // is zero, which gives the padding.
                    const int s = t + k - 1;
                    row[c * 3 + k] = s >= 0 && s < frames ? mel[size_t(c) * frames + size_t(s)] : 0.0f;
                }
        }
    });
    // h1 comes out time-major, [frames x width], which is the layout the conv2 unfolding reads.
    apply(pool, m_conv1, cols, frames, h1);
    TensorMath::gelu(pool, h1, long(frames) * d);

    // conv2 (kernel 3, stride 2, padding 1) over the time-major output of conv1.
    pool.parallelFor(ctx, pool.size(), [&](int t0, int t1) {
        for (int t = t0; t < t1; ++t) {
            float* row = cols + size_t(t) * size_t(d) * 3;
            for (int k = 0; k < 3; ++k) {
                // Output t reads inputs 2t-1, 2t and 2t+1, so 1500 outputs cover 3000 frames: t =
                // 0 reads a zero pad, and t = 1499 reads 2997 to 2999.
                const int s = 2 * t + k - 1;
                if (s < 0 || s >= frames) {
                    for (int c = 0; c < d; ++c)
                        row[c * 3 + k] = 0.0f;
                    continue;
                }
                const float* src = h1 + size_t(s) * d;
                for (int c = 0; c < d; ++c)
                    row[c * 3 + k] = src[c];
            }
        }
    });
    const size_t size = size_t(ctx) * size_t(d);
    float* const x = scratch->x.get();
    apply(pool, m_conv2, cols, ctx, x);
    TensorMath::gelu(pool, x, long(size));
    // Positions are added after the activation, and they index the same [ctx x width] layout as x.
    for (size_t i = 0; i < size; ++i)
        x[i] += m_encoderPositions[i];

    float* const h = scratch->h.get();
    float* const q = scratch->q.get();
    float* const k = scratch->k.get();
    float* const v = scratch->v.get();
    float* const a = scratch->a.get();
    float* const ffn = scratch->ffn.get();
    // Each layer normalises into h, writes its result back into h and adds it to x, so x always
    // holds the residual stream.
    for (const EncoderLayer& l : m_encoderLayers) {
        normalise(pool, l.attnNorm, x, ctx, d, h);
        apply(pool, l.attn.q, h, ctx, q);
        apply(pool, l.attn.k, h, ctx, k);
        apply(pool, l.attn.v, h, ctx, v);
        // The encoder passes -1 in the place where the decoder's self-attention passes its cached
        // length.
        TensorMath::attention(pool, q, ctx, k, v, ctx, d, m_dims.encoderHeads, -1, a);
        apply(pool, l.attn.o, a, ctx, h);
        for (size_t i = 0; i < size; ++i)
            x[i] += h[i];
        normalise(pool, l.mlpNorm, x, ctx, d, h);
        apply(pool, l.fc1, h, ctx, ffn);
        TensorMath::gelu(pool, ffn, long(ctx) * m_dims.encoderFfn);
        apply(pool, l.fc2, ffn, ctx, h);
        for (size_t i = 0; i < size; ++i)
            x[i] += h[i];
    }
    // The final norm runs in place, so x holds the encoder output that encode and encoderOutput
    // read.
    normalise(pool, m_encoderNorm, x, ctx, d, x);
}

// A window computes each layer's cross keys and values once from the audio, and then grows a
// self-attention cache as tokens are appended. The model must outlive its windows, since the
// destructor returns the caches to it.
class WhisperModel::DecoderWindow : public WhisperNetwork::Window {
public:
    DecoderWindow(const WhisperModel& model, const float* audio)
        : m(model)
        // Every token reads all the cross keys and values; held as half precision they stream half
        // the bytes (the logits move by about 1e-4, far below what changes a token).
        , m_halfCross(TensorMath::halfKeysAndValuesPay())
        , m_store(model.takeCaches(m_halfCross))
        , m_caches(m_store->layers)
    {
        const WhisperDimensions& dims = m.m_dims;
        const size_t audioSize = size_t(dims.audioContext) * size_t(dims.width);
        const VectorKernels::FloatToHalf narrow = VectorKernels::bestFloatToHalf();
        // The audio pointer is read only in this constructor, which is why encode may return the
        // encoder scratch as soon as the window exists.
        float* const widened = m_store->widened.get();
        for (size_t li = 0; li < m.m_decoderLayers.size(); ++li) {
            const DecoderLayer& l = m.m_decoderLayers[li];
            Cache& c = m_caches[li];
            if (m_halfCross) {
                apply(*m.m_pool, l.cross.k, audio, dims.audioContext, widened);
                narrow(widened, long(audioSize), c.crossKHalf.get());
                apply(*m.m_pool, l.cross.v, audio, dims.audioContext, widened);
                narrow(widened, long(audioSize), c.crossVHalf.get());
            } else {
                apply(*m.m_pool, l.cross.k, audio, dims.audioContext, c.crossK.get());
                apply(*m.m_pool, l.cross.v, audio, dims.audioContext, c.crossV.get());
            }
        }
    }
    ~DecoderWindow() override { m.returnCaches(std::move(m_store)); }

    // Only the length is reset: later appends overwrite the self cache from row 0, and the cross
    // keys and values for the same audio stay.
    void reset() override { m_length = 0; }

    void append(const std::vector<int>& tokens, const std::vector<int>& rows, std::vector<float>& logits) override
    {
        const WhisperDimensions& dims = m.m_dims;
        ThreadPool& pool = *m.m_pool;
        const int n = int(tokens.size()), d = dims.width;
        // For example, with a context of 448, a length of 446 and 3 new tokens, this throws before
        // anything is written.
        if (m_length + n > dims.textContext)
            throw WhisperError("The decoder ran past its context.");
        std::vector<float> x(size_t(n) * d), h(x.size()), q(x.size()), a(x.size());
        for (int i = 0; i < n; ++i) {
            const int t = tokens[size_t(i)];
            // Bad tokens are caught while embedding, before any layer writes its cache or the
            // length moves.
            if (t < 0 || t >= dims.vocabularySize)
                throw WhisperError("A token lies outside the model's vocabulary.");
            const float* p = m.m_decoderPositions + size_t(m_length + i) * d;
            float* row = x.data() + size_t(i) * d;
            if (m.m_tokenEmbedding.wHalf)
                VectorKernels::bestHalfToFloat()(m.m_tokenEmbedding.wHalf + size_t(t) * d, d, row);
            else
                std::copy_n(m.m_tokenEmbedding.w + size_t(t) * d, d, row);
            for (int j = 0; j < d; ++j)
                row[j] += p[j];
        }
        std::vector<float> ffn(size_t(n) * size_t(dims.decoderFfn));
        for (size_t li = 0; li < m.m_decoderLayers.size(); ++li) {
            const DecoderLayer& l = m.m_decoderLayers[li];
            Cache& c = m_caches[li];
            normalise(pool, l.attnNorm, x.data(), n, d, h.data());
            // Keys and values for the new tokens are projected straight into the cache at the
            // current length, so the attention below sees rows 0 to m_length+n-1.
            float* const selfK = c.selfK.get() + size_t(m_length) * d;
            float* const selfV = c.selfV.get() + size_t(m_length) * d;
            if (n <= 4) {
                // A token: the three projections share one hand-off to the pool.
                const TensorMath::FewRowProduct qkv[] = {product(l.attn.q, q.data()), product(l.attn.k, selfK),
                                                         product(l.attn.v, selfV)};
                TensorMath::linearFewRows(pool, h.data(), n, d, qkv, 3);
            } else {
                apply(pool, l.attn.q, h.data(), n, q.data());
                apply(pool, l.attn.k, h.data(), n, selfK);
                apply(pool, l.attn.v, h.data(), n, selfV);
            }
            TensorMath::attention(pool, q.data(), n, c.selfK.get(), c.selfV.get(), m_length + n, d, dims.decoderHeads,
                                  m_length, a.data());
            apply(pool, l.attn.o, a.data(), n, h.data());
            for (size_t i = 0; i < x.size(); ++i)
                x[i] += h[i];

            normalise(pool, l.crossNorm, x.data(), n, d, h.data());
            apply(pool, l.cross.q, h.data(), n, q.data());
            // A short query reads the half-precision cache directly, once per query.
            if (m_halfCross && n <= 4) {
                for (int i = 0; i < n; ++i)
                    TensorMath::attentionOneQueryHalf(pool, q.data() + size_t(i) * d, c.crossKHalf.get(),
                                                      c.crossVHalf.get(), dims.audioContext, d, dims.decoderHeads,
                                                      a.data() + size_t(i) * d);
            } else if (m_halfCross) {
                // A long prompt: one pass per query would read the keys and values that many times.
                const size_t audioSize = size_t(dims.audioContext) * size_t(d);
                std::vector<float> k(audioSize), v(audioSize);
                VectorKernels::bestHalfToFloat()(c.crossKHalf.get(), long(audioSize), k.data());
                VectorKernels::bestHalfToFloat()(c.crossVHalf.get(), long(audioSize), v.data());
                TensorMath::attention(pool, q.data(), n, k.data(), v.data(), dims.audioContext, d, dims.decoderHeads, -1,
                                      a.data());
            } else {
                TensorMath::attention(pool, q.data(), n, c.crossK.get(), c.crossV.get(), dims.audioContext, d,
                                      dims.decoderHeads, -1, a.data());
            }
            apply(pool, l.cross.o, a.data(), n, h.data());
            for (size_t i = 0; i < x.size(); ++i)
                x[i] += h[i];

            normalise(pool, l.mlpNorm, x.data(), n, d, h.data());
            apply(pool, l.fc1, h.data(), n, ffn.data());
            TensorMath::gelu(pool, ffn.data(), long(ffn.size()));
            apply(pool, l.fc2, ffn.data(), n, h.data());
            for (size_t i = 0; i < x.size(); ++i)
                x[i] += h[i];
        }
        // The length advances only after every layer, because all layers write their cache rows at
        // the same offset.
        m_length += n;

        // Only the requested rows get the final norm and the vocabulary product; usually this is
        // just the last fed token.
        const int r = int(rows.size());
        std::vector<float> picked(size_t(r) * d);
        for (int i = 0; i < r; ++i) {
            const int row = rows[size_t(i)];
            if (row < 0 || row >= n)
                throw WhisperError("A logits row lies outside the tokens fed.");
            normalise(pool, m.m_decoderNorm, x.data() + size_t(row) * d, 1, d, picked.data() + size_t(i) * d);
        }
        logits.resize(size_t(r) * size_t(dims.vocabularySize));
        // The token embedding doubles as the output projection, giving [r x vocabularySize]
        // logits; when no rows are requested, logits is left empty.
        if (r > 0)
            apply(pool, m.m_tokenEmbedding, picked.data(), r, logits.data());
    }

private:
    using Cache = DecoderCaches::Layer;
    const WhisperModel& m;
    const bool m_halfCross;
    std::unique_ptr<DecoderCaches> m_store;
    std::vector<Cache>& m_caches;
    int m_length = 0;
};

void WhisperModel::warmUp()
{
    // The silent window has the size encode requires, and token 0 with row 0 passes append's
    // vocabulary and row checks.
    const std::vector<float> silence(size_t(m_dims.nMels) * 3000, 0.0f);
    const std::unique_ptr<Window> window = encode(silence);
    std::vector<float> logits;
    window->append({0}, {0}, logits);
}

std::unique_ptr<WhisperNetwork::Window> WhisperModel::encode(const std::vector<float>& mel)
{
    std::unique_ptr<EncoderScratch> scratch = takeScratch();
    encode(mel, *scratch);
    // The window is built before the scratch is returned, because its constructor reads the
    // encoder output in scratch x.
    auto window = std::make_unique<DecoderWindow>(*this, scratch->x.get());
    returnScratch(std::move(scratch));
    return window;
}
