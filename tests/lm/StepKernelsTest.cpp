#include "lm/StepKernels.h"

#include "lm/QuantKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

uint32_t bitsOf(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Every path: the portable one first.
std::vector<const StepKernels*> allPaths()
{
    std::vector<const StepKernels*> paths{&StepKernelSet::portable()};
    for (const StepKernels* k : StepKernelSet::processorPaths())
        paths.push_back(k);
    return paths;
}

// Distance from the exact value in units in the last place of a float there (subnormal results
// counted in the smallest subnormal).
double ulpError(float got, double exact)
{
    const double ulp = exact < double(std::numeric_limits<float>::min())
                           ? std::ldexp(1.0, -149)
                           : std::ldexp(1.0, std::ilogb(exact) - 23);
    return std::fabs(double(got) - exact) / ulp;
}

// Sample arguments: a dense sweep over the range where the result is neither 0 nor inf, with
// both ends of it included.
std::vector<float> sweep()
{
    std::vector<float> xs;
    for (float x = -104.5f; x <= 89.5f; x += 0.000731f)
        xs.push_back(x);
    for (float x : {-103.97f, -103.28f, -87.34f, -87.33f, -1e-7f, 1e-7f, 0.34657f, -0.34657f, 88.72f, 88.7228f, 88.7229f})
        xs.push_back(x);
    return xs;
}

}  // namespace

// The exponential is within 2 ulp of the true value over each range that matters (softmax
// arguments are at most 0; SwiGLU's reach both sides), subnormal results included, and right at
// the special values.
TEST(StepKernels, ExponentialIsAccurate)
{
    struct Range {
        const char* name;
        float from, to;
        double ulps;
    };
    const Range ranges[] = {
        {"near zero", -1.0f, 1.0f, 2.0},
        {"softmax", -30.0f, -1.0f, 2.0},
        {"small results", -87.33f, -30.0f, 2.0},
        {"subnormal results", -103.97f, -87.34f, 1.0},
        {"large results", 1.0f, 88.72f, 2.0},
    };
    for (const Range& r : ranges) {
        double worst = 0;
        float worstAt = 0;
        const float step = (r.to - r.from) / 200000.0f;
        for (float x = r.from; x <= r.to; x += step) {
            const double e = ulpError(stepExp(x), std::exp(double(x)));
            if (e > worst) {
                worst = e;
                worstAt = x;
            }
        }
        EXPECT_LE(worst, r.ulps) << r.name << ": worst at " << worstAt;
    }
    for (float x : sweep()) {
        if (std::exp(double(x)) > double(std::numeric_limits<float>::max())) {
            ASSERT_TRUE(std::isinf(stepExp(x))) << x;
        }
    }

    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x, expected;
    };
    const Case cases[] = {{-inf, 0.0f}, {-1e30f, 0.0f}, {-104.0f, 0.0f}, {-0.0f, 1.0f}, {0.0f, 1.0f},
                          {89.0f, inf}, {1e30f, inf},    {inf, inf}};
    for (const Case& c : cases)
        EXPECT_EQ(bitsOf(stepExp(c.x)), bitsOf(c.expected)) << c.x;
    EXPECT_TRUE(std::isnan(stepExp(std::numeric_limits<float>::quiet_NaN())));
    // The smallest results are subnormal, not flushed to zero.
    EXPECT_GT(stepExp(-103.0f), 0.0f);
    EXPECT_LT(stepExp(-103.0f), std::numeric_limits<float>::min());
}

