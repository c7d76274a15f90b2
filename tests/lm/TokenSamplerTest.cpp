#include "lm/TokenSampler.h"

#include "lm/StepKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <map>
#include <random>
#include <vector>

namespace {

// The nucleus the plain way: every token's probability, all of them sorted.
int sampleBySorting(std::vector<float> logits, const GenerateParameters& p, std::mt19937_64& rng)
{
    const float best = *std::max_element(logits.begin(), logits.end());
    std::vector<std::pair<double, int>> all;
    double total = 0;
    for (size_t i = 0; i < logits.size(); ++i) {
        const double e = stepExp((logits[i] - best) * (1.0f / p.temperature));
        total += e;
        all.emplace_back(e, int(i));
    }
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    const double limit = double(p.topP) * total;
    size_t keep = 0;
    double mass = 0;
    while (keep < all.size() && (keep == 0 || mass < limit))
        mass += all[keep++].first;
    const double draw = double(rng() >> 11) * 0x1.0p-53 * mass;
    double running = 0;
    for (size_t i = 0; i < keep; ++i)
        if (draw < (running += all[i].first))
            return all[i].second;
    return all[keep - 1].second;
}

}  // namespace

// Over vocabularies of the real size, peaked and flat (a nucleus of a few tokens and of most of
// them), with ties, the sampler draws exactly the token the full sort gives for the same draw.
TEST(TokenSampler, DrawsWhatTheFullSortDraws)
{
    struct Case {
        const char* name;
        float spread, temperature, topP;
    };
    const Case cases[] = {{"peaked", 6.0f, 0.7f, 0.9f},  {"flat", 0.05f, 1.0f, 0.95f}, {"whole", 1.0f, 1.0f, 1.0f},
                          {"middle", 1.5f, 1.2f, 0.5f}, {"one", 3.0f, 0.5f, 1e-6f}};
    std::mt19937 values(3);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> logits(151936);
        for (float& l : logits)
            l = std::round(d(values) * c.spread * 8.0f) / 8.0f;  // rounded: many ties
        GenerateParameters p;
        p.temperature = c.temperature;
        p.topP = c.topP;
        TokenSampler sampler;
        std::mt19937_64 a(9), b(9);
        for (int draw = 0; draw < 12; ++draw) {
            std::vector<float> work = logits;
            ASSERT_EQ(sampler.sample(work, p, {}, a), sampleBySorting(logits, p, b)) << "draw " << draw;
        }
    }
}

// Temperature 0 is the arg-max, the lowest id among equals; the repetition penalty lowers the
// recent tokens (dividing positive logits, multiplying negative ones) before the choice.
TEST(TokenSampler, GreedyAndRepetitionPenalty)
{
    TokenSampler sampler;
    std::mt19937_64 rng(1);
    GenerateParameters p;
    std::vector<float> logits{0.5f, 2.0f, -1.0f, 2.0f, 1.9f};
    EXPECT_EQ(sampler.sample(logits, p, {}, rng), 1);
    p.repetitionPenalty = 1.1f;
    logits = {0.5f, 2.0f, -1.0f, 2.0f, 1.9f};
    EXPECT_EQ(sampler.sample(logits, p, {1, 3, 2}, rng), 4);
    EXPECT_FLOAT_EQ(logits[1], 2.0f / 1.1f);
    EXPECT_FLOAT_EQ(logits[2], -1.1f);
    EXPECT_FLOAT_EQ(logits[4], 1.9f);
    // A whole vocabulary: the first of equal largest values, wherever the blocks fall.
    p.repetitionPenalty.reset();
    std::mt19937 values(8);
    std::uniform_real_distribution<float> d(-20.0f, 20.0f);
    std::vector<float> vocabulary(151936);
    for (float& l : vocabulary)
        l = d(values);
    for (const std::vector<int>& tops : {std::vector<int>{151935}, {0, 7}, {4097, 4095, 100000}, {2048, 2047}}) {
        std::vector<float> work = vocabulary;
        for (int at : tops)
            work[size_t(at)] = 25.0f;
        work[3] = -INFINITY;
        EXPECT_EQ(sampler.sample(work, p, {}, rng), *std::min_element(tops.begin(), tops.end()));
    }
}

// The draws follow the nucleus's renormalised probabilities and never leave it.
TEST(TokenSampler, DrawsInProportionWithinTheNucleus)
{
    // Probabilities 0.5, 0.25, 0.125, 0.125 at temperature 1; top-p 0.7 keeps the first two.
    const std::vector<float> logits{std::log(0.5f), std::log(0.25f), std::log(0.125f), std::log(0.125f)};
    GenerateParameters p;
    p.temperature = 1.0f;
    p.topP = 0.7f;
    TokenSampler sampler;
    std::mt19937_64 rng(17);
    std::map<int, int> counts;
    constexpr int kDraws = 30000;
    for (int i = 0; i < kDraws; ++i) {
        std::vector<float> work = logits;
        ++counts[sampler.sample(work, p, {}, rng)];
    }
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_NEAR(double(counts[0]) / kDraws, 2.0 / 3.0, 0.015);
    EXPECT_NEAR(double(counts[1]) / kDraws, 1.0 / 3.0, 0.015);
}

// A damaged model's logits (NaN, +inf, or every token ruled out) are an error at any temperature,
// never an index into an empty nucleus; one ruled-out token among usable ones is not.
TEST(TokenSampler, RefusesLogitsAModelCannotHaveMeant)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<float>&)> damage;
    };
    const Case cases[] = {
        {"all NaN", [](std::vector<float>& l) { std::fill(l.begin(), l.end(), NAN); }},
        {"all -inf", [](std::vector<float>& l) { std::fill(l.begin(), l.end(), -INFINITY); }},
        {"one NaN", [](std::vector<float>& l) { l[77777] = NAN; }},
        {"one +inf", [](std::vector<float>& l) { l[5] = INFINITY; }},
        {"NaN in the tail", [](std::vector<float>& l) { l.back() = NAN; }},
    };
    std::mt19937 values(4);
    std::normal_distribution<float> d(0.0f, 2.0f);
    std::vector<float> usable(151937);  // not a multiple of the lanes: the tail is checked too
    for (float& l : usable)
        l = d(values);
    for (const float temperature : {0.0f, 0.7f, 1.0f}) {
        GenerateParameters p;
        p.temperature = temperature;
        p.topP = 0.9f;
        p.repetitionPenalty = 1.1f;
        TokenSampler sampler;
        std::mt19937_64 rng(5);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(temperature));
            std::vector<float> work = usable;
            c.damage(work);
            EXPECT_THROW(sampler.sample(work, p, {1, 2}, rng), LanguageModelError);
        }
        std::vector<float> empty;
        EXPECT_THROW(sampler.sample(empty, p, {}, rng), LanguageModelError);
        std::vector<float> work = usable;
        work[9] = -INFINITY;
        const int token = sampler.sample(work, p, {}, rng);
        EXPECT_TRUE(token >= 0 && token < int(usable.size()) && token != 9);
    }
}
