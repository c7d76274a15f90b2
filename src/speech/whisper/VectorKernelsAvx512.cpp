// Built with -mavx512f -mavx512bw -mavx512vl -mfma -mf16c; only called after
// VectorKernels::hasAvx512().
#include "speech/whisper/VectorKernels.h"

#include "speech/whisper/ExpPolynomial.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>
#include <type_traits>

// gcc 12 takes the deliberately undefined upper lanes inside its own AVX-512 intrinsics for
// uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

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

// One row at a time, in address order, with two accumulators (even and odd vectors); the last
// partial vector is read under a mask, so no scalar tail and nothing read past a row. Reading the
// rows strictly in order, with software prefetch a fixed distance ahead, streams a matrix from
// memory much faster than interleaving several rows (whose reads then jump between four streams).
// With Stream the prefetch carries the non-temporal hint: a matrix read once per call and larger
// than the caches (the vocabulary projection).
template <class W, bool Stream = false>
void matrixVector512(const float* x, const W* w, int in, const float* bias, int c0, int c1, float* y)
{
    constexpr auto hint = Stream ? _MM_HINT_NTA : _MM_HINT_T0;
    constexpr long ahead = Stream ? 8192 : 4096;
    constexpr long linesPerPair = long(32 * sizeof(W)) / 64;
    const int pairEnd = in & ~31, vecEnd = in & ~15;
    const int rest = in - vecEnd;
    const __mmask16 tailMask = __mmask16((1u << rest) - 1u);
    for (int c = c0; c < c1; ++c) {
        const W* r = w + long(c) * in;
        const char* const next = reinterpret_cast<const char*>(r) + ahead;
        __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps();
        int i = 0;
        for (; i < pairEnd; i += 32) {
            for (long l = 0; l < linesPerPair; ++l)
                _mm_prefetch(next + long(i) * long(sizeof(W)) + 64 * l, hint);
            a = _mm512_fmadd_ps(load(r + i), _mm512_loadu_ps(x + i), a);
            b = _mm512_fmadd_ps(load(r + i + 16), _mm512_loadu_ps(x + i + 16), b);
        }
        if (i < in)
            _mm_prefetch(next + long(in) * long(sizeof(W)) - 1, hint);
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

// Lane i of the result is the sum of the lanes of a[kSlot[i]]: a transposing tree of 15 adds in
// place of sixteen separate horizontal sums. kSlot is its own inverse, so the sum for row i is
// accumulated in a[kSlot[i]].
constexpr int kSlot[16] = {0, 2, 1, 3, 8, 10, 9, 11, 4, 6, 5, 7, 12, 14, 13, 15};

inline __m512 sixteenSums(const __m512 (&a)[16])
{
    __m512 c[8], d[4], e[2];
    for (int i = 0; i < 8; ++i)
        c[i] = _mm512_add_ps(_mm512_shuffle_f32x4(a[i], a[i + 8], 0x44), _mm512_shuffle_f32x4(a[i], a[i + 8], 0xee));
    for (int i = 0; i < 4; ++i)
        d[i] = _mm512_add_ps(_mm512_shuffle_f32x4(c[i], c[i + 4], 0x88), _mm512_shuffle_f32x4(c[i], c[i + 4], 0xdd));
    for (int i = 0; i < 2; ++i) {
        const __m512d x = _mm512_castps_pd(d[i]), y = _mm512_castps_pd(d[i + 2]);
        e[i] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(x, y)), _mm512_castpd_ps(_mm512_unpackhi_pd(x, y)));
    }
    return _mm512_add_ps(_mm512_shuffle_ps(e[0], e[1], 0x88), _mm512_shuffle_ps(e[0], e[1], 0xdd));
}

