// The step kernels for x86-64 processors with AVX-512 (F, BW, VL, DQ). Compiled for that
// instruction set here and only called after the processor was found to have it; no
// standard-library template is used below the target switch, so no copy of one built for
// AVX-512 can reach other code.
#if defined(__x86_64__)

#include "lm/StepKernels.h"

#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")
#pragma GCC optimize("O3")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// The operations of stepExp, sixteen at a time.
inline __m512 exp16(__m512 x)
{
    const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
    const __m512 c = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-104.0f)), _mm512_set1_ps(89.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(c, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fmadd_ps(n, _mm512_set1_ps(-0.693359375f), c);
    r = _mm512_fmadd_ps(n, _mm512_set1_ps(2.12194440e-4f), r);
    __m512 p = _mm512_fmadd_ps(_mm512_set1_ps(1.9875691500e-4f), r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f));
    const __m512i ni = _mm512_cvtps_epi32(n);
    const __m512i n1 = _mm512_srai_epi32(ni, 1), n2 = _mm512_sub_epi32(ni, n1);
    const __m512i bias = _mm512_set1_epi32(127);
    const __m512 s1 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(n1, bias), 23));
    const __m512 s2 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(n2, bias), 23));
    return _mm512_mask_mov_ps(_mm512_mul_ps(_mm512_mul_ps(p, s1), s2), nan, x);
}

inline __mmask16 firstLanes(int n) { return n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1u); }

void expArray(const float* x, int n, float* y)
{
    for (int i = 0; i < n; i += 16) {
        const __mmask16 m = firstLanes(n - i);
        _mm512_mask_storeu_ps(y + i, m, exp16(_mm512_maskz_loadu_ps(m, x + i)));
    }
}

void swiglu(float* gate, const float* up, int n)
{
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512i sign = _mm512_set1_epi32(int(0x80000000u));
    for (int i = 0; i < n; i += 16) {
        const __mmask16 m = firstLanes(n - i);
        const __m512 g = _mm512_maskz_loadu_ps(m, gate + i);
        const __m512 minus = _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(g), sign));
        const __m512 y = _mm512_mul_ps(_mm512_div_ps(g, _mm512_add_ps(one, exp16(minus))), _mm512_maskz_loadu_ps(m, up + i));
        _mm512_mask_storeu_ps(gate + i, m, y);
    }
}

