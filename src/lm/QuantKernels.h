#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// A token's inputs as whole numbers per group of `groupSize`, plus the group's sum of x (in one
// fixed order: sixteen running sums of the values 16 apart, then added pairwise, j with j + 8,
// j + 4, j + 2, j + 1).
// With L the group's largest magnitude, in 8 bits: values[k] = round(x[k] * (127 / L)), step =
// L / 127. With residuals, in two 8-bit parts: Q = round(x[k] * (32258 / L)), step = L / 32258,
// split as Q = 254 * values[k] + residuals[k] (both within +-127), so a product is
// 254 * (W . values) + W . residuals, exactly, at twice the 8-bit work and near 16-bit error.
// Rounding is to nearest, ties to even. Made by quantiseInput or a step kernel's vector copy of
// it (StepKernels::quantise, the same bits), so every path multiplies the same integers. A
// group's numbers depend only on that group.
struct QuantInput {
    const int8_t* values = nullptr;     // tokens x cols
    const int8_t* residuals = nullptr;  // tokens x cols, or none
    const float* steps = nullptr;       // tokens x groups
    const float* sums = nullptr;        // tokens x groups
    int tokens = 0;
    int cols = 0;
    int groupSize = 64;
    // Optional, with residuals: the same two parts token after token (2 * cols bytes each), per
    // run of 8 inputs its 8 values then its 8 residuals (made by interleaveInput). The AVX-512
    // prompt tile reads this, from one pointer per token; without it the parts are read apart.
    const int8_t* interleaved = nullptr;
};

// Values and residuals of `count` consecutive inputs (a multiple of 8, starting on a run) into
// the interleaved form above; out points at the first run's 16 bytes.
void interleaveInput(const int8_t* values, const int8_t* residuals, int count, int8_t* out);

// One token: values (cols), steps and sums (cols / groupSize each), and residuals (cols) unless
// nullptr. An all-zero (or not finite, or below about 1e-34) group gets step 0 and zero values.
// Groups are independent: a range of them may be quantised on its own. The reference of
// StepKernels::quantise.
void quantiseInput(const float* x, int cols, int groupSize, int8_t* values, float* steps, float* sums,
                   int8_t* residuals = nullptr);

// A QuantMatrix reordered once for integer dot products over 16 rows at a time. Rows are padded
// to a multiple of 16 with zero weights, scales and biases. Per block of 16 rows, per group,
// each run of 8 inputs is 64 bytes: byte 4j + i holds q(row j, input 8c + i) in its low nibble and
// q(row j, input 8c + 4 + i) in its high one (i < 4, j < 16); after the group's runs come the 16
// rows' scales, then their biases (the source's F16 or BF16 bits). Still 4 bits a weight.
struct PackedQuantMatrix {
    static constexpr int kRows = 16;
    std::shared_ptr<unsigned char> storage;  // 64-byte aligned
    const unsigned char* data = nullptr;
    bool bfloat16 = false;
    int rows = 0;
    int cols = 0;
    int groupSize = 64;

    int groups() const { return cols / groupSize; }
    int blocks() const { return (rows + kRows - 1) / kRows; }
    size_t groupBytes() const { return size_t(groupSize) * 8 + 64; }
    size_t blockBytes() const { return groupBytes() * size_t(groups()); }
    const unsigned char* group(int block, int g) const
    {
        return data + size_t(block) * blockBytes() + size_t(g) * groupBytes();
    }
    // Read back from the packed layout (tests).
    int value(int row, int col) const;
    uint16_t scaleBits(int row, int g) const;
    uint16_t biasBits(int row, int g) const;

    static PackedQuantMatrix pack(const QuantMatrix& m);
};

// Products of packed matrices with inputs in 8 bits (or two 8-bit parts). Per row and token,
// each group's exact integer sum s (with residuals: 254 * s1 + s2) goes in as
// acc = fma(float(s), scale * step, acc), and the biases as
// bacc = fma(bias, sum, bacc), group after group; the row's value is acc + bacc. Every path
// does exactly these float operations, so all give the same bits for any number of tokens.
struct QuantByteKernels {
    const char* name;
    // y[t * ldy + r] = row r of W . token t for t < in.tokens and r in [r0, r1); r0 is a
    // multiple of 16. Writes nothing else.
    void (*product)(const PackedQuantMatrix& w, const QuantInput& in, int r0, int r1, float* y, int ldy);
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
    // When set, every product of the model (prompt, one token, the output head) uses these
    // over its repacked matrices, on inputs in two 8-bit parts, instead of any of the above.
    const QuantByteKernels* bytes = nullptr;
};

namespace QuantKernelSet {
// Plain C++ in float; the reference the processor paths are tested against.
const QuantKernels& portable();
// Plain C++ with the 8-bit products on inputs in two parts; the reference of those paths.
const QuantKernels& portableBytes();
// The fastest path this processor runs: on x86-64 the 8-bit products on inputs in two parts
// (AVX-512 VNNI, else AVX2+FMA+F16C); on aarch64 the same with SDOT where the processor has it,
// else NEON in float; nullptr on any other processor.
const QuantKernels* processor();
// Every vector path this processor runs, fastest first (on x86-64 the AVX2 float path last);
// for tests and benchmarks.
std::vector<const QuantKernels*> processorPaths();
// Whether processor() exists; cheap.
bool hasProcessorPath();
}  // namespace QuantKernelSet

// Scalar conversions shared by the kernels.
float quantHalfToFloat(uint16_t bits);
float quantBfloat16ToFloat(uint16_t bits);
