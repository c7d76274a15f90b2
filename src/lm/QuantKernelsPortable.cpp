/*
 * Portable C++ reference for the quantised products: half and bfloat16 conversion, QuantMatrix
 * scale and bias lookup, input quantisation, interleaving, repacking weights into
 * PackedQuantMatrix, and the float and byte kernels. quantiseInput turns a token's floats into the
 * QuantInput integers, steps and sums, and PackedQuantMatrix::pack reorders a QuantMatrix once.
 * byteProduct then reads both and accumulates in the fma order the header fixes. The float kernels
 * (matVec, dequantize, dotTile) read the QuantMatrix directly, with x in natural order. Two kernel
 * tables expose them: one without byte products and one with them.
 */
#include "lm/QuantKernels.h"

#include "lm/StepKernels.h"

#include "modelfiles/HalfFloat.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

float quantHalfToFloat(uint16_t bits) { return HalfFloat::fromHalf(bits); }
float quantBfloat16ToFloat(uint16_t bits) { return HalfFloat::fromBfloat16(bits); }

// Scales are row-major with groups() per row; for cols 256 and groupSize 64, row 2 group 3 reads
// index 2 * 4 + 3 = 11.
float QuantMatrix::scale(int row, int group) const
{
    const uint16_t v = scales[size_t(row) * size_t(groups()) + size_t(group)];
    return bfloat16 ? quantBfloat16ToFloat(v) : quantHalfToFloat(v);
}

float QuantMatrix::bias(int row, int group) const
{
    const uint16_t v = biases[size_t(row) * size_t(groups()) + size_t(group)];
    return bfloat16 ? quantBfloat16ToFloat(v) : quantHalfToFloat(v);
}

namespace {

// The sum of n values in the order every path adds them: sixteen running sums of the values 16
// apart, then pairwise, lane j with lane j + 8, then + 4, + 2 and + 1 (as vector registers add).
float groupSum(const float* x, int n)
{
    // Sixteen lanes start at zero, so lanes that receive no value add nothing.
    float lanes[16] = {};
    for (int i = 0; i < n; ++i)
        lanes[i % 16] += x[i];
    // The tree must match vector reduction bit for bit: lanes[0] ends as ((l0 + l8) + (l4 + l12))
    // + ((l2 + l10) + (l6 + l14)) plus the odd half, not a left-to-right sum.
    for (int width = 8; width >= 1; width /= 2)
        for (int j = 0; j < width; ++j)
            lanes[j] += lanes[j + width];
    return lanes[0];
}

}  // namespace

void quantiseInput(const float* x, int cols, int groupSize, int8_t* values, float* steps, float* sums,
                   int8_t* residuals)
{
    // Any columns past the last whole group are ignored, since cols / groupSize truncates.
    for (int g = 0; g < cols / groupSize; ++g) {
        const float* xg = x + size_t(g) * size_t(groupSize);
        int8_t* q = values + size_t(g) * size_t(groupSize);
        float largest = 0;
        bool finite = true;
        for (int i = 0; i < groupSize; ++i) {
            const float magnitude = std::fabs(xg[i]);
            largest = std::max(largest, magnitude);
            // A NaN or infinity anywhere makes the whole group count as zero below.
            finite &= magnitude <= std::numeric_limits<float>::max();  // false for infinities and NaN
        }
        sums[g] = groupSum(xg, groupSize);
        int8_t* r = residuals ? residuals + size_t(g) * size_t(groupSize) : nullptr;
        // 127 for one 8-bit part; 127 * 254 = 32258 for two parts, so that values and residuals
        // both stay within +-127.
        const float top = r ? 127.0f * 254.0f : 127.0f;
        // When largest is zero or very small this is infinite, which the test below catches before
        // any division result is used.
        const float inverse = top / largest;
        // A group too small for its inverse to be a float (below about 1e-34, nothing next to
        // the activations beside it) counts as zero, like one of zeros.
        if (!(largest > 0.0f) || !finite || !(inverse <= std::numeric_limits<float>::max())) {
            steps[g] = 0.0f;
            std::memset(q, 0, size_t(groupSize));
            if (r)
                std::memset(r, 0, size_t(groupSize));
            continue;
        }
        // The step undoes the scaling: x is close to whole * step.
        steps[g] = largest / top;
        // Adding and taking away 1.5 * 2^23 rounds to the nearest whole number, ties to even, in
        // plain float arithmetic, as the vector paths do.
        constexpr float kRound = 12582912.0f;
        for (int i = 0; i < groupSize; ++i) {
            // x * inverse at the largest value can land a rounding step past top; clamping keeps
            // whole within +-top and so within the int8 split.
            const float scaled = std::clamp(xg[i] * inverse, -top, top);
            // For scaled = 2.5, 2.5 + 12582912 rounds to the even 12582914 and subtracting gives
            // 2.
            const int whole = int((scaled + kRound) - kRound);
            if (!r) {
                q[i] = int8_t(whole);
                continue;
            }
            // The nearest multiple of 254 (ties away from zero) and what is left, both within +-127.
            const int high = whole >= 0 ? (whole + 127) / 254 : -((127 - whole) / 254);
            q[i] = int8_t(high);
            r[i] = int8_t(whole - 254 * high);
        }
    }
}