// Every path gives the portable exponential's bits, for any length of array (tails included),
// and SwiGLU's bits likewise.
TEST(StepKernels, VectorPathsGiveThePortableBits)
{
    const std::vector<float> xs = sweep();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> specials{-inf, inf, std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f, 1e30f, -1e30f};
    std::mt19937 rng(4);
    std::normal_distribution<float> wide(0.0f, 12.0f);
    std::vector<float> gates(997), ups(997);
    for (size_t i = 0; i < gates.size(); ++i) {
        gates[i] = wide(rng);
        ups[i] = wide(rng);
    }
    gates[3] = 150.0f;
    gates[4] = -150.0f;
    for (const StepKernels* k : StepKernelSet::processorPaths()) {
        SCOPED_TRACE(k->name);
        std::vector<float> y(xs.size());
        k->exp(xs.data(), int(xs.size()), y.data());
        for (size_t i = 0; i < xs.size(); ++i)
            ASSERT_EQ(bitsOf(y[i]), bitsOf(stepExp(xs[i]))) << xs[i];
        std::vector<float> s(specials.size());
        k->exp(specials.data(), int(specials.size()), s.data());
        for (size_t i = 0; i < specials.size(); ++i)
            EXPECT_EQ(bitsOf(s[i]), bitsOf(stepExp(specials[i]))) << specials[i];
        // Short arrays: nothing past the end is written.
        for (int n = 0; n <= 19; ++n) {
            std::vector<float> out(32, -7.0f);
            k->exp(xs.data() + 5000, n, out.data());
            for (int i = 0; i < 32; ++i)
                ASSERT_EQ(out[size_t(i)], i < n ? stepExp(xs[size_t(5000 + i)]) : -7.0f) << n << " long, " << i;
        }
        for (int n : {1, 7, 8, 15, 16, 17, 997}) {
            std::vector<float> fast(gates.begin(), gates.begin() + n), plain(fast);
            k->swiglu(fast.data(), ups.data(), n);
            StepKernelSet::portable().swiglu(plain.data(), ups.data(), n);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(bitsOf(fast[size_t(i)]), bitsOf(plain[size_t(i)])) << n << " long, " << i;
        }
    }
    // SwiGLU itself: silu(g) * u.
    std::vector<float> g(gates), u(ups);
    StepKernelSet::portable().swiglu(g.data(), u.data(), int(g.size()));
    for (size_t i = 0; i < g.size(); ++i) {
        const double expected = double(gates[i]) / (1.0 + std::exp(-double(gates[i]))) * double(ups[i]);
        ASSERT_NEAR(g[i], expected, 1e-6 * (1.0 + std::fabs(expected))) << gates[i];
    }
}

namespace {

struct AttentionCase {
    int headDim, first, tokens, heads;
};

struct AttentionData {
    AttentionCase c;
    int qStride, stride;
    std::vector<float> q, keys, values;
    explicit AttentionData(const AttentionCase& ac) : c(ac)
    {
        // Queries of several heads side by side, as the model lays them out, with room for
        // other heads between tokens; keys and values with another head beside them.
        qStride = (c.heads + 1) * c.headDim;
        stride = 2 * c.headDim;
        std::mt19937 rng(unsigned(c.headDim * 7 + c.first * 3 + c.tokens));
        std::normal_distribution<float> d(0.0f, 1.0f);
        auto fill = [&](size_t n) {
            std::vector<float> v(n);
            for (float& x : v)
                x = d(rng);
            return v;
        };
        q = fill(size_t(c.tokens) * size_t(qStride));
        keys = fill(size_t(c.first + c.tokens) * size_t(stride));
        values = fill(keys.size());
        // A few sharp scores, so the softmax is far from uniform.
        for (int i = 0; i < c.headDim; ++i)
            keys[size_t(c.headDim) + size_t(i)] = 3.0f * q[size_t(i)];
    }
    const float* query(int t, int h) const { return q.data() + size_t(t) * size_t(qStride) + size_t(h) * size_t(c.headDim); }
    std::vector<float> run(const StepKernels& k, float scale) const
    {
        std::vector<float> out(q.size(), 99.0f), scores(attendScratch(c.tokens, c.heads, c.first));
        k.attend(q.data(), c.tokens, c.heads, qStride, keys.data() + c.headDim, values.data() + c.headDim, c.first,
                 stride, c.headDim, scale, scores.data(), out.data());
        return out;
    }
};

const AttentionCase kAttentionCases[] = {
    {64, 0, 1, 1},  {128, 1, 1, 1}, {128, 16, 1, 6}, {64, 0, 17, 2},  {128, 283, 17, 4},
    {128, 0, 300, 1}, {36, 5, 3, 3}, {32, 30, 2, 1},  {128, 299, 1, 6}, {64, 14, 33, 2},
};

}  // namespace