// Lane j of the result is the sum of the lanes of a[j]; each lane's sum depends on a[j] alone.
inline __m512 sumEach(const __m512* a)
{
    __m512 r[8], s[4];
    for (int i = 0; i < 8; ++i)
        r[i] = _mm512_add_ps(_mm512_unpacklo_ps(a[2 * i], a[2 * i + 1]), _mm512_unpackhi_ps(a[2 * i], a[2 * i + 1]));
    for (int i = 0; i < 4; ++i)
        s[i] = _mm512_add_ps(_mm512_shuffle_ps(r[2 * i], r[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm512_shuffle_ps(r[2 * i], r[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2)));
    const __m512 v01 = _mm512_add_ps(_mm512_shuffle_f32x4(s[0], s[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_f32x4(s[0], s[1], _MM_SHUFFLE(3, 2, 3, 2)));
    const __m512 v23 = _mm512_add_ps(_mm512_shuffle_f32x4(s[2], s[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_f32x4(s[2], s[3], _MM_SHUFFLE(3, 2, 3, 2)));
    return _mm512_add_ps(_mm512_shuffle_f32x4(v01, v23, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(v01, v23, _MM_SHUFFLE(3, 1, 3, 1)));
}

// The scores of one query against the n (at most 16) keys from kb: each a chain of
// multiply-adds over the head's chunks of 16, then the lanes summed. C: the number of chunks
// when it is known here (the query then stays in registers), else 0.
template <int C>
inline void scoreBlock(const float* qh, const float* kb, int n, int stride, int headDim, float scale, float* s)
{
    constexpr int kHeld = C > 0 ? C : 1;
    __m512 qv[kHeld];
    if constexpr (C > 0)
        for (int c = 0; c < C; ++c)
            qv[c] = _mm512_loadu_ps(qh + 16 * c);
    __m512 acc[16];
    for (int j = 0; j < 16; ++j) {
        // Keys past the n-th repeat the first; their lanes are not stored.
        const float* kj = kb + size_t(j < n ? j : 0) * size_t(stride);
        __m512 a = _mm512_setzero_ps();
        if constexpr (C > 0) {
            for (int c = 0; c < C; ++c)
                a = _mm512_fmadd_ps(qv[c], _mm512_loadu_ps(kj + 16 * c), a);
        } else {
            for (int c = 0; c < headDim; c += 16) {
                const __mmask16 m = firstLanes(headDim - c);
                a = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, qh + c), _mm512_maskz_loadu_ps(m, kj + c), a);
            }
        }
        acc[j] = a;
    }
    _mm512_mask_storeu_ps(s, firstLanes(n), _mm512_mul_ps(sumEach(acc), _mm512_set1_ps(scale)));
}

// o (+)= sum over j in [j0, j1) of s[j] * v_j, one multiply-add chain per value in j's order.
template <int C>
inline void weighBlock(const float* s, const float* values, int j0, int j1, int stride, int headDim, bool fresh,
                       float* o)
{
    if constexpr (C > 0) {
        __m512 acc[C];
        for (int c = 0; c < C; ++c)
            acc[c] = fresh ? _mm512_setzero_ps() : _mm512_loadu_ps(o + 16 * c);
        for (int j = j0; j < j1; ++j) {
            const __m512 e = _mm512_set1_ps(s[j]);
            const float* vj = values + size_t(j) * size_t(stride);
            for (int c = 0; c < C; ++c)
                acc[c] = _mm512_fmadd_ps(e, _mm512_loadu_ps(vj + 16 * c), acc[c]);
        }
        for (int c = 0; c < C; ++c)
            _mm512_storeu_ps(o + 16 * c, acc[c]);
    } else {
        for (int c = 0; c < headDim; c += 16) {
            const __mmask16 m = firstLanes(headDim - c);
            __m512 acc = fresh ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(m, o + c);
            for (int j = j0; j < j1; ++j)
                acc = _mm512_fmadd_ps(_mm512_set1_ps(s[j]), _mm512_maskz_loadu_ps(m, values + size_t(j) * size_t(stride) + c),
                                      acc);
            _mm512_mask_storeu_ps(o + c, m, acc);
        }
    }
}

// Keys and values are taken in groups small enough to stay in the first-level cache while
// every query of the call uses them. In the 1.5B shape a cached key sits 1 KB after the one
// before (both key/value heads side by side), so its lines fall in half of the cache's sets: 64
// keys (32 KB) did not stay, 16 do (measured: a 16-token block at depth 384, 98 against 124
// million query-key pairs per second).
constexpr int kKeyGroup = 16;
constexpr int kValueGroup = 32;

template <int C>
void attendWith(const float* q, int tokens, int heads, int qStride, const float* keys, const float* values, int first,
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
                for (int b = j0; b < end; b += 16)
                    scoreBlock<C>(query(t, h), keys + size_t(b) * size_t(stride), end - b < 16 ? end - b : 16, stride,
                                  headDim, scale, row(t, h) + b);
        }

    // Softmax of each row; its sum is kept after the row's last score.
    for (int t = 0; t < tokens; ++t) {
        const int seen = first + t + 1;
        for (int h = 0; h < heads; ++h) {
            float* s = row(t, h);
            __m512 best = _mm512_set1_ps(-INFINITY);
            for (int j = 0; j < seen; j += 16)
                best = _mm512_mask_max_ps(best, firstLanes(seen - j), best, _mm512_maskz_loadu_ps(firstLanes(seen - j), s + j));
            const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(best));
            __m512 total = _mm512_setzero_ps();
            for (int j = 0; j < seen; j += 16) {
                const __mmask16 m = firstLanes(seen - j);
                const __m512 e = exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, s + j), top));
                _mm512_mask_storeu_ps(s + j, m, e);
                total = _mm512_add_ps(total, _mm512_maskz_mov_ps(m, e));
            }
            s[all] = _mm512_reduce_add_ps(total);
        }
    }

    for (int j0 = 0; j0 < all; j0 += kValueGroup)
        for (int t = 0; t < tokens; ++t) {
            const int end = first + t + 1 < j0 + kValueGroup ? first + t + 1 : j0 + kValueGroup;
            for (int h = 0; h < heads && j0 < end; ++h)
                weighBlock<C>(row(t, h), values, j0, end, stride, headDim, j0 == 0, result(t, h));
        }

    for (int t = 0; t < tokens; ++t)
        for (int h = 0; h < heads; ++h) {
            float* o = result(t, h);
            const __m512 inverse = _mm512_set1_ps(1.0f / row(t, h)[all]);
            for (int c = 0; c < headDim; c += 16) {
                const __mmask16 m = firstLanes(headDim - c);
                _mm512_mask_storeu_ps(o + c, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, o + c), inverse));
            }
        }
}

