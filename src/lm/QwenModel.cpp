#include "lm/QwenModel.h"

#include "speech/WhisperRuntime.h"
#include "speech/whisper/SafeTensorsFile.h"
#include "speech/whisper/ThreadPool.h"
#include "text/LanguageModelRuntime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace {

[[noreturn]] void damaged(const QString& what)
{
    throw LanguageModelError(QStringLiteral("The language model's weights cannot be used: %1.").arg(what));
}

QString tensorName(const std::string& name) { return QString::fromStdString(name); }

// Rows of a quantised matrix dequantised per block on the prompt path.
constexpr int kRowBlock = 24;
// Tokens that share one pass over a block of dequantised rows.
constexpr int kTokenBlock = 64;

}  // namespace

struct QwenModel::Linear {
    QuantMatrix w;
    std::vector<float> bias;  // empty: none
};

struct QwenModel::Layer {
    std::vector<float> inputNorm, postNorm, qNorm, kNorm;
    Linear q, k, v, o, gate, up, down;
};

struct QwenModel::Scratch {
    std::vector<float> x, xn, q, k, v, attention, projected, gate, up, arranged, sums, scores;
};

void KeyValueCache::reserve(const ModelShape& shape, int tokens)
{
    if (tokens <= capacity)
        return;
    const size_t perToken = size_t(shape.kvHeads) * size_t(shape.headDim);
    const int grown = std::max(tokens, capacity + capacity / 2);
    keys.resize(size_t(shape.layers));
    values.resize(size_t(shape.layers));
    for (int l = 0; l < shape.layers; ++l) {
        keys[size_t(l)].resize(perToken * size_t(grown));
        values[size_t(l)].resize(perToken * size_t(grown));
    }
    capacity = grown;
}

QwenModel::QwenModel(const QString& folder, const ModelShape& shape, const Progress& progress)
    : m_shape(shape), m_scratch(std::make_unique<Scratch>())
{
    // The shards: those the index names, else every .safetensors file of the folder.
    QStringList shardNames;
    QFile index(folder + QStringLiteral("/model.safetensors.index.json"));
    if (index.exists()) {
        if (!index.open(QIODevice::ReadOnly))
            damaged(QStringLiteral("the weight index cannot be read"));
        const QJsonObject map = QJsonDocument::fromJson(index.readAll()).object().value(QLatin1String("weight_map")).toObject();
        std::set<QString> names;
        for (auto it = map.begin(); it != map.end(); ++it) {
            const QString file = it.value().toString();
            if (file.isEmpty() || file.contains(QLatin1Char('/')) || file.contains(QLatin1Char('\\'))
                || file.startsWith(QLatin1Char('.')) || !file.endsWith(QLatin1String(".safetensors")))
                damaged(QStringLiteral("the weight index names an invalid file"));
            names.insert(file);
        }
        if (names.empty())
            damaged(QStringLiteral("the weight index is empty"));
        shardNames = QStringList(names.begin(), names.end());
    } else {
        shardNames = QDir(folder).entryList({QStringLiteral("*.safetensors")}, QDir::Files, QDir::Name);
        if (shardNames.isEmpty())
            damaged(QStringLiteral("the folder holds no weights"));
    }
    try {
        for (const QString& name : shardNames)
            m_files.push_back(std::make_unique<SafeTensorsFile>(folder + QLatin1Char('/') + name));
    } catch (const WhisperError& e) {
        throw LanguageModelError(QString::fromUtf8(e.what()));
    }

    const ModelShape& s = m_shape;
    const int qDim = s.heads * s.headDim, kvDim = s.kvHeads * s.headDim;
    m_embedding = loadMatrix("model.embed_tokens", s.vocab, s.hidden);
    m_layers.resize(size_t(s.layers));
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        Layer& l = m_layers[size_t(i)];
        l.inputNorm = loadFloats(p + "input_layernorm.weight", s.hidden);
        l.postNorm = loadFloats(p + "post_attention_layernorm.weight", s.hidden);
        l.q.w = loadMatrix(p + "self_attn.q_proj", qDim, s.hidden);
        l.k.w = loadMatrix(p + "self_attn.k_proj", kvDim, s.hidden);
        l.v.w = loadMatrix(p + "self_attn.v_proj", kvDim, s.hidden);
        l.o.w = loadMatrix(p + "self_attn.o_proj", s.hidden, qDim);
        if (s.architecture == ModelShape::Architecture::qwen2) {
            l.q.bias = loadFloats(p + "self_attn.q_proj.bias", qDim);
            l.k.bias = loadFloats(p + "self_attn.k_proj.bias", kvDim);
            l.v.bias = loadFloats(p + "self_attn.v_proj.bias", kvDim);
        } else {
            l.qNorm = loadFloats(p + "self_attn.q_norm.weight", s.headDim);
            l.kNorm = loadFloats(p + "self_attn.k_norm.weight", s.headDim);
        }
        l.gate.w = loadMatrix(p + "mlp.gate_proj", s.intermediate, s.hidden);
        l.up.w = loadMatrix(p + "mlp.up_proj", s.intermediate, s.hidden);
        l.down.w = loadMatrix(p + "mlp.down_proj", s.hidden, s.intermediate);
        if (progress)
            progress(double(i + 1) / double(s.layers + 1));
    }
    m_finalNorm = loadFloats("model.norm.weight", s.hidden);
    m_output = s.tiedEmbeddings ? m_embedding : loadMatrix("lm_head", s.vocab, s.hidden);
    for (int i = 0; i < s.headDim / 2; ++i)
        m_inverseFrequency.push_back(std::pow(s.ropeTheta, -2.0 * i / s.headDim));
    if (progress)
        progress(1.0);
}

