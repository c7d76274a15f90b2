#include "lm/QwenModel.h"

#include "lm/StepKernels.h"
#include "lm/WorkerTeam.h"

#include "lm/LanguageModelRuntime.h"
#include "modelfiles/SafeTensorsFile.h"
#include "modelfiles/WhisperError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <set>

#include <sys/mman.h>
#include <unistd.h>

namespace {

[[noreturn]] void damaged(const QString& what)
{
    throw LanguageModelError(QStringLiteral("The language model's weights cannot be used: %1.").arg(what));
}

QString tensorName(const std::string& name) { return QString::fromStdString(name); }

// Rows of a quantised matrix dequantised per block on the float prompt path.
constexpr int kRowBlock = 24;
// Tokens that share one pass over a block of dequantised rows.
constexpr int kTokenBlock = 64;
// Rows handed out together: enough to keep a member busy between claims. The float prompt path
// dequantises tiles of 24 rows; the 8-bit kernels work in blocks of 16.
constexpr int kPromptRows = 32;
constexpr int kTokenRows = 16;
// Pieces per member in one product: spare pieces let the others take over from a member the
// system has preempted.
constexpr int kPiecesPerMember = 4;
// With the 8-bit kernels, whose pieces may be as small as one block of 16 rows, many small pieces
// shorten the wait for the last one (measured on both shapes: the time members spent waiting fell
// by a third to a half from 4 pieces, and the products were no slower).
constexpr int kBytePiecesPerMember = 16;
// Tokens attended together: their keys and values are read once for all of them.
constexpr int kAttendTokens = 16;

// The sum of squares of an RMS norm, in double, in eight running sums (independent chains,
// which the compiler may also vectorise) added pairwise at the end; the same order for every
// token however it comes.
double sumOfSquares(const float* x, int n)
{
    double lanes[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j)
            lanes[j] += double(x[i + j]) * double(x[i + j]);
    for (; i < n; ++i)
        lanes[i % 8] += double(x[i]) * double(x[i]);
    for (int width = 4; width >= 1; width /= 2)
        for (int j = 0; j < width; ++j)
            lanes[j] += lanes[j + width];
    return lanes[0];
}

// to[i] += from[i] for i < n, in runs of 16 the compiler turns into vector additions (the
// arrays never overlap).
void addTo(float* __restrict to, const float* __restrict from, int n)
{
    int i = 0;
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 16; ++k)
            to[i + k] += from[i + k];
    for (; i < n; ++i)
        to[i] += from[i];
}

// Gives the whole pages inside a mapped tensor back to the system; the mapping stays valid
// and reads them from the file again if they are touched (an embedding row lookup).
void releasePages(const unsigned char* data, size_t bytes)
{
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) / page * page;
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

struct QwenModel::Linear {
    QuantMatrix w;
    PackedQuantMatrix packed;  // 8-bit products only
    std::vector<float> bias;   // empty: none
};

struct QwenModel::Layer {
    std::vector<float> inputNorm, postNorm, qNorm, kNorm;
    Linear q, k, v, o, gate, up, down;
};

// An input to products, in the form the kernels read.
struct QwenModel::Input {
    int tokens = 0;
    int cols = 0;
    bool blocked = false;
    bool bytes = false;
    std::vector<float> arranged, sums;  // float kernels
    std::vector<int8_t> values, residuals, interleaved;  // 8-bit kernels
    std::vector<float> steps, groupSums;
    QuantInput quantised;

