// The one-row kernels against a float64 product and against each other, on shapes that leave
// remainders in every loop (odd widths, row counts not a multiple of four, partial column ranges).
// Plain kernel tables without Qt, so that they also build and run for other processors
// (tools/aarch64-kernel-tests.sh).
#include "speech/whisper/VectorKernels.h"

#include "KernelTestData.h"
#include "modelfiles/HalfFloat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using KernelTestData::exactDot;
using KernelTestData::HalfWeights;
using KernelTestData::randomVector;

// A matrix of `out` rows by `in` columns, plus the half-open output range [c0, c1) a kernel is
// asked to fill. Output c is row c of the row-major weights, so c0 > 0 or c1 < out leaves outputs
// that must stay untouched.
struct Shape {
    int out, in, c0, c1;
};

// Gathers the float matrix-vector kernels this processor can run. The portable one always comes
// first, so results[0] in the tests below is the reference the faster kernels are compared
// against. The AVX2 and AVX-512 versions are added only when detected at run time.
std::vector<VectorKernels::MatrixVector> kernels()
{
    std::vector<VectorKernels::MatrixVector> k{&VectorKernels::matrixVectorPortable};
    if (VectorKernels::hasAvx2())
        k.push_back(&VectorKernels::matrixVectorAvx2);
    if (VectorKernels::hasAvx512())
        k.push_back(&VectorKernels::matrixVectorAvx512);
    return k;
}

}  // namespace

// For each shape, every available kernel runs on the same random data, with and without bias. Each
// output is checked against the reference product, and then every faster kernel is checked against
// the portable one.
TEST(MatrixVector, EveryKernelMatchesExactProductOnOddShapes)
{
    if (!VectorKernels::hasAvx2())
        GTEST_LOG_(INFO) << "no AVX2 here: only the portable path is checked";
    // Widths such as 17, 47, 63, 65 and 1023 leave a tail after any vector loop, and row counts
    // such as 13 or 51 are not multiples of four. Shapes like {64, 1536, 3, 61} clip the output
    // range at both ends.
    const Shape shapes[] = {{1, 1, 0, 1},     {3, 7, 0, 3},      {5, 8, 1, 5},    {9, 17, 2, 9},   {13, 384, 0, 13},
                            {64, 1536, 3, 61}, {51, 31, 0, 51}, {7, 1023, 0, 7}, {6, 16, 0, 6},   {11, 32, 1, 10},
                            {10, 47, 0, 10},   {9, 63, 0, 9},   {5, 65, 0, 5}};
    // A fixed seed keeps the data, and so any failure, reproducible from run to run.
    std::mt19937 rng(7);
    for (const Shape& s : shapes) {
        const std::vector<float> w = randomVector(rng, size_t(s.out) * s.in);
        const std::vector<float> x = randomVector(rng, size_t(s.in));
        const std::vector<float> bias = randomVector(rng, size_t(s.out));
        for (const bool withBias : {false, true}) {
            std::vector<std::vector<float>> results;
            for (VectorKernels::MatrixVector kernel : kernels()) {
                // Sentinels outside [c0, c1) must survive: the range is a thread's share of the output.
                std::vector<float> y(size_t(s.out), -999.0f);
                // Without bias the kernel gets nullptr and must add nothing.
                kernel(x.data(), w.data(), s.in, withBias ? bias.data() : nullptr, s.c0, s.c1, y.data());
                for (int c = 0; c < s.out; ++c) {
                    if (c < s.c0 || c >= s.c1) {
                        EXPECT_EQ(y[size_t(c)], -999.0f) << "column " << c << " outside the range was written";
                        continue;
                    }
                    // The expected value for output c is the product of row c (starting at offset
                    // c * in) with x, plus bias[c] when bias is in use.
                    const double expected = exactDot(w.data() + size_t(c) * s.in, x.data(), s.in) + (withBias ? bias[size_t(c)] : 0.0);
                    // The tolerance grows with sqrt(in), since round-off in a sum of `in` float
                    // terms grows with length. For example, in = 1536 allows about 3.9e-4, and in
                    // = 1 allows 1.1e-5.
                    EXPECT_NEAR(y[size_t(c)], expected, 1e-5 * std::sqrt(double(s.in)) + 1e-6)
                        << "shape " << s.out << "x" << s.in << " column " << c;
                }
                // Outputs outside [c0, c1) still hold the sentinel, and the comparison below looks
                // only inside the range.
                results.push_back(y);
            }
            // The fast path and the portable one agree to float round-off.
            for (size_t k = 1; k < results.size(); ++k)
                for (int c = s.c0; c < s.c1; ++c)
                    EXPECT_NEAR(results[k][size_t(c)], results[0][size_t(c)], 1e-5 * std::sqrt(double(s.in)));
        }
    }
}

