// aarch64 only: NEON is part of the base instruction set there.
#include "lm/QuantKernels.h"
#include "lm/StepKernels.h"

#include <arm_neon.h>

#include <cstring>

namespace {

// A chunk of 32 values is four packed words; value k * 8 + n sits in word k at bits 4n. Shifting
// all four words by 4n yields value n of each; the arrangement puts x in that order.
void arrange(const float* x, int cols, float* out)
{
    // Output position n * 4 + k of each 32-value chunk takes value n of word k: position 13 (n =
    // 3, k = 1) reads x[c + 11]. cols must be a multiple of 32, and out must not overlap x.
    for (int c = 0; c < cols; c += 32)
        for (int n = 0; n < 8; ++n)
            for (int k = 0; k < 4; ++k)
                out[c + n * 4 + k] = x[c + k * 8 + n];
}

// A negative count makes vshlq_u32 shift right, so lane k returns bits 4n to 4n + 3 of word k.
inline uint32x4_t nibbles(uint32x4_t words, int n)
{
    return vandq_u32(vshlq_u32(words, vdupq_n_s32(-4 * n)), vdupq_n_u32(0xF));
}

// Gives the same sum as the AVX2 version: scale · Σ q · x per group plus bias · groupSums[g]. xa
// must be in arranged order, groupSize must be a multiple of 32, and row r is written to y[r -
// r0].
void matVec(const QuantMatrix& w, const float* xa, const float* groupSums, int r0, int r1, float* y)
{
    const int words = w.cols / 8, groups = w.groups(), chunksPerGroup = w.groupSize / 32;
    for (int r = r0; r < r1; ++r) {
        const uint32_t* row = w.packed + size_t(r) * size_t(words);
        float32x4_t total = vdupq_n_f32(0);
        float biasPart = 0;
        const float* xg = xa;
        for (int g = 0; g < groups; ++g) {
            float32x4_t a0 = vdupq_n_f32(0), a1 = vdupq_n_f32(0);
            for (int c = 0; c < chunksPerGroup; ++c) {
                const uint32x4_t packed = vld1q_u32(row);
                // a0 takes the even nibble positions and a1 the odd ones, two FMA chains that are
                // added before scaling. Each step reads the four arranged inputs for nibble
                // position n.
                for (int n = 0; n < 8; n += 2) {
                    a0 = vfmaq_f32(a0, vcvtq_f32_u32(nibbles(packed, n)), vld1q_f32(xg + n * 4));
                    a1 = vfmaq_f32(a1, vcvtq_f32_u32(nibbles(packed, n + 1)), vld1q_f32(xg + n * 4 + 4));
                }
                row += 4;
                xg += 32;
            }
            total = vfmaq_n_f32(total, vaddq_f32(a0, a1), w.scale(r, g));
            biasPart += w.bias(r, g) * groupSums[g];
        }
        // vaddvq_f32 adds the four lanes of the total, and the scalar bias part is added
        // afterwards.
        y[r - r0] = vaddvq_f32(total) + biasPart;
    }
}

// As in the AVX2 version, values are written in arrange's order within each 32-value chunk, so a
// dequantized row pairs with an arranged input.
void dequantize(const QuantMatrix& w, int r0, int r1, float* out)
{
    const int words = w.cols / 8, groups = w.groups(), chunksPerGroup = w.groupSize / 32;
    for (int r = r0; r < r1; ++r) {
        const uint32_t* row = w.packed + size_t(r) * size_t(words);
        float* o = out + size_t(r - r0) * size_t(w.cols);
        for (int g = 0; g < groups; ++g) {
            const float32x4_t s = vdupq_n_f32(w.scale(r, g)), b = vdupq_n_f32(w.bias(r, g));
            for (int c = 0; c < chunksPerGroup; ++c) {
                const uint32x4_t packed = vld1q_u32(row);
                for (int n = 0; n < 8; ++n)
                    vst1q_f32(o + n * 4, vaddq_f32(vmulq_f32(s, vcvtq_f32_u32(nibbles(packed, n))), b));
                row += 4;
                o += 32;
            }
        }
    }
}

// cols must be a multiple of 4. y[t * ldy + r] gets the dot product of token t with weight row r.
// Each weight register is reused across tokens, and each input register across rows.
template <int R, int T>
void microTile(const float* x, const float* wd, int cols, float* y, int ldy)
{
    float32x4_t acc[T][R];
    for (int t = 0; t < T; ++t)
        for (int r = 0; r < R; ++r)
            acc[t][r] = vdupq_n_f32(0);
    for (int k = 0; k < cols; k += 4) {
        float32x4_t wv[R];
        for (int r = 0; r < R; ++r)
            wv[r] = vld1q_f32(wd + size_t(r) * size_t(cols) + k);
        for (int t = 0; t < T; ++t) {
            const float32x4_t xv = vld1q_f32(x + size_t(t) * size_t(cols) + k);
            for (int r = 0; r < R; ++r)
                acc[t][r] = vfmaq_f32(acc[t][r], xv, wv[r]);
        }
    }
    for (int t = 0; t < T; ++t)
        for (int r = 0; r < R; ++r)
            y[size_t(t) * size_t(ldy) + size_t(r)] = vaddvq_f32(acc[t][r]);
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

// Rows go four at a time, then singly, and rowsTile splits tokens the same way: rows = 6 gives one
// 4-row tile and two single rows.
void dotTile(const float* x, int tokens, const float* wd, int rows, int cols, float* y, int ldy)
{
    int r = 0;
    for (; r + 4 <= rows; r += 4)
        rowsTile<4>(x, tokens, wd + size_t(r) * size_t(cols), cols, y + r, ldy);
    for (; r < rows; ++r)
        rowsTile<1>(x, tokens, wd + size_t(r) * size_t(cols), cols, y + r, ldy);
}

// This table uses the portable step kernels and has no 8-bit product.
const QuantKernels kNeon{"NEON", arrange, matVec, dequantize, dotTile, StepKernelSet::portable, nullptr};

}  // namespace

const QuantKernels& quantKernelsNeon() { return kNeon; }