    // Rows of a product's matrices handed out together, and the pieces of a product.
    int rowUnit() const;
    int pieces(const WorkerTeam& team) const;
    // Room for `tokens` inputs in two 8-bit parts, and the view of them.
    void sizeQuantised(int count, int width, int group)
    {
        tokens = count;
        cols = width;
        bytes = true;
        values.resize(size_t(count) * size_t(width));
        residuals.resize(values.size());
        steps.resize(size_t(count) * size_t(width / group));
        groupSums.resize(steps.size());
        quantised = {values.data(), residuals.data(), steps.data(), groupSums.data(), count, width, group};
        // Several tokens: interleaved once here rather than by every piece of every product.
        if (count > 1) {
            interleaved.resize(2 * values.size());
            quantised.interleaved = interleaved.data();
        }
    }
    // Quantises columns [c0, c1) (whole groups) of token t's x.
    void quantise(const StepKernels& step, const float* x, int t, int c0, int c1)
    {
        const int group = quantised.groupSize;
        const size_t at = size_t(t) * size_t(cols) + size_t(c0);
        const size_t groupAt = (size_t(t) * size_t(cols) + size_t(c0)) / size_t(group);
        step.quantise(x + at, c1 - c0, group, values.data() + at, steps.data() + groupAt, groupSums.data() + groupAt,
                      residuals.data() + at);
        if (quantised.interleaved)
            interleaveInput(values.data() + at, residuals.data() + at, c1 - c0, interleaved.data() + 2 * at);
    }
};

struct QwenModel::Scratch {
    CacheLineVector<float> x, xn, q, k, v, attention, projected, gate, up;
    std::vector<float> cosines, sines;
    Input in;
    Input mlp;  // the down product's input, made by the gated product's pieces
    std::vector<std::array<int, 3>> segments;  // target, first row, end row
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

QwenModel::QwenModel(const QString& folder, const ModelShape& shape, const Progress& progress, bool byteProducts)
    : m_shape(shape), m_head(std::make_unique<Linear>()), m_bytes(byteProducts), m_scratch(std::make_unique<Scratch>())
{
    open(folder, progress);
}

QwenModel::QwenModel(const QString& folder, const ModelShape& shape, CheckOnly)
    : m_shape(shape), m_head(std::make_unique<Linear>()), m_checkOnly(true), m_scratch(std::make_unique<Scratch>())
{
    open(folder, {});
}

void QwenModel::checkWeights(const QString& folder, const ModelShape& shape)
{
    const QwenModel probe(folder, shape, CheckOnly{});
}

void QwenModel::open(const QString& folder, const Progress& progress)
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
    // A tied embedding is also the output head; its lookups read single rows of the source.
    m_embedding = loadMatrix("model.embed_tokens", s.vocab, s.hidden,
                             s.tiedEmbeddings && m_bytes ? &m_head->packed : nullptr);
    m_layers.resize(size_t(s.layers));
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        Layer& l = m_layers[size_t(i)];
        l.inputNorm = loadFloats(p + "input_layernorm.weight", s.hidden);
        l.postNorm = loadFloats(p + "post_attention_layernorm.weight", s.hidden);
        loadLinear(p + "self_attn.q_proj", qDim, s.hidden, l.q);
        loadLinear(p + "self_attn.k_proj", kvDim, s.hidden, l.k);
        loadLinear(p + "self_attn.v_proj", kvDim, s.hidden, l.v);
        loadLinear(p + "self_attn.o_proj", s.hidden, qDim, l.o);
        if (s.architecture == ModelShape::Architecture::qwen2) {
            l.q.bias = loadFloats(p + "self_attn.q_proj.bias", qDim);
            l.k.bias = loadFloats(p + "self_attn.k_proj.bias", kvDim);
            l.v.bias = loadFloats(p + "self_attn.v_proj.bias", kvDim);
        } else {
            l.qNorm = loadFloats(p + "self_attn.q_norm.weight", s.headDim);
            l.kNorm = loadFloats(p + "self_attn.k_norm.weight", s.headDim);
        }
        loadLinear(p + "mlp.gate_proj", s.intermediate, s.hidden, l.gate);
        loadLinear(p + "mlp.up_proj", s.intermediate, s.hidden, l.up);
        loadLinear(p + "mlp.down_proj", s.hidden, s.intermediate, l.down);
        if (progress)
            progress(double(i + 1) / double(s.layers + 1));
    }
    m_finalNorm = loadFloats("model.norm.weight", s.hidden);
    if (s.tiedEmbeddings)
        m_head->w = m_embedding;
    else
        loadLinear("lm_head", s.vocab, s.hidden, *m_head);
    for (int i = 0; i < s.headDim / 2; ++i)
        m_inverseFrequency.push_back(std::pow(s.ropeTheta, -2.0 * i / s.headDim));
    if (progress)
        progress(1.0);
}