// Any head width: whole vectors, then the rest under a mask. Where the head width is whole
// vectors, sixteen rows of one head go together and share one transposing sum.
template <class T>
void headScores(const float* q, const T* k, int rows, int width, int headWidth, float scale, float* scores,
                int scoreStride)
{
    const int heads = width / headWidth;
    const int vecEnd = headWidth & ~15;
    const __mmask16 tail = __mmask16((1u << (headWidth - vecEnd)) - 1u);
    int r = 0;
    if (vecEnd == headWidth && rows >= 16) {
        const __m512 s = _mm512_set1_ps(scale);
        for (;; r += 16) {
            // A last partial block is taken as the last sixteen rows; the rows it repeats get the
            // same scores again.
            if (r + 16 > rows) {
                if (r == rows)
                    break;
                r = rows - 16;
            }
            const T* block = k + long(r) * width;
            const bool more = r + 32 <= rows;
            for (int h = 0; h < heads; ++h) {
                __m512 acc[16];
                for (__m512& a : acc)
                    a = _mm512_setzero_ps();
                // The next block's slice of this head, asked for while this one is summed.
                if (more)
                    for (int j = 0; j < 16; ++j) {
                        const char* next = reinterpret_cast<const char*>(block + long(16 + j) * width + h * headWidth);
                        for (long b = 0; b < long(headWidth * sizeof(T)); b += 64)
                            _mm_prefetch(next + b, _MM_HINT_T0);
                    }
                for (int e = h * headWidth; e < (h + 1) * headWidth; e += 16) {
                    const __m512 qe = _mm512_loadu_ps(q + e);
#pragma GCC unroll 16
                    for (int j = 0; j < 16; ++j)
                        acc[j] = _mm512_fmadd_ps(qe, load(block + long(kSlot[j]) * width + e), acc[j]);
                }
                _mm512_storeu_ps(scores + long(h) * scoreStride + r, _mm512_mul_ps(s, sixteenSums(acc)));
            }
            if (r + 16 == rows)
                break;
        }
        r = rows;
    }
    for (; r < rows; ++r) {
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

// A group of heads 64 wide (four vectors each): their outputs stay in registers over a block of
// rows, where storing and reloading them for every row would bound the loop.
template <class T, int Heads>
void weightedSumHeadsOf64(const float* p, int pStride, const T* v, int r0, int r1, int rows, int width, int h0,
                          float* out)
{
    __m512 acc[4 * Heads];
    float* const o = out + h0 * 64;
    for (int j = 0; j < 4 * Heads; ++j)
        acc[j] = _mm512_loadu_ps(o + 16 * j);
    for (int r = r0; r < r1; ++r) {
        const T* value = v + long(r) * width + h0 * 64;
        // The same slice of the next block's row.
        if (r + (r1 - r0) < rows)
            for (long b = 0; b < long(Heads * 64 * sizeof(T)); b += 64)
                _mm_prefetch(reinterpret_cast<const char*>(value + long(r1 - r0) * width) + b, _MM_HINT_T0);
#pragma GCC unroll 4
        for (int g = 0; g < Heads; ++g) {
            const __m512 weight = _mm512_set1_ps(p[long(h0 + g) * pStride + r]);
#pragma GCC unroll 4
            for (int j = 4 * g; j < 4 * g + 4; ++j)
                acc[j] = _mm512_fmadd_ps(weight, load(value + 16 * j), acc[j]);
        }
    }
    for (int j = 0; j < 4 * Heads; ++j)
        _mm512_storeu_ps(o + 16 * j, acc[j]);
}

template <class T>
void headWeightedSum(const float* p, int pStride, const T* v, int rows, int width, int headWidth, float* out)
{
    const int heads = width / headWidth;
    const int vecEnd = headWidth & ~15;
    const __mmask16 tail = __mmask16((1u << (headWidth - vecEnd)) - 1u);
    for (int i = 0; i < width; ++i)
        out[i] = 0.0f;
    if (headWidth == 64) {
        // Blocks of rows small enough to stay in the first-level cache while each group of four
        // heads passes over them.
        const int block = std::max(8, 16384 / int(width * sizeof(T)));
        for (int r0 = 0; r0 < rows; r0 += block) {
            const int r1 = std::min(rows, r0 + block);
            int h = 0;
            for (; h + 4 <= heads; h += 4)
                weightedSumHeadsOf64<T, 4>(p, pStride, v, r0, r1, rows, width, h, out);
            switch (heads - h) {
            case 3: weightedSumHeadsOf64<T, 3>(p, pStride, v, r0, r1, rows, width, h, out); break;
            case 2: weightedSumHeadsOf64<T, 2>(p, pStride, v, r0, r1, rows, width, h, out); break;
            case 1: weightedSumHeadsOf64<T, 1>(p, pStride, v, r0, r1, rows, width, h, out); break;
            default: break;
            }
        }
        return;
    }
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

namespace VectorKernels {

namespace {

// Twelve rows by two vectors of columns: 24 accumulators, the two column vectors and the broadcast
// row value fit the 32 registers. Depth runs innermost, so each accumulator sees its terms in
// order.
constexpr int kTileRows = 12;
// Depth taken per pass over a block of columns: the packed columns of a pass stay in the
// second-level cache while every row block of the caller runs over them.
constexpr int kDepthBlock = 384;
constexpr int kStripsPerGroup = 8;

template <int Rows>
void productTile(int depth, const float* a, long lda, const float* b, long ldb, int cols, float scale,
                 const float* bias, bool accumulate, float* c, long ldc)
{
    __m512 lo[Rows], hi[Rows];
    for (int r = 0; r < Rows; ++r)
        lo[r] = hi[r] = _mm512_setzero_ps();
    const __mmask16 m0 = cols >= 16 ? __mmask16(0xffff) : __mmask16((1u << cols) - 1u);
    const __mmask16 m1 = cols >= 32 ? __mmask16(0xffff) : cols > 16 ? __mmask16((1u << (cols - 16)) - 1u) : 0;
    if (cols == 32) {
        for (int i = 0; i < depth; ++i) {
            const __m512 b0 = _mm512_loadu_ps(b + long(i) * ldb), b1 = _mm512_loadu_ps(b + long(i) * ldb + 16);
#pragma GCC unroll 12
            for (int r = 0; r < Rows; ++r) {
                const __m512 x = _mm512_set1_ps(a[long(r) * lda + i]);
                lo[r] = _mm512_fmadd_ps(x, b0, lo[r]);
                hi[r] = _mm512_fmadd_ps(x, b1, hi[r]);
            }
        }
    } else {
        for (int i = 0; i < depth; ++i) {
            const __m512 b0 = _mm512_maskz_loadu_ps(m0, b + long(i) * ldb);
            const __m512 b1 = _mm512_maskz_loadu_ps(m1, b + long(i) * ldb + 16);
#pragma GCC unroll 12
            for (int r = 0; r < Rows; ++r) {
                const __m512 x = _mm512_set1_ps(a[long(r) * lda + i]);
                lo[r] = _mm512_fmadd_ps(x, b0, lo[r]);
                hi[r] = _mm512_fmadd_ps(x, b1, hi[r]);
            }
        }
    }
    const __m512 s = _mm512_set1_ps(scale);
    const __m512 bias0 = bias ? _mm512_maskz_loadu_ps(m0, bias) : _mm512_setzero_ps();
    const __m512 bias1 = bias ? _mm512_maskz_loadu_ps(m1, bias + 16) : _mm512_setzero_ps();
    for (int r = 0; r < Rows; ++r) {
        float* row = c + long(r) * ldc;
        __m512 v0 = scale == 1.0f ? lo[r] : _mm512_mul_ps(lo[r], s);
        __m512 v1 = scale == 1.0f ? hi[r] : _mm512_mul_ps(hi[r], s);
        if (accumulate) {
            v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(m0, row));
            v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(m1, row + 16));
        }
        if (bias) {
            v0 = _mm512_add_ps(v0, bias0);
            v1 = _mm512_add_ps(v1, bias1);
        }
        _mm512_mask_storeu_ps(row, m0, v0);
        _mm512_mask_storeu_ps(row + 16, m1, v1);
    }
}

using TileKernel = void (*)(int, const float*, long, const float*, long, int, float, const float*, bool, float*, long);
constexpr TileKernel kTiles[kTileRows + 1] = {nullptr,          &productTile<1>,  &productTile<2>, &productTile<3>,
                                              &productTile<4>,  &productTile<5>,  &productTile<6>, &productTile<7>,
                                              &productTile<8>,  &productTile<9>,  &productTile<10>, &productTile<11>,
                                              &productTile<12>};

template <class W>
void packColumns(const W* w, long ldw, int depth, int cols, int s0, int s1, float* packed)
{
    float row[kDepthBlock];
    for (int s = s0; s < s1; ++s) {
        float* strip = packed + long(s) * depth * 32;
        for (int jj = 0; jj < 32; ++jj) {
            const int j = s * 32 + jj;
            if (j >= cols) {
                for (int i = 0; i < depth; ++i)
                    strip[long(i) * 32 + jj] = 0.0f;
                continue;
            }
            const W* from = w + long(j) * ldw;
            for (int i0 = 0; i0 < depth; i0 += kDepthBlock) {
                const int n = std::min(kDepthBlock, depth - i0);
                const float* values;
                if constexpr (std::is_same_v<W, uint16_t>) {
                    int i = 0;
                    for (; i + 16 <= n; i += 16)
                        _mm512_storeu_ps(row + i, load(from + i0 + i));
                    if (i < n)
                        _mm512_mask_storeu_ps(row + i, __mmask16((1u << (n - i)) - 1u),
                                              load(from + i0 + i, __mmask16((1u << (n - i)) - 1u)));
                    values = row;
                } else {
                    values = from + i0;
                }
                float* to = strip + long(i0) * 32 + jj;
                for (int i = 0; i < n; ++i)
                    to[long(i) * 32] = values[i];
            }
        }
    }
}

}  // namespace

void packColumnsAvx512(const float* w, long ldw, int depth, int cols, int s0, int s1, float* packed)
{
    packColumns(w, ldw, depth, cols, s0, s1, packed);
}

void packColumnsHalfAvx512(const uint16_t* w, long ldw, int depth, int cols, int s0, int s1, float* packed)
{
    packColumns(w, ldw, depth, cols, s0, s1, packed);
}

void productAvx512(const float* a, long lda, int rows, int depth, const float* b, long ldb, long stripStride,
                   int cols, float scale, const float* bias, bool accumulate, float* c, long ldc)
{
    const int strips = (cols + 31) / 32;
    for (int k0 = 0; k0 < depth; k0 += kDepthBlock) {
        const int kc = std::min(kDepthBlock, depth - k0);
        const bool last = k0 + kc >= depth;
        for (int g = 0; g < strips; g += kStripsPerGroup) {
            const int gEnd = std::min(strips, g + kStripsPerGroup);
            for (int r = 0; r < rows; r += kTileRows) {
                const TileKernel tile = kTiles[std::min(kTileRows, rows - r)];
                for (int s = g; s < gEnd; ++s)
                    tile(kc, a + long(r) * lda + k0, lda, b + long(s) * stripStride + long(k0) * ldb, ldb,
                         std::min(32, cols - s * 32), scale, last && bias ? bias + s * 32 : nullptr,
                         accumulate || k0 > 0, c + long(r) * ldc + s * 32, ldc);
            }
        }
    }
}

}  // namespace VectorKernels

namespace VectorKernels {

namespace {

// e^x for x <= 0 (the same reduction and polynomial as the AVX2 path), sixteen at a time.
inline __m512 expNonPositive(__m512 x)
{
    x = _mm512_max_ps(x, _mm512_set1_ps(ExpPolynomial::lowest));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(ExpPolynomial::log2e)),
                                  _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(ExpPolynomial::ln2High), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(ExpPolynomial::ln2Low), r);
    __m512 p = _mm512_set1_ps(ExpPolynomial::coefficients[0]);
    for (int i = 1; i < 6; ++i)
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(ExpPolynomial::coefficients[i]));
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    const __m512i e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
    return _mm512_mul_ps(p, _mm512_castsi512_ps(e));
}

}  // namespace