QwenModel::~QwenModel() = default;

const QuantMatrix* QwenModel::matrix(const std::string& prefix) const
{
    for (const auto& [name, m] : m_named)
        if (name == prefix)
            return &m;
    return nullptr;
}

QuantMatrix QwenModel::loadMatrix(const std::string& prefix, int rows, int cols)
{
    const SafeTensorsFile::Tensor* parts[3] = {};
    const char* suffixes[3] = {".weight", ".scales", ".biases"};
    for (int i = 0; i < 3; ++i) {
        for (const auto& f : m_files)
            if ((parts[i] = f->find(prefix + suffixes[i])))
                break;
        if (!parts[i])
            damaged(QStringLiteral("the tensor %1 is missing").arg(tensorName(prefix + suffixes[i])));
    }
    const int groups = cols / m_shape.groupSize;
    const SafeTensorsFile::Tensor& w = *parts[0];
    if (w.dtype != SafeTensorsFile::DType::U32 || w.shape != std::vector<int64_t>{rows, cols / 8})
        damaged(QStringLiteral("the tensor %1 is not 4-bit packed as the configuration says").arg(tensorName(prefix)));
    for (int i = 1; i < 3; ++i) {
        const SafeTensorsFile::Tensor& t = *parts[i];
        if ((t.dtype != SafeTensorsFile::DType::F16 && t.dtype != SafeTensorsFile::DType::BF16)
            || t.dtype != parts[1]->dtype || t.shape != std::vector<int64_t>{rows, groups})
            damaged(QStringLiteral("the scales or biases of %1 do not match its weight").arg(tensorName(prefix)));
    }
    // The kernels read words and halves in place; a misaligned tensor gets an aligned copy.
    auto aligned = [this](const SafeTensorsFile::Tensor& t, size_t alignment) -> const void* {
        if (reinterpret_cast<uintptr_t>(t.data) % alignment == 0)
            return t.data;
        std::vector<uint32_t> copy((t.bytes + 3) / 4);
        std::memcpy(copy.data(), t.data, t.bytes);
        m_copies.push_back(std::move(copy));
        return m_copies.back().data();
    };
    QuantMatrix m;
    m.packed = static_cast<const uint32_t*>(aligned(w, 4));
    m.scales = static_cast<const uint16_t*>(aligned(*parts[1], 2));
    m.biases = static_cast<const uint16_t*>(aligned(*parts[2], 2));
    m.bfloat16 = parts[1]->dtype == SafeTensorsFile::DType::BF16;
    m.rows = rows;
    m.cols = cols;
    m.groupSize = m_shape.groupSize;
    m_named.emplace_back(prefix, m);
    return m;
}

std::vector<float> QwenModel::loadFloats(const std::string& name, int count)
{
    for (const auto& f : m_files) {
        if (!f->find(name))
            continue;
        try {
            return f->floats(name, {count});
        } catch (const WhisperError& e) {
            throw LanguageModelError(QString::fromUtf8(e.what()));
        }
    }
    damaged(QStringLiteral("the tensor %1 is missing").arg(tensorName(name)));
}