QwenModel::~QwenModel() = default;

void QwenModel::warmUp(const QuantKernels& kernels, WorkerTeam& team, KeyValueCache& cache, int promptTokens,
                       int positions)
{
    // The working memory of a prompt's pass and the cache of a usual request, touched now (the
    // first request would fault it in page by page); later passes reuse it.
    const ModelShape& sh = m_shape;
    const size_t n = size_t(std::max(1, promptTokens));
    const size_t qDim = size_t(sh.heads) * size_t(sh.headDim), kvDim = size_t(sh.kvHeads) * size_t(sh.headDim);
    Scratch& s = *m_scratch;
    for (CacheLineVector<float>* v : {&s.x, &s.xn, &s.projected})
        v->resize(n * size_t(sh.hidden));
    for (CacheLineVector<float>* v : {&s.q, &s.attention})
        v->resize(n * qDim);
    for (CacheLineVector<float>* v : {&s.k, &s.v})
        v->resize(n * kvDim);
    for (CacheLineVector<float>* v : {&s.gate, &s.up})
        v->resize(n * size_t(sh.intermediate));
    if (m_bytes && kernels.bytes) {
        s.in.sizeQuantised(int(n), std::max(sh.hidden, int(qDim)), sh.groupSize);
        s.mlp.sizeQuantised(int(n), sh.intermediate, sh.groupSize);
    }
    cache.reserve(sh, positions);

    // Read in ahead (whether or not the file is in the page cache), then mapped in one call each
    // rather than a fault per page on the first request; both are hints, and a system without
    // them leaves the pages to the first use.
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    for (const auto& [data, bytes] : m_mappedInUse) {
        const uintptr_t begin = reinterpret_cast<uintptr_t>(data) / page * page;
        const uintptr_t end = reinterpret_cast<uintptr_t>(data) + bytes;
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
    }
    for (const auto& [data, bytes] : m_mappedInUse) {
        const uintptr_t begin = reinterpret_cast<uintptr_t>(data) / page * page;
        const uintptr_t end = reinterpret_cast<uintptr_t>(data) + bytes;
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
    }
    // A few tokens on the prompt path, then a decoding pass over two.
    const int tokens[] = {0, 1, 2, 3};
    std::vector<float> logits(2 * size_t(m_shape.vocab));
    cache.length = 0;
    forward(kernels, team, tokens, 2, cache, logits.data(), true);
    forward(kernels, team, tokens + 2, 2, cache, logits.data(), false, 2);
    cache.length = 0;
}

const QuantMatrix* QwenModel::matrix(const std::string& prefix) const
{
    for (const auto& [name, m] : m_named)
        if (name == prefix)
            return &m;
    return nullptr;
}

void QwenModel::loadLinear(const std::string& prefix, int rows, int cols, Linear& linear)
{
    linear.w = loadMatrix(prefix, rows, cols, m_bytes ? &linear.packed : nullptr);
}

