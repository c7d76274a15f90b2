// Integer products for x86-64 processors with AVX-512 (F, BW, VL, DQ) and its 16-bit dot
// products (VNNI). Compiled for that instruction set here, function by function, and only
// called after the processor was found to have it; no standard-library template is used
// below the target switch, so no copy of one built for AVX-512 can reach other code.
#if defined(__x86_64__)

#include "lm/QuantKernels.h"

#include <alloca.h>
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")
#pragma GCC optimize("O3")
// GCC 12 reports the deliberately undefined upper halves inside its own AVX-512 cast and
// reduction intrinsics as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

constexpr int kBlock = QuantIntegerKernels::kBlockTokens;
static_assert(kBlock == 16, "a block is one register of 32-bit lanes");

// Rows unpacked together on the prompt path, and the inputs (a multiple of 128) they are
// unpacked for at a time: the unpacked rows and the blocks' matching inputs stay in the
// second-level cache while every token block passes over them.
constexpr int kRows = 32;
constexpr int kDepth = 1024;
// Rows and token blocks of one register tile.
constexpr int kTileRows = 4;
constexpr int kTileBlocks = 4;

size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

inline float halfOrBfloat(uint16_t v, bool bfloat16)
{
    if (bfloat16) {
        const uint32_t bits = uint32_t(v) << 16;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    return _cvtsh_ss(v);
}

// Sixteen scales or biases as floats; `count` of them are read, the rest are zero.
inline __m512 sixteenScales(const uint16_t* p, int count, bool bfloat16)
{
    const __mmask16 m = count >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << count) - 1);
    const __m256i h = _mm256_maskz_loadu_epi16(m, p);
    if (bfloat16)
        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    return _mm512_cvtph_ps(h);
}

// One group of x in 16-bit steps: q[i] = round(x[i] / step); returns the step, and the
// group's plain sum in *sum.
float quantiseGroup(const float* x, int n, int16_t* q, float* sum)
{
    __m512 largest = _mm512_setzero_ps(), total = _mm512_setzero_ps();
    for (int i = 0; i < n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        largest = _mm512_max_ps(largest, _mm512_abs_ps(v));
        total = _mm512_add_ps(total, v);
    }
    *sum = _mm512_reduce_add_ps(total);
    const float top = _mm512_reduce_max_ps(largest);
    if (!(top > 0.0f) || !(top < 3.0e38f)) {
        std::memset(q, 0, sizeof(int16_t) * size_t(n));
        return 0.0f;
    }
    const __m512 inverse = _mm512_set1_ps(32767.0f / top);
    for (int i = 0; i < n; i += 16) {
        const __m512i r = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(x + i), inverse));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + i), _mm512_cvtsepi32_epi16(r));
    }
    return top / 32767.0f;
}

// Word w of a packed row holds values 8w..8w+7; as two 16-bit halves shifted right by 4j and
// masked, it yields the pair (8w + j, 8w + j + 4). Inputs are prepared in the same pairs.
inline uint32_t pairOf(const int16_t* q, int value) { return uint16_t(q[value]) | uint32_t(uint16_t(q[value + 4])) << 16; }

// --- one token ---------------------------------------------------------------------------
// Layout: pairs arranged per chunk of 16 words as [shift j][word i], then steps and sums of
// each group, both padded with zeros to whole registers.
struct VectorLayout {
    int chunks, groups;
    size_t pairsAt, stepsAt, sumsAt, bytes;
    VectorLayout(int cols, int groupSize)
    {
        chunks = (cols + 127) / 128;
        groups = cols / groupSize;
        pairsAt = 0;
        stepsAt = size_t(chunks) * 64 * 4;
        const size_t padded = roundUp(size_t(groups) + 16, 16) * 4;
        sumsAt = stepsAt + padded;
        bytes = sumsAt + padded;
    }
};

size_t vectorBytes(int cols, int groupSize) { return VectorLayout(cols, groupSize).bytes; }

