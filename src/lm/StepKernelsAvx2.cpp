// The step kernels for x86-64 processors with AVX2 and FMA. Compiled for that instruction set
// here and only called after the processor was found to have it; no standard-library template
// is used below the target switch.
#if defined(__x86_64__)

#include "lm/StepKernels.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#pragma GCC optimize("O3")

namespace {

// The operations of stepExp, eight at a time.
inline __m256 exp8(__m256 x)
{
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    const __m256 c = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-104.0f)), _mm256_set1_ps(89.0f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(c, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-0.693359375f), c);
    r = _mm256_fmadd_ps(n, _mm256_set1_ps(2.12194440e-4f), r);
    __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(1.9875691500e-4f), r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
    const __m256i ni = _mm256_cvtps_epi32(n);
    const __m256i n1 = _mm256_srai_epi32(ni, 1), n2 = _mm256_sub_epi32(ni, n1);
    const __m256i bias = _mm256_set1_epi32(127);
    const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, bias), 23));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, bias), 23));
    return _mm256_blendv_ps(_mm256_mul_ps(_mm256_mul_ps(p, s1), s2), x, nan);
}

// The first n (at most 8) lanes set.
inline __m256i firstLanes(int n)
{
    alignas(32) static const int32_t table[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + 8 - (n < 8 ? n : 8)));
}

inline __m256 load(const float* p, int n) { return n >= 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, firstLanes(n)); }

inline void store(float* p, int n, __m256 v)
{
    if (n >= 8)
        _mm256_storeu_ps(p, v);
    else
        _mm256_maskstore_ps(p, firstLanes(n), v);
}

inline float sumLanes(__m256 v)
{
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(q, _mm_movehdup_ps(q)));
}

inline float maxLanes(__m256 v)
{
    const __m128 h = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 q = _mm_max_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_max_ss(q, _mm_movehdup_ps(q)));
}

void expArray(const float* x, int n, float* y)
{
    for (int i = 0; i < n; i += 8)
        store(y + i, n - i, exp8(load(x + i, n - i)));
}

void swiglu(float* gate, const float* up, int n)
{
    const __m256 one = _mm256_set1_ps(1.0f), sign = _mm256_set1_ps(-0.0f);
    for (int i = 0; i < n; i += 8) {
        const __m256 g = load(gate + i, n - i);
        const __m256 y = _mm256_mul_ps(_mm256_div_ps(g, _mm256_add_ps(one, exp8(_mm256_xor_ps(g, sign)))),
                                       load(up + i, n - i));
        store(gate + i, n - i, y);
    }
}

// Lane j of the result is the sum of the lanes of a[j]; each lane's sum depends on a[j] alone.
inline __m256 sumEach(const __m256* a)
{
    const __m256 r0 = _mm256_hadd_ps(a[0], a[1]), r1 = _mm256_hadd_ps(a[2], a[3]);
    const __m256 r2 = _mm256_hadd_ps(a[4], a[5]), r3 = _mm256_hadd_ps(a[6], a[7]);
    const __m256 s0 = _mm256_hadd_ps(r0, r1), s1 = _mm256_hadd_ps(r2, r3);
    return _mm256_add_ps(_mm256_permute2f128_ps(s0, s1, 0x20), _mm256_permute2f128_ps(s0, s1, 0x31));
}

// The scores of one query against the n (at most 8) keys from kb: for each key a chain of
// multiply-adds over the head's chunks of 8 in order, then the lanes summed.
void scoreBlock(const float* qh, const float* kb, int n, int stride, int headDim, float scale, float* s)
{
    const float* k[8];
    for (int j = 0; j < 8; ++j)
        k[j] = kb + size_t(j < n ? j : 0) * size_t(stride);  // keys past the n-th: lanes not stored
    __m256 acc[8];
    for (int j = 0; j < 8; ++j)
        acc[j] = _mm256_setzero_ps();
    int c = 0;
    for (; c + 8 <= headDim; c += 8) {
        const __m256 qc = _mm256_loadu_ps(qh + c);
        for (int j = 0; j < 8; ++j)
            acc[j] = _mm256_fmadd_ps(qc, _mm256_loadu_ps(k[j] + c), acc[j]);
    }
    if (c < headDim) {
        const __m256 qc = load(qh + c, headDim - c);
        for (int j = 0; j < 8; ++j)
            acc[j] = _mm256_fmadd_ps(qc, load(k[j] + c, headDim - c), acc[j]);
    }
    store(s, n, _mm256_mul_ps(sumEach(acc), _mm256_set1_ps(scale)));
}

