#include "LmFixtures.h"

#include "lm/QwenModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

// The published layout: eight values per word, lowest bits first, value = scale * q + bias.
TEST(QuantKernels, DequantisesTheFixtureRowsBitExactly)
{
    for (const QString name : {QStringLiteral("qwen2-tiny"), QStringLiteral("qwen3-tiny")}) {
        SCOPED_TRACE(name.toStdString());
        auto container = LmFixtures::load(name);
        const QJsonObject probe = LmFixtures::reference(name).value(QLatin1String("dequantised")).toObject();
        const QuantMatrix* m = LmFixtures::model(*container).network().matrix(
            probe.value(QLatin1String("tensor")).toString().toStdString());
        ASSERT_NE(m, nullptr);
        const int row = probe.value(QLatin1String("row")).toInt();
        std::vector<float> values(size_t(m->cols));
        QuantKernelSet::portable().dequantize(*m, row, row + 1, values.data());
        const std::vector<double> expected = LmFixtures::numbers(probe.value(QLatin1String("bits")));
        ASSERT_EQ(expected.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(bitsOf(values[i]), uint32_t(expected[i])) << "value " << i;
    }
}

// Every processor path agrees with the portable one: dequantisation exactly, products to float
// rounding, for each group size and scale type, with row and token counts that leave tails.
TEST(QuantKernels, ProcessorPathMatchesPortable)
{
    const QuantKernels* fast = QuantKernelSet::processor();
    if (!fast)
        GTEST_SKIP() << "no processor path on this machine";
    const QuantKernels& plain = QuantKernelSet::portable();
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
            if (r >= c.rows / 2)
                EXPECT_EQ(yPart[size_t(r - c.rows / 2)], yFast[size_t(r)]);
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

// The prompt path (dequantised tiles) and the one-token path compute the same product.
TEST(QuantKernels, TilesAgreeWithTheFusedProduct)
{
    for (const QuantKernels* k : {&QuantKernelSet::portable(), QuantKernelSet::processor()}) {
        if (!k)
            continue;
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