void prepareVector(const float* x, int cols, int groupSize, void* out)
{
    const VectorLayout l(cols, groupSize);
    char* base = static_cast<char*>(out);
    std::memset(base, 0, l.bytes);
    auto* pairs = reinterpret_cast<uint32_t*>(base + l.pairsAt);
    auto* steps = reinterpret_cast<float*>(base + l.stepsAt);
    auto* sums = reinterpret_cast<float*>(base + l.sumsAt);
    alignas(64) int16_t q[128];
    for (int g = 0; g < l.groups; ++g) {
        const int first = g * groupSize;
        steps[g] = quantiseGroup(x + first, groupSize, q, &sums[g]);
        for (int w = first / 8; w < (first + groupSize) / 8; ++w)
            for (int j = 0; j < 4; ++j)
                pairs[(w / 16) * 64 + j * 16 + (w % 16)] = pairOf(q, (w - first / 8) * 8 + j);
    }
}

// Sixteen 32-bit lanes of one row's words; lane i pairs the values of word i.
inline __m512 chunkProduct(__m512i words, const uint32_t* xp, __m512 scale, __m512 total)
{
    const __m512i mask = _mm512_set1_epi32(0x000F000F);
    __m512i a = _mm512_dpwssd_epi32(_mm512_setzero_si512(), _mm512_and_si512(words, mask),
                                    _mm512_loadu_si512(xp));
    __m512i b = _mm512_dpwssd_epi32(_mm512_setzero_si512(), _mm512_and_si512(_mm512_srli_epi32(words, 4), mask),
                                    _mm512_loadu_si512(xp + 16));
    a = _mm512_dpwssd_epi32(a, _mm512_and_si512(_mm512_srli_epi32(words, 8), mask), _mm512_loadu_si512(xp + 32));
    b = _mm512_dpwssd_epi32(b, _mm512_and_si512(_mm512_srli_epi32(words, 12), mask), _mm512_loadu_si512(xp + 48));
    return _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(a, b)), scale, total);
}

void matVec(const QuantMatrix& w, const void* prepared, int r0, int r1, float* y)
{
    const VectorLayout l(w.cols, w.groupSize);
    const char* base = static_cast<const char*>(prepared);
    const auto* pairs = reinterpret_cast<const uint32_t*>(base + l.pairsAt);
    const auto* steps = reinterpret_cast<const float*>(base + l.stepsAt);
    const auto* sums = reinterpret_cast<const float*>(base + l.sumsAt);
    const int words = w.cols / 8, groups = l.groups, fullChunks = words / 16, tailWords = words % 16;
    const __mmask16 tailMask = __mmask16((1u << tailWords) - 1);
    // Lane i of a chunk belongs to group (chunk * 128 + 8 i) / groupSize.
    const int lanesPerGroup = w.groupSize / 8, groupsPerChunk = 128 / w.groupSize;
    alignas(64) int laneGroup[16];
    for (int i = 0; i < 16; ++i)
        laneGroup[i] = lanesPerGroup >= 16 ? 0 : i / lanesPerGroup;
    const __m512i laneIndex = _mm512_load_si512(laneGroup);
    // Scale times step per group, padded with zeros so a chunk may read a whole register.
    float* scaled = static_cast<float*>(alloca(roundUp(size_t(groups) + 32, 16) * 4 + 64));
    scaled = reinterpret_cast<float*>(roundUp(reinterpret_cast<uintptr_t>(scaled), 64));
    std::memset(scaled, 0, roundUp(size_t(groups) + 32, 16) * 4);
    for (int r = r0; r < r1; ++r) {
        const uint32_t* row = w.packed + size_t(r) * size_t(words);
        const uint16_t* rs = w.scales + size_t(r) * size_t(groups);
        const uint16_t* rb = w.biases + size_t(r) * size_t(groups);
        __m512 biasPart = _mm512_setzero_ps();
        for (int g = 0; g < groups; g += 16) {
            const int n = groups - g < 16 ? groups - g : 16;
            _mm512_store_ps(scaled + g, _mm512_mul_ps(sixteenScales(rs + g, n, w.bfloat16), _mm512_loadu_ps(steps + g)));
            biasPart = _mm512_fmadd_ps(sixteenScales(rb + g, n, w.bfloat16), _mm512_loadu_ps(sums + g), biasPart);
        }
        __m512 t0 = _mm512_setzero_ps(), t1 = _mm512_setzero_ps();
        int c = 0;
        for (; c + 1 < fullChunks; c += 2) {
            const __m512 s0 = _mm512_permutexvar_ps(laneIndex, _mm512_loadu_ps(scaled + c * groupsPerChunk));
            t0 = chunkProduct(_mm512_loadu_si512(row + c * 16), pairs + c * 64, s0, t0);
            const __m512 s1 = _mm512_permutexvar_ps(laneIndex, _mm512_loadu_ps(scaled + (c + 1) * groupsPerChunk));
            t1 = chunkProduct(_mm512_loadu_si512(row + (c + 1) * 16), pairs + (c + 1) * 64, s1, t1);
        }
        for (; c < fullChunks; ++c) {
            const __m512 s0 = _mm512_permutexvar_ps(laneIndex, _mm512_loadu_ps(scaled + c * groupsPerChunk));
            t0 = chunkProduct(_mm512_loadu_si512(row + c * 16), pairs + c * 64, s0, t0);
        }
        if (tailWords) {
            const __m512 s0 = _mm512_permutexvar_ps(laneIndex, _mm512_loadu_ps(scaled + c * groupsPerChunk));
            t1 = chunkProduct(_mm512_maskz_loadu_epi32(tailMask, row + c * 16), pairs + c * 64, s0, t1);
        }
        y[r - r0] = _mm512_reduce_add_ps(_mm512_add_ps(t0, t1)) + _mm512_reduce_add_ps(biasPart);
    }
}

