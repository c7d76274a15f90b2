#include "speech/whisper/TensorMath.h"

#include "speech/whisper/VectorKernels.h"
#include "speech/whisper/ThreadPool.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

namespace TensorMath {

namespace {
// Pieces of a token's product: more than the threads, so a thread the system preempts holds up only
// a small share while the others take the rest.
int piecesFor(const ThreadPool& pool)
{
    return pool.size() == 1 ? 1 : 3 * pool.size();
}

// Few-row products stream the weights once per row, split by blocks of output columns so every
// thread reads its own part of the matrix; small matrices stay on the calling thread.
void splitByOutputColumns(ThreadPool& pool, int out, double weightBytes, const std::function<void(int, int)>& columns)
{
    constexpr int block = 16;
    const int blocks = (out + block - 1) / block;
    const int parts = weightBytes < 64e3 ? 1 : std::min(piecesFor(pool), blocks);
    auto part = [&](int b0, int b1) { columns(b0 * block, std::min(out, b1 * block)); };
    if (parts <= 1)
        part(0, blocks);
    else
        pool.parallelFor(blocks, parts, part);
}
// Many-row products on AVX-512: the weights are packed once into strips of 32 columns (the
// threads share the packing), then the rows, or the strips when the rows are few, are split across
// the threads. The packed copy lives on the calling thread and is reused by its next product.
template <class W>
void packedProduct(ThreadPool& pool, const float* x, int rows, int in, const W* w, const float* bias, int out, float* y)
{
    constexpr int tileRows = 12;
    const int strips = (out + 31) / 32;
    thread_local std::vector<float> store;
    const size_t need = size_t(strips) * size_t(in) * 32 + 16;
    if (store.size() < need)
        store.resize(need);
    float* const packed = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(store.data()) + 63) & ~uintptr_t(63));
    auto pack = [&](int s0, int s1) {
        if constexpr (std::is_same_v<W, uint16_t>)
            VectorKernels::packColumnsHalfAvx512(w, in, in, out, s0, s1, packed);
        else
            VectorKernels::packColumnsAvx512(w, in, in, out, s0, s1, packed);
    };
    auto multiply = [&](int r0, int r1, int s0, int s1) {
        VectorKernels::productAvx512(x + long(r0) * in, in, r1 - r0, in, packed + long(s0) * in * 32, 32, long(in) * 32,
                                     std::min(out, s1 * 32) - s0 * 32, 1.0f, bias ? bias + s0 * 32 : nullptr, false,
                                     y + long(r0) * out + s0 * 32, out);
    };
    const double work = double(rows) * out * in;
    const int threads = work < 2e5 ? 1 : pool.size();
    const int tiles = (rows + tileRows - 1) / tileRows;
    if (threads == 1) {
        pack(0, strips);
        multiply(0, rows, 0, strips);
    } else if (tiles >= 2 * threads) {
        pool.parallelFor(strips, std::min(strips, threads), pack);
        // More pieces than threads: a thread the system preempts holds up only a small share.
        pool.parallelFor(tiles, std::min(tiles / 2, piecesFor(pool)),
                         [&](int t0, int t1) { multiply(t0 * tileRows, std::min(rows, t1 * tileRows), 0, strips); });
    } else {
        // Few rows: each thread packs and uses its own strips.
        pool.parallelFor(strips, std::min(strips, threads), [&](int s0, int s1) {
            pack(s0, s1);
            multiply(0, rows, s0, s1);
        });
    }
}

}  // namespace