void QwenModel::linear(const QuantKernels& kernels, ThreadPool& pool, const Linear& l, const float* x, int tokens,
                       float* y, bool blocked)
{
    const QuantMatrix& w = l.w;
    const int in = w.cols, out = w.rows;
    Scratch& s = *m_scratch;
    s.arranged.resize(size_t(tokens) * size_t(in));
    for (int t = 0; t < tokens; ++t)
        kernels.arrange(x + size_t(t) * size_t(in), in, s.arranged.data() + size_t(t) * size_t(in));
    const float* xa = s.arranged.data();
    if (!blocked) {
        s.sums.assign(size_t(w.groups()), 0.0f);
        for (int g = 0; g < w.groups(); ++g) {
            float sum = 0;
            for (int k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k)
                sum += x[k];
            s.sums[size_t(g)] = sum;
        }
        const float* sums = s.sums.data();
        const int chunks = (out + 15) / 16;
        pool.parallelFor(chunks, pool.size() * 4, [&](int begin, int end) {
            const int r0 = begin * 16, r1 = std::min(out, end * 16);
            kernels.matVec(w, xa, sums, r0, r1, y + r0);
        });
    } else {
        const int blocks = (out + kRowBlock - 1) / kRowBlock;
        pool.parallelFor(blocks, std::min(blocks, pool.size() * 4), [&](int begin, int end) {
            thread_local std::vector<float> tile;
            tile.resize(size_t(kRowBlock) * size_t(in));
            for (int b = begin; b < end; ++b) {
                const int r0 = b * kRowBlock, rows = std::min(kRowBlock, out - r0);
                kernels.dequantize(w, r0, r0 + rows, tile.data());
                for (int t0 = 0; t0 < tokens; t0 += kTokenBlock)
                    kernels.dotTile(xa + size_t(t0) * size_t(in), std::min(kTokenBlock, tokens - t0), tile.data(), rows,
                                    in, y + size_t(t0) * size_t(out) + size_t(r0), out);
            }
        });
    }
    if (!l.bias.empty())
        for (int t = 0; t < tokens; ++t)
            for (int r = 0; r < out; ++r)
                y[size_t(t) * size_t(out) + size_t(r)] += l.bias[size_t(r)];
}

void QwenModel::rmsNorm(const float* x, int tokens, int width, const std::vector<float>& weight, float* out) const
{
    for (int t = 0; t < tokens; ++t) {
        const float* row = x + size_t(t) * size_t(width);
        float* o = out + size_t(t) * size_t(width);
        double squares = 0;
        for (int i = 0; i < width; ++i)
            squares += double(row[i]) * row[i];
        const float inverse = float(1.0 / std::sqrt(squares / width + double(m_shape.rmsEps)));
        for (int i = 0; i < width; ++i)
            o[i] = row[i] * inverse * weight[size_t(i)];
    }
}