void softmaxAvx512(float* row, int n)
{
    const int vecEnd = n & ~15;
    const __mmask16 tail = __mmask16((1u << (n - vecEnd)) - 1u);
    __m512 mv = _mm512_set1_ps(-INFINITY);
    for (int j = 0; j < vecEnd; j += 16)
        mv = _mm512_max_ps(mv, _mm512_loadu_ps(row + j));
    if (tail)
        mv = _mm512_mask_max_ps(mv, tail, mv, _mm512_maskz_loadu_ps(tail, row + vecEnd));
    const __m512 m = _mm512_set1_ps(_mm512_reduce_max_ps(mv));
    __m512 sv = _mm512_setzero_ps();
    for (int j = 0; j < vecEnd; j += 16) {
        const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_loadu_ps(row + j), m));
        _mm512_storeu_ps(row + j, e);
        sv = _mm512_add_ps(sv, e);
    }
    if (tail) {
        // Lanes past the end hold the maximum, whose exponential is 1, and are left out of the sum.
        const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_mask_loadu_ps(m, tail, row + vecEnd), m));
        _mm512_mask_storeu_ps(row + vecEnd, tail, e);
        sv = _mm512_mask_add_ps(sv, tail, sv, e);
    }
    const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sv));
    for (int j = 0; j < vecEnd; j += 16)
        _mm512_storeu_ps(row + j, _mm512_mul_ps(_mm512_loadu_ps(row + j), inv));
    if (tail)
        _mm512_mask_storeu_ps(row + vecEnd, tail, _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, row + vecEnd), inv));
}

}  // namespace VectorKernels
