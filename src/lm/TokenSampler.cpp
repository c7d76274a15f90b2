#include "lm/TokenSampler.h"

#include "lm/StepKernels.h"

#include <algorithm>
#include <cmath>

namespace {

// The largest of x[0, n), in independent lanes the compiler turns into vector maxima (a plain
// max_element is a chain of dependent compares, half a millisecond over a vocabulary).
float largest(const float* x, size_t n)
{
    constexpr size_t kLanes = 16;
    float lanes[kLanes];
    for (size_t k = 0; k < kLanes; ++k)
        lanes[k] = -INFINITY;
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (size_t k = 0; k < kLanes; ++k)
            lanes[k] = x[i + k] > lanes[k] ? x[i + k] : lanes[k];
    float best = -INFINITY;
    for (; i < n; ++i)
        best = x[i] > best ? x[i] : best;
    for (size_t k = 0; k < kLanes; ++k)
        best = lanes[k] > best ? lanes[k] : best;
    return best;
}

// The first index of the largest value, as max_element finds it: the largest of each block,
// then a scan of the first block that holds it.
size_t firstLargest(const std::vector<float>& x)
{
    constexpr size_t kBlock = 2048;
    float best = -INFINITY;
    size_t at = 0;
    for (size_t b = 0; b < x.size(); b += kBlock) {
        const float m = largest(x.data() + b, std::min(kBlock, x.size() - b));
        if (m > best) {
            best = m;
            at = b;
        }
    }
    for (size_t i = at; i < x.size(); ++i)
        if (x[i] == best)
            return i;
    // No value above -inf (or none at all): what max_element gives.
    return size_t(std::max_element(x.begin(), x.end()) - x.begin());
}

// Whether some value is NaN or +inf (-inf is a token ruled out, not a fault). Independent
// lanes, as above, so the check costs one pass over memory.
bool anyNanOrHuge(const std::vector<float>& x)
{
    constexpr size_t kLanes = 16;
    int lanes[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= x.size(); i += kLanes)
        for (size_t k = 0; k < kLanes; ++k)
            lanes[k] |= !(x[i + k] < INFINITY);
    int bad = 0;
    for (; i < x.size(); ++i)
        bad |= !(x[i] < INFINITY);
    for (size_t k = 0; k < kLanes; ++k)
        bad |= lanes[k];
    return bad != 0;
}

}  // namespace

int TokenSampler::sample(std::vector<float>& logits, const GenerateParameters& p, const std::vector<int>& recent,
                         std::mt19937_64& rng)
{
    if (p.repetitionPenalty && *p.repetitionPenalty > 0 && *p.repetitionPenalty != 1.0f) {
        for (int id : recent) {
            float& l = logits[size_t(id)];
            l = l > 0 ? l / *p.repetitionPenalty : l * *p.repetitionPenalty;
        }
    }
    // A damaged checkpoint gives NaN or infinite logits: nothing sensible can be drawn from them.
    const size_t top = logits.empty() ? 0 : firstLargest(logits);
    if (logits.empty() || anyNanOrHuge(logits) || logits[top] == -INFINITY)
        throw LanguageModelError(QStringLiteral("The language model computed invalid numbers; its files may be damaged."));
    if (p.temperature <= 0.0f)
        return int(top);
    const float best = logits[top];
    // Every token's weight exp((l - best) / T), at most 1, with the vector exponential.
    const size_t n = logits.size();
    const float inverse = 1.0f / p.temperature;
    m_weights.resize(n);
    for (size_t i = 0; i < n; ++i)
        m_weights[i] = (logits[i] - best) * inverse;
    StepKernelSet::fastest().exp(m_weights.data(), int(n), m_weights.data());
    double sums[8] = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (size_t k = 0; k < 8; ++k)
            sums[k] += double(m_weights[i + k]);
    for (; i < n; ++i)
        sums[0] += double(m_weights[i]);
    const double total = ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
    const double limit = std::clamp(double(p.topP), 0.0, 1.0) * total;
    const auto before = [](const std::pair<double, int>& a, const std::pair<double, int>& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    };
    // The nucleus is usually a few tokens: only tokens above a threshold are ordered, and the
    // threshold is lowered until they hold the nucleus. Every token left out weighs less than
    // every one kept, so the kept ones are the start of the whole order.
    auto& c = m_candidates;
    size_t keep = 0;
    double mass = 0;
    for (float threshold = 1e-4f;; threshold = threshold > 1e-30f ? threshold * 1e-4f : 0.0f) {
        c.clear();
        for (size_t i = 0; i < n; ++i)
            if (m_weights[i] >= threshold)
                c.emplace_back(double(m_weights[i]), int(i));
        // Ordered a part at a time, as far as the mass needs.
        keep = 0;
        mass = 0;
        size_t ordered = 0;
        for (size_t want = 64;; want *= 8) {
            want = std::min(want, c.size());
            if (want < c.size())
                std::nth_element(c.begin() + ptrdiff_t(ordered), c.begin() + ptrdiff_t(want), c.end(), before);
            std::sort(c.begin() + ptrdiff_t(ordered), c.begin() + ptrdiff_t(want), before);
            ordered = want;
            while (keep < ordered && (keep == 0 || mass < limit)) {
                mass += c[keep].first;
                ++keep;
            }
            if (keep < ordered || ordered == c.size())
                break;
        }
        if (mass >= limit || threshold == 0.0f)
            break;
    }
    const double draw = double(rng() >> 11) * 0x1.0p-53 * mass;
    double running = 0;
    for (size_t i = 0; i < keep; ++i) {
        running += c[i].first;
        if (draw < running)
            return c[i].second;
    }
    return keep > 0 ? c[keep - 1].second : int(top);
}