void interleaveInput(const int8_t* values, const int8_t* residuals, int count, int8_t* out)
{
    // count is a multiple of 8; each run of 8 inputs becomes 16 output bytes, values first.
    for (int k = 0; k < count; k += 8) {
        std::memcpy(out + 2 * k, values + k, 8);
        std::memcpy(out + 2 * k + 8, residuals + k, 8);
    }
}

int PackedQuantMatrix::value(int row, int col) const
{
    // For col 13 with groupSize 64: run 1, byte 64 + 4 * (row % 16) + 1, high nibble because 13 %
    // 8 is at least 4.
    const int c = col % groupSize;
    const unsigned char byte = group(row / kRows, col / groupSize)[(c / 8) * 64 + (row % kRows) * 4 + c % 4];
    return (c % 8) < 4 ? byte & 0xF : byte >> 4;
}

uint16_t PackedQuantMatrix::scaleBits(int row, int g) const
{
    uint16_t v;
    // Scales follow the group's runs (groupSize * 8 bytes) at 2 bytes per row; biases follow 16 *
    // 2 = 32 bytes later.
    std::memcpy(&v, group(row / kRows, g) + size_t(groupSize) * 8 + size_t(row % kRows) * 2, 2);
    return v;
}

uint16_t PackedQuantMatrix::biasBits(int row, int g) const
{
    uint16_t v;
    std::memcpy(&v, group(row / kRows, g) + size_t(groupSize) * 8 + 32 + size_t(row % kRows) * 2, 2);
    return v;
}

