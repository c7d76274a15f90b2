// Built with -mavx2 -mfma -mf16c; only called after VectorKernels::hasAvx2().
#include "speech/whisper/VectorKernels.h"

#include "speech/whisper/ExpPolynomial.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace VectorKernels {

namespace {

// Folds the upper 128-bit half onto the lower, then lane pairs, then the last two lanes, leaving
// the sum of all eight lanes in lane 0.
inline float horizontalSum(__m256 v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// The same folding with max instead of add.
inline float horizontalMax(__m256 v)
{
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// exp(x) for x <= 0 (softmax after subtracting the maximum): 2^n * p(r) with r in [-ln2/2, ln2/2],
// a degree-6 polynomial, relative error about 2 ulp; very negative x flush to 0.
inline __m256 expNonPositive(__m256 x)
{
    // Clamping to ExpPolynomial::lowest bounds how negative n can get before it is turned into
    // exponent bits below.
    x = _mm256_max_ps(x, _mm256_set1_ps(ExpPolynomial::lowest));
    // n = round(x / ln2), so x = n ln2 + r with |r| at most ln2 / 2.
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(ExpPolynomial::log2e)),
                                  _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln2 is subtracted in a high and a low part, so the product n ln2 carries more precision than
    // one float holds, and r keeps its low bits even for large |n|.
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(ExpPolynomial::ln2High), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(ExpPolynomial::ln2Low), r);
    // Horner over the six coefficients gives q(r); the line after forms 1 + r + r^2 q(r).
    __m256 p = _mm256_set1_ps(ExpPolynomial::coefficients[0]);
    for (int i = 1; i < 6; ++i)
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(ExpPolynomial::coefficients[i]));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // Builds 2^n directly by shifting n + 127 into the float's exponent field; e.g. x = -ln2 gives
    // n = -1, field 126, scale 0.5.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

}  // namespace

// Runs before anything is known about the processor, so it must not use the flags of this file.
__attribute__((target("no-avx"))) bool hasAvx2()
{
    // Checked once; all three features are required, because the kernels here use FMA and F16C
    // conversions as well as AVX2.
    static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
        && __builtin_cpu_supports("f16c");
    return available;
}

void matrixVectorAvx2(const float* x, const float* w, int in, const float* bias, int c0, int c1, float* y)
{
    // in & ~7 is the largest multiple of 8 not above in; e.g. in = 13 gives 8 elements in vectors
    // and 5 in the scalar tail.
    const int vecEnd = in & ~7;
    // One row at a time, in address order: interleaving the reads of several rows streams a
    // matrix from memory at about half the speed.
    for (int c = c0; c < c1; ++c) {
        const float* r = w + long(c) * in;
        __m256 a = _mm256_setzero_ps();
        // Unaligned loads, so neither x nor the rows need any alignment.
        for (int i = 0; i < vecEnd; i += 8)
            a = _mm256_fmadd_ps(_mm256_loadu_ps(r + i), _mm256_loadu_ps(x + i), a);
        float s = horizontalSum(a);
        for (int i = vecEnd; i < in; ++i)
            s += r[i] * x[i];
        y[c] = s + (bias ? bias[c] : 0.0f);
    }
}

void matrixVectorHalfAvx2(const float* x, const uint16_t* w, int in, const float* bias, int c0, int c1, float* y)
{
    const int vecEnd = in & ~7;
    // load widens 8 halves to floats with F16C; tail widens one half placed in the low 16 bits of
    // an otherwise zero register.
    auto load = [](const uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); };
    auto tail = [](const uint16_t* p) { return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(*p))); };
    for (int c = c0; c < c1; ++c) {
        const uint16_t* r = w + long(c) * in;
        __m256 a = _mm256_setzero_ps();
        for (int i = 0; i < vecEnd; i += 8)
            a = _mm256_fmadd_ps(load(r + i), _mm256_loadu_ps(x + i), a);
        float s = horizontalSum(a);
        for (int i = vecEnd; i < in; ++i)
            s += tail(r + i) * x[i];
        y[c] = s + (bias ? bias[c] : 0.0f);
    }
}