// The same checks for kernels whose weights are 16-bit halves. The reference uses exactW, the
// float weights that HalfWeights keeps alongside the 16-bit ones. Bias is always passed here.
TEST(MatrixVector, HalfWeightKernelsMatchExactProductOnOddShapes)
{
    const Shape shapes[] = {{1, 1, 0, 1},   {3, 7, 0, 3},    {6, 9, 1, 6},    {13, 384, 0, 13}, {21, 1535, 2, 19},
                            {7, 33, 3, 4},  {6, 16, 0, 6},   {11, 32, 1, 10}, {10, 47, 0, 10},  {9, 63, 0, 9},
                            {5, 65, 0, 5},  {17, 1536, 0, 17}};
    std::vector<VectorKernels::MatrixVectorHalf> kernels{&VectorKernels::matrixVectorHalfPortable};
    if (VectorKernels::hasAvx2())
        kernels.push_back(&VectorKernels::matrixVectorHalfAvx2);
    // The plain and streaming AVX-512 kernels share one check, so on a processor without AVX-512
    // neither runs, and the log says so.
    if (VectorKernels::hasAvx512()) {
        kernels.push_back(&VectorKernels::matrixVectorHalfAvx512);
        kernels.push_back(&VectorKernels::matrixVectorHalfStreamAvx512);
    } else
        GTEST_LOG_(INFO) << "no AVX-512 here: its kernels are not checked";
    std::mt19937 rng(5);
    for (const Shape& s : shapes) {
        const HalfWeights hw(rng, size_t(s.out) * s.in);
        const std::vector<uint16_t>& w = hw.w;
        const std::vector<float>& exactW = hw.exactW;
        const std::vector<float> x = randomVector(rng, size_t(s.in));
        const std::vector<float> bias = randomVector(rng, size_t(s.out));
        std::vector<std::vector<float>> results;
        for (VectorKernels::MatrixVectorHalf kernel : kernels) {
            std::vector<float> y(size_t(s.out), -999.0f);
            kernel(x.data(), w.data(), s.in, bias.data(), s.c0, s.c1, y.data());
            for (int c = 0; c < s.out; ++c) {
                if (c < s.c0 || c >= s.c1) {
                    EXPECT_EQ(y[size_t(c)], -999.0f) << "column " << c << " outside the range was written";
                    continue;
                }
                const double expected = exactDot(exactW.data() + size_t(c) * s.in, x.data(), s.in) + bias[size_t(c)];
                EXPECT_NEAR(y[size_t(c)], expected, 1e-5 * std::sqrt(double(s.in)) + 1e-6)
                    << "shape " << s.out << "x" << s.in << " column " << c;
            }
            results.push_back(y);
        }
        // Every fast path agrees with the portable one to float round-off of a sum of `in` terms.
        for (size_t k = 1; k < results.size(); ++k)
            for (int c = s.c0; c < s.c1; ++c)
                EXPECT_NEAR(results[k][size_t(c)], results[0][size_t(c)], 1e-5 * std::sqrt(double(s.in)))
                    << "kernel " << k << " shape " << s.out << "x" << s.in << " column " << c;
    }
}