QuantMatrix QwenModel::loadMatrix(const std::string& prefix, int rows, int cols, PackedQuantMatrix* packed)
{
    const SafeTensorsFile::Tensor* parts[3] = {};
    bool mapped[3] = {};
    const char* suffixes[3] = {".weight", ".scales", ".biases"};
    for (int i = 0; i < 3; ++i) {
        for (const auto& f : m_files)
            if ((parts[i] = f->find(prefix + suffixes[i]))) {
                mapped[i] = f->mapped();
                break;
            }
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
    if (m_checkOnly)
        return {};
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
    if (packed) {
        *packed = PackedQuantMatrix::pack(m);
        for (int i = 0; i < 3; ++i)
            if (mapped[i])
                releasePages(parts[i]->data, parts[i]->bytes);
    } else {
        for (int i = 0; i < 3; ++i)
            if (mapped[i])
                m_mappedInUse.emplace_back(parts[i]->data, parts[i]->bytes);
    }
    return m;
}

std::vector<float> QwenModel::loadFloats(const std::string& name, int count)
{
    for (const auto& f : m_files) {
        if (!f->find(name))
            continue;
        try {
            if (m_checkOnly) {
                f->checked(name, {count});
                return {};
            }
            return f->floats(name, {count});
        } catch (const WhisperError& e) {
            throw LanguageModelError(QString::fromUtf8(e.what()));
        }
    }
    damaged(QStringLiteral("the tensor %1 is missing").arg(tensorName(name)));
}


void QwenModel::prepare(const QuantKernels& kernels, WorkerTeam& team, const float* x, int tokens, int cols,
                        bool blocked, Input& in) const
{
    in.tokens = tokens;
    in.cols = cols;
    in.blocked = blocked;
    in.bytes = m_bytes && kernels.bytes;
    const int group = m_shape.groupSize;
    const int pieces = team.size() * kPiecesPerMember;
    if (in.bytes) {
        in.sizeQuantised(tokens, cols, group);
        const StepKernels& step = kernels.step();
        team.parallelFor(tokens, pieces, [&](int begin, int end) {
            for (int t = begin; t < end; ++t)
                in.quantise(step, x, t, 0, cols);
        });
        return;
    }
    in.arranged.resize(size_t(tokens) * size_t(cols));
    team.parallelFor(tokens, pieces, [&](int begin, int end) {
        for (int t = begin; t < end; ++t)
            kernels.arrange(x + size_t(t) * size_t(cols), cols, in.arranged.data() + size_t(t) * size_t(cols));
    });
    if (!blocked) {
        const int groups = cols / group;
        in.sums.assign(size_t(tokens) * size_t(groups), 0.0f);
        for (int t = 0; t < tokens; ++t)
            for (int g = 0; g < groups; ++g) {
                const float* xt = x + size_t(t) * size_t(cols);
                float sum = 0;
                for (int k = g * group; k < (g + 1) * group; ++k)
                    sum += xt[k];
                in.sums[size_t(t) * size_t(groups) + size_t(g)] = sum;
            }
    }
}

void QwenModel::product(const QuantKernels& kernels, const Input& in, const Linear& l, int r0, int r1,
                        float* y) const
{
    const QuantMatrix& w = l.w;
    if (in.bytes) {
        kernels.bytes->product(l.packed, in.quantised, r0, r1, y, w.rows);
        return;
    }
    if (!in.blocked) {
        // Token after token over the same rows, which stay in the cache after the first.
        const int groups = in.cols / w.groupSize;
        for (int t = 0; t < in.tokens; ++t)
            kernels.matVec(w, in.arranged.data() + size_t(t) * size_t(in.cols), in.sums.data() + size_t(t) * size_t(groups),
                           r0, r1, y + size_t(t) * size_t(w.rows) + size_t(r0));
        return;
    }
    thread_local std::vector<float> tile;
    tile.resize(size_t(kRowBlock) * size_t(in.cols));
    for (int rb = r0; rb < r1; rb += kRowBlock) {
        const int rows = std::min(kRowBlock, r1 - rb);
        kernels.dequantize(w, rb, rb + rows, tile.data());
        for (int t0 = 0; t0 < in.tokens; t0 += kTokenBlock)
            kernels.dotTile(in.arranged.data() + size_t(t0) * size_t(in.cols), std::min(kTokenBlock, in.tokens - t0),
                            tile.data(), rows, in.cols, y + size_t(t0) * size_t(w.rows) + size_t(rb), w.rows);
    }
}

int QwenModel::Input::rowUnit() const { return blocked && !bytes ? kPromptRows : kTokenRows; }

int QwenModel::Input::pieces(const WorkerTeam& team) const
{
    return team.size() * (bytes ? kBytePiecesPerMember : kPiecesPerMember);
}

void QwenModel::products(const QuantKernels& kernels, WorkerTeam& team, const Input& in, const Target* targets,
                         int count)
{
    const int unit = in.rowUnit();
    auto& segments = m_scratch->segments;
    segments.clear();
    for (int i = 0; i < count; ++i)
        for (int r = 0; r < targets[i].linear->w.rows; r += unit)
            segments.push_back({i, r, std::min(targets[i].linear->w.rows, r + unit)});
    team.parallelFor(int(segments.size()), in.pieces(team), [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            auto [which, r0, r1] = segments[size_t(i)];
            // The 8-bit kernels take a piece's rows of one matrix at once, to reuse inputs
            // across them.
            while (in.bytes && i + 1 < end && segments[size_t(i + 1)][0] == which)
                r1 = segments[size_t(++i)][2];
            const Target& target = targets[which];
            const QuantMatrix& w = target.linear->w;
            product(kernels, in, *target.linear, r0, r1, target.y);
            for (int t = 0; t < in.tokens; ++t) {
                float* y = target.y + size_t(t) * size_t(w.rows) + size_t(r0);
                if (!target.linear->bias.empty())
                    addTo(y, target.linear->bias.data() + r0, r1 - r0);
                if (target.residual)
                    addTo(target.residual + size_t(t) * size_t(w.rows) + size_t(r0), y, r1 - r0);
            }
        }
    });
}