// --- blocks of tokens --------------------------------------------------------------------
// Layout of a block: pair p (of word p / 4, shift p % 4) of its 16 tokens in 16 lanes, then
// each group's steps and sums of the 16 tokens.
struct BlockLayout {
    int pairs, groups;
    size_t stepsAt, sumsAt, bytes;
    BlockLayout(int cols, int groupSize)
    {
        pairs = cols / 2;
        groups = cols / groupSize;
        stepsAt = size_t(pairs) * kBlock * 4;
        sumsAt = stepsAt + size_t(groups) * kBlock * 4;
        bytes = sumsAt + size_t(groups) * kBlock * 4;
    }
};

size_t blockBytes(int cols, int groupSize) { return BlockLayout(cols, groupSize).bytes; }

void prepareBlock(const float* x, int tokens, int cols, int groupSize, void* out)
{
    const BlockLayout l(cols, groupSize);
    char* base = static_cast<char*>(out);
    std::memset(base, 0, l.bytes);
    auto* pairs = reinterpret_cast<uint32_t*>(base);
    auto* steps = reinterpret_cast<float*>(base + l.stepsAt);
    auto* sums = reinterpret_cast<float*>(base + l.sumsAt);
    alignas(64) int16_t q[128];
    alignas(64) uint32_t made[64];
    for (int t = 0; t < tokens; ++t) {
        const float* xt = x + size_t(t) * size_t(cols);
        for (int g = 0; g < l.groups; ++g) {
            const int first = g * groupSize;
            steps[g * kBlock + t] = quantiseGroup(xt + first, groupSize, q, &sums[g * kBlock + t]);
            // Per 128-bit lane, interleaving a word's values 0-3 with 4-7 makes its four pairs.
            for (int i = 0; i < groupSize; i += 32) {
                const __m512i v = _mm512_load_si512(q + i);
                _mm512_store_si512(made + i / 2, _mm512_unpacklo_epi16(v, _mm512_bsrli_epi128(v, 8)));
            }
            uint32_t* p = pairs + size_t(first / 2) * kBlock + size_t(t);
            for (int i = 0; i < groupSize / 2; ++i)
                p[size_t(i) * kBlock] = made[i];
        }
    }
}