void softmaxAvx2(float* row, int n)
{
    const int vecEnd = n & ~7;
    // Seeded with -infinity, so when n < 8 and the vector loop never runs, the scalar loop alone
    // finds the maximum.
    __m256 mv = _mm256_set1_ps(-INFINITY);
    for (int j = 0; j < vecEnd; j += 8)
        mv = _mm256_max_ps(mv, _mm256_loadu_ps(row + j));
    float maximum = horizontalMax(mv);
    for (int j = vecEnd; j < n; ++j)
        maximum = std::max(maximum, row[j]);
    const __m256 m = _mm256_set1_ps(maximum);
    __m256 sv = _mm256_setzero_ps();
    for (int j = 0; j < vecEnd; j += 8) {
        // The vector part uses the polynomial exp and the tail uses std::exp; both see arguments
        // at most 0.
        const __m256 e = expNonPositive(_mm256_sub_ps(_mm256_loadu_ps(row + j), m));
        _mm256_storeu_ps(row + j, e);
        sv = _mm256_add_ps(sv, e);
    }
    float sum = horizontalSum(sv);
    for (int j = vecEnd; j < n; ++j) {
        row[j] = std::exp(row[j] - maximum);
        sum += row[j];
    }
    // One division; every element is then multiplied by the reciprocal.
    const __m256 inv = _mm256_set1_ps(1.0f / sum);
    for (int j = 0; j < vecEnd; j += 8)
        _mm256_storeu_ps(row + j, _mm256_mul_ps(_mm256_loadu_ps(row + j), inv));
    for (int j = vecEnd; j < n; ++j)
        row[j] *= 1.0f / sum;
}

void halfToFloatAvx2(const uint16_t* in, long n, float* out)
{
    long i = 0;
    // Sixteen halves per iteration as two independent 8-wide conversions; the last n mod 16 are
    // converted one at a time.
    for (; i + 16 <= n; i += 16) {
        const __m256 a = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
        const __m256 b = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8)));
        _mm256_storeu_ps(out + i, a);
        _mm256_storeu_ps(out + i + 8, b);
    }
    for (; i < n; ++i)
        out[i] = _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(in[i])));
}

void floatToHalfAvx2(const float* in, long n, uint16_t* out)
{
    long i = 0;
    // Hardware conversion, rounding to nearest with ties to even; the fewer than 8 left over go to
    // the portable loop, which also rounds ties to even.
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    if (i < n)
        floatToHalfPortable(in + i, n - i, out + i);
}

void geluAvx2(float* x, long n)
{
    // With z = |x| / sqrt 2, erfc(z) = t * poly(t) * exp(-z^2), t = 1 / (1 + p z) (a rational fit
    // good to 1.5e-7); 1 + erf(x / sqrt 2) is erfc(z) for negative x and 2 - erfc(z) otherwise,
    // so the negative side keeps its small values instead of cancelling against 1.
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f), half = _mm256_set1_ps(0.5f);
    long i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // andnot with -0.0 clears the sign bit, so z = |x| / sqrt 2 is never negative and the
        // exponent argument -z^2 is at most 0, as expNonPositive needs.
        const __m256 z = _mm256_mul_ps(_mm256_andnot_ps(signMask, v), _mm256_set1_ps(0.70710678118654752f));
        // Since z >= 0, t lies in (0, 1].
        const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), z, one));
        __m256 p = _mm256_set1_ps(1.061405429f);
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
        p = _mm256_mul_ps(p, t);
        // For very negative inputs the result stays small rather than cancelling: x = -10 gives
        // z^2 = 50, exp(-50) is tiny, so erfc and x times erfc / 2 are tiny.
        const __m256 erfc = _mm256_mul_ps(p, expNonPositive(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(z, z))));
        // Ordered less-than: zero and NaN count as non-negative and take 2 - erfc.
        const __m256 negative = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
        const __m256 onePlusErf = _mm256_blendv_ps(_mm256_sub_ps(two, erfc), erfc, negative);
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), onePlusErf));
    }
    // The fewer than 8 remaining values go through the portable kernel's std::erf.
    if (i < n)
        geluPortable(x + i, n - i);
}

}  // namespace VectorKernels
