// Plain kernel tables without Qt or the model, so that they also build and run for other
// processors (tools/aarch64-kernel-tests.sh).
#include "lm/QuantKernels.h"
#include "lm/StepKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

uint32_t bitsOf(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// A random quantised matrix with its storage.
struct RandomMatrix {
    std::vector<uint32_t> packed;
    std::vector<uint16_t> scales, biases;
    QuantMatrix m;

    RandomMatrix(int rows, int cols, int group, bool bfloat16, unsigned seed)
    {
        std::mt19937 rng(seed);
        packed.resize(size_t(rows) * size_t(cols / 8));
        for (uint32_t& w : packed)
            w = rng();
        std::uniform_real_distribution<float> scale(0.005f, 0.05f), bias(-0.4f, -0.01f);
        auto store = [&](float v) -> uint16_t {
            if (bfloat16) {
                uint32_t b = bitsOf(v);
                return uint16_t(b >> 16);
            }
            // Small normal numbers: exponent and ten mantissa bits of a half.
            const int e = int((bitsOf(v) >> 23) & 0xFF) - 127 + 15;
            return uint16_t(((bitsOf(v) >> 31) << 15) | (uint32_t(e) << 10) | ((bitsOf(v) >> 13) & 0x3FF));
        };
        const size_t groups = size_t(rows) * size_t(cols / group);
        for (size_t i = 0; i < groups; ++i) {
            scales.push_back(store(scale(rng)));
            biases.push_back(store(bias(rng)));
        }
        m = {packed.data(), scales.data(), biases.data(), bfloat16, rows, cols, group};
    }
};

std::vector<float> randomVector(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

std::vector<float> arranged(const QuantKernels& k, const std::vector<float>& x, int cols)
{
    std::vector<float> out(x.size());
    for (size_t r = 0; r < x.size() / size_t(cols); ++r)
        k.arrange(x.data() + r * size_t(cols), cols, out.data() + r * size_t(cols));
    return out;
}

std::vector<float> groupSums(const std::vector<float>& x, int group)
{
    std::vector<float> sums(x.size() / size_t(group), 0.0f);
    for (size_t i = 0; i < x.size(); ++i)
        sums[i / size_t(group)] += x[i];
    return sums;
}

}  // namespace

// Every processor path agrees with the portable one: dequantisation exactly, products to float
// rounding, for each group size and scale type, with row and token counts that leave tails.
TEST(QuantKernels, ProcessorPathMatchesPortable)
{
    if (QuantKernelSet::processorPaths().empty())
        GTEST_SKIP() << "no processor path on this machine";
    EXPECT_EQ(QuantKernelSet::processor(), QuantKernelSet::processorPaths().front());
    const QuantKernels& plain = QuantKernelSet::portable();
    for (const QuantKernels* fast : QuantKernelSet::processorPaths()) {
    SCOPED_TRACE(fast->name);
    struct Case {
        int group;
        bool bfloat16;
        int rows, cols;
    };
    for (const Case c : {Case{32, false, 37, 96}, Case{64, true, 29, 256}, Case{128, false, 13, 384}, Case{64, false, 1, 64}}) {
        SCOPED_TRACE(testing::Message() << "group " << c.group << " bf16 " << c.bfloat16 << " rows " << c.rows);
        RandomMatrix rm(c.rows, c.cols, c.group, c.bfloat16, unsigned(c.rows * 7 + c.group));
        const QuantMatrix& m = rm.m;

        std::vector<float> natural(size_t(c.rows) * size_t(c.cols)), fastRows(natural.size());
        plain.dequantize(m, 0, c.rows, natural.data());
        fast->dequantize(m, 0, c.rows, fastRows.data());
        const std::vector<float> expectedRows = arranged(*fast, natural, c.cols);
        for (size_t i = 0; i < natural.size(); ++i)
            ASSERT_EQ(bitsOf(fastRows[i]), bitsOf(expectedRows[i])) << "value " << i;

        const std::vector<float> x = randomVector(size_t(c.cols), 5);
        const std::vector<float> sums = groupSums(x, c.group);
        std::vector<float> yPlain(size_t(c.rows)), yFast(size_t(c.rows));
        plain.matVec(m, x.data(), sums.data(), 0, c.rows, yPlain.data());
        const std::vector<float> xa = arranged(*fast, x, c.cols);
        fast->matVec(m, xa.data(), sums.data(), 0, c.rows, yFast.data());
        // A partial range writes only its own rows.
        std::vector<float> yPart(size_t(c.rows), -1.0f);
        fast->matVec(m, xa.data(), sums.data(), c.rows / 2, c.rows, yPart.data());
        for (int r = 0; r < c.rows; ++r) {
            EXPECT_NEAR(yFast[size_t(r)], yPlain[size_t(r)], 2e-4f * (1.0f + std::fabs(yPlain[size_t(r)]))) << "row " << r;
            if (r >= c.rows / 2) {
                EXPECT_EQ(yPart[size_t(r - c.rows / 2)], yFast[size_t(r)]);
            }
        }

        for (int tokens : {1, 3, 4, 9}) {
            const std::vector<float> xs = randomVector(size_t(tokens) * size_t(c.cols), unsigned(tokens));
            std::vector<float> tPlain(size_t(tokens) * size_t(c.rows)), tFast(tPlain.size());
            plain.dotTile(xs.data(), tokens, natural.data(), c.rows, c.cols, tPlain.data(), c.rows);
            const std::vector<float> xsa = arranged(*fast, xs, c.cols);
            fast->dotTile(xsa.data(), tokens, fastRows.data(), c.rows, c.cols, tFast.data(), c.rows);
            for (size_t i = 0; i < tPlain.size(); ++i)
                ASSERT_NEAR(tFast[i], tPlain[i], 2e-4f * (1.0f + std::fabs(tPlain[i]))) << tokens << " tokens, " << i;
            // One token's numbers do not depend on the tokens next to it.
            std::vector<float> single(size_t(c.rows));
            fast->dotTile(xsa.data() + size_t(tokens - 1) * size_t(c.cols), 1, fastRows.data(), c.rows, c.cols,
                          single.data(), c.rows);
            for (int r = 0; r < c.rows; ++r)
                ASSERT_EQ(single[size_t(r)], tFast[size_t(tokens - 1) * size_t(c.rows) + size_t(r)]);
        }
    }
    }
}

// The prompt path (dequantised tiles) and the one-token path compute the same product.
TEST(QuantKernels, TilesAgreeWithTheFusedProduct)
{
    std::vector<const QuantKernels*> paths = QuantKernelSet::processorPaths();
    paths.push_back(&QuantKernelSet::portable());
    for (const QuantKernels* k : paths) {
        SCOPED_TRACE(k->name);
        RandomMatrix rm(50, 192, 64, false, 11);
        const std::vector<float> x = randomVector(192, 3);
        const std::vector<float> xa = arranged(*k, x, 192), sums = groupSums(x, 64);
        std::vector<float> fused(50), rows(50 * 192), tiled(50);
        k->matVec(rm.m, xa.data(), sums.data(), 0, 50, fused.data());
        k->dequantize(rm.m, 0, 50, rows.data());
        k->dotTile(xa.data(), 1, rows.data(), 50, 192, tiled.data(), 50);
        for (int r = 0; r < 50; ++r)
            EXPECT_NEAR(tiled[size_t(r)], fused[size_t(r)], 2e-4f * (1.0f + std::fabs(fused[size_t(r)])));
    }
}

namespace {

// Inputs with a wide spread of magnitudes, an all-zero group and an outlier, as activations have.
std::vector<float> activations(int tokens, int cols, int group, unsigned seed)
{
    std::vector<float> x = randomVector(size_t(tokens) * size_t(cols), seed);
    for (int t = 0; t < tokens; ++t) {
        float* row = x.data() + size_t(t) * size_t(cols);
        for (int k = 0; k < cols; ++k)
            row[k] *= float(1 + (k * 7 + t) % 5);
        row[(t * 13) % cols] = 40.0f;
        if (cols / group > 1)
            std::fill(row + group, row + 2 * group, 0.0f);
    }
    return x;
}

}  // namespace

namespace {

// Tokens quantised with the shared function (in 8 bits or two 8-bit parts), and their view.
struct Quantised {
    std::vector<int8_t> values, residuals;
    std::vector<float> steps, sums;
    QuantInput in;
    Quantised(const std::vector<float>& x, int tokens, int cols, int group, bool twoParts)
        : values(size_t(tokens) * size_t(cols)), residuals(twoParts ? values.size() : 0),
          steps(size_t(tokens) * size_t(cols / group)), sums(steps.size())
    {
        const int groups = cols / group;
        for (int t = 0; t < tokens; ++t)
            quantiseInput(x.data() + size_t(t) * size_t(cols), cols, group, values.data() + size_t(t) * size_t(cols),
                          steps.data() + size_t(t) * size_t(groups), sums.data() + size_t(t) * size_t(groups),
                          twoParts ? residuals.data() + size_t(t) * size_t(cols) : nullptr);
        in = {values.data(), twoParts ? residuals.data() : nullptr, steps.data(), sums.data(), tokens, cols, group};
    }
};

struct IntegerCase {
    int group;
    bool bfloat16;
    int rows, cols;
};
// Row counts that leave part of a block of 16, every group size and both scale types.
const IntegerCase kIntegerCases[] = {{32, false, 37, 96}, {64, true, 70, 1280}, {128, false, 13, 384},
                                     {64, false, 5, 64},  {32, true, 33, 2080}, {128, true, 48, 256}};

}  // namespace

// Repacking is a reordering: every weight, scale and bias reads back from the packed layout,
// padding rows are zero, and the data is aligned for whole-register loads.
TEST(QuantKernels, PackingKeepsEveryWeightScaleAndBias)
{
    for (const IntegerCase c : kIntegerCases) {
        SCOPED_TRACE(testing::Message() << "group " << c.group << " rows " << c.rows << " cols " << c.cols);
        RandomMatrix rm(c.rows, c.cols, c.group, c.bfloat16, unsigned(c.rows + c.cols));
        const PackedQuantMatrix p = PackedQuantMatrix::pack(rm.m);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p.data) % 64, 0u);
        EXPECT_EQ(p.blocks(), (c.rows + 15) / 16);
        EXPECT_EQ(p.blockBytes() * size_t(p.blocks()),
                  size_t(p.blocks()) * 16 * (size_t(c.cols) / 2 + size_t(c.cols / c.group) * 4)) << "not 4 bits a weight";
        EXPECT_EQ(p.bfloat16, c.bfloat16);
        for (int r = 0; r < p.blocks() * 16; ++r) {
            for (int k = 0; k < c.cols; ++k) {
                const int expected = r < c.rows ? int((rm.packed[size_t(r) * size_t(c.cols / 8) + size_t(k / 8)] >> (4 * (k % 8))) & 0xF) : 0;
                ASSERT_EQ(p.value(r, k), expected) << "row " << r << " input " << k;
            }
            for (int g = 0; g < c.cols / c.group; ++g) {
                const size_t at = size_t(r) * size_t(c.cols / c.group) + size_t(g);
                ASSERT_EQ(p.scaleBits(r, g), r < c.rows ? rm.scales[at] : 0) << "row " << r << " group " << g;
                ASSERT_EQ(p.biasBits(r, g), r < c.rows ? rm.biases[at] : 0) << "row " << r << " group " << g;
            }
        }
    }
}

