// The step kernels for x86-64 processors with AVX2 and FMA. Compiled for that instruction set
// here and only called after the processor was found to have it; no standard-library template
// is used below the target switch.
#if defined(__x86_64__)

#include "lm/StepKernels.h"

#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#pragma GCC optimize("O3")

namespace {

// The operations of stepExp, eight at a time.
inline __m256 exp8(__m256 x)
{
    // NaN lanes are noted here and given back at the end, because max against -104 turns a NaN
    // into -104 and the rest would then yield a finite number.
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    // The clamp keeps n within [-150, 128], where both half-exponents below stay normal floats;
    // past it, p times the scales still overflows to inf or underflows. Example: x = 89 gives n =
    // 128, 2^64 * 2^64 = inf.
    const __m256 c = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-104.0f)), _mm256_set1_ps(89.0f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(c, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // r = c - n ln2, with ln 2 split into a coarse part and a small correction over two
    // multiply-adds, so r keeps its low bits and |r| stays near ln2/2 at most.
    __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-0.693359375f), c);
    r = _mm256_fmadd_ps(n, _mm256_set1_ps(2.12194440e-4f), r);
    // Horner evaluation of the polynomial; the line before the return forms p = 1 + r + r^2 *
    // poly, approximating e^r.
    __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(1.9875691500e-4f), r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
    const __m256i ni = _mm256_cvtps_epi32(n);
    // n1 = floor(n / 2) by arithmetic shift and n2 = n - n1, so that 2^n1 and 2^n2 are each normal
    // floats. Example: n = -150 gives n1 = n2 = -75.
    const __m256i n1 = _mm256_srai_epi32(ni, 1), n2 = _mm256_sub_epi32(ni, n1);
    const __m256i bias = _mm256_set1_epi32(127);
    const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, bias), 23));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, bias), 23));
    // Scaling by s1 and then s2 keeps the first product normal, so a subnormal result is rounded
    // only once, at the last multiply.
    return _mm256_blendv_ps(_mm256_mul_ps(_mm256_mul_ps(p, s1), s2), x, nan);
}

// The first n (at most 8) lanes set.
inline __m256i firstLanes(int n)
{
    // Eight all-ones entries then eight zeros; loading eight from offset 8 - n gives n leading set
    // lanes. Example: n = 3 loads from entry 5, giving three set lanes and five clear ones.
    alignas(32) static const int32_t table[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + 8 - (n < 8 ? n : 8)));
}

// With fewer than 8 floats left, only the first n lanes are read and the others come back as zero,
// so a tail never reads past the array.
inline __m256 load(const float* p, int n) { return n >= 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, firstLanes(n)); }

inline void store(float* p, int n, __m256 v)
{
    // The masked store leaves the memory past the n-th float untouched.
    if (n >= 8)
        _mm256_storeu_ps(p, v);
    else
        _mm256_maskstore_ps(p, firstLanes(n), v);
}

// A fixed reduction order (halves, then pairs, then the last two), so equal inputs always sum to
// the same bits.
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
    // Example: n = 13 runs one full block and then a 5-lane masked block at i = 8.
    for (int i = 0; i < n; i += 8)
        store(y + i, n - i, exp8(load(x + i, n - i)));
}

void swiglu(float* gate, const float* up, int n)
{
    // XOR with -0.0 flips the sign of g, so exp8 receives -g; silu then uses the same exponential
    // as every other path.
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
    // After two rounds of pairwise adds, each 128-bit half of s0 and s1 holds four-float partial
    // sums of one vector per lane; the two permutes line up the lower and upper partials of a[j]
    // in lane j.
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
    // One accumulator per key, so each key's dot product is its own chain, taken over the chunks
    // in order.
    __m256 acc[8];
    for (int j = 0; j < 8; ++j)
        acc[j] = _mm256_setzero_ps();
    int c = 0;
    for (; c + 8 <= headDim; c += 8) {
        const __m256 qc = _mm256_loadu_ps(qh + c);
        for (int j = 0; j < 8; ++j)
            acc[j] = _mm256_fmadd_ps(qc, _mm256_loadu_ps(k[j] + c), acc[j]);
    }
    // A head width that is not a multiple of 8 ends with masked loads; the zero lanes add nothing.
    if (c < headDim) {
        const __m256 qc = load(qh + c, headDim - c);
        for (int j = 0; j < 8; ++j)
            acc[j] = _mm256_fmadd_ps(qc, load(k[j] + c, headDim - c), acc[j]);
    }
    // Lanes past n repeat key 0's score and are left out of the store.
    store(s, n, _mm256_mul_ps(sumEach(acc), _mm256_set1_ps(scale)));
}

