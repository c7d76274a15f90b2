// Built with -mavx2 -mfma -mf16c; only called after the processor was found to have them.
#include "lm/QuantKernels.h"

// Only its address is used in this file: it fills the step-kernel slot of both kernel tables at
// the end.
const StepKernels& stepKernelsAvx2();

#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace {

// A chunk of 32 values is four packed words; value k * 8 + n sits in word k at bits 4n. Shifting
// the four words (twice, in both halves of a register) by 8j and 8j + 4 yields values n = 2j and
// 2j + 1 of all four words at once; the arrangement puts x in that order.
void arrange(const float* x, int cols, float* out)
{
    // Within each 32-value chunk, output position j * 8 + lane takes value 2j of word lane for
    // lanes 0 to 3, and value 2j + 1 of word lane - 4 for lanes 4 to 7. Example: j = 1, lane = 5
    // reads x[c + 11], which is value 3 of word 1. cols must be a multiple of 32, and out must not
    // overlap x.
    for (int c = 0; c < cols; c += 32)
        for (int j = 0; j < 4; ++j)
            for (int lane = 0; lane < 8; ++lane)
                out[c + j * 8 + lane] = lane < 4 ? x[c + lane * 8 + 2 * j] : x[c + (lane - 4) * 8 + 2 * j + 1];
}

// A bfloat16 is the upper half of a float32 bit pattern, so shifting it up 16 bits gives the exact
// float; otherwise v is an IEEE half-precision value converted by F16C.
inline float toFloat(uint16_t v, bool bfloat16)
{
    if (bfloat16) {
        const uint32_t bits = uint32_t(v) << 16;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    return _cvtsh_ss(v);
}

// Lanes 0 to 3 shift by 8j and lanes 4 to 7 by 8j + 4, the same lane split that arrange uses.
inline __m256i shiftsFor(int j) { return _mm256_setr_epi32(8 * j, 8 * j, 8 * j, 8 * j, 8 * j + 4, 8 * j + 4, 8 * j + 4, 8 * j + 4); }

// Adds the two 128-bit halves, then the upper pair onto the lower pair, then lane 1 onto lane 0;
// the fixed order gives the same float result for the same register every time.
inline float horizontalSum(__m256 v)
{
    const __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
    __m128 s = _mm_add_ps(lo, hi);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Each row's result is the sum over groups of scale · Σ q · x plus bias · groupSums[g]. This
// equals the dot product with the dequantized row s · q + b only when groupSums[g] is the sum of x
// over group g. xa must be laid out by arrange, groupSize must be a multiple of 32, and row r is
// written to y[r - r0].
void matVec(const QuantMatrix& w, const float* xa, const float* groupSums, int r0, int r1, float* y)
{
    const int words = w.cols / 8, groups = w.groups(), chunksPerGroup = w.groupSize / 32;
    const __m256i mask = _mm256_set1_epi32(0xF);
    const __m256i s0 = shiftsFor(0), s1 = shiftsFor(1), s2 = shiftsFor(2), s3 = shiftsFor(3);
    const uint16_t* scales = w.scales;
    const uint16_t* biases = w.biases;
    for (int r = r0; r < r1; ++r) {
        const uint32_t* row = w.packed + size_t(r) * size_t(words);
        const uint16_t* rs = scales + size_t(r) * size_t(groups);
        const uint16_t* rb = biases + size_t(r) * size_t(groups);
        __m256 total = _mm256_setzero_ps();
        float biasPart = 0;
        const float* xg = xa;
        for (int g = 0; g < groups; ++g) {
            // Products alternate between a0 and a1, so two independent FMA chains run inside a
            // group; both are added before the group's scale is applied.
            __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
            for (int c = 0; c < chunksPerGroup; ++c) {
                const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
                // The same four words fill both halves, so one variable shift per j pulls out two
                // different nibble positions at once.
                const __m256i both = _mm256_set_m128i(packed, packed);
                // q0 holds value 0 of words 0 to 3 in lanes 0 to 3 and value 1 in lanes 4 to 7,
                // the order of the first eight arranged inputs at xg.
                const __m256 q0 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(both, s0), mask));
                const __m256 q1 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(both, s1), mask));
                const __m256 q2 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(both, s2), mask));
                const __m256 q3 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(both, s3), mask));
                a0 = _mm256_fmadd_ps(q0, _mm256_loadu_ps(xg), a0);
                a1 = _mm256_fmadd_ps(q1, _mm256_loadu_ps(xg + 8), a1);
                a0 = _mm256_fmadd_ps(q2, _mm256_loadu_ps(xg + 16), a0);
                a1 = _mm256_fmadd_ps(q3, _mm256_loadu_ps(xg + 24), a1);
                row += 4;
                xg += 32;
            }
            // The scale is converted from its 16-bit form once per group and multiplies the
            // group's whole partial sum, not each product.
            total = _mm256_fmadd_ps(_mm256_set1_ps(toFloat(rs[g], w.bfloat16)), _mm256_add_ps(a0, a1), total);
            biasPart += toFloat(rb[g], w.bfloat16) * groupSums[g];
        }
        // The bias part is kept as a scalar and added after the vector total is reduced.
        y[r - r0] = horizontalSum(total) + biasPart;
    }
}

