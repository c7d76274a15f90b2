// Built with -mavx2 -mfma -mf16c; only called after the processor was found to have them.
#include "lm/QuantKernels.h"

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
    for (int c = 0; c < cols; c += 32)
        for (int j = 0; j < 4; ++j)
            for (int lane = 0; lane < 8; ++lane)
                out[c + j * 8 + lane] = lane < 4 ? x[c + lane * 8 + 2 * j] : x[c + (lane - 4) * 8 + 2 * j + 1];
}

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

inline __m256i shiftsFor(int j) { return _mm256_setr_epi32(8 * j, 8 * j, 8 * j, 8 * j, 8 * j + 4, 8 * j + 4, 8 * j + 4, 8 * j + 4); }

inline float horizontalSum(__m256 v)
{
    const __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
    __m128 s = _mm_add_ps(lo, hi);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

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
            __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
            for (int c = 0; c < chunksPerGroup; ++c) {
                const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
                const __m256i both = _mm256_set_m128i(packed, packed);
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
            total = _mm256_fmadd_ps(_mm256_set1_ps(toFloat(rs[g], w.bfloat16)), _mm256_add_ps(a0, a1), total);
            biasPart += toFloat(rb[g], w.bfloat16) * groupSums[g];
        }
        y[r - r0] = horizontalSum(total) + biasPart;
    }
}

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

template <int R>
void rowsTile(const float* x, int tokens, const float* wd, int cols, float* y, int ldy)
{
    int t = 0;
    for (; t + 4 <= tokens; t += 4)
        microTile<R, 4>(x + size_t(t) * size_t(cols), wd, cols, y + size_t(t) * size_t(ldy), ldy);
    for (; t < tokens; ++t)
        microTile<R, 1>(x + size_t(t) * size_t(cols), wd, cols, y + size_t(t) * size_t(ldy), ldy);
}

void dotTile(const float* x, int tokens, const float* wd, int rows, int cols, float* y, int ldy)
{
    int r = 0;
    for (; r + 3 <= rows; r += 3)
        rowsTile<3>(x, tokens, wd + size_t(r) * size_t(cols), cols, y + r, ldy);
    for (; r < rows; ++r)
        rowsTile<1>(x, tokens, wd + size_t(r) * size_t(cols), cols, y + r, ldy);
}

const QuantKernels kAvx2{"AVX2+FMA", arrange, matVec, dequantize, dotTile, stepKernelsAvx2, nullptr};

}  // namespace

const QuantKernels& quantKernelsAvx2() { return kAvx2; }