// Keys and values are taken in groups small enough to stay in the first-level cache while
// every query of the call uses them.
constexpr int kKeyGroup = 32;
constexpr int kValueGroup = 32;

void attend(const float* q, int tokens, int heads, int qStride, const float* keys, const float* values, int first,
            int stride, int headDim, float scale, float* scores, float* out)
{
    const int all = first + tokens;
    const size_t rowLength = size_t(all) + 16;
    auto query = [&](int t, int h) { return q + size_t(t) * size_t(qStride) + size_t(h) * size_t(headDim); };
    auto result = [&](int t, int h) { return out + size_t(t) * size_t(qStride) + size_t(h) * size_t(headDim); };
    auto row = [&](int t, int h) { return scores + (size_t(t) * size_t(heads) + size_t(h)) * rowLength; };

    for (int j0 = 0; j0 < all; j0 += kKeyGroup)
        for (int t = 0; t < tokens; ++t) {
            const int end = first + t + 1 < j0 + kKeyGroup ? first + t + 1 : j0 + kKeyGroup;
            for (int h = 0; h < heads && j0 < end; ++h)
                for (int b = j0; b < end; b += 8)
                    scoreBlock(query(t, h), keys + size_t(b) * size_t(stride), end - b, stride, headDim, scale,
                               row(t, h) + b);
        }

    for (int t = 0; t < tokens; ++t) {
        const int seen = first + t + 1;
        for (int h = 0; h < heads; ++h) {
            float* s = row(t, h);
            __m256 best = _mm256_set1_ps(-INFINITY);
            int j = 0;
            for (; j + 8 <= seen; j += 8)
                best = _mm256_max_ps(best, _mm256_loadu_ps(s + j));
            float top = maxLanes(best);
            for (int i = j; i < seen; ++i)
                top = s[i] > top ? s[i] : top;
            const __m256 topv = _mm256_set1_ps(top);
            __m256 total = _mm256_setzero_ps();
            for (j = 0; j < seen; j += 8) {
                const int n = seen - j;
                const __m256 e = exp8(_mm256_sub_ps(load(s + j, n), topv));
                store(s + j, n, e);
                total = _mm256_add_ps(total, n >= 8 ? e : _mm256_and_ps(e, _mm256_castsi256_ps(firstLanes(n))));
            }
            s[all] = sumLanes(total);
        }
    }

    for (int j0 = 0; j0 < all; j0 += kValueGroup)
        for (int t = 0; t < tokens; ++t) {
            const int end = first + t + 1 < j0 + kValueGroup ? first + t + 1 : j0 + kValueGroup;
            for (int h = 0; h < heads && j0 < end; ++h) {
                const float* s = row(t, h);
                float* o = result(t, h);
                for (int c = 0; c < headDim; c += 8) {
                    const int n = headDim - c;
                    __m256 acc = j0 == 0 ? _mm256_setzero_ps() : load(o + c, n);
                    for (int j = j0; j < end; ++j)
                        acc = _mm256_fmadd_ps(_mm256_set1_ps(s[j]), load(values + size_t(j) * size_t(stride) + c, n), acc);
                    store(o + c, n, acc);
                }
            }
        }

    for (int t = 0; t < tokens; ++t)
        for (int h = 0; h < heads; ++h) {
            float* o = result(t, h);
            const __m256 inverse = _mm256_set1_ps(1.0f / row(t, h)[all]);
            for (int c = 0; c < headDim; c += 8)
                store(o + c, headDim - c, _mm256_mul_ps(load(o + c, headDim - c), inverse));
        }
}

const StepKernels kAvx2{"AVX2+FMA", expArray, swiglu, attend};

}  // namespace

#pragma GCC pop_options

const StepKernels& stepKernelsAvx2() { return kAvx2; }

#endif
