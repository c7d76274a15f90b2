// Built with -mavx512f -mavx512bw -mavx512vl -mfma -mf16c; only called after
// VectorKernels::hasAvx512().
#include "speech/whisper/VectorKernels.h"

#include <immintrin.h>

// gcc 12 takes the deliberately undefined upper lanes inside its own AVX-512 intrinsics for
// uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace VectorKernels {

// Runs before anything is known about the processor, so it must not use the flags of this file.
__attribute__((target("no-avx"))) bool hasAvx512()
{
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    return available;
}

namespace {

inline float sum(__m512 v)
{
    const __m256 h = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_castps512_ps256(_mm512_shuffle_f32x4(v, v, 0xee)));
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Sixteen values, half precision widened straight from memory; the masked forms read only the
// lanes asked for, so nothing past the end of a row is touched.
inline __m512 load(const uint16_t* p)
{
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

inline __m512 load(const uint16_t* p, __mmask16 m)
{
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p));
}

inline __m512 load(const float* p)
{
    return _mm512_loadu_ps(p);
}

inline __m512 load(const float* p, __mmask16 m)
{
    return _mm512_maskz_loadu_ps(m, p);
}

// Four output rows per pass share every load of x; each row has two accumulators so eight
// independent FMA chains hide the FMA latency. The last partial vector is read under a mask, so
// no scalar tail and nothing read past a row.
// With Stream, rows are fetched ahead with the non-temporal hint: a matrix read once per call and
// larger than the caches (the vocabulary projection) then does not push out the layers' weights
// and the cross-attention keys, which the next token reads again.
template <class W, bool Stream = false>
void matrixVector512(const float* x, const W* w, int in, const float* bias, int c0, int c1, float* y)
{
    constexpr auto hint = Stream ? _MM_HINT_NTA : _MM_HINT_T0;
    const int pairEnd = in & ~31, vecEnd = in & ~15;
    const int rest = in - vecEnd;
    const __mmask16 tailMask = __mmask16((1u << rest) - 1u);
    int c = c0;
    for (; c + 4 <= c1; c += 4) {
        const W* r0 = w + long(c) * in;
        const W* r1 = r0 + in;
        const W* r2 = r1 + in;
        const W* r3 = r2 + in;
        __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
        __m512 b0 = _mm512_setzero_ps(), b1 = _mm512_setzero_ps(), b2 = _mm512_setzero_ps(), b3 = _mm512_setzero_ps();
        int i = 0;
        // Rows two passes ahead are asked for now: one core's hardware prefetch alone does not
        // keep enough reads in flight to stream the weights at memory speed.
        const char* ahead = reinterpret_cast<const char*>(r0 + 8 * long(in));
        const long rowBytes = long(in) * long(sizeof(W));
        for (; i < pairEnd; i += 32) {
            const long at = long(i) * long(sizeof(W));
            _mm_prefetch(ahead + at, hint);
            _mm_prefetch(ahead + rowBytes + at, hint);
            _mm_prefetch(ahead + 2 * rowBytes + at, hint);
            _mm_prefetch(ahead + 3 * rowBytes + at, hint);
            const __m512 xa = _mm512_loadu_ps(x + i), xb = _mm512_loadu_ps(x + i + 16);
            a0 = _mm512_fmadd_ps(load(r0 + i), xa, a0);
            a1 = _mm512_fmadd_ps(load(r1 + i), xa, a1);
            a2 = _mm512_fmadd_ps(load(r2 + i), xa, a2);
            a3 = _mm512_fmadd_ps(load(r3 + i), xa, a3);
            b0 = _mm512_fmadd_ps(load(r0 + i + 16), xb, b0);
            b1 = _mm512_fmadd_ps(load(r1 + i + 16), xb, b1);
            b2 = _mm512_fmadd_ps(load(r2 + i + 16), xb, b2);
            b3 = _mm512_fmadd_ps(load(r3 + i + 16), xb, b3);
        }
        for (; i < in; i += 16) {
            const __mmask16 m = i < vecEnd ? __mmask16(0xffff) : tailMask;
            const __m512 xa = _mm512_maskz_loadu_ps(m, x + i);
            a0 = _mm512_fmadd_ps(load(r0 + i, m), xa, a0);
            a1 = _mm512_fmadd_ps(load(r1 + i, m), xa, a1);
            a2 = _mm512_fmadd_ps(load(r2 + i, m), xa, a2);
            a3 = _mm512_fmadd_ps(load(r3 + i, m), xa, a3);
        }
        const float s[4] = {sum(_mm512_add_ps(a0, b0)), sum(_mm512_add_ps(a1, b1)),
                            sum(_mm512_add_ps(a2, b2)), sum(_mm512_add_ps(a3, b3))};
        for (int k = 0; k < 4; ++k)
            y[c + k] = s[k] + (bias ? bias[c + k] : 0.0f);
    }
    for (; c < c1; ++c) {
        const W* r = w + long(c) * in;
        __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps();
        int i = 0;
        for (; i < pairEnd; i += 32) {
            a = _mm512_fmadd_ps(load(r + i), _mm512_loadu_ps(x + i), a);
            b = _mm512_fmadd_ps(load(r + i + 16), _mm512_loadu_ps(x + i + 16), b);
        }
        for (; i < in; i += 16) {
            const __mmask16 m = i < vecEnd ? __mmask16(0xffff) : tailMask;
            a = _mm512_fmadd_ps(load(r + i, m), _mm512_maskz_loadu_ps(m, x + i), a);
        }
        y[c] = sum(_mm512_add_ps(a, b)) + (bias ? bias[c] : 0.0f);
    }
}

}  // namespace