// The working memory of one thread's matMul calls.
struct Scratch {
    uint32_t* tile = nullptr;  // kRows x kDepth / 2 pairs
    float* scales = nullptr;   // kRows x kDepth / 32
    float* biases = nullptr;
    float* sums = nullptr;     // kRows x tokens, rounded up to blocks
    size_t sumsCapacity = 0;
    Scratch()
    {
        tile = static_cast<uint32_t*>(std::aligned_alloc(64, size_t(kRows) * kDepth / 2 * 4));
        scales = static_cast<float*>(std::aligned_alloc(64, size_t(kRows) * kDepth / 32 * 4));
        biases = static_cast<float*>(std::aligned_alloc(64, size_t(kRows) * kDepth / 32 * 4));
        if (!tile || !scales || !biases)
            throw std::bad_alloc();
    }
    ~Scratch()
    {
        std::free(tile);
        std::free(scales);
        std::free(biases);
        std::free(sums);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    float* sumsFor(size_t floats)
    {
        if (floats > sumsCapacity) {
            std::free(sums);
            sums = static_cast<float*>(std::aligned_alloc(64, roundUp(floats * 4, 64)));
            if (!sums)
                throw std::bad_alloc();
            sumsCapacity = floats;
        }
        return sums;
    }
};

// Unpacks `depth` inputs from `first` of `rows` rows (the rest of kRows are zeros): pairs of
// row r at tile[r * depth / 2 ...], scales and biases per group as floats.
void unpack(const QuantMatrix& w, int r0, int rows, int first, int depth, Scratch& s)
{
    const int words = w.cols / 8, groups = w.groups(), pairs = depth / 2, depthGroups = depth / w.groupSize;
    const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    const __m512i shifts = _mm512_setr_epi32(0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12);
    const __m512i mask = _mm512_set1_epi32(0x000F000F);
    for (int r = 0; r < kRows; ++r) {
        uint32_t* out = s.tile + size_t(r) * size_t(pairs);
        float* sc = s.scales + size_t(r) * size_t(depthGroups);
        float* bi = s.biases + size_t(r) * size_t(depthGroups);
        if (r >= rows) {
            std::memset(out, 0, size_t(pairs) * 4);
            std::memset(sc, 0, size_t(depthGroups) * 4);
            std::memset(bi, 0, size_t(depthGroups) * 4);
            continue;
        }
        const uint32_t* row = w.packed + size_t(r0 + r) * size_t(words) + size_t(first / 8);
        for (int i = 0; i < depth / 8; i += 4) {
            const __m512i four = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
            const __m512i v = _mm512_permutexvar_epi32(spread, four);
            _mm512_store_si512(out + i * 4, _mm512_and_si512(_mm512_srlv_epi32(v, shifts), mask));
        }
        const size_t at = size_t(r0 + r) * size_t(groups) + size_t(first / w.groupSize);
        for (int g = 0; g < depthGroups; ++g) {
            sc[g] = halfOrBfloat(w.scales[at + size_t(g)], w.bfloat16);
            bi[g] = halfOrBfloat(w.biases[at + size_t(g)], w.bfloat16);
        }
    }
}

// kTileRows rows of the tile by B blocks of tokens, over the groups of the unpacked depth:
// whole-number sums per group, then each token's sum += float(sum) * (scale * step) and
// sum += bias * (the token's sum of the group's inputs), always in this order.
template <int B>
void registerTile(const Scratch& s, int tileRow, int depth, int groupSize, const char* blocks, size_t blockStride,
                  size_t blockStepsAt, size_t blockSumsAt, int firstPair, int firstGroup, float* sums, size_t sumsStride)
{
    const int pairs = depth / 2, depthGroups = depth / groupSize, pairsPerGroup = groupSize / 2;
    const uint32_t* tile[kTileRows];
    for (int r = 0; r < kTileRows; ++r)
        tile[r] = s.tile + size_t(tileRow + r) * size_t(pairs);
    const uint32_t* in[B];
    for (int b = 0; b < B; ++b)
        in[b] = reinterpret_cast<const uint32_t*>(blocks + size_t(b) * blockStride) + size_t(firstPair) * kBlock;
    for (int g = 0; g < depthGroups; ++g) {
        __m512i acc[kTileRows][B];
        for (int r = 0; r < kTileRows; ++r)
            for (int b = 0; b < B; ++b)
                acc[r][b] = _mm512_setzero_si512();
        const int p0 = g * pairsPerGroup;
        for (int p = p0; p < p0 + pairsPerGroup; ++p) {
            __m512i xv[B];
            for (int b = 0; b < B; ++b)
                xv[b] = _mm512_load_si512(in[b] + size_t(p) * kBlock);
            for (int r = 0; r < kTileRows; ++r) {
                const __m512i wv = _mm512_set1_epi32(int(tile[r][p]));
                for (int b = 0; b < B; ++b)
                    acc[r][b] = _mm512_dpwssd_epi32(acc[r][b], wv, xv[b]);
            }
        }
        for (int b = 0; b < B; ++b) {
            const char* block = blocks + size_t(b) * blockStride;
            const __m512 step = _mm512_load_ps(reinterpret_cast<const float*>(block + blockStepsAt) + size_t(firstGroup + g) * kBlock);
            const __m512 sum = _mm512_load_ps(reinterpret_cast<const float*>(block + blockSumsAt) + size_t(firstGroup + g) * kBlock);
            for (int r = 0; r < kTileRows; ++r) {
                const int row = tileRow + r;
                float* o = sums + size_t(row) * sumsStride + size_t(b) * kBlock;
                const __m512 scale = _mm512_mul_ps(_mm512_set1_ps(s.scales[size_t(row) * size_t(depthGroups) + size_t(g)]), step);
                __m512 v = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[r][b]), scale, _mm512_load_ps(o));
                v = _mm512_fmadd_ps(_mm512_set1_ps(s.biases[size_t(row) * size_t(depthGroups) + size_t(g)]), sum, v);
                _mm512_store_ps(o, v);
            }
        }
    }
}