void attend(const float* q, int tokens, int heads, int qStride, const float* keys, const float* values, int first,
            int stride, int headDim, float scale, float* scores, float* out)
{
    if (headDim == 128)
        attendWith<8>(q, tokens, heads, qStride, keys, values, first, stride, headDim, scale, scores, out);
    else if (headDim == 64)
        attendWith<4>(q, tokens, heads, qStride, keys, values, first, stride, headDim, scale, scores, out);
    else
        attendWith<0>(q, tokens, heads, qStride, keys, values, first, stride, headDim, scale, scores, out);
}

// quantiseInput, sixteen inputs at a time. The sum follows its order: one running sum per lane,
// then the halves of the register added pairwise.
void quantise(const float* x, int cols, int groupSize, int8_t* values, float* steps, float* sums, int8_t* residuals)
{
    const __m512 kRound = _mm512_set1_ps(12582912.0f);
    const __m512 biggest = _mm512_set1_ps(FLT_MAX);
    const float top = residuals ? 127.0f * 254.0f : 127.0f;
    const __m512 upper = _mm512_set1_ps(top), lower = _mm512_set1_ps(-top);
    const __m512 half254 = _mm512_set1_ps(127.5f), by254 = _mm512_set1_ps(1.0f / 254.0f), times254 = _mm512_set1_ps(254.0f);
    const __m512i sign = _mm512_set1_epi32(int(0x80000000u));
    for (int g = 0; g < cols / groupSize; ++g) {
        const float* xg = x + size_t(g) * size_t(groupSize);
        int8_t* q = values + size_t(g) * size_t(groupSize);
        int8_t* r = residuals ? residuals + size_t(g) * size_t(groupSize) : nullptr;
        __m512 sum = _mm512_setzero_ps(), largest = _mm512_setzero_ps();
        __mmask16 finite = 0xFFFF;
        for (int i = 0; i < groupSize; i += 16) {
            const __m512 v = _mm512_loadu_ps(xg + i);
            sum = _mm512_add_ps(sum, v);
            const __m512 magnitude = _mm512_abs_ps(v);
            largest = _mm512_max_ps(largest, magnitude);
            finite &= _mm512_cmp_ps_mask(magnitude, biggest, _CMP_LE_OQ);  // false for infinities and NaN
        }
        const __m256 eight = _mm256_add_ps(_mm512_castps512_ps256(sum), _mm512_extractf32x8_ps(sum, 1));
        const __m128 four = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
        const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
        sums[g] = _mm_cvtss_f32(_mm_add_ss(two, _mm_shuffle_ps(two, two, 1)));
        const float most = _mm512_reduce_max_ps(largest);
        const float inverse = top / most;
        if (!(most > 0.0f) || finite != 0xFFFF || !(inverse <= FLT_MAX)) {
            steps[g] = 0.0f;
            memset(q, 0, size_t(groupSize));
            if (r)
                memset(r, 0, size_t(groupSize));
            continue;
        }
        steps[g] = most / top;
        const __m512 scale = _mm512_set1_ps(inverse);
        for (int i = 0; i < groupSize; i += 16) {
            const __m512 scaled = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(_mm512_loadu_ps(xg + i), scale), lower), upper);
            const __m512 whole = _mm512_sub_ps(_mm512_add_ps(scaled, kRound), kRound);
            if (!r) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(whole)));
                continue;
            }
            // The nearest multiple of 254, ties away from zero: (|w| + 127.5) / 254 is at least
            // 1/508 from a whole number, far more than the float product's error.
            const __m512 magnitude = _mm512_abs_ps(whole);
            const __m512 high = _mm512_roundscale_ps(_mm512_mul_ps(_mm512_add_ps(magnitude, half254), by254),
                                                     _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m512 signedHigh = _mm512_castsi512_ps(
                _mm512_or_si512(_mm512_castps_si512(high), _mm512_and_si512(_mm512_castps_si512(whole), sign)));
            const __m512 rest = _mm512_sub_ps(whole, _mm512_mul_ps(signedHigh, times254));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(signedHigh)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i), _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(rest)));
        }
    }
}

const StepKernels kAvx512{"AVX-512", expArray, swiglu, attend, quantise};

}  // namespace

#pragma GCC diagnostic pop
#pragma GCC pop_options

const StepKernels& stepKernelsAvx512() { return kAvx512; }

#endif