// Keys and values are taken in groups small enough to stay in the first-level cache while
// every query of the call uses them.
constexpr int kKeyGroup = 32;
constexpr int kValueGroup = 32;

void attend(const float* q, int tokens, int heads, int qStride, const float* keys, const float* values, int first,
            int stride, int headDim, float scale, float* scores, float* out)
{
    // all counts the positions the last query sees. Each score row holds all + 16 floats: the
    // scores in [0, all) and the softmax sum at index all, matching attendScratch. Example: first
    // = 5 and tokens = 3 give all = 8 and rows of 24.
    const int all = first + tokens;
    const size_t rowLength = size_t(all) + 16;
    auto query = [&](int t, int h) { return q + size_t(t) * size_t(qStride) + size_t(h) * size_t(headDim); };
    auto result = [&](int t, int h) { return out + size_t(t) * size_t(qStride) + size_t(h) * size_t(headDim); };
    auto row = [&](int t, int h) { return scores + (size_t(t) * size_t(heads) + size_t(h)) * rowLength; };

    // Pass one, the scores. Key groups are outermost so that one group serves every query while
    // cached; end is the query's causal limit first + t + 1, capped at the group's end. Example:
    // first = 40, t = 0, j0 = 32 gives end = 41.
    for (int j0 = 0; j0 < all; j0 += kKeyGroup)
        for (int t = 0; t < tokens; ++t) {
            const int end = first + t + 1 < j0 + kKeyGroup ? first + t + 1 : j0 + kKeyGroup;
            // j0 < end skips a group lying wholly past what token t sees.
            for (int h = 0; h < heads && j0 < end; ++h)
                for (int b = j0; b < end; b += 8)
                    scoreBlock(query(t, h), keys + size_t(b) * size_t(stride), end - b, stride, headDim, scale,
                               row(t, h) + b);
        }

    // Pass two, the softmax. The row's largest score is subtracted so every exponential is at most
    // 1; the results replace the scores and their sum goes to s[all].
    for (int t = 0; t < tokens; ++t) {
        const int seen = first + t + 1;
        for (int h = 0; h < heads; ++h) {
            float* s = row(t, h);
            __m256 best = _mm256_set1_ps(-INFINITY);
            int j = 0;
            for (; j + 8 <= seen; j += 8)
                best = _mm256_max_ps(best, _mm256_loadu_ps(s + j));
            float top = maxLanes(best);
            // Scalar scan of the fewer than 8 scores left.
            for (int i = j; i < seen; ++i)
                top = s[i] > top ? s[i] : top;
            const __m256 topv = _mm256_set1_ps(top);
            __m256 total = _mm256_setzero_ps();
            for (j = 0; j < seen; j += 8) {
                const int n = seen - j;
                const __m256 e = exp8(_mm256_sub_ps(load(s + j, n), topv));
                store(s + j, n, e);
                // Tail lanes are masked out of the total, because loaded zeros turn into exp(-top)
                // rather than 0.
                total = _mm256_add_ps(total, n >= 8 ? e : _mm256_and_ps(e, _mm256_castsi256_ps(firstLanes(n))));
            }
            s[all] = sumLanes(total);
        }
    }

    // Pass three adds the weighted values into out in position order. The first group starts from
    // zero and later groups continue from what out holds, so each query's order depends only on
    // its own positions.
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
            // Pass four divides by the softmax sum, once per output after all values are added.
            const __m256 inverse = _mm256_set1_ps(1.0f / row(t, h)[all]);
            for (int c = 0; c < headDim; c += 8)
                store(o + c, headDim - c, _mm256_mul_ps(load(o + c, headDim - c), inverse));
        }
}

// Sixteen whole numbers (within int8) from two registers of eight, in order.
inline void storeBytes(__m256 low, __m256 high, int8_t* out)
{
    // Values are already whole, so truncation is exact. The 32-to-16-bit pack interleaves 128-bit
    // halves, and the permute restores order before the saturating pack to bytes.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(_mm256_cvttps_epi32(low), _mm256_cvttps_epi32(high)),
                                                   _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_packs_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
}