// Writes s · q + b for rows r0 to r1 - 1 into out, with a stride of cols per row and row r0 at the
// start. Within each 32-value chunk the values land in the same permuted order that arrange gives
// the input, so a dequantized row lines up with an arranged x, not with the natural column order.
void dequantize(const QuantMatrix& w, int r0, int r1, float* out)
{
    const int words = w.cols / 8, groups = w.groups(), chunksPerGroup = w.groupSize / 32;
    const __m256i mask = _mm256_set1_epi32(0xF);
    for (int r = r0; r < r1; ++r) {
        const uint32_t* row = w.packed + size_t(r) * size_t(words);
        float* o = out + size_t(r - r0) * size_t(w.cols);
        for (int g = 0; g < groups; ++g) {
            const __m256 s = _mm256_set1_ps(toFloat(w.scales[size_t(r) * size_t(groups) + size_t(g)], w.bfloat16));
            const __m256 b = _mm256_set1_ps(toFloat(w.biases[size_t(r) * size_t(groups) + size_t(g)], w.bfloat16));
            for (int c = 0; c < chunksPerGroup; ++c) {
                const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
                const __m256i both = _mm256_set_m128i(packed, packed);
                for (int j = 0; j < 4; ++j) {
                    const __m256 q = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(both, shiftsFor(j)), mask));
                    // Multiply, then add: the same rounding as the portable path.
                    _mm256_storeu_ps(o + j * 8, _mm256_add_ps(_mm256_mul_ps(s, q), b));
                }
                row += 4;
                o += 32;
            }
        }
    }
}

// R rows by T tokens; each output keeps one 8-lane sum over k, added up the same way every time.
template <int R, int T>
void microTile(const float* x, const float* wd, int cols, float* y, int ldy)
{
    // cols must be a multiple of 8. x holds T token rows and wd holds R weight rows, both with
    // stride cols, and y[t * ldy + r] gets their dot product. Each loaded weight register serves
    // all T tokens, and each input register serves all R rows.
    __m256 acc[T][R];
    for (int t = 0; t < T; ++t)
        for (int r = 0; r < R; ++r)
            acc[t][r] = _mm256_setzero_ps();
    for (int k = 0; k < cols; k += 8) {
        __m256 wv[R];
        for (int r = 0; r < R; ++r)
            wv[r] = _mm256_loadu_ps(wd + size_t(r) * size_t(cols) + k);
        for (int t = 0; t < T; ++t) {
            const __m256 xv = _mm256_loadu_ps(x + size_t(t) * size_t(cols) + k);
            for (int r = 0; r < R; ++r)
                acc[t][r] = _mm256_fmadd_ps(xv, wv[r], acc[t][r]);
        }
    }
    for (int t = 0; t < T; ++t)
        for (int r = 0; r < R; ++r)
            y[size_t(t) * size_t(ldy) + size_t(r)] = horizontalSum(acc[t][r]);
}

// Tokens go four at a time, then singly: tokens = 6 gives one 4-token tile and two 1-token tiles.
// Each output keeps its own accumulation order, so the split does not change the result.
template <int R>
void rowsTile(const float* x, int tokens, const float* wd, int cols, float* y, int ldy)
{
    int t = 0;
    for (; t + 4 <= tokens; t += 4)
        microTile<R, 4>(x + size_t(t) * size_t(cols), wd, cols, y + size_t(t) * size_t(ldy), ldy);
    for (; t < tokens; ++t)
        microTile<R, 1>(x + size_t(t) * size_t(cols), wd, cols, y + size_t(t) * size_t(ldy), ldy);
}

