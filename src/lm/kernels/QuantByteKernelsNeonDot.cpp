// Products with 8-bit inputs for aarch64 processors with the 8-bit dot products (SDOT, the
// dot-product extension of Armv8.2). Compiled for that extension and only called after the
// system reported it. Each run of the repacked layout holds 16 rows x 4 inputs in its low nibbles
// and the next 4 inputs in its high ones: one SDOT per quarter of the rows adds four products to
// each row's sum, exactly, and the floats follow the portable path's operations one for one.
#include "lm/QuantKernels.h"

#include <arm_neon.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr int kRows = PackedQuantMatrix::kRows;

// Four rows' scales or biases (F16 or BF16 bits) as floats, exactly.
inline float32x4_t four(const unsigned char* p, bool bfloat16)
{
    uint16_t bits[4];
    std::memcpy(bits, p, sizeof bits);
    const uint16x4_t h = vld1_u16(bits);
    if (bfloat16)
        return vreinterpretq_f32_u32(vshll_n_u16(h, 16));
    return vcvt_f32_f16(vreinterpret_f16_u16(h));
}

inline int8x16_t broadcast4(const int8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return vreinterpretq_s8_s32(vdupq_n_s32(v));
}

// Rows [16 b, 16 b + 16) for T tokens starting at token t0; the rows in [r0, r1) are stored.
template <int T, bool R>
void block(const PackedQuantMatrix& w, const QuantInput& in, int b, int t0, int r0, int r1, float* y, int ldy)
{
    const int groups = w.groups(), runs = w.groupSize / 8;
    const uint8x16_t low = vdupq_n_u8(0x0F);
    float32x4_t acc[T][4], biasAcc[T][4];
    for (int t = 0; t < T; ++t)
        for (int k = 0; k < 4; ++k)
            acc[t][k] = biasAcc[t][k] = vdupq_n_f32(0.0f);
    for (int g = 0; g < groups; ++g) {
        const unsigned char* gp = w.group(b, g);
        int32x4_t whole[T][4], rest[T][4];
        for (int t = 0; t < T; ++t)
            for (int k = 0; k < 4; ++k)
                whole[t][k] = rest[t][k] = vdupq_n_s32(0);
        for (int c = 0; c < runs; ++c) {
            int8x16_t lo[4], hi[4];
            for (int k = 0; k < 4; ++k) {
                const uint8x16_t v = vld1q_u8(gp + c * 64 + k * 16);
                lo[k] = vreinterpretq_s8_u8(vandq_u8(v, low));
                hi[k] = vreinterpretq_s8_u8(vshrq_n_u8(v, 4));
            }
            for (int t = 0; t < T; ++t) {
                const size_t at = size_t(t0 + t) * size_t(in.cols) + size_t(g) * size_t(w.groupSize) + size_t(8 * c);
                const int8x16_t xl = broadcast4(in.values + at), xh = broadcast4(in.values + at + 4);
                for (int k = 0; k < 4; ++k)
                    whole[t][k] = vdotq_s32(vdotq_s32(whole[t][k], lo[k], xl), hi[k], xh);
                if (R) {
                    const int8x16_t rl = broadcast4(in.residuals + at), rh = broadcast4(in.residuals + at + 4);
                    for (int k = 0; k < 4; ++k)
                        rest[t][k] = vdotq_s32(vdotq_s32(rest[t][k], lo[k], rl), hi[k], rh);
                }
            }
        }
        const unsigned char* scales = gp + size_t(w.groupSize) * 8;
        for (int t = 0; t < T; ++t) {
            const size_t tg = size_t(t0 + t) * size_t(groups) + size_t(g);
            const float step = in.steps[tg], sum = in.sums[tg];
            for (int k = 0; k < 4; ++k) {
                const int32x4_t exact = R ? vmlaq_n_s32(rest[t][k], whole[t][k], 254) : whole[t][k];
                const float32x4_t scaled = vmulq_n_f32(four(scales + 8 * k, w.bfloat16), step);
                acc[t][k] = vfmaq_f32(acc[t][k], vcvtq_f32_s32(exact), scaled);
                biasAcc[t][k] = vfmaq_n_f32(biasAcc[t][k], four(scales + 32 + 8 * k, w.bfloat16), sum);
            }
        }
    }
    for (int t = 0; t < T; ++t)
        for (int k = 0; k < 4; ++k) {
            float out[4];
            vst1q_f32(out, vaddq_f32(acc[t][k], biasAcc[t][k]));
            for (int j = 0; j < 4; ++j) {
                const int r = b * kRows + 4 * k + j;
                if (r >= r0 && r < r1)
                    y[size_t(t0 + t) * size_t(ldy) + size_t(r)] = out[j];
            }
        }
}

template <bool R>
void blocks(const PackedQuantMatrix& w, const QuantInput& in, int r0, int r1, float* y, int ldy)
{
    for (int b = r0 / kRows; b * kRows < r1; ++b) {
        int t = 0;
        // Two tokens share each unpacked run.
        for (; t + 2 <= in.tokens; t += 2)
            block<2, R>(w, in, b, t, r0, r1, y, ldy);
        for (; t < in.tokens; ++t)
            block<1, R>(w, in, b, t, r0, r1, y, ldy);
    }
}

void product(const PackedQuantMatrix& w, const QuantInput& in, int r0, int r1, float* y, int ldy)
{
    if (in.residuals)
        blocks<true>(w, in, r0, r1, y, ldy);
    else
        blocks<false>(w, in, r0, r1, y, ldy);
}

const QuantByteKernels kNeonDot{"NEON SDOT 8+8-bit", product};

}  // namespace

const QuantByteKernels& quantByteKernelsNeonDot() { return kNeonDot; }
