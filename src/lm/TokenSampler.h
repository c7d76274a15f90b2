#pragma once

#include "lm/LanguageModelRuntime.h"

#include <random>
#include <utility>
#include <vector>

// Picks each next token from a step's logits. Keeps its working memory between tokens: a
// vocabulary of 152k would otherwise cost an allocation and a full sort per token.
class TokenSampler {
public:
    // Applies the repetition penalty to `logits` (the tokens of `recent`), then: at temperature
    // 0 the arg-max (the lowest id among equals); else a draw from the nucleus, the smallest set
    // of most likely tokens (lower ids first among equals) whose probability at that temperature
    // reaches top-p, in proportion to their probabilities.
    int sample(std::vector<float>& logits, const GenerateParameters& p, const std::vector<int>& recent,
               std::mt19937_64& rng);

private:
    std::vector<float> m_weights;
    std::vector<std::pair<double, int>> m_candidates;
};