// Rows go three at a time, then singly: rows = 7 gives two 3-row tiles and one single row. Three
// rows by four tokens need 12 accumulators plus 3 weight registers and 1 input register, the 16
// ymm registers of AVX2.
void dotTile(const float* x, int tokens, const float* wd, int rows, int cols, float* y, int ldy)
{
    int r = 0;
    for (; r + 3 <= rows; r += 3)
        rowsTile<3>(x, tokens, wd + size_t(r) * size_t(cols), cols, y + r, ldy);
    for (; r < rows; ++r)
        rowsTile<1>(x, tokens, wd + size_t(r) * size_t(cols), cols, y + r, ldy);
}

// --- products with 8-bit inputs ---------------------------------------------------------------
// Without 8-bit dot products: u8 x s8 pairs to 16 bits (at most 2 x 15 x 127, no saturation),
// two such sums added (still exact), then pairs of those to 32 bits. Half a block (8 rows) at a
// time, T tokens sharing each unpacked weight register.

inline __m256 eight(const unsigned char* p, bool bfloat16)
{
    // Reads 16 bytes, eight 16-bit values, and widens them to eight floats: bfloat16 by the 16-bit
    // left shift, half precision by F16C.
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (bfloat16)
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    return _mm256_cvtph_ps(h);
}

// Repeats the same four signed bytes in every 32-bit lane, so each row's lane meets the same four
// inputs.
inline __m256i broadcast4(const int8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
}

// Computes eight rows for T tokens; lane i is row half * 8 + i of the block. In a group, run c
// takes 64 bytes, 32 per half. Each 32-bit lane holds four bytes whose low nibbles pair with
// inputs 0 to 3 of the run's eight columns and whose high nibbles pair with inputs 4 to 7. After
// groupSize * 8 bytes of runs come 32 bytes of scales and then 32 bytes of biases, 16 bytes per
// half.
template <int T, bool R>
void integerTile(const PackedQuantMatrix& w, const unsigned char* block, int half, const int8_t* x, const int8_t* xr,
                 const float* steps, const float* sums, int cols, int rows, float* y, int ldy)
{
    constexpr int P = R ? 2 : 1;  // parts of the inputs
    const int groups = w.groups(), runs = w.groupSize / 8;
    const size_t groupBytes = w.groupBytes();
    const __m256i low = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
    __m256 acc[T];
    for (int t = 0; t < T; ++t)
        acc[t] = _mm256_setzero_ps();
    for (int g = 0; g < groups; ++g) {
        const unsigned char* gp = block + size_t(g) * groupBytes;
        const size_t at = size_t(g) * size_t(w.groupSize);
        __m256i whole[P][T];
        for (int p = 0; p < P; ++p)
            for (int t = 0; t < T; ++t)
                whole[p][t] = _mm256_setzero_si256();
        for (int c = 0; c < runs; ++c) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gp + c * 64 + half * 32));
            const __m256i lo = _mm256_and_si256(v, low);
            // Shifting 16-bit lanes by 4 pulls bits across byte boundaries, and the mask keeps
            // only each byte's own upper nibble.
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
            for (int p = 0; p < P; ++p) {
                const int8_t* part = (p ? xr : x) + at + 8 * c;
                for (int t = 0; t < T; ++t) {
                    const int8_t* xt = part + size_t(t) * size_t(cols);
                    // The worst case per maddubs is 2 × 15 × 128 = 3840, so the sum of the two is
                    // at most 7680 and fits in 16 bits without saturation. madd with ones then
                    // adds neighbouring 16-bit pairs into the row's 32-bit lane.
                    const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(lo, broadcast4(xt)),
                                                           _mm256_maddubs_epi16(hi, broadcast4(xt + 4)));
                    whole[p][t] = _mm256_add_epi32(whole[p][t], _mm256_madd_epi16(pairs, ones));
                }
            }
        }
        const __m256 scales = eight(gp + size_t(w.groupSize) * 8 + size_t(half) * 16, w.bfloat16);
        for (int t = 0; t < T; ++t) {
            __m256i sum = whole[0][t];
            // The shifts give 256 · sum - 2 · sum; for sum = 3 that is 768 - 6 = 762 = 254 · 3.
            if (R)  // 254 * sum + rest
                sum = _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(sum, 8), _mm256_slli_epi32(sum, 1)),
                                       whole[P - 1][t]);
            // The integer sum becomes a float only here, multiplied by the row's scale and the
            // token's step for this group.
            const __m256 scaled = _mm256_mul_ps(scales, _mm256_set1_ps(steps[size_t(t) * size_t(groups) + size_t(g)]));
            acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sum), scaled, acc[t]);
        }
    }
    __m256 biasAcc[T];
    for (int t = 0; t < T; ++t)
        biasAcc[t] = _mm256_setzero_ps();
    // Biases are applied in a separate pass, each multiplied by the token's sums entry for the
    // group, as in matVec's bias term.
    for (int g = 0; g < groups; ++g) {
        const __m256 biases = eight(block + size_t(g) * groupBytes + size_t(w.groupSize) * 8 + 32 + size_t(half) * 16,
                                    w.bfloat16);
        for (int t = 0; t < T; ++t)
            biasAcc[t] = _mm256_fmadd_ps(biases, _mm256_set1_ps(sums[size_t(t) * size_t(groups) + size_t(g)]), biasAcc[t]);
    }
    for (int t = 0; t < T; ++t) {
        float* out = y + size_t(t) * size_t(ldy);
        const __m256 v = _mm256_add_ps(acc[t], biasAcc[t]);
        // Eight remaining rows get a full store; otherwise only the first rows lanes reach out, so
        // nothing past the last requested row is written.
        if (rows >= 8) {
            _mm256_storeu_ps(out, v);
        } else {
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, v);
            for (int r = 0; r < rows; ++r)
                out[r] = lanes[r];
        }
    }
}