void matMul(const QuantMatrix& w, const void* prepared, int tokens, int r0, int r1, float* y, int ldy)
{
    thread_local Scratch scratch;
    const BlockLayout l(w.cols, w.groupSize);
    const int blocks = (tokens + kBlock - 1) / kBlock;
    const size_t sumsStride = size_t(blocks) * kBlock;
    float* sums = scratch.sumsFor(size_t(kRows) * sumsStride);
    const char* base = static_cast<const char*>(prepared);
    for (int rb = r0; rb < r1; rb += kRows) {
        const int rows = r1 - rb < kRows ? r1 - rb : kRows;
        const int usedRows = (rows + kTileRows - 1) / kTileRows * kTileRows;
        std::memset(sums, 0, size_t(kRows) * sumsStride * 4);
        for (int first = 0; first < w.cols; first += kDepth) {
            const int depth = w.cols - first < kDepth ? w.cols - first : kDepth;
            unpack(w, rb, rows, first, depth, scratch);
            for (int b = 0; b < blocks; b += kTileBlocks) {
                const int n = blocks - b < kTileBlocks ? blocks - b : kTileBlocks;
                const char* bp = base + size_t(b) * l.bytes;
                float* sp = sums + size_t(b) * kBlock;
                for (int tr = 0; tr < usedRows; tr += kTileRows) {
                    switch (n) {
                    case 4: registerTile<4>(scratch, tr, depth, w.groupSize, bp, l.bytes, l.stepsAt, l.sumsAt, first / 2, first / w.groupSize, sp, sumsStride); break;
                    case 3: registerTile<3>(scratch, tr, depth, w.groupSize, bp, l.bytes, l.stepsAt, l.sumsAt, first / 2, first / w.groupSize, sp, sumsStride); break;
                    case 2: registerTile<2>(scratch, tr, depth, w.groupSize, bp, l.bytes, l.stepsAt, l.sumsAt, first / 2, first / w.groupSize, sp, sumsStride); break;
                    default: registerTile<1>(scratch, tr, depth, w.groupSize, bp, l.bytes, l.stepsAt, l.sumsAt, first / 2, first / w.groupSize, sp, sumsStride); break;
                    }
                }
            }
        }
        for (int t = 0; t < tokens; ++t)
            for (int r = 0; r < rows; ++r)
                y[size_t(t) * size_t(ldy) + size_t(rb + r)] = sums[size_t(r) * sumsStride + size_t(t)];
    }
}

const QuantIntegerKernels kAvx512{vectorBytes, prepareVector, matVec, blockBytes, prepareBlock, matMul};

}  // namespace

#pragma GCC diagnostic pop
#pragma GCC pop_options

const QuantIntegerKernels& quantIntegerKernelsAvx512() { return kAvx512; }

#endif