void linear(ThreadPool& pool, const float* x, int rows, int in, const float* w, const float* bias, int out, float* y)
{
    if (rows <= 4) {
        // A token or a short prompt.
        const VectorKernels::MatrixVector kernel = VectorKernels::bestMatrixVector();
        splitByOutputColumns(pool, out, double(out) * in * sizeof(float), [&](int c0, int c1) {
            for (int r = 0; r < rows; ++r)
                kernel(x + long(r) * in, w, in, bias, c0, c1, y + long(r) * out);
        });
        return;
    }
    if (VectorKernels::hasAvx512()) {
        packedProduct(pool, x, rows, in, w, bias, out, y);
        return;
    }
    auto product = [&](int r0, int r1, int c0, int c1) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, r1 - r0, c1 - c0, in, 1.0f, x + long(r0) * in, in,
                    w + long(c0) * in, in, 0.0f, y + long(r0) * out + c0, out);
        if (bias) {
            for (int r = r0; r < r1; ++r) {
                float* row = y + long(r) * out;
                for (int c = c0; c < c1; ++c)
                    row[c] += bias[c];
            }
        }
    };
    const double work = double(rows) * out * in;
    const int threads = pool.size();
    if (threads == 1 || work < 2e5) {
        product(0, rows, 0, out);
    } else if (rows >= 8 * threads) {
        pool.parallelFor(rows, std::min(threads, rows / 8), [&](int r0, int r1) { product(r0, r1, 0, out); });
    } else {
        pool.parallelFor(out, std::min(threads, std::max(1, out / 64)), [&](int c0, int c1) { product(0, rows, c0, c1); });
    }
}

void linearHalf(ThreadPool& pool, const float* x, int rows, int in, const uint16_t* w, const float* bias, int out, float* y)
{
    if (rows <= 4) {
        // The vocabulary projection is larger than the caches and comes last in a step.
        constexpr double kStreamBytes = 16.0 * 1024 * 1024;
        const VectorKernels::MatrixVectorHalf kernel = double(out) * in * sizeof(uint16_t) >= kStreamBytes
            ? VectorKernels::bestMatrixVectorHalfStream()
            : VectorKernels::bestMatrixVectorHalf();
        splitByOutputColumns(pool, out, double(out) * in * sizeof(uint16_t), [&](int c0, int c1) {
            for (int r = 0; r < rows; ++r)
                kernel(x + long(r) * in, w, in, bias, c0, c1, y + long(r) * out);
        });
        return;
    }
    if (VectorKernels::hasAvx512()) {
        packedProduct(pool, x, rows, in, w, bias, out, y);
        return;
    }
    // Tiles of the weights are widened into a small float panel that stays in cache while a block
    // of rows runs over it; the widening costs one pass over the tile per row block, so row blocks
    // are made large.
    constexpr int panelColumns = 1024, panelDepth = 384;
    const int panels = (out + panelColumns - 1) / panelColumns;
    const double work = double(rows) * out * in;
    const int threads = work < 2e5 ? 1 : pool.size();
    // One row block per thread, each running over every panel, so the shares are equal; blocks
    // keep at least 32 rows.
    const int rowBlocks = std::clamp(threads, 1, std::max(1, rows / 32));
    const VectorKernels::HalfToFloat widen = VectorKernels::bestHalfToFloat();
    auto body = [&](int u0, int u1) {
        thread_local std::vector<float> panel;
        panel.resize(size_t(panelColumns) * panelDepth);
        for (int u = u0; u < u1; ++u) {
            const int rb = u / panels, p = u % panels;
            const int r0 = int(long(rows) * rb / rowBlocks), r1 = int(long(rows) * (rb + 1) / rowBlocks);
            const int c0 = p * panelColumns, c1 = std::min(out, c0 + panelColumns);
            for (int k0 = 0; k0 < in; k0 += panelDepth) {
                const int depth = std::min(panelDepth, in - k0);
                for (int c = c0; c < c1; ++c)
                    widen(w + long(c) * in + k0, depth, panel.data() + long(c - c0) * depth);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, r1 - r0, c1 - c0, depth, 1.0f,
                            x + long(r0) * in + k0, in, panel.data(), depth, k0 == 0 ? 0.0f : 1.0f,
                            y + long(r0) * out + c0, out);
            }
            if (bias) {
                for (int r = r0; r < r1; ++r) {
                    float* row = y + long(r) * out;
                    for (int c = c0; c < c1; ++c)
                        row[c] += bias[c];
                }
            }
        }
    };
    const int units = rowBlocks * panels;
    if (threads == 1)
        body(0, units);
    else
        pool.parallelFor(units, std::min(units, threads), body);
}