// Each input goes to half and back, and the round trip must give exactly the listed value. This
// pins down round-to-nearest-even, overflow to infinity and the handling of subnormals.
TEST(MatrixVector, HalfConversionRoundsToNearestEven)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in, out;
    };
    // 65504 is the largest finite half, and the step between halves there is 32, so 65520 is the
    // halfway point. 2^-26 lies below half of the smallest subnormal 2^-24, so it rounds to zero.
    const Case cases[] = {
        {0.0f, 0.0f},
        {1.0f, 1.0f},
        {-2.5f, -2.5f},
        {65504.0f, 65504.0f},
        {65519.0f, 65504.0f},                            // just under the halfway point to overflow
        {65520.0f, inf},                                 // halfway rounds to even: infinity
        {-1e9f, -inf},
        {1.0f + 1.0f / 2048.0f, 1.0f},                   // tie between 1 and 1 + 2^-10: even wins
        {1.0f + 3.0f / 2048.0f, 1.0f + 2.0f / 1024.0f},  // tie rounds up to the even neighbour
        {std::ldexp(1.0f, -24), std::ldexp(1.0f, -24)},  // smallest subnormal
        {std::ldexp(1.0f, -26), 0.0f},
        {std::ldexp(3.0f, -16), std::ldexp(3.0f, -16)},  // subnormal kept exactly
        {std::ldexp(1.0f, -14), std::ldexp(1.0f, -14)},  // smallest normal
        {inf, inf},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HalfFloat::fromHalf(VectorKernels::toHalf(c.in)), c.out) << "value " << c.in;
    // NaN is checked only for being NaN, not for particular bits. The sign of -0.0 is checked on
    // the bits because -0.0 == 0.0 as floats, so a value comparison would miss a lost sign.
    EXPECT_TRUE(std::isnan(HalfFloat::fromHalf(VectorKernels::toHalf(std::nanf("")))));
    EXPECT_EQ(VectorKernels::toHalf(-0.0f), 0x8000u);
}

// Softmax kernels run in place on lengths on both sides of 8 and 16, and on one long row. Scaling
// the inputs by up to 200 tests wide ranges of values.
TEST(Softmax, FastPathMatchesPortableOnOddLengthsAndWideRanges)
{
    std::mt19937 rng(3);
    for (const int n : {1, 7, 8, 9, 15, 16, 17, 31, 1500}) {
        for (const float spread : {1.0f, 30.0f, 200.0f}) {
            std::vector<float> row = randomVector(rng, size_t(n));
            for (float& v : row)
                v *= spread;
            std::vector<double> expected(row.size());
            // Subtracting the maximum keeps every exp in (0, 1], and accumulating in double gives
            // a near-exact normalizer.
            const double maximum = *std::max_element(row.begin(), row.end());
            double sum = 0.0;
            for (size_t j = 0; j < row.size(); ++j)
                sum += expected[j] = std::exp(double(row[j]) - maximum);
            for (double& e : expected)
                e /= sum;
            std::vector<VectorKernels::Softmax> kernels{&VectorKernels::softmaxPortable};
            if (VectorKernels::hasAvx2())
                kernels.push_back(&VectorKernels::softmaxAvx2);
            if (VectorKernels::hasAvx512())
                kernels.push_back(&VectorKernels::softmaxAvx512);
            for (VectorKernels::Softmax kernel : kernels) {
                std::vector<float> out = row;
                kernel(out.data(), n);
                for (int j = 0; j < n; ++j)
                    ASSERT_NEAR(out[size_t(j)], expected[size_t(j)], 1e-6 * std::max(1.0, expected[size_t(j)] * 4))
                        << "n " << n << " spread " << spread << " index " << j;
            }
        }
    }
}

// Every one of the 65536 bit patterns is widened. The 13 extra entries wrap through uint16_t to
// 0..12 and repeat the first patterns, which lengthens the run.
TEST(HalfWeights, WideningMatchesPortableOnEveryBitPattern)
{
    std::vector<uint16_t> all(65536 + 13);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = uint16_t(i);
    std::vector<VectorKernels::HalfToFloat> kernels{&VectorKernels::halfToFloatPortable};
    if (VectorKernels::hasAvx2())
        kernels.push_back(&VectorKernels::halfToFloatAvx2);
    // Odd starts and lengths leave a tail after the vector loop.
    for (const long start : {0L, 3L}) {
        // The lengths are 65549 from start 0 and 65546 from start 3, so the two runs end on
        // different tails.
        const long n = long(all.size()) - start;
        for (VectorKernels::HalfToFloat kernel : kernels) {
            // One extra slot holding -7 catches any write past n.
            std::vector<float> out(size_t(n) + 1, -7.0f);
            kernel(all.data() + start, n, out.data());
            for (long i = 0; i < n; ++i) {
                const float expected = HalfFloat::fromHalf(all[size_t(start + i)]);
                // NaN patterns only need to widen to some NaN, since fromHalf's NaN and the
                // kernel's NaN need not compare equal.
                if (std::isnan(expected))
                    ASSERT_TRUE(std::isnan(out[size_t(i)])) << "bits " << all[size_t(start + i)];
                else
                    ASSERT_EQ(out[size_t(i)], expected) << "bits " << all[size_t(start + i)];
            }
            EXPECT_EQ(out[size_t(n)], -7.0f) << "wrote past the end";
        }
    }
}