PackedQuantMatrix PackedQuantMatrix::pack(const QuantMatrix& m)
{
    PackedQuantMatrix p;
    p.bfloat16 = m.bfloat16;
    p.rows = m.rows;
    p.cols = m.cols;
    p.groupSize = m.groupSize;
    // At least 64 bytes, rounded up to a multiple of 64 below, because aligned_alloc wants a size
    // that is a multiple of the alignment.
    const size_t bytes = std::max<size_t>(64, p.blockBytes() * size_t(p.blocks()));
    auto* memory = static_cast<unsigned char*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
    if (!memory)
        throw std::bad_alloc();
    // Copies of the result share this memory, which is freed with the last copy.
    p.storage.reset(memory, std::free);
    p.data = memory;
    // Every byte of whole blocks is written below; only the last block may have padding rows.
    if (m.rows % kRows)
        std::memset(memory + size_t(m.rows / kRows) * p.blockBytes(), 0, p.blockBytes());
    // Four 4-bit values, one to each byte's low nibble.
    auto spread = [](uint32_t v) {
        // Nibble n of v moves to the low half of byte n.
        return (v & 0xFu) | ((v & 0xF0u) << 4) | ((v & 0xF00u) << 8) | ((v & 0xF000u) << 12);
    };
    const int words = m.cols / 8, groups = m.groups(), runs = m.groupSize / 8;
    for (int r = 0; r < m.rows; ++r) {
        const uint32_t* row = m.packed + size_t(r) * size_t(words);
        const int j = r % kRows;
        for (int g = 0; g < groups; ++g) {
            unsigned char* out = memory + size_t(r / kRows) * p.blockBytes() + size_t(g) * p.groupBytes();
            for (int c = 0; c < runs; ++c) {
                // Word w holds inputs 8w..8w+7, lowest bits first: byte i of the four gets input i
                // low and input i + 4 high (bytes in little-endian order).
                const uint32_t word = row[g * runs + c];
                // Word 0x87654321 gives bytes 0x51, 0x62, 0x73, 0x84: inputs 0 to 3 low, inputs 4
                // to 7 high.
                const uint32_t four = spread(word & 0xFFFFu) | (spread(word >> 16) << 4);
                std::memcpy(out + c * 64 + j * 4, &four, 4);
            }
            const size_t at = size_t(r) * size_t(groups) + size_t(g);
            std::memcpy(out + size_t(m.groupSize) * 8 + size_t(j) * 2, m.scales + at, 2);
            std::memcpy(out + size_t(m.groupSize) * 8 + 32 + size_t(j) * 2, m.biases + at, 2);
        }
    }
    return p;
}