void linearFewRows(ThreadPool& pool, const float* x, int rows, int in, const FewRowProduct* products, int count)
{
    constexpr int block = 16;
    const VectorKernels::MatrixVector floatKernel = VectorKernels::bestMatrixVector();
    const VectorKernels::MatrixVectorHalf halfKernel = VectorKernels::bestMatrixVectorHalf();
    // Blocks of output columns numbered across the products in turn.
    constexpr int most = 8;
    if (count > most) {
        linearFewRows(pool, x, rows, in, products + most, count - most);
        count = most;
    }
    int firstBlock[most];
    int blocks = 0;
    double bytes = 0.0;
    for (int p = 0; p < count; ++p) {
        firstBlock[p] = blocks;
        blocks += (products[p].out + block - 1) / block;
        bytes += double(products[p].out) * in * (products[p].wHalf ? 2 : 4);
    }
    auto part = [&](int b0, int b1) {
        for (int p = 0; p < count; ++p) {
            const FewRowProduct& pr = products[p];
            const int end = p + 1 < count ? firstBlock[p + 1] : blocks;
            const int lo = std::max(b0, firstBlock[p]), hi = std::min(b1, end);
            if (lo >= hi)
                continue;
            const int c0 = (lo - firstBlock[p]) * block, c1 = std::min(pr.out, (hi - firstBlock[p]) * block);
            for (int r = 0; r < rows; ++r) {
                if (pr.wHalf)
                    halfKernel(x + long(r) * in, pr.wHalf, in, pr.bias, c0, c1, pr.y + long(r) * pr.out);
                else
                    floatKernel(x + long(r) * in, pr.w, in, pr.bias, c0, c1, pr.y + long(r) * pr.out);
            }
        }
    };
    const int parts = bytes < 64e3 ? 1 : std::min(piecesFor(pool), blocks);
    if (parts <= 1)
        part(0, blocks);
    else
        pool.parallelFor(blocks, parts, part);
}

void layerNorm(ThreadPool& pool, const float* x, int rows, int width, const float* gamma, const float* beta, float* out)
{
    auto body = [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const float* in = x + long(r) * width;
            float* o = out + long(r) * width;
            double mean = 0.0;
            for (int i = 0; i < width; ++i)
                mean += in[i];
            mean /= width;
            double var = 0.0;
            for (int i = 0; i < width; ++i)
                var += (in[i] - mean) * (in[i] - mean);
            var /= width;
            const float scale = float(1.0 / std::sqrt(var + 1e-5));
            const float m = float(mean);
            for (int i = 0; i < width; ++i)
                o[i] = (in[i] - m) * scale * gamma[i] + beta[i];
        }
    };
    const int parts = std::min(pool.size(), int(long(rows) * width / 32768) + 1);
    if (parts <= 1)
        body(0, rows);
    else
        pool.parallelFor(rows, parts, body);
}

void gelu(ThreadPool& pool, float* x, long count)
{
    const VectorKernels::Gelu kernel = VectorKernels::bestGelu();
    const int parts = int(std::min<long>(pool.size(), count / 65536 + 1));
    if (parts <= 1) {
        kernel(x, count);
        return;
    }
    // Pieces are counted in blocks so the int range of the pool is never a limit.
    constexpr long block = 4096;
    const long blocks = (count + block - 1) / block;
    pool.parallelFor(int(blocks), parts, [&](int b0, int b1) {
        const long begin = b0 * block, end = std::min(count, b1 * block);
        kernel(x + begin, end - begin);
    });
}