// GELU is compared with the exact erf formula on a fine grid over [-12, 12]. Extremes are added:
// signed zeros, tiny values and magnitudes where the result is essentially x or 0.
TEST(Activation, GeluMatchesExactErfOverTheWholeRange)
{
    std::vector<float> values;
    // The step of 0.00731 gives about 3,300 points that do not fall on round numbers.
    for (float v = -12.0f; v <= 12.0f; v += 0.00731f)
        values.push_back(v);
    for (const float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-6f, -1e-6f, 100.0f, -100.0f, 3e4f, -3e4f})
        values.push_back(v);
    std::vector<VectorKernels::Gelu> kernels{&VectorKernels::geluPortable};
    if (VectorKernels::hasAvx2())
        kernels.push_back(&VectorKernels::geluAvx2);
    for (VectorKernels::Gelu kernel : kernels) {
        std::vector<float> out = values;
        kernel(out.data(), long(out.size()));
        for (size_t i = 0; i < values.size(); ++i) {
            const double x = values[i];
            const double expected = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
            // The bound is absolute 3e-7 for |x| up to 1 and relative beyond that. For example, x
            // = 100 allows 3e-5.
            ASSERT_NEAR(out[i], expected, 3e-7 * std::max(1.0, std::abs(x))) << "x " << x;
        }
    }
}

// Narrowing must match toHalf bit for bit, so toHalf is the reference, and its rounding is fixed
// by HalfConversionRoundsToNearestEven.
TEST(HalfWeights, NarrowingMatchesPortableRounding)
{
    // Ties, subnormals, overflow to infinity and ordinary values, with a length that leaves a tail.
    std::vector<float> values = {0.0f, -0.0f, 1.0f + 1.0f / 2048.0f, 1.0f + 3.0f / 2048.0f, 65504.0f, 65519.0f,
                                 65520.0f, -1e9f, std::ldexp(1.0f, -24), std::ldexp(1.0f, -25), std::ldexp(3.0f, -26),
                                 std::ldexp(1.0f, -14), std::numeric_limits<float>::infinity()};
    std::mt19937 rng(37);
    // Five scales of 1001 random values, plus the 13 fixed values, give 5018 values. That count is
    // not a multiple of 8, which leaves a tail.
    for (const float scale : {1e-6f, 1e-3f, 1.0f, 100.0f, 3e4f}) {
        const std::vector<float> r = randomVector(rng, 1001);
        for (const float x : r)
            values.push_back(x * scale);
    }
    std::vector<VectorKernels::FloatToHalf> kernels{&VectorKernels::floatToHalfPortable};
    if (VectorKernels::hasAvx2())
        kernels.push_back(&VectorKernels::floatToHalfAvx2);
    for (VectorKernels::FloatToHalf kernel : kernels) {
        // The sentinel 0x1234 in the extra slot catches any write past the end.
        std::vector<uint16_t> out(values.size() + 1, 0x1234);
        kernel(values.data(), long(values.size()), out.data());
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(out[i], VectorKernels::toHalf(values[i])) << "value " << values[i];
        EXPECT_EQ(out[values.size()], 0x1234) << "wrote past the end";
        // NaN is narrowed on its own and only needs to come back as some NaN pattern. The list
        // above holds no NaN, so the bitwise loop never meets one.
        const float nan = std::nanf("");
        uint16_t bits = 0;
        kernel(&nan, 1, &bits);
        EXPECT_TRUE(std::isnan(HalfFloat::fromHalf(bits)));
    }
}