void matrixVectorAvx512(const float* x, const float* w, int in, const float* bias, int c0, int c1, float* y)
{
    matrixVector512(x, w, in, bias, c0, c1, y);
}

void matrixVectorHalfAvx512(const float* x, const uint16_t* w, int in, const float* bias, int c0, int c1, float* y)
{
    matrixVector512(x, w, in, bias, c0, c1, y);
}

void matrixVectorHalfStreamAvx512(const float* x, const uint16_t* w, int in, const float* bias, int c0, int c1,
                                  float* y)
{
    matrixVector512<uint16_t, true>(x, w, in, bias, c0, c1, y);
}

namespace {

// Any head width: whole vectors, then the rest under a mask.
template <class T>
void headScores(const float* q, const T* k, int rows, int width, int headWidth, float scale, float* scores,
                int scoreStride)
{
    const int heads = width / headWidth;
    const int vecEnd = headWidth & ~15;
    const __mmask16 tail = __mmask16((1u << (headWidth - vecEnd)) - 1u);
    for (int r = 0; r < rows; ++r) {
        const T* key = k + long(r) * width;
        for (int h = 0; h < heads; ++h) {
            const float* a = q + h * headWidth;
            const T* b = key + h * headWidth;
            __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
            int e = 0;
            for (; e + 32 <= vecEnd; e += 32) {
                s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + e), load(b + e), s0);
                s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + e + 16), load(b + e + 16), s1);
            }
            if (e < vecEnd) {
                s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + e), load(b + e), s0);
                e += 16;
            }
            if (tail)
                s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a + e), load(b + e, tail), s1);
            scores[long(h) * scoreStride + r] = scale * sum(_mm512_add_ps(s0, s1));
        }
    }
}

template <class T>
void headWeightedSum(const float* p, int pStride, const T* v, int rows, int width, int headWidth, float* out)
{
    const int heads = width / headWidth;
    const int vecEnd = headWidth & ~15;
    const __mmask16 tail = __mmask16((1u << (headWidth - vecEnd)) - 1u);
    for (int i = 0; i < width; ++i)
        out[i] = 0.0f;
    for (int r = 0; r < rows; ++r) {
        const T* value = v + long(r) * width;
        for (int h = 0; h < heads; ++h) {
            const __m512 weight = _mm512_set1_ps(p[long(h) * pStride + r]);
            float* o = out + h * headWidth;
            const T* b = value + h * headWidth;
            int e = 0;
            for (; e < vecEnd; e += 16)
                _mm512_storeu_ps(o + e, _mm512_fmadd_ps(weight, load(b + e), _mm512_loadu_ps(o + e)));
            if (tail)
                _mm512_mask_storeu_ps(o + e, tail,
                                      _mm512_fmadd_ps(weight, load(b + e, tail), _mm512_maskz_loadu_ps(tail, o + e)));
        }
    }
}

}  // namespace

void headScoresAvx512(const float* q, const float* k, int rows, int width, int headWidth, float scale, float* scores,
                      int scoreStride)
{
    headScores(q, k, rows, width, headWidth, scale, scores, scoreStride);
}

void headWeightedSumAvx512(const float* p, int pStride, const float* v, int rows, int width, int headWidth, float* out)
{
    headWeightedSum(p, pStride, v, rows, width, headWidth, out);
}

void headScoresHalfAvx512(const float* q, const uint16_t* k, int rows, int width, int headWidth, float scale,
                          float* scores, int scoreStride)
{
    headScores(q, k, rows, width, headWidth, scale, scores, scoreStride);
}

void headWeightedSumHalfAvx512(const float* p, int pStride, const uint16_t* v, int rows, int width, int headWidth,
                               float* out)
{
    headWeightedSum(p, pStride, v, rows, width, headWidth, out);
}

}  // namespace VectorKernels