namespace {

// The largest of row[0 .. n) (n >= 1); eight running maxima keep it off one long dependent chain.
float largest(const float* row, int n)
{
    float m[8];
    std::fill(m, m + 8, row[0]);
    int j = 0;
    for (; j + 8 <= n; j += 8)
        for (int i = 0; i < 8; ++i)
            m[i] = std::max(m[i], row[j + i]);
    for (; j < n; ++j)
        m[0] = std::max(m[0], row[j]);
    return *std::max_element(m, m + 8);
}

template <class T>
struct AllHeadKernels {
    void (*scores)(const float* q, const T* k, int rows, int width, int headWidth, float scale, float* scores,
                   int scoreStride);
    void (*weightedSum)(const float* p, int pStride, const T* v, int rows, int width, int headWidth, float* out);
};

// One query (decoding) with every head in one pass over each key and value row. The keys are cut
// into chunks across the threads, so a model with few heads still keeps every thread busy. A
// chunk's softmax is normalised on its own; the chunks are then weighted by their share of each
// head's total, which needs each chunk's maximum and sum. One chunk is the plain softmax.
template <class T>
void attendOneQueryAllHeads(ThreadPool& pool, const float* q, const T* k, const T* v, int keys, int width, int heads,
                            AllHeadKernels<T> kernels, float* out)
{
    const int hd = width / heads;
    const float scale = 1.0f / std::sqrt(float(hd));
    const VectorKernels::Softmax softmax = VectorKernels::bestSoftmax();
    const double work = double(keys) * width;
    const int threads = work < 1e5 ? 1 : pool.size();
    const int chunks = threads == 1 ? 1 : std::clamp(2 * threads, 1, std::max(1, keys / 32));
    // Per chunk: width partial outputs, then each head's maximum score and sum of exponentials.
    const int stride = width + 2 * heads;
    thread_local std::vector<float> partials;
    partials.resize(size_t(chunks) * size_t(stride));
    float* const partial = partials.data();
    auto body = [&](int u0, int u1) {
        thread_local std::vector<float> scores;
        // Chunks start on whole blocks of 16 keys, which the kernels take together; the last one
        // takes the rest.
        const int blocks = keys / 16;
        const auto start = [&](int u) { return u == chunks ? keys : int(long(blocks) * u / chunks) * 16; };
        const int longest = ((blocks + chunks - 1) / chunks) * 16 + 15;
        scores.resize(size_t(heads) * size_t(longest));
        for (int u = u0; u < u1; ++u) {
            const int j0 = start(u), j1 = start(u + 1);
            const int n = j1 - j0;
            float* const o = chunks == 1 ? out : partial + long(u) * stride;
            kernels.scores(q, k + long(j0) * width, n, width, hd, scale, scores.data(), longest);
            for (int h = 0; h < heads; ++h) {
                float* row = scores.data() + long(h) * longest;
                if (chunks == 1) {
                    softmax(row, n);
                    continue;
                }
                const float maximum = largest(row, n);
                const int top = int(std::find(row, row + n, maximum) - row) % n;  // 0 if the maximum is NaN
                softmax(row, n);
                // The top score's exponential is 1, so its normalised value is 1 / sum.
                o[width + 2 * h] = maximum;
                o[width + 2 * h + 1] = 1.0f / row[top];
            }
            kernels.weightedSum(scores.data(), longest, v + long(j0) * width, n, width, hd, o);
        }
    };
    if (threads == 1 || chunks == 1)
        body(0, chunks);
    else
        pool.parallelFor(chunks, std::min(chunks, threads), body);
    if (chunks == 1)
        return;
    for (int h = 0; h < heads; ++h) {
        float maximum = -INFINITY;
        for (int c = 0; c < chunks; ++c)
            maximum = std::max(maximum, partial[long(c) * stride + width + 2 * h]);
        float weights[64];
        float total = 0.0f;
        for (int c = 0; c < chunks; ++c) {
            const float* p = partial + long(c) * stride + width + 2 * h;
            weights[c] = p[1] * std::exp(p[0] - maximum);
            total += weights[c];
        }
        float* o = out + long(h) * hd;
        for (int i = 0; i < hd; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < chunks; ++c)
                sum += weights[c] * partial[long(c) * stride + h * hd + i];
            o[i] = sum / total;
        }
    }
}