// quantiseInput, sixteen inputs at a time in two registers. The sum follows its order: one
// running sum per lane (lanes 0-7 in the first register, 8-15 in the second), then pairwise.
void quantise(const float* x, int cols, int groupSize, int8_t* values, float* steps, float* sums, int8_t* residuals)
{
    // Adding and subtracting kRound rounds to the nearest whole number, ties to even, for the
    // clamped range used here.
    const __m256 kRound = _mm256_set1_ps(12582912.0f);
    const __m256 biggest = _mm256_set1_ps(FLT_MAX);
    const __m256 signBit = _mm256_castsi256_ps(_mm256_set1_epi32(int(0x80000000u)));
    // With residuals each value becomes high * 254 + rest, with both parts in [-127, 127].
    // Example: 300 gives high 1 and rest 46.
    const float top = residuals ? 127.0f * 254.0f : 127.0f;
    const __m256 upper = _mm256_set1_ps(top), lower = _mm256_set1_ps(-top);
    const __m256 half254 = _mm256_set1_ps(127.5f), by254 = _mm256_set1_ps(1.0f / 254.0f), times254 = _mm256_set1_ps(254.0f);
    for (int g = 0; g < cols / groupSize; ++g) {
        const float* xg = x + size_t(g) * size_t(groupSize);
        int8_t* q = values + size_t(g) * size_t(groupSize);
        int8_t* r = residuals ? residuals + size_t(g) * size_t(groupSize) : nullptr;
        __m256 sumLow = _mm256_setzero_ps(), sumHigh = _mm256_setzero_ps(), largest = _mm256_setzero_ps();
        __m256 finite = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
        for (int i = 0; i < groupSize; i += 8) {
            const __m256 v = _mm256_loadu_ps(xg + i);
            // Chunks alternate between two sums at groupSize's 16-float steps, reproducing
            // quantiseInput's 16 per-lane running sums.
            if (i % 16 == 0)
                sumLow = _mm256_add_ps(sumLow, v);
            else
                sumHigh = _mm256_add_ps(sumHigh, v);
            const __m256 magnitude = _mm256_andnot_ps(signBit, v);
            largest = _mm256_max_ps(largest, magnitude);
            finite = _mm256_and_ps(finite, _mm256_cmp_ps(magnitude, biggest, _CMP_LE_OQ));  // false for inf and NaN
        }
        const __m256 eight = _mm256_add_ps(sumLow, sumHigh);
        const __m128 four = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
        const __m128 two = _mm_add_ps(four, _mm_movehl_ps(four, four));
        sums[g] = _mm_cvtss_f32(_mm_add_ss(two, _mm_shuffle_ps(two, two, 1)));
        __m128 most4 = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
        most4 = _mm_max_ps(most4, _mm_movehl_ps(most4, most4));
        const float most = _mm_cvtss_f32(_mm_max_ss(most4, _mm_shuffle_ps(most4, most4, 1)));
        // inverse maps the group's largest magnitude onto top.
        const float inverse = top / most;
        // A group is zeroed with step 0 when it is all zero, holds an inf or NaN, or is so small
        // that inverse overflows.
        if (!(most > 0.0f) || _mm256_movemask_ps(finite) != 0xFF || !(inverse <= FLT_MAX)) {
            steps[g] = 0.0f;
            memset(q, 0, size_t(groupSize));
            if (r)
                memset(r, 0, size_t(groupSize));
            continue;
        }
        // The step maps the stored values back: x is about value * step, or (high * 254 + rest) *
        // step.
        steps[g] = most / top;
        const __m256 scale = _mm256_set1_ps(inverse);
        for (int i = 0; i < groupSize; i += 16) {
            __m256 whole[2], high[2], rest[2];
            for (int h = 0; h < 2; ++h) {
                // The clamp keeps a product that rounds slightly past top within range.
                const __m256 scaled =
                    _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(xg + i + 8 * h), scale), lower), upper);
                whole[h] = _mm256_sub_ps(_mm256_add_ps(scaled, kRound), kRound);
                // The nearest multiple of 254, ties away from zero: (|w| + 127.5) / 254 is at
                // least 1/508 from a whole number, far more than the float product's error.
                const __m256 magnitude = _mm256_andnot_ps(signBit, whole[h]);
                const __m256 unsignedHigh = _mm256_round_ps(_mm256_mul_ps(_mm256_add_ps(magnitude, half254), by254),
                                                            _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
                // The sign bit of whole is ORed onto the rounded magnitude, giving rounding away
                // from zero for both signs.
                high[h] = _mm256_or_ps(unsignedHigh, _mm256_and_ps(whole[h], signBit));
                rest[h] = _mm256_sub_ps(whole[h], _mm256_mul_ps(high[h], times254));
            }
            // Without residuals the whole values already fit in int8 and are stored directly.
            if (!r) {
                storeBytes(whole[0], whole[1], q + i);
                continue;
            }
            storeBytes(high[0], high[1], q + i);
            storeBytes(rest[0], rest[1], r + i);
        }
    }
}

// Fields in StepKernels order: name, exp, swiglu, attend, quantise.
const StepKernels kAvx2{"AVX2+FMA", expArray, swiglu, attend, quantise};

}  // namespace

#pragma GCC pop_options

const StepKernels& stepKernelsAvx2() { return kAvx2; }

#endif
