// Products with 8-bit inputs for x86-64 processors with AVX-512 (F, BW, VL, DQ) and its 8-bit
// dot products (VNNI). Compiled for that instruction set here, function by function, and only
// called after the processor was found to have it; no standard-library template is used
// below the target switch, so no copy of one built for AVX-512 can reach other code.
#if defined(__x86_64__)

#include "lm/QuantKernels.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")
#pragma GCC optimize("O3")
// GCC 12 reports the deliberately undefined upper halves inside its own AVX-512 cast
// intrinsics as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

constexpr int kRows = PackedQuantMatrix::kRows;
// Tokens that share each unpacked weight register (measured: on 8-bit inputs 8 beats 6, 10 and
// 12; in two parts 6 beats 4 and 8), and the most tokens for which the high nibbles get
// accumulators of their own.
constexpr int kTileTokens = 8;
constexpr int kTwoPartTileTokens = 6;
constexpr int kSplitTokens = 4;

// The 16 rows' scales or biases of one group as floats.
inline __m512 sixteen(const unsigned char* p, bool bfloat16)
{
    const __m256i h = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
    if (bfloat16)
        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    return _mm512_cvtph_ps(h);
}

inline __m512i broadcast4(const int8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
}

// acc + w . (the four bytes at p, in every lane), the bytes read by the product itself: GCC 12
// does not fold a broadcast into it and would spend an instruction on each.
inline __m512i dpbusdBroadcast(__m512i acc, __m512i w, const int8_t* p)
{
    asm("vpdpbusd %[x]%{1to16%}, %[w], %[acc]" : [acc] "+v"(acc) : [w] "v"(w), [x] "m"(*reinterpret_cast<const int32_t*>(p)));
    return acc;
}

// The biases times the groups' sums of T tokens, a separate chain per row added last to the
// products' sums acc, and the rows stored.
template <int T>
inline void finishRows(const PackedQuantMatrix& w, const unsigned char* block, const float* sums, const __m512* acc,
                       __mmask16 rows, float* y, int ldy)
{
    const int groups = w.groups();
    const size_t groupBytes = w.groupBytes();
    __m512 biasAcc[T];
    for (int t = 0; t < T; ++t)
        biasAcc[t] = _mm512_setzero_ps();
    for (int g = 0; g < groups; ++g) {
        const __m512 biases = sixteen(block + size_t(g) * groupBytes + size_t(w.groupSize) * 8 + 32, w.bfloat16);
        for (int t = 0; t < T; ++t)
            biasAcc[t] = _mm512_fmadd_ps(biases, _mm512_set1_ps(sums[size_t(t) * size_t(groups) + size_t(g)]), biasAcc[t]);
    }
    for (int t = 0; t < T; ++t)
        _mm512_mask_storeu_ps(y + size_t(t) * size_t(ldy), rows, _mm512_add_ps(acc[t], biasAcc[t]));
}

