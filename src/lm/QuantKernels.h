#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct StepKernels;

// A linear layer's weight in the 4-bit affine layout the models are published in: each row holds
// `cols` values packed eight to a little-endian uint32 (lowest bits first); each group of
// `groupSize` values shares a scale and a bias (F16 or BF16), and a value is scale * q + bias.
struct QuantMatrix {
    const uint32_t* packed = nullptr;  // rows x cols/8
    const uint16_t* scales = nullptr;  // rows x cols/groupSize
    const uint16_t* biases = nullptr;  // rows x cols/groupSize
    bool bfloat16 = false;             // scales and biases are BF16 (else F16)
    int rows = 0;
    int cols = 0;       // a multiple of groupSize
    int groupSize = 64; // a multiple of 32

    int groups() const { return cols / groupSize; }
    float scale(int row, int group) const;
    float bias(int row, int group) const;
};

// Products over whole numbers: each group of an input's values is rounded to 16-bit steps of
// its largest magnitude (step = max |x| / 32767), so a group's product is an exact integer sum
// of 4-bit weights times steps, scaled once. Far more products per instruction than in float,
// at a relative error near 1e-5. A token's numbers depend only on that token, not on the
// tokens prepared with it. Prepared memory is 64-byte aligned.
struct QuantIntegerKernels {
    // Bytes of one token prepared for matVec.
    size_t (*vectorBytes)(int cols, int groupSize);
    void (*prepareVector)(const float* x, int cols, int groupSize, void* out);
    // y[r - r0] = row r of W . x for r in [r0, r1).
    void (*matVec)(const QuantMatrix& w, const void* prepared, int r0, int r1, float* y);
    // Tokens are prepared for matMul in blocks of kBlockTokens; bytes of one block.
    size_t (*blockBytes)(int cols, int groupSize);
    // Prepares `tokens` (at most kBlockTokens) rows of x as one block.
    void (*prepareBlock)(const float* x, int tokens, int cols, int groupSize, void* out);
    // y[t * ldy + r] = row r of W . x_t for t < tokens and r in [r0, r1); `blocks` holds
    // ceil(tokens / kBlockTokens) blocks one after another.
    void (*matMul)(const QuantMatrix& w, const void* blocks, int tokens, int r0, int r1, float* y, int ldy);
    static constexpr int kBlockTokens = 16;
};

// One processor's kernels. Each reads its inputs in its own arrangement of a row's values (the
// one its vector loads want), made by arrange(); dot products do not depend on the order, and
// every output is summed in the same order whatever the number of tokens, so a prompt computed
// in pieces gives the same numbers as computed whole.
struct QuantKernels {
    const char* name;
    // out = x reordered (cols values).
    void (*arrange)(const float* x, int cols, float* out);
    // y[r - r0] = row r of W . x for r in [r0, r1); xa is x arranged, groupSums the sum of x over
    // each group. Decoding one token: reads the 4-bit weights directly.
    void (*matVec)(const QuantMatrix& w, const float* xa, const float* groupSums, int r0, int r1, float* y);
    // Rows [r0, r1) of W as floats in the arranged order, one row after another; each value is
    // exactly scale * q + bias in float (no fused multiply-add).
    void (*dequantize)(const QuantMatrix& w, int r0, int r1, float* out);
    // y[t * ldy + r] = xa[t] . wd[r] for t < tokens and r < rows; rows of `cols` arranged values.
    void (*dotTile)(const float* xa, int tokens, const float* wd, int rows, int cols, float* y, int ldy);
    // The exponential and attention of this path's model steps.
    const StepKernels& (*step)();
    // When set, the model's products use these instead of the float ones above.
    const QuantIntegerKernels* integer;
};

namespace QuantKernelSet {
// Plain C++; the reference the processor paths are tested against.
const QuantKernels& portable();
// The fastest path this processor runs (AVX-512 with integer dot products, else AVX2+FMA+F16C
// on x86-64; NEON on aarch64); nullptr on any other processor.
const QuantKernels* processor();
// Every vector path this processor runs, fastest first; for tests and benchmarks.
std::vector<const QuantKernels*> processorPaths();
// Whether processor() exists; cheap.
bool hasProcessorPath();
}  // namespace QuantKernelSet

// Scalar conversions shared by the kernels.
float quantHalfToFloat(uint16_t bits);
float quantBfloat16ToFloat(uint16_t bits);