void QwenModel::gatedProduct(const QuantKernels& kernels, WorkerTeam& team, const Input& in, const Layer& l,
                             Input* next)
{
    Scratch& s = *m_scratch;
    const int rows = l.gate.w.rows;
    // With `next`, a piece's rows are whole quantising groups of the next input.
    const int unit = next ? std::lcm(in.rowUnit(), m_shape.groupSize) : in.rowUnit();
    const int segments = (rows + unit - 1) / unit;
    if (next) {
        next->sizeQuantised(in.tokens, rows, m_shape.groupSize);
        next->blocked = in.blocked;
    }
    const StepKernels& step = kernels.step();
    team.parallelFor(segments, in.pieces(team), [&](int begin, int end) {
        const int r0 = begin * unit, r1 = std::min(rows, end * unit);
        product(kernels, in, l.gate, r0, r1, s.gate.data());
        product(kernels, in, l.up, r0, r1, s.up.data());
        // SwiGLU and quantising; per element and per group, so splitting them changes no number.
        for (int t = 0; t < in.tokens; ++t) {
            const size_t at = size_t(t) * size_t(rows) + size_t(r0);
            step.swiglu(s.gate.data() + at, s.up.data() + at, r1 - r0);
            if (next)
                next->quantise(step, s.gate.data(), t, r0, r1);
        }
    });
}

void QwenModel::rmsNorm(const float* x, int tokens, int width, const std::vector<float>& weight, float* out) const
{
    for (int t = 0; t < tokens; ++t) {
        const float* row = x + size_t(t) * size_t(width);
        float* o = out + size_t(t) * size_t(width);
        const double squares = sumOfSquares(row, width);
        const float inverse = float(1.0 / std::sqrt(squares / width + double(m_shape.rmsEps)));
        for (int i = 0; i < width; ++i)
            o[i] = row[i] * inverse * weight[size_t(i)];
    }
}