// The same one head at a time (chunks of each head's keys across the threads) where the all-heads
// kernels are missing.
void attendOneQuery(ThreadPool& pool, const float* q, const float* k, const float* v, int keys, int width, int heads,
                    float* out)
{
    const int hd = width / heads;
    if (VectorKernels::hasAvx512() && pool.size() <= 32) {
        attendOneQueryAllHeads<float>(pool, q, k, v, keys, width, heads,
                                      {&VectorKernels::headScoresAvx512, &VectorKernels::headWeightedSumAvx512}, out);
        return;
    }
    const float scale = 1.0f / std::sqrt(float(hd));
    const VectorKernels::Softmax softmax = VectorKernels::bestSoftmax();
    const double work = double(keys) * width;
    const int threads = work < 1e5 ? 1 : pool.size();
    const int chunks = std::clamp((2 * threads + heads - 1) / heads, 1, std::clamp(keys / 64, 1, 64));
    const int units = heads * chunks;
    // Per unit: hd partial outputs, then the chunk's maximum score and its sum of exponentials.
    const int stride = hd + 2;
    thread_local std::vector<float> partials;
    partials.resize(size_t(units) * size_t(stride));
    float* const partial = partials.data();
    auto body = [&](int u0, int u1) {
        thread_local std::vector<float> scores;
        scores.resize(size_t(keys / chunks + 1));
        for (int u = u0; u < u1; ++u) {
            const int h = u / chunks, c = u % chunks;
            const int j0 = int(long(keys) * c / chunks), j1 = int(long(keys) * (c + 1) / chunks);
            const long off = long(h) * hd;
            float* const o = chunks == 1 ? out + off : partial + long(u) * stride;
            cblas_sgemv(CblasRowMajor, CblasNoTrans, j1 - j0, hd, scale, k + long(j0) * width + off, width, q + off, 1,
                        0.0f, scores.data(), 1);
            const int top = int(std::max_element(scores.data(), scores.data() + (j1 - j0)) - scores.data());
            const float maximum = scores[size_t(top)];
            softmax(scores.data(), j1 - j0);
            cblas_sgemv(CblasRowMajor, CblasTrans, j1 - j0, hd, 1.0f, v + long(j0) * width + off, width, scores.data(), 1,
                        0.0f, o, 1);
            if (chunks > 1) {
                // The top score's exponential is 1, so its normalised value is 1 / sum.
                o[hd] = maximum;
                o[hd + 1] = 1.0f / scores[size_t(top)];
            }
        }
    };
    if (threads == 1)
        body(0, units);
    else
        pool.parallelFor(units, std::min(units, threads), body);
    if (chunks == 1)
        return;
    for (int h = 0; h < heads; ++h) {
        const float* first = partial + long(h) * chunks * stride;
        float maximum = -INFINITY;
        for (int c = 0; c < chunks; ++c)
            maximum = std::max(maximum, first[long(c) * stride + hd]);
        float weights[64];
        float total = 0.0f;
        const int n = chunks;
        for (int c = 0; c < n; ++c) {
            const float* p = first + long(c) * stride;
            weights[c] = p[hd + 1] * std::exp(p[hd] - maximum);
            total += weights[c];
        }
        float* o = out + long(h) * hd;
        for (int i = 0; i < hd; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < n; ++c)
                sum += weights[c] * first[long(c) * stride + i];
            o[i] = sum / total;
        }
    }
}

}  // namespace

bool halfKeysAndValuesPay()
{
    return VectorKernels::hasAvx512();
}

void attentionOneQueryHalf(ThreadPool& pool, const float* q, const uint16_t* k, const uint16_t* v, int keys, int width,
                           int heads, float* out)
{
    if (halfKeysAndValuesPay() && pool.size() <= 32) {
        attendOneQueryAllHeads<uint16_t>(
            pool, q, k, v, keys, width, heads,
            {&VectorKernels::headScoresHalfAvx512, &VectorKernels::headWeightedSumHalfAvx512}, out);
        return;
    }
    // Elsewhere the values are widened first (slow, but exact and the same result).
    std::vector<float> kf(size_t(keys) * size_t(width)), vf(kf.size());
    VectorKernels::bestHalfToFloat()(k, long(kf.size()), kf.data());
    VectorKernels::bestHalfToFloat()(v, long(vf.size()), vf.data());
    attendOneQuery(pool, q, kf.data(), vf.data(), keys, width, heads, out);
}