// One block of 16 rows by T tokens (values of token t at x + t * cols, residuals as far from
// xr when R): each run's 64 bytes give two registers of 16 rows x 4 inputs, multiplied with
// every token's matching inputs.
template <int T, bool R>
void tile(const PackedQuantMatrix& w, const unsigned char* block, const int8_t* x, const int8_t* xr,
          const float* steps, const float* sums, int cols, __mmask16 rows, float* y, int ldy)
{
    const int groups = w.groups(), runs = w.groupSize / 8;
    const size_t groupBytes = w.groupBytes();
    const __m512i low = _mm512_set1_epi8(0x0F), high4 = _mm512_set1_epi8(char(0xF0));
    constexpr int P = R ? 2 : 1;  // parts of the inputs
    constexpr bool S = R || T > kSplitTokens;
    __m512 acc[T];
    for (int t = 0; t < T; ++t)
        acc[t] = _mm512_setzero_ps();
    for (int g = 0; g < groups; ++g) {
        const unsigned char* gp = block + size_t(g) * groupBytes;
        const size_t at = size_t(g) * size_t(w.groupSize);
        // For a few tokens on 8-bit inputs the high nibbles stay in place: their sums come out 16
        // times too large, exactly, and get their own accumulators. Otherwise registers are
        // short: the high nibbles are shifted down and share the accumulators.
        __m512i whole[P][T], high[S ? 1 : T];
        for (int p = 0; p < P; ++p)
            for (int t = 0; t < T; ++t)
                whole[p][t] = _mm512_setzero_si512();
        for (int t = 0; t < (S ? 1 : T); ++t)
            high[t] = _mm512_setzero_si512();
        for (int c = 0; c < runs; ++c) {
            const __m512i v = _mm512_load_si512(gp + c * 64);
            const __m512i lo = _mm512_and_si512(v, low);
            if (S) {
                const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), low);
                for (int p = 0; p < P; ++p) {
                    const int8_t* part = (p ? xr : x) + at + 8 * c;
                    for (int t = 0; t < T; ++t) {
                        const int8_t* xt = part + size_t(t) * size_t(cols);
                        whole[p][t] = _mm512_dpbusd_epi32(whole[p][t], lo, broadcast4(xt));
                        whole[p][t] = _mm512_dpbusd_epi32(whole[p][t], hi, broadcast4(xt + 4));
                    }
                }
            } else {
                const __m512i hi = _mm512_and_si512(v, high4);
                const int8_t* part = x + at + 8 * c;
                for (int t = 0; t < T; ++t) {
                    const int8_t* xt = part + size_t(t) * size_t(cols);
                    whole[0][t] = _mm512_dpbusd_epi32(whole[0][t], lo, broadcast4(xt));
                    high[S ? 0 : t] = _mm512_dpbusd_epi32(high[S ? 0 : t], hi, broadcast4(xt + 4));
                }
            }
        }
        const __m512 scales = sixteen(gp + size_t(w.groupSize) * 8, w.bfloat16);
        for (int t = 0; t < T; ++t) {
            __m512i sum = whole[0][t];
            if (R)  // 254 * sum + rest
                sum = _mm512_add_epi32(_mm512_sub_epi32(_mm512_slli_epi32(sum, 8), _mm512_slli_epi32(sum, 1)),
                                       whole[P - 1][t]);
            else if (!S)
                sum = _mm512_add_epi32(sum, _mm512_srai_epi32(high[S ? 0 : t], 4));
            const __m512 scaled = _mm512_mul_ps(scales, _mm512_set1_ps(steps[size_t(t) * size_t(groups) + size_t(g)]));
            acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), scaled, acc[t]);
        }
    }
    // The biases times the groups' sums: a separate chain per row, added last.
    finishRows<T>(w, block, sums, acc, rows, y, ldy);
}

// One token in two parts times one block of 16 rows, `runs` runs a group (RUNS when not 0,
// unrolled). One token leaves too little work per run for the shared-accumulator tile: its two
// dependent products a run per accumulator make it wait on their latency. Here the low and high
// nibbles of both parts get accumulators of their own, and the high nibbles stay in place (their
// sums come out exactly 16 times too large). The biases' chain runs beside, group after group, as
// everywhere. One block at a time reads the weights as one stream (measured: two blocks sharing the
// broadcasts, or a software prefetch, stream slower from memory; splitting the runs over two sets
// of accumulators gains nothing).
template <int RUNS>
void oneToken(const PackedQuantMatrix& w, const unsigned char* block, const int8_t* x, const int8_t* xr,
              const float* steps, const float* sums, __mmask16 rows, float* y)
{
    const int groups = w.groups(), runs = RUNS ? RUNS : w.groupSize / 8;
    const size_t groupBytes = w.groupBytes(), weightBytes = size_t(w.groupSize) * 8;
    const __m512i low = _mm512_set1_epi8(0x0F), high4 = _mm512_set1_epi8(char(0xF0));
    __m512 acc = _mm512_setzero_ps(), biasAcc = _mm512_setzero_ps();
    for (int g = 0; g < groups; ++g) {
        const unsigned char* gp = block + size_t(g) * groupBytes;
        const int8_t* xg = x + size_t(g) * size_t(w.groupSize);
        const int8_t* rg = xr + size_t(g) * size_t(w.groupSize);
        __m512i lx = _mm512_setzero_si512(), hx = lx, lr = lx, hr = lx;
#pragma GCC unroll 16
        for (int c = 0; c < runs; ++c) {
            const __m512i v = _mm512_load_si512(gp + size_t(c) * 64);
            const __m512i lo = _mm512_and_si512(v, low), hi = _mm512_and_si512(v, high4);
            lx = _mm512_dpbusd_epi32(lx, lo, broadcast4(xg + 8 * c));
            hx = _mm512_dpbusd_epi32(hx, hi, broadcast4(xg + 8 * c + 4));
            lr = _mm512_dpbusd_epi32(lr, lo, broadcast4(rg + 8 * c));
            hr = _mm512_dpbusd_epi32(hr, hi, broadcast4(rg + 8 * c + 4));
        }
        const unsigned char* sp = gp + weightBytes;
        const __m512i whole = _mm512_add_epi32(lx, _mm512_srai_epi32(hx, 4));
        const __m512i rest = _mm512_add_epi32(lr, _mm512_srai_epi32(hr, 4));
        // 254 * whole + rest
        const __m512i s = _mm512_add_epi32(_mm512_sub_epi32(_mm512_slli_epi32(whole, 8), _mm512_slli_epi32(whole, 1)), rest);
        acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s), _mm512_mul_ps(sixteen(sp, w.bfloat16), _mm512_set1_ps(steps[g])), acc);
        biasAcc = _mm512_fmadd_ps(sixteen(sp + 32, w.bfloat16), _mm512_set1_ps(sums[g]), biasAcc);
    }
    _mm512_mask_storeu_ps(y, rows, _mm512_add_ps(acc, biasAcc));
}