template <bool R>
void integerTiles(const PackedQuantMatrix& w, const QuantInput& in, const unsigned char* block, int half, int first,
                  int rows, float* y, int ldy)
{
    // With residuals each token needs two accumulators per lane, so two tokens use the same four
    // as four tokens without residuals.
    constexpr int kTile = R ? 2 : 4;
    const int groups = w.groups();
    for (int t = 0; t < in.tokens; t += kTile) {
        // The last tile takes what is left: 7 tokens with kTile 4 give tiles of 4 and 3.
        const int n = in.tokens - t < kTile ? in.tokens - t : kTile;
        const int8_t* x = in.values + size_t(t) * size_t(in.cols);
        const int8_t* xr = R ? in.residuals + size_t(t) * size_t(in.cols) : nullptr;
        const float* steps = in.steps + size_t(t) * size_t(groups);
        const float* sums = in.sums + size_t(t) * size_t(groups);
        // y is indexed by absolute row number: the output starts at column first of token t's row,
        // not at first - r0.
        float* out = y + size_t(t) * size_t(ldy) + size_t(first);
        switch (n) {
        case 4: integerTile<4, R>(w, block, half, x, xr, steps, sums, in.cols, rows, out, ldy); break;
        case 3: integerTile<3, R>(w, block, half, x, xr, steps, sums, in.cols, rows, out, ldy); break;
        case 2: integerTile<2, R>(w, block, half, x, xr, steps, sums, in.cols, rows, out, ldy); break;
        default: integerTile<1, R>(w, block, half, x, xr, steps, sums, in.cols, rows, out, ldy); break;
        }
    }
}

void byteProduct(const PackedQuantMatrix& w, const QuantInput& in, int r0, int r1, float* y, int ldy)
{
    constexpr int kRows = PackedQuantMatrix::kRows;
    // b starts at the block that holds r0 and runs while the block's first row is below r1.
    for (int b = r0 / kRows; b * kRows < r1; ++b) {
        const unsigned char* block = w.group(b, 0);
        for (int half = 0; half < 2; ++half) {
            const int first = b * kRows + half * 8;
            // A half that begins at or past r1 is skipped, and so is the rest of the block.
            if (first >= r1)
                break;
            const int rows = r1 - first < 8 ? r1 - first : 8;
            if (in.residuals)
                integerTiles<true>(w, in, block, half, first, rows, y, ldy);
            else
                integerTiles<false>(w, in, block, half, first, rows, y, ldy);
        }
    }
}

// The tables share the same float kernels. Only kAvx2WithBytes carries the 8-bit product; kAvx2
// leaves that slot null.
const QuantKernels kAvx2{"AVX2+FMA", arrange, matVec, dequantize, dotTile, stepKernelsAvx2, nullptr};
const QuantByteKernels kAvx2Bytes{"AVX2 8+8-bit", byteProduct};
const QuantKernels kAvx2WithBytes{"AVX2 8+8-bit", arrange, matVec, dequantize, dotTile, stepKernelsAvx2, &kAvx2Bytes};

}  // namespace

const QuantKernels& quantKernelsAvx2() { return kAvx2; }
const QuantKernels& quantKernelsAvx2Bytes() { return kAvx2WithBytes; }