void QwenModel::forward(const QuantKernels& kernels, WorkerTeam& team, const int* tokens, int count,
                        KeyValueCache& cache, float* logits, bool blocked, int outputs)
{
    if (count < 1 || outputs < 1 || outputs > count)
        throw LanguageModelError(QStringLiteral("A model step was asked for logits it does not compute."));
    const ModelShape& sh = m_shape;
    const int hidden = sh.hidden, hd = sh.headDim, half = hd / 2, qDim = sh.heads * hd, kvDim = sh.kvHeads * hd;
    const int start = cache.length;
    for (int t = 0; t < count; ++t)
        if (tokens[t] < 0 || tokens[t] >= sh.vocab)
            throw LanguageModelError(QStringLiteral("A token is outside the model's vocabulary."));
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
    // Rotations of each position, the same whichever call computes them.
    s.cosines.resize(size_t(count) * size_t(half));
    s.sines.resize(s.cosines.size());
    const int pieces = team.size() * kPiecesPerMember;
    team.parallelFor(count, pieces, [&](int begin, int end) {
        for (int t = begin; t < end; ++t) {
            for (int i = 0; i < half; ++i) {
                const double angle = double(start + t) * m_inverseFrequency[size_t(i)];
                s.cosines[size_t(t) * size_t(half) + size_t(i)] = float(std::cos(angle));
                s.sines[size_t(t) * size_t(half) + size_t(i)] = float(std::sin(angle));
            }
            // Embeddings: one dequantised row per token, in natural order.
            QuantKernelSet::portable().dequantize(m_embedding, tokens[t], tokens[t] + 1,
                                                  s.x.data() + size_t(t) * size_t(hidden));
        }
    });

    auto rope = [&](float* v, int t) {
        const float* cs = s.cosines.data() + size_t(t) * size_t(half);
        const float* sn = s.sines.data() + size_t(t) * size_t(half);
        for (int i = 0; i < half; ++i) {
            const float a = v[i], b = v[i + half];
            v[i] = a * cs[i] - b * sn[i];
            v[i + half] = b * cs[i] + a * sn[i];
        }
    };
    auto headNorm = [&](float* v, const std::vector<float>& weight) {
        const double squares = sumOfSquares(v, hd);
        const float inverse = float(1.0 / std::sqrt(squares / hd + double(sh.rmsEps)));
        for (int i = 0; i < hd; ++i)
            v[i] = v[i] * inverse * weight[size_t(i)];
    };

    const int group = sh.heads / sh.kvHeads;
    const float scale = float(1.0 / std::sqrt(double(hd)));
    for (int li = 0; li < sh.layers; ++li) {
        Layer& l = m_layers[size_t(li)];
        // This layer's input norm (the products before added their rows to the residual sum).
        team.parallelFor(count, pieces, [&](int begin, int end) {
            rmsNorm(s.x.data() + size_t(begin) * size_t(hidden), end - begin, hidden, l.inputNorm,
                    s.xn.data() + size_t(begin) * size_t(hidden));
        });
        prepare(kernels, team, s.xn.data(), count, hidden, blocked, s.in);
        const Target qkv[] = {{&l.q, s.q.data()}, {&l.k, s.k.data()}, {&l.v, s.v.data()}};
        products(kernels, team, s.in, qkv, 3);
        float* keys = cache.keys[size_t(li)].data();
        float* values = cache.values[size_t(li)].data();
        // Per head (a lone token's heads are worth sharing out too): norms, rotations, and the
        // keys and values into the cache.
        const int headsPerToken = sh.heads + sh.kvHeads;
        team.parallelFor(count * headsPerToken, pieces, [&](int begin, int end) {
            for (int item = begin; item < end; ++item) {
                const int t = item / headsPerToken, h = item % headsPerToken;
                if (h < sh.heads) {
                    float* qh = s.q.data() + size_t(t) * size_t(qDim) + size_t(h) * size_t(hd);
                    if (!l.qNorm.empty())
                        headNorm(qh, l.qNorm);
                    rope(qh, t);
                    continue;
                }
                const size_t at = size_t(t) * size_t(kvDim) + size_t(h - sh.heads) * size_t(hd);
                const size_t to = size_t(start) * size_t(kvDim) + at;
                float* kh = s.k.data() + at;
                if (!l.kNorm.empty())
                    headNorm(kh, l.kNorm);
                rope(kh, t);
                std::memcpy(keys + to, kh, sizeof(float) * size_t(hd));
                std::memcpy(values + to, s.v.data() + at, sizeof(float) * size_t(hd));
            }
        });
        // Causal attention. An item is a block of tokens and the query heads of one key/value
        // head it serves, so each key and value is read once for all of them; with few tokens
        // the heads of a group are split to give every member work.
        const int tokenBlocks = (count + kAttendTokens - 1) / kAttendTokens;
        const int wanted = team.size() * 2, have = tokenBlocks * sh.kvHeads;
        const int parts = std::min(group, std::max(1, (wanted + have - 1) / have));
        const int headsPerPart = (group + parts - 1) / parts;
        const int partsPerGroup = (group + headsPerPart - 1) / headsPerPart;
        const StepKernels& step = kernels.step();
        // Items differ in size (the last blocks see the most positions), so each is a piece of
        // its own: a member that finishes early takes the next one.
        const int items = tokenBlocks * sh.kvHeads * partsPerGroup;
        team.parallelFor(items, items, [&](int begin, int end) {
            thread_local std::vector<float> scores;
            for (int item = begin; item < end; ++item) {
                // The last blocks see the most positions: handed out first.
                const int block = tokenBlocks - 1 - item / (sh.kvHeads * partsPerGroup);
                const int kvh = item / partsPerGroup % sh.kvHeads, part = item % partsPerGroup;
                const int t0 = block * kAttendTokens, tokensHere = std::min(kAttendTokens, count - t0);
                const int h0 = kvh * group + part * headsPerPart, heads = std::min(headsPerPart, group - part * headsPerPart);
                scores.resize(attendScratch(tokensHere, heads, start + t0));
                const size_t at = size_t(t0) * size_t(qDim) + size_t(h0) * size_t(hd);
                step.attend(s.q.data() + at, tokensHere, heads, qDim, keys + size_t(kvh) * size_t(hd),
                            values + size_t(kvh) * size_t(hd), start + t0, kvDim, hd, scale, scores.data(),
                            s.attention.data() + at);
            }
        });
        prepare(kernels, team, s.attention.data(), count, qDim, blocked, s.in);
        const Target o[] = {{&l.o, s.projected.data(), s.x.data()}};
        products(kernels, team, s.in, o, 1);
        team.parallelFor(count, pieces, [&](int begin, int end) {
            rmsNorm(s.x.data() + size_t(begin) * size_t(hidden), end - begin, hidden, l.postNorm,
                    s.xn.data() + size_t(begin) * size_t(hidden));
        });
        prepare(kernels, team, s.xn.data(), count, hidden, blocked, s.in);
        // The 8-bit paths quantise the down product's input as the gated product makes it.
        Input* mlp = s.in.bytes ? &s.mlp : nullptr;
        gatedProduct(kernels, team, s.in, l, mlp);
        if (!mlp)
            prepare(kernels, team, s.gate.data(), count, sh.intermediate, blocked, s.in);
        const Target down[] = {{&l.down, s.projected.data(), s.x.data()}};
        products(kernels, team, mlp ? *mlp : s.in, down, 1);
    }
    cache.length = start + count;

    // Only the last tokens' logits are wanted.
    float* last = s.xn.data();
    rmsNorm(s.x.data() + size_t(count - outputs) * size_t(hidden), outputs, hidden, m_finalNorm, last);
    prepare(kernels, team, last, outputs, hidden, false, s.in);
    const Target logitsTarget[] = {{m_head.get(), logits}};
    products(kernels, team, s.in, logitsTarget, 1);
}