// Each group in 8 bits of its largest magnitude, rounded to nearest with ties to even; groups
// of zeros, infinities or NaN contribute nothing through their values.
TEST(QuantKernels, QuantisesEachGroupOfInputs)
{
    std::vector<float> x(128, 0.0f);
    // Group 0: largest 127, so the step is 1 and the values are x rounded.
    const float group0[] = {127.0f, 2.5f, 3.5f, -2.5f, -0.5f, 0.5f, 1.5f, -126.6f, 0.49f};
    std::copy(std::begin(group0), std::end(group0), x.begin());
    // Group 1 stays zero; group 2 has an infinity, group 3 a NaN.
    x[64] = INFINITY;
    x[65] = 1.0f;
    x[96] = NAN;
    for (int k = 16; k < 32; ++k)
        x[size_t(k)] = float(k) * 0.25f;
    std::vector<int8_t> q(128, 99);
    float steps[4], sums[4];
    quantiseInput(x.data(), 128, 32, q.data(), steps, sums);
    const int expected[] = {127, 2, 4, -2, 0, 0, 2, -127, 0};
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(q[size_t(k)], expected[k]) << "value " << k;
    EXPECT_EQ(steps[0], 1.0f);
    // The sum in its fixed order: inputs 16 apart first, then lanes pairwise.
    float lanes[16] = {};
    for (int k = 0; k < 32; ++k)
        lanes[k % 16] += x[size_t(k)];
    for (int width = 8; width >= 1; width /= 2)
        for (int j = 0; j < width; ++j)
            lanes[j] += lanes[j + width];
    EXPECT_EQ(bitsOf(sums[0]), bitsOf(lanes[0]));
    EXPECT_NEAR(sums[0], 127.0f + 2.5f + 3.5f - 2.5f - 0.5f + 0.5f + 1.5f - 126.6f + 0.49f + 0.25f * (16 + 31) * 8, 1e-4);
    EXPECT_EQ(steps[1], 0.0f);
    EXPECT_EQ(sums[1], 0.0f);
    EXPECT_EQ(steps[2], 0.0f);
    EXPECT_TRUE(std::isinf(sums[2]));
    EXPECT_EQ(steps[3], 0.0f);
    EXPECT_TRUE(std::isnan(sums[3]));
    for (int k = 32; k < 128; ++k)
        ASSERT_EQ(q[size_t(k)], 0) << "value " << k;

    // In two parts: 254 * value + residual, both within +-127, is x in steps of 1 / 32258 of the
    // largest magnitude; the ties of both roundings are exact.
    std::vector<int8_t> r2(128, 99);
    quantiseInput(x.data(), 128, 32, q.data(), steps, sums, r2.data());
    EXPECT_EQ(steps[0], 127.0f / 32258.0f);
    // 2.5 -> 635 = 254 * 2 + 127; -2.5 -> -635; 1.5 -> 381 = 254 * 2 - 127; 0.5 -> 127.
    const int wholes[] = {32258, 635, 889, -635, -127, 127, 381, -32156, 124};
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(254 * q[size_t(k)] + r2[size_t(k)], wholes[k]) << "value " << k;
        EXPECT_LE(std::abs(int(r2[size_t(k)])), 127) << "value " << k;
    }
    EXPECT_EQ(steps[1], 0.0f);
    for (int k = 32; k < 128; ++k)
        ASSERT_EQ(q[size_t(k)] | r2[size_t(k)], 0) << "value " << k;

    // A group so small that 32258 over its largest magnitude is no float counts as zero in two
    // parts (zeros beside it used to become garbage); in 8 bits it is still quantised.
    std::vector<float> tiny(32, 0.0f);
    const float small = std::ldexp(1.0f, -115);  // 2.4e-35
    tiny[0] = small;
    tiny[1] = -small / 2;
    tiny[5] = std::numeric_limits<float>::denorm_min();
    std::fill(q.begin(), q.end(), int8_t(99));
    std::fill(r2.begin(), r2.end(), int8_t(99));
    quantiseInput(tiny.data(), 32, 32, q.data(), steps, sums, r2.data());
    EXPECT_EQ(steps[0], 0.0f);
    EXPECT_EQ(sums[0], small / 2);
    for (int k = 0; k < 32; ++k)
        ASSERT_EQ(q[size_t(k)] | r2[size_t(k)], 0) << "value " << k;
    quantiseInput(tiny.data(), 32, 32, q.data(), steps, sums);
    EXPECT_EQ(steps[0], small / 127.0f);
    EXPECT_EQ(q[0], 127);
    EXPECT_EQ(q[1], -64);  // -63.5, a tie, goes to the even neighbour
    for (int k = 2; k < 32; ++k)
        ASSERT_EQ(q[size_t(k)], 0) << "value " << k;

    // Random groups: within half a step, the largest at +-127.
    const std::vector<float> r = activations(1, 256, 64, 4);
    std::vector<int8_t> rq(256);
    float rs[4], rsum[4];
    quantiseInput(r.data(), 256, 64, rq.data(), rs, rsum);
    for (int g = 0; g < 4; ++g) {
        float largest = 0;
        for (int k = g * 64; k < (g + 1) * 64; ++k)
            largest = std::max(largest, std::fabs(r[size_t(k)]));
        EXPECT_EQ(rs[g], largest / 127.0f);
        bool sawTop = largest == 0.0f;
        for (int k = g * 64; k < (g + 1) * 64; ++k) {
            ASSERT_LE(std::fabs(double(rq[size_t(k)]) * rs[g] - r[size_t(k)]), 0.5 * rs[g] * 1.0001 + 1e-30) << k;
            sawTop |= std::abs(int(rq[size_t(k)])) == 127;
        }
        EXPECT_TRUE(sawTop) << "group " << g;
    }
    std::vector<int8_t> rr(256);
    quantiseInput(r.data(), 256, 64, rq.data(), rs, rsum, rr.data());
    for (int k = 0; k < 256; ++k) {
        const double step = rs[k / 64];
        ASSERT_LE(std::abs(int(rr[size_t(k)])), 127) << k;
        ASSERT_LE(std::fabs((254.0 * rq[size_t(k)] + rr[size_t(k)]) * step - r[size_t(k)]), 0.5 * step * 1.01 + 1e-30) << k;
    }
}