// Every path's attention agrees with the exact one over lengths and head sizes with tails, and
// writes nothing but its queries' results.
TEST(StepKernels, AttentionMatchesTheExactOne)
{
    const float scale = 0.125f;
    for (const AttentionCase& c : kAttentionCases) {
        SCOPED_TRACE(testing::Message() << c.headDim << " wide, first " << c.first << ", " << c.tokens << " tokens, "
                                        << c.heads << " heads");
        const AttentionData data(c);
        for (const StepKernels* k : allPaths()) {
            SCOPED_TRACE(k->name);
            const std::vector<float> out = data.run(*k, scale);
            for (int t = 0; t < c.tokens; ++t) {
                const int seen = c.first + t + 1;
                for (int h = 0; h < c.heads; ++h) {
                    const float* qh = data.query(t, h);
                    std::vector<double> w(static_cast<size_t>(seen));
                    double best = -INFINITY, total = 0;
                    for (int j = 0; j < seen; ++j) {
                        double dot = 0;
                        for (int i = 0; i < c.headDim; ++i)
                            dot += double(qh[i]) * data.keys[size_t(j) * size_t(data.stride) + size_t(c.headDim + i)];
                        w[size_t(j)] = dot * scale;
                        best = std::max(best, w[size_t(j)]);
                    }
                    for (double& x : w)
                        total += (x = std::exp(x - best));
                    for (int i = 0; i < c.headDim; ++i) {
                        double expected = 0;
                        for (int j = 0; j < seen; ++j)
                            expected += w[size_t(j)] / total * data.values[size_t(j) * size_t(data.stride) + size_t(c.headDim + i)];
                        const float got = out[size_t(t) * size_t(data.qStride) + size_t(h) * size_t(c.headDim) + size_t(i)];
                        ASSERT_NEAR(got, expected, 2e-5 * (1.0 + std::fabs(expected))) << "token " << t << " head " << h << " value " << i;
                    }
                }
                // The spare head's place between tokens is untouched.
                for (int i = c.heads * c.headDim; i < data.qStride; ++i)
                    ASSERT_EQ(out[size_t(t) * size_t(data.qStride) + size_t(i)], 99.0f);
            }
        }
    }
}

// A query's result does not depend on the queries attended with it: each one alone gives the
// same bits, on every path (what keeps a prompt continued from a kept prefix identical to a
// fresh one).
TEST(StepKernels, AQueryGivesTheSameBitsAloneOrInABlock)
{
    for (const AttentionCase& c : kAttentionCases) {
        SCOPED_TRACE(testing::Message() << c.headDim << " wide, first " << c.first << ", " << c.tokens << " tokens, "
                                        << c.heads << " heads");
        const AttentionData data(c);
        for (const StepKernels* k : allPaths()) {
            SCOPED_TRACE(k->name);
            const std::vector<float> together = data.run(*k, 0.09f);
            for (int t = 0; t < c.tokens; ++t)
                for (int h = 0; h < c.heads; ++h) {
                    std::vector<float> alone(size_t(c.headDim)), scores(attendScratch(1, 1, c.first + t));
                    k->attend(data.query(t, h), 1, 1, data.qStride, data.keys.data() + c.headDim,
                              data.values.data() + c.headDim, c.first + t, data.stride, c.headDim, 0.09f, scores.data(),
                              alone.data());
                    for (int i = 0; i < c.headDim; ++i)
                        ASSERT_EQ(bitsOf(alone[size_t(i)]),
                                  bitsOf(together[size_t(t) * size_t(data.qStride) + size_t(h) * size_t(c.headDim) + size_t(i)]))
                            << "token " << t << " head " << h << " value " << i;
                }
        }
    }
}

namespace {

using QuantiseFunction = void (*)(const float*, int, int, int8_t*, float*, float*, int8_t*);

// Everything quantising writes, with one sentinel past the end of each array.
struct Quantised {
    std::vector<int8_t> values, residuals;
    std::vector<float> steps, sums;
};

Quantised quantiseWith(QuantiseFunction f, const std::vector<float>& x, int group, bool twoParts)
{
    const size_t groups = x.size() / size_t(group);
    Quantised o{std::vector<int8_t>(x.size() + 1, 99), std::vector<int8_t>(twoParts ? x.size() + 1 : 0, 99),
                std::vector<float>(groups + 1, -7.0f), std::vector<float>(groups + 1, -7.0f)};
    f(x.data(), int(x.size()), group, o.values.data(), o.steps.data(), o.sums.data(),
      twoParts ? o.residuals.data() : nullptr);
    return o;
}

void expectSameBits(const Quantised& got, const Quantised& expected, int group)
{
    ASSERT_EQ(got.values, expected.values);
    ASSERT_EQ(got.residuals, expected.residuals);
    for (size_t g = 0; g < expected.steps.size(); ++g) {
        ASSERT_EQ(bitsOf(got.steps[g]), bitsOf(expected.steps[g])) << "group " << g << " of " << group;
        // A NaN's payload depends on the order of an addition's operands; any NaN will do.
        if (std::isnan(expected.sums[g]))
            ASSERT_TRUE(std::isnan(got.sums[g])) << "group " << g << " of " << group;
        else
            ASSERT_EQ(bitsOf(got.sums[g]), bitsOf(expected.sums[g])) << "group " << g << " of " << group;
    }
}

// Groups that exercise every rule: random ones over twelve decades, exact ties at the top of
// either form, huge and tiny values (around the smallest group that still has a float inverse),
// subnormals, infinities, NaN, zeros of both signs.
std::vector<float> hardGroups(int group, bool twoParts, unsigned seed)
{
    const float top = twoParts ? 32258.0f : 127.0f;
    const float inf = std::numeric_limits<float>::infinity(), huge = std::numeric_limits<float>::max();
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> whole(-int(top), int(top) - 1);
    std::vector<float> x;
    auto add = [&](const std::function<float(int)>& value) {
        for (int i = 0; i < group; ++i)
            x.push_back(value(i));
    };
    for (int k = 0; k < 48; ++k) {
        const float scale = std::pow(10.0f, float(k % 13 - 6));
        add([&](int) { return normal(rng) * scale; });
    }
    for (int k = 0; k < 8; ++k)
        add([&](int i) { return i == k % group ? (k % 2 ? -top : top) : float(whole(rng)) + 0.5f; });
    add([&](int i) { return i % 3 ? 0.75e38f * std::clamp(normal(rng), -4.0f, 4.0f) : huge; });
    add([&](int i) { return i == 7 ? -huge : normal(rng); });
    add([&](int i) { return i % 2 ? huge : -huge; });  // a sum that overflows
    for (float tiny : {9.4e-35f, 9.5e-35f, 1e-30f, 1e-38f, 1e-40f, std::numeric_limits<float>::denorm_min()})
        add([&](int i) { return i == 2 ? tiny : (i % 4 ? 0.0f : tiny * normal(rng) / 3); });
    add([&](int i) { return i == 5 ? std::numeric_limits<float>::quiet_NaN() : normal(rng); });
    add([&](int i) { return i == group - 1 ? inf : normal(rng); });
    add([&](int i) { return i == 0 ? -inf : normal(rng); });
    add([&](int i) { return i == 1 ? -inf : i == 9 ? inf : 1.0f; });
    add([](int) { return 0.0f; });
    add([](int) { return -0.0f; });
    add([&](int i) { return -std::fabs(normal(rng)) - float(i); });
    return x;
}

}  // namespace