// Rows [r0, r1) times one token in two parts.
void oneTokenProduct(const PackedQuantMatrix& w, const QuantInput& in, int r0, int r1, float* y)
{
    for (int b = r0 / kRows; b * kRows < r1; ++b) {
        const int count = r1 - b * kRows;
        const __mmask16 rows = count >= kRows ? __mmask16(0xFFFF) : __mmask16((1u << count) - 1);
        if (w.groupSize == 64)
            oneToken<8>(w, w.group(b, 0), in.values, in.residuals, in.steps, in.sums, rows, y + size_t(b) * kRows);
        else
            oneToken<0>(w, w.group(b, 0), in.values, in.residuals, in.steps, in.sums, rows, y + size_t(b) * kRows);
    }
}

// One block of 16 rows by T tokens in two parts (QuantInput::interleaved), `runs` runs a group
// (RUNS when not 0, unrolled).
template <int T, int RUNS>
void twoPartTile(const PackedQuantMatrix& w, const unsigned char* block, const int8_t* xa, const float* steps,
                 const float* sums, __mmask16 rows, float* y, int ldy)
{
    const int groups = w.groups(), runs = RUNS ? RUNS : w.groupSize / 8;
    const size_t groupBytes = w.groupBytes(), stride = size_t(w.cols) * 2;
    const __m512i low = _mm512_set1_epi8(0x0F);
    __m512 acc[T];
    for (int t = 0; t < T; ++t)
        acc[t] = _mm512_setzero_ps();
    for (int g = 0; g < groups; ++g) {
        const unsigned char* gp = block + size_t(g) * groupBytes;
        const int8_t* xg = xa + size_t(g) * size_t(runs) * 16;
        __m512i whole[T], rest[T];
        for (int t = 0; t < T; ++t)
            whole[t] = rest[t] = _mm512_setzero_si512();
#pragma GCC unroll 16
        for (int c = 0; c < runs; ++c) {
            const __m512i v = _mm512_load_si512(gp + c * 64);
            const __m512i lo = _mm512_and_si512(v, low), hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), low);
            for (int t = 0; t < T; ++t) {
                const int8_t* xc = xg + size_t(t) * stride + c * 16;
                whole[t] = dpbusdBroadcast(whole[t], lo, xc);
                rest[t] = dpbusdBroadcast(rest[t], lo, xc + 8);
                whole[t] = dpbusdBroadcast(whole[t], hi, xc + 4);
                rest[t] = dpbusdBroadcast(rest[t], hi, xc + 12);
            }
        }
        const __m512 scales = sixteen(gp + size_t(w.groupSize) * 8, w.bfloat16);
        for (int t = 0; t < T; ++t) {
            // 254 * whole + rest
            const __m512i sum = _mm512_add_epi32(
                _mm512_sub_epi32(_mm512_slli_epi32(whole[t], 8), _mm512_slli_epi32(whole[t], 1)), rest[t]);
            const __m512 scaled = _mm512_mul_ps(scales, _mm512_set1_ps(steps[size_t(t) * size_t(groups) + size_t(g)]));
            acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), scaled, acc[t]);
        }
    }
    finishRows<T>(w, block, sums, acc, rows, y, ldy);
}

template <int T>
void twoPartTileOf(const PackedQuantMatrix& w, const unsigned char* block, const int8_t* xa, const float* steps,
                   const float* sums, __mmask16 rows, float* y, int ldy)
{
    if (w.groupSize == 64)
        twoPartTile<T, 8>(w, block, xa, steps, sums, rows, y, ldy);
    else
        twoPartTile<T, 0>(w, block, xa, steps, sums, rows, y, ldy);
}