// Every vector path gives exactly the portable integer path's bits, for any number of tokens,
// writing only the rows asked for; a token's numbers do not depend on the tokens beside it.
TEST(QuantKernels, BytePathsMatchThePortableOneBitForBit)
{
    std::vector<const QuantKernels*> paths;
    for (const QuantKernels* k : QuantKernelSet::processorPaths())
        if (k->bytes)
            paths.push_back(k);
    if (paths.empty())
        GTEST_SKIP() << "no 8-bit path on this processor";
    const QuantByteKernels& plain = *QuantKernelSet::portableBytes().bytes;
    for (const QuantKernels* k : paths)
    for (const bool twoParts : {true, false}) {
        SCOPED_TRACE(testing::Message() << k->name << (twoParts ? " two parts" : " 8 bits"));
        for (const IntegerCase c : kIntegerCases) {
            SCOPED_TRACE(testing::Message() << "group " << c.group << " bf16 " << c.bfloat16 << " rows " << c.rows);
            RandomMatrix rm(c.rows, c.cols, c.group, c.bfloat16, unsigned(c.rows * 3 + c.cols));
            const PackedQuantMatrix p = PackedQuantMatrix::pack(rm.m);
            for (int tokens = 1; tokens <= 9; ++tokens) {
                SCOPED_TRACE(testing::Message() << tokens << " tokens");
                const std::vector<float> x = activations(tokens, c.cols, c.group, unsigned(tokens));
                const Quantised q(x, tokens, c.cols, c.group, twoParts);
                const int ldy = c.rows + 3;
                std::vector<float> expected(size_t(tokens) * size_t(ldy), -7.0f), got(expected);
                plain.product(p, q.in, 0, c.rows, expected.data(), ldy);
                k->bytes->product(p, q.in, 0, c.rows, got.data(), ldy);
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(bitsOf(got[i]), bitsOf(expected[i])) << "token " << i / size_t(ldy) << " row " << i % size_t(ldy);
                // The same inputs handed over already interleaved, as the model does for a prompt.
                if (twoParts) {
                    std::vector<int8_t> interleaved(size_t(tokens) * size_t(c.cols) * 2);
                    for (int t = 0; t < tokens; ++t)
                        interleaveInput(q.in.values + size_t(t) * size_t(c.cols), q.in.residuals + size_t(t) * size_t(c.cols),
                                        c.cols, interleaved.data() + size_t(t) * size_t(c.cols) * 2);
                    QuantInput withInterleaved = q.in;
                    withInterleaved.interleaved = interleaved.data();
                    std::vector<float> again(got.size(), -7.0f);
                    k->bytes->product(p, withInterleaved, 0, c.rows, again.data(), ldy);
                    for (size_t i = 0; i < again.size(); ++i)
                        ASSERT_EQ(bitsOf(again[i]), bitsOf(expected[i])) << "interleaved, token " << i / size_t(ldy) << " row " << i % size_t(ldy);
                }
                // From the second block on: the rows before stay untouched.
                if (c.rows > 16) {
                    std::vector<float> part(got.size(), -7.0f);
                    k->bytes->product(p, q.in, 16, c.rows, part.data(), ldy);
                    for (size_t i = 0; i < part.size(); ++i) {
                        const size_t r = i % size_t(ldy);
                        ASSERT_EQ(bitsOf(part[i]), bitsOf(r >= 16 ? expected[i] : -7.0f)) << "token " << i / size_t(ldy) << " row " << r;
                    }
                }
                const Quantised last(std::vector<float>(x.end() - c.cols, x.end()), 1, c.cols, c.group, twoParts);
                std::vector<float> alone(size_t(c.rows));
                k->bytes->product(p, last.in, 0, c.rows, alone.data(), c.rows);
                for (int r = 0; r < c.rows; ++r)
                    ASSERT_EQ(bitsOf(alone[size_t(r)]), bitsOf(expected[size_t(tokens - 1) * size_t(ldy) + size_t(r)])) << "row " << r;
            }
        }
    }
}