void attention(ThreadPool& pool, const float* q, int tq, const float* k, const float* v, int tk, int width, int heads,
               int causalOffset, float* out)
{
    if (tq == 1) {
        const int keys = causalOffset >= 0 ? std::min(tk, causalOffset + 1) : tk;
        attendOneQuery(pool, q, k, v, keys, width, heads, out);
        return;
    }
    const int hd = width / heads;
    const float scale = 1.0f / std::sqrt(float(hd));
    const VectorKernels::Softmax softmax = VectorKernels::bestSoftmax();
    // Work is split across heads and blocks of queries, so a model with few heads still keeps every
    // thread busy, and a block's scores stay in cache between the two products.
    // Sixty queries are five whole row tiles of the AVX-512 product, and a window's 1500 are 25 blocks.
    constexpr int queryBlock = 60;
    const int blocks = (tq + queryBlock - 1) / queryBlock;
    const int units = heads * blocks;
    const double work = double(tq) * tk * width;
    const int threads = pool.size() == 1 || work < 1e5 ? 1 : pool.size();
    struct Block {
        int h, i0, rows, keys;
        long off;  // the head's first column
    };
    // One unit of work: a head and a block of its queries. Keys past the block's last causal
    // limit are never looked at.
    auto blockOf = [&](int u) {
        const int h = u / blocks, i0 = (u % blocks) * queryBlock, i1 = std::min(tq, i0 + queryBlock);
        return Block{h, i0, i1 - i0, causalOffset >= 0 ? std::min(tk, causalOffset + i1) : tk, long(h) * hd};
    };
    // Each query's scores to weights over the keys it may see; the others weigh nothing.
    auto weigh = [&](float* scores, const Block& b) {
        for (int i = 0; i < b.rows; ++i) {
            float* row = scores + long(i) * b.keys;
            const int visible = causalOffset >= 0 ? std::min(b.keys, causalOffset + b.i0 + i + 1) : b.keys;
            softmax(row, visible);
            std::fill(row + visible, row + b.keys, 0.0f);
        }
    };
    if (VectorKernels::hasAvx512()) {
        // Each head's keys are packed once, shared by all its query blocks; the values are read in
        // place, a head's columns being contiguous in each row.
        const int strips = (tk + 31) / 32;
        const long perHead = long(strips) * hd * 32;
        thread_local std::vector<float> store;
        if (store.size() < size_t(perHead) * size_t(heads) + 16)
            store.resize(size_t(perHead) * size_t(heads) + 16);
        float* const packed = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(store.data()) + 63) & ~uintptr_t(63));
        auto pack = [&](int p0, int p1) {
            for (int p = p0; p < p1; ++p) {
                const int h = p / strips, s = p % strips;
                VectorKernels::packColumnsAvx512(k + long(h) * hd, width, hd, tk, s, s + 1, packed + h * perHead);
            }
        };
        auto attend = [&](int u0, int u1) {
            thread_local std::vector<float> scores;
            scores.resize(size_t(std::min(tq, queryBlock)) * size_t(tk));
            for (int u = u0; u < u1; ++u) {
                const Block b = blockOf(u);
                VectorKernels::productAvx512(q + long(b.i0) * width + b.off, width, b.rows, hd, packed + b.h * perHead,
                                             32, long(hd) * 32, b.keys, scale, nullptr, false, scores.data(), b.keys);
                weigh(scores.data(), b);
                VectorKernels::productAvx512(scores.data(), b.keys, b.rows, b.keys, v + b.off, width, 32, hd, 1.0f,
                                             nullptr, false, out + long(b.i0) * width + b.off, width);
            }
        };
        if (threads == 1) {
            pack(0, heads * strips);
            attend(0, units);
        } else {
            pool.parallelFor(heads * strips, threads, pack);
            pool.parallelFor(units, std::min(units, threads * 4), attend);
        }
        return;
    }
    auto body = [&](int u0, int u1) {
        thread_local std::vector<float> scores;
        scores.resize(size_t(std::min(tq, queryBlock)) * size_t(tk));
        for (int u = u0; u < u1; ++u) {
            const Block b = blockOf(u);
            const int i0 = b.i0, rows = b.rows, keys = b.keys;
            const long off = b.off;
            if (rows == 1) {
                // One query (decoding): two matrix-vector products, no packing of the keys and values.
                const float* qi = q + long(i0) * width + off;
                cblas_sgemv(CblasRowMajor, CblasNoTrans, keys, hd, scale, k + off, width, qi, 1, 0.0f, scores.data(), 1);
                softmax(scores.data(), keys);
                cblas_sgemv(CblasRowMajor, CblasTrans, keys, hd, 1.0f, v + off, width, scores.data(), 1, 0.0f,
                            out + long(i0) * width + off, 1);
                continue;
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, keys, hd, scale, q + long(i0) * width + off, width,
                        k + off, width, 0.0f, scores.data(), keys);
            weigh(scores.data(), b);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, hd, keys, 1.0f, scores.data(), keys, v + off,
                        width, 0.0f, out + long(i0) * width + off, width);
        }
    };
    if (threads == 1)
        body(0, units);
    else
        pool.parallelFor(units, std::min(units, pool.size() * 4), body);
}

}  // namespace TensorMath