namespace {

// The portable arrangement is the natural order.
void arrange(const float* x, int cols, float* out) { std::memcpy(out, x, sizeof(float) * size_t(cols)); }

// Input k is word k / 8, bits 4 * (k % 8) up, lowest first.
inline int nibble(const uint32_t* row, int k) { return int((row[k >> 3] >> (4 * (k & 7))) & 0xF); }

void matVec(const QuantMatrix& w, const float* x, const float* groupSums, int r0, int r1, float* y)
{
    const int words = w.cols / 8, groups = w.groups();
    for (int r = r0; r < r1; ++r) {
        const uint32_t* row = w.packed + size_t(r) * size_t(words);
        float sum = 0;
        for (int g = 0; g < groups; ++g) {
            float dot = 0;
            for (int k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k)
                dot += float(nibble(row, k)) * x[k];
            // Since each weight is scale * q + bias, the group's dot is scale * sum(q x) + bias *
            // sum(x), so one groupSums entry replaces adding the bias per input.
            sum += w.scale(r, g) * dot + w.bias(r, g) * groupSums[g];
        }
        y[r - r0] = sum;
    }
}

void dequantize(const QuantMatrix& w, int r0, int r1, float* out)
{
    const int words = w.cols / 8;
    for (int r = r0; r < r1; ++r) {
        const uint32_t* row = w.packed + size_t(r) * size_t(words);
        float* o = out + size_t(r - r0) * size_t(w.cols);
        for (int g = 0; g < w.groups(); ++g) {
            const float s = w.scale(r, g), b = w.bias(r, g);
            for (int k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k) {
                const float scaled = s * float(nibble(row, k));
                o[k] = scaled + b;
            }
        }
    }
}

void dotTile(const float* x, int tokens, const float* wd, int rows, int cols, float* y, int ldy)
{
    for (int t = 0; t < tokens; ++t) {
        const float* xt = x + size_t(t) * size_t(cols);
        for (int r = 0; r < rows; ++r) {
            const float* wr = wd + size_t(r) * size_t(cols);
            float sum = 0;
            for (int k = 0; k < cols; ++k)
                sum += xt[k] * wr[k];
            y[size_t(t) * size_t(ldy) + size_t(r)] = sum;
        }
    }
}

inline float toFloat(const unsigned char* p, int i, bool bfloat16)
{
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return bfloat16 ? quantBfloat16ToFloat(v) : quantHalfToFloat(v);
}

void byteProduct(const PackedQuantMatrix& w, const QuantInput& in, int r0, int r1, float* y, int ldy)
{
    constexpr int kRows = PackedQuantMatrix::kRows;
    const int groups = w.groups(), runs = w.groupSize / 8;
    // r0 is a multiple of 16, so blocks start at r0 / 16; rows past r1 in the last block are
    // computed but not written (see below).
    for (int b = r0 / kRows; b * kRows < r1; ++b) {
        for (int t = 0; t < in.tokens; ++t) {
            const int8_t* x = in.values + size_t(t) * size_t(in.cols);
            const int8_t* xr = in.residuals ? in.residuals + size_t(t) * size_t(in.cols) : nullptr;
            const float* steps = in.steps + size_t(t) * size_t(groups);
            const float* sums = in.sums + size_t(t) * size_t(groups);
            float acc[kRows] = {}, biasAcc[kRows] = {};
            for (int g = 0; g < groups; ++g) {
                const unsigned char* gp = w.group(b, g);
                const int8_t* xg = x + size_t(g) * size_t(w.groupSize);
                const int8_t* xrg = xr ? xr + size_t(g) * size_t(w.groupSize) : nullptr;
                // Integer sums per row of the block; rest collects the residual part when there is
                // one.
                int32_t whole[kRows] = {}, rest[kRows] = {};
                for (int c = 0; c < runs; ++c)
                    for (int j = 0; j < kRows; ++j)
                        for (int i = 0; i < 4; ++i) {
                            const unsigned char v = gp[c * 64 + j * 4 + i];
                            whole[j] += int32_t(v & 0xF) * xg[8 * c + i] + int32_t(v >> 4) * xg[8 * c + 4 + i];
                            if (xrg)
                                rest[j] += int32_t(v & 0xF) * xrg[8 * c + i] + int32_t(v >> 4) * xrg[8 * c + 4 + i];
                        }
                // With residuals the group's value is 254 * s1 + s2, the 16-bit quantity split
                // back together.
                if (xrg)
                    for (int j = 0; j < kRows; ++j)
                        whole[j] = 254 * whole[j] + rest[j];
                const unsigned char* scales = gp + size_t(w.groupSize) * 8;
                for (int j = 0; j < kRows; ++j) {
                    // Scale times step first, then one fma per group, in the order every path
                    // uses, so results match bit for bit.
                    const float scaled = toFloat(scales, j, w.bfloat16) * steps[g];
                    acc[j] = std::fma(float(whole[j]), scaled, acc[j]);
                    // Biases sit 32 bytes after the scales, 16 rows of 2 bytes each.
                    biasAcc[j] = std::fma(toFloat(scales + 32, j, w.bfloat16), sums[g], biasAcc[j]);
                }
            }
            for (int j = 0; j < kRows; ++j) {
                const int r = b * kRows + j;
                // The padding rows of a partial last block and rows before r0 are skipped, so
                // nothing outside [r0, r1) is written.
                if (r >= r0 && r < r1)
                    y[size_t(t) * size_t(ldy) + size_t(r)] = acc[j] + biasAcc[j];
            }
        }
    }
}

// Both tables share the float kernels; only the second adds byteProduct, and its presence tells
// callers to run every product through the repacked matrices.
const QuantKernels kPortable{"portable", arrange, matVec, dequantize, dotTile, StepKernelSet::portable, nullptr};
const QuantByteKernels kPortableBytes{"portable 8+8-bit", byteProduct};
const QuantKernels kPortableWithBytes{"portable 8+8-bit", arrange, matVec, dequantize, dotTile, StepKernelSet::portable,
                                      &kPortableBytes};

}  // namespace

const QuantKernels& QuantKernelSet::portable() { return kPortable; }
const QuantKernels& QuantKernelSet::portableBytes() { return kPortableWithBytes; }