// Tokens [t, t + n) (n at most the tile) with one block of 16 rows.
template <bool R>
void tokenTile(const PackedQuantMatrix& w, const QuantInput& in, int t, int n, int first, __mmask16 rows, float* y,
               int ldy)
{
    const int groups = w.groups();
    const unsigned char* block = w.group(first / kRows, 0);
    const int8_t* x = in.values + size_t(t) * size_t(in.cols);
    const int8_t* xr = R ? in.residuals + size_t(t) * size_t(in.cols) : nullptr;
    const float* steps = in.steps + size_t(t) * size_t(groups);
    const float* sums = in.sums + size_t(t) * size_t(groups);
    float* out = y + size_t(t) * size_t(ldy) + size_t(first);
    switch (n) {
    case 8: tile<8, R>(w, block, x, xr, steps, sums, in.cols, rows, out, ldy); break;
    case 7: tile<7, R>(w, block, x, xr, steps, sums, in.cols, rows, out, ldy); break;
    case 6: tile<6, R>(w, block, x, xr, steps, sums, in.cols, rows, out, ldy); break;
    case 5: tile<5, R>(w, block, x, xr, steps, sums, in.cols, rows, out, ldy); break;
    case 4: tile<4, R>(w, block, x, xr, steps, sums, in.cols, rows, out, ldy); break;
    case 3: tile<3, R>(w, block, x, xr, steps, sums, in.cols, rows, out, ldy); break;
    case 2: tile<2, R>(w, block, x, xr, steps, sums, in.cols, rows, out, ldy); break;
    default: tile<1, R>(w, block, x, xr, steps, sums, in.cols, rows, out, ldy); break;
    }
}

// Blocks of rows in chunks of about chunkBytes of weights, which stay in the core's second-level
// cache, each chunk with one tile of at most `tile` tokens after another: a tile's inputs are then
// read from the first-level cache once per block instead of streaming every token's inputs past
// each block. run(t, n, first, rows) multiplies tokens [t, t + n) with the block at row `first`.
template <class Run>
void inChunks(const PackedQuantMatrix& w, const QuantInput& in, int r0, int r1, size_t chunkBytes, int tile,
              const Run& run)
{
    const int chunk = w.blockBytes() >= chunkBytes ? 1 : int(chunkBytes / w.blockBytes());
    const int firstBlock = r0 / kRows, endBlock = (r1 + kRows - 1) / kRows;
    for (int c = firstBlock; c < endBlock; c += chunk) {
        const int last = endBlock - c < chunk ? endBlock : c + chunk;
        for (int t = 0; t < in.tokens; t += tile) {
            const int n = in.tokens - t < tile ? in.tokens - t : tile;
            for (int b = c; b < last; ++b) {
                const int first = b * kRows;
                const int count = r1 - first < kRows ? r1 - first : kRows;
                run(t, n, first, __mmask16((1u << count) - 1));
            }
        }
    }
}

template <bool R>
void blocks(const PackedQuantMatrix& w, const QuantInput& in, int r0, int r1, float* y, int ldy)
{
    inChunks(w, in, r0, r1, 384 * 1024, R ? kTwoPartTileTokens : kTileTokens,
             [&](int t, int n, int first, __mmask16 rows) { tokenTile<R>(w, in, t, n, first, rows, y, ldy); });
}

// Several tokens in two parts, interleaved: as blocks<true> with the faster tile, in larger chunks
// (measured: 640 KB of weights).
void twoPartBlocks(const PackedQuantMatrix& w, const QuantInput& in, int r0, int r1, float* y, int ldy)
{
    const int groups = w.groups();
    inChunks(w, in, r0, r1, 640 * 1024, kTwoPartTileTokens, [&](int t, int n, int first, __mmask16 rows) {
        const int8_t* xa = in.interleaved + size_t(t) * size_t(in.cols) * 2;
        const float* steps = in.steps + size_t(t) * size_t(groups);
        const float* sums = in.sums + size_t(t) * size_t(groups);
        const unsigned char* block = w.group(first / kRows, 0);
        float* out = y + size_t(t) * size_t(ldy) + size_t(first);
        switch (n) {
        case 6: twoPartTileOf<6>(w, block, xa, steps, sums, rows, out, ldy); break;
        case 5: twoPartTileOf<5>(w, block, xa, steps, sums, rows, out, ldy); break;
        case 4: twoPartTileOf<4>(w, block, xa, steps, sums, rows, out, ldy); break;
        case 3: twoPartTileOf<3>(w, block, xa, steps, sums, rows, out, ldy); break;
        case 2: twoPartTileOf<2>(w, block, xa, steps, sums, rows, out, ldy); break;
        default: twoPartTileOf<1>(w, block, xa, steps, sums, rows, out, ldy); break;
        }
    });
}

void product(const PackedQuantMatrix& w, const QuantInput& in, int r0, int r1, float* y, int ldy)
{
    if (in.residuals && in.tokens == 1)
        oneTokenProduct(w, in, r0, r1, y);
    else if (in.interleaved)
        twoPartBlocks(w, in, r0, r1, y, ldy);
    else if (in.residuals)
        blocks<true>(w, in, r0, r1, y, ldy);
    else
        blocks<false>(w, in, r0, r1, y, ldy);
}

const QuantByteKernels kAvx512{"AVX-512 VNNI 8+8-bit", product};

}  // namespace

#pragma GCC diagnostic pop
#pragma GCC pop_options

const QuantByteKernels& quantByteKernelsAvx512() { return kAvx512; }

#endif