void QwenModel::forward(const QuantKernels& kernels, ThreadPool& pool, const int* tokens, int count,
                        KeyValueCache& cache, float* logits, bool blocked)
{
    const ModelShape& sh = m_shape;
    const int hidden = sh.hidden, hd = sh.headDim, qDim = sh.heads * hd, kvDim = sh.kvHeads * hd;
    const int start = cache.length;
    cache.reserve(sh, start + count);
    Scratch& s = *m_scratch;
    s.x.resize(size_t(count) * size_t(hidden));
    s.xn.resize(s.x.size());
    s.q.resize(size_t(count) * size_t(qDim));
    s.k.resize(size_t(count) * size_t(kvDim));
    s.v.resize(s.k.size());
    s.attention.resize(s.q.size());
    s.projected.resize(s.x.size());
    s.gate.resize(size_t(count) * size_t(sh.intermediate));
    s.up.resize(s.gate.size());

    // Embeddings: one dequantised row per token, in natural order.
    const QuantKernels& natural = QuantKernelSet::portable();
    for (int t = 0; t < count; ++t) {
        if (tokens[t] < 0 || tokens[t] >= sh.vocab)
            throw LanguageModelError(QStringLiteral("A token is outside the model's vocabulary."));
        natural.dequantize(m_embedding, tokens[t], tokens[t] + 1, s.x.data() + size_t(t) * size_t(hidden));
    }

    auto rope = [&](float* v, int position) {
        const int half = hd / 2;
        for (int i = 0; i < half; ++i) {
            const double angle = double(position) * m_inverseFrequency[size_t(i)];
            const float c = float(std::cos(angle)), sn = float(std::sin(angle));
            const float a = v[i], b = v[i + half];
            v[i] = a * c - b * sn;
            v[i + half] = b * c + a * sn;
        }
    };
    auto headNorm = [&](float* v, const std::vector<float>& weight) {
        double squares = 0;
        for (int i = 0; i < hd; ++i)
            squares += double(v[i]) * v[i];
        const float inverse = float(1.0 / std::sqrt(squares / hd + double(sh.rmsEps)));
        for (int i = 0; i < hd; ++i)
            v[i] = v[i] * inverse * weight[size_t(i)];
    };

    const int group = sh.heads / sh.kvHeads;
    const float scale = float(1.0 / std::sqrt(double(hd)));
    for (int li = 0; li < sh.layers; ++li) {
        Layer& l = m_layers[size_t(li)];
        rmsNorm(s.x.data(), count, hidden, l.inputNorm, s.xn.data());
        linear(kernels, pool, l.q, s.xn.data(), count, s.q.data(), blocked);
        linear(kernels, pool, l.k, s.xn.data(), count, s.k.data(), blocked);
        linear(kernels, pool, l.v, s.xn.data(), count, s.v.data(), blocked);
        float* keys = cache.keys[size_t(li)].data();
        float* values = cache.values[size_t(li)].data();
        for (int t = 0; t < count; ++t) {
            for (int h = 0; h < sh.heads; ++h) {
                float* qh = s.q.data() + size_t(t) * size_t(qDim) + size_t(h) * size_t(hd);
                if (!l.qNorm.empty())
                    headNorm(qh, l.qNorm);
                rope(qh, start + t);
            }
            for (int h = 0; h < sh.kvHeads; ++h) {
                float* kh = s.k.data() + size_t(t) * size_t(kvDim) + size_t(h) * size_t(hd);
                if (!l.kNorm.empty())
                    headNorm(kh, l.kNorm);
                rope(kh, start + t);
            }
            std::memcpy(keys + size_t(start + t) * size_t(kvDim), s.k.data() + size_t(t) * size_t(kvDim),
                        sizeof(float) * size_t(kvDim));
            std::memcpy(values + size_t(start + t) * size_t(kvDim), s.v.data() + size_t(t) * size_t(kvDim),
                        sizeof(float) * size_t(kvDim));
        }
        // Causal attention, one (token, head) pair per item.
        pool.parallelFor(count * sh.heads, pool.size() * 2, [&](int begin, int end) {
            thread_local std::vector<float> scores;
            for (int item = begin; item < end; ++item) {
                const int t = item / sh.heads, h = item % sh.heads, kvh = h / group;
                const int seen = start + t + 1;
                scores.resize(size_t(seen));
                const float* qh = s.q.data() + size_t(t) * size_t(qDim) + size_t(h) * size_t(hd);
                float best = -INFINITY;
                for (int j = 0; j < seen; ++j) {
                    const float* kj = keys + size_t(j) * size_t(kvDim) + size_t(kvh) * size_t(hd);
                    float dot = 0;
                    for (int i = 0; i < hd; ++i)
                        dot += qh[i] * kj[i];
                    scores[size_t(j)] = dot * scale;
                    best = std::max(best, scores[size_t(j)]);
                }
                float total = 0;
                for (int j = 0; j < seen; ++j) {
                    scores[size_t(j)] = std::exp(scores[size_t(j)] - best);
                    total += scores[size_t(j)];
                }
                float* o = s.attention.data() + size_t(t) * size_t(qDim) + size_t(h) * size_t(hd);
                std::fill(o, o + hd, 0.0f);
                for (int j = 0; j < seen; ++j) {
                    const float p = scores[size_t(j)] / total;
                    const float* vj = values + size_t(j) * size_t(kvDim) + size_t(kvh) * size_t(hd);
                    for (int i = 0; i < hd; ++i)
                        o[i] += p * vj[i];
                }
            }
        });
        linear(kernels, pool, l.o, s.attention.data(), count, s.projected.data(), blocked);
        for (size_t i = 0; i < s.x.size(); ++i)
            s.x[i] += s.projected[i];

        rmsNorm(s.x.data(), count, hidden, l.postNorm, s.xn.data());
        linear(kernels, pool, l.gate, s.xn.data(), count, s.gate.data(), blocked);
        linear(kernels, pool, l.up, s.xn.data(), count, s.up.data(), blocked);
        // SwiGLU; element-wise, so splitting it changes no number.
        const int elements = int(s.gate.size());
        pool.parallelFor((elements + 4095) / 4096, pool.size(), [&](int begin, int end) {
            for (int i = begin * 4096; i < std::min(elements, end * 4096); ++i) {
                const float g = s.gate[size_t(i)];
                s.gate[size_t(i)] = g / (1.0f + std::exp(-g)) * s.up[size_t(i)];
            }
        });
        linear(kernels, pool, l.down, s.gate.data(), count, s.projected.data(), blocked);
        for (size_t i = 0; i < s.x.size(); ++i)
            s.x[i] += s.projected[i];
    }
    cache.length = start + count;

    // Only the last token's logits are wanted; always from the 4-bit weights directly.
    float* last = s.xn.data();
    rmsNorm(s.x.data() + size_t(count - 1) * size_t(hidden), 1, hidden, m_finalNorm, last);
    Linear head{m_output, {}};
    linear(kernels, pool, head, last, 1, logits, false);
}