// Every path's quantising gives the portable bits for every group size the models use, in 8
// bits and in two parts, and writes nothing past its arrays.
TEST(StepKernels, QuantisingGivesThePortableBits)
{
    for (const StepKernels* k : StepKernelSet::processorPaths()) {
        ASSERT_NE(k->quantise, nullptr) << k->name;
        for (int group : {32, 64, 128})
            for (bool twoParts : {false, true}) {
                SCOPED_TRACE(std::string(k->name) + ", groups of " + std::to_string(group) + (twoParts ? ", two parts" : ""));
                const std::vector<float> x = hardGroups(group, twoParts, unsigned(group + twoParts));
                const Quantised expected = quantiseWith(quantiseInput, x, group, twoParts);
                expectSameBits(quantiseWith(k->quantise, x, group, twoParts), expected, group);
                // A range of groups quantised on its own gives those groups' numbers.
                const std::vector<float> part(x.begin() + 50 * group, x.begin() + 60 * group);
                const Quantised some = quantiseWith(k->quantise, part, group, twoParts);
                for (size_t i = 0; i < part.size(); ++i)
                    ASSERT_EQ(some.values[i], expected.values[50 * size_t(group) + i]) << i;
                for (int g = 0; g < 10; ++g)
                    ASSERT_EQ(bitsOf(some.steps[size_t(g)]), bitsOf(expected.steps[size_t(50 + g)])) << g;
            }
    }
}

// The split into 254 * value + residual, over every whole number a group's input can become
// (the group's largest is 32258, so its step is 1 and each input is its own whole number):
// both parts within +-127, the multiple of 254 nearest, ties away from zero, on every path.
TEST(StepKernels, SplitsEveryWholeNumberTheSameWay)
{
    constexpr int kGroup = 64, kTop = 32258;
    std::vector<float> x;
    for (int n = -kTop; n <= kTop;) {
        x.push_back(float(kTop));
        for (int i = 1; i < kGroup; ++i)
            x.push_back(float(n <= kTop ? n++ : 0));
    }
    const Quantised expected = quantiseWith(quantiseInput, x, kGroup, true);
    for (size_t i = 0; i < x.size(); ++i) {
        const int n = int(x[i]), high = expected.values[i], rest = expected.residuals[i];
        ASSERT_EQ(254 * high + rest, n);
        ASSERT_LE(std::abs(rest), 127) << n;
        ASSERT_TRUE(std::abs(rest) < 127 || (rest == 127) == (n < 0)) << n << " is a tie";
    }
    for (const StepKernels* k : StepKernelSet::processorPaths()) {
        SCOPED_TRACE(k->name);
        expectSameBits(quantiseWith(k->quantise, x, kGroup, true), expected, kGroup);
    }
}