// The portable 8-bit product against the float64 product of the dequantised weights with
// the unrounded inputs. The bound: each input is off by at most half its group's step d (1/127
// of the largest magnitude, or 1/32258 in two parts), so a row's group is off by at most
// |scale| * d / 2 * (sum of its q) -- the biases multiply the exact sums of x and add nothing.
// Float rounding adds at most (groups + groupSize + 4) units of 2^-24 of the terms' magnitudes
// (the sums of x, scale * step, the whole number as a float, the fused chains).
TEST(QuantKernels, PortableByteProductIsWithinItsBound)
{
    const QuantByteKernels& plain = *QuantKernelSet::portableBytes().bytes;
    for (const bool twoParts : {false, true})
    for (const IntegerCase c : kIntegerCases) {
        SCOPED_TRACE(twoParts ? "two parts" : "8 bits");
        SCOPED_TRACE(testing::Message() << "group " << c.group << " bf16 " << c.bfloat16 << " rows " << c.rows);
        RandomMatrix rm(c.rows, c.cols, c.group, c.bfloat16, unsigned(c.rows * 5 + c.cols));
        const PackedQuantMatrix p = PackedQuantMatrix::pack(rm.m);
        std::vector<float> natural(size_t(c.rows) * size_t(c.cols));
        QuantKernelSet::portable().dequantize(rm.m, 0, c.rows, natural.data());
        const int tokens = 3, groups = c.cols / c.group;
        const std::vector<float> x = activations(tokens, c.cols, c.group, 21);
        const Quantised q(x, tokens, c.cols, c.group, twoParts);
        std::vector<float> y(size_t(tokens) * size_t(c.rows));
        plain.product(p, q.in, 0, c.rows, y.data(), c.rows);
        double worstShare = 0;
        for (int t = 0; t < tokens; ++t) {
            const float* xt = x.data() + size_t(t) * size_t(c.cols);
            for (int r = 0; r < c.rows; ++r) {
                double exact = 0, quantisation = 0, magnitude = 0;
                for (int g = 0; g < groups; ++g) {
                    const double s = std::fabs(double(rm.m.scale(r, g))), b = std::fabs(double(rm.m.bias(r, g)));
                    const double d = q.steps[size_t(t) * size_t(groups) + size_t(g)];
                    for (int k = g * c.group; k < (g + 1) * c.group; ++k) {
                        const double v = p.value(r, k);
                        exact += double(natural[size_t(r) * size_t(c.cols) + size_t(k)]) * double(xt[k]);
                        quantisation += s * v * d / 2;
                        magnitude += s * v * std::fabs(double(xt[k])) + s * v * d + b * std::fabs(double(xt[k]));
                    }
                }
                const double bound = quantisation + double(groups + c.group + 4) * 0x1p-24 * magnitude;
                const double error = std::fabs(double(y[size_t(t) * size_t(c.rows) + size_t(r)]) - exact);
                ASSERT_LE(error, bound) << "token " << t << " row " << r;
                worstShare = std::max(worstShare, error / bound);
            }
        }
        // The bound is not so loose that it would pass a product with a dropped input.
        if (!twoParts) {
            EXPECT_GT(worstShare, 0.02);
        }
    }
}
