/*
 * Supplies the portable float kernels for one model step (exponential, SwiGLU and causal
 * attention) and chooses which step kernel set to use. stepExp is the shared scalar exponential,
 * and the three array kernels loop over it in plain C++. processorPaths collects the step kernels
 * carried by the processor's quant paths, and fastest settles on the first of them once, falling
 * back to the portable set when there are none.
 */
#include "lm/StepKernels.h"

#include "lm/QuantKernels.h"

#include <algorithm>
#include <cmath>

float stepExp(float x)
{
    // Only NaN fails this test; it is returned unchanged so that it never reaches the int
    // conversion below.
    if (x != x)
        return x;
    // Below -103.98 the result rounds to 0, above 88.73 to inf; the clamp keeps the power of two
    // in range and gets both right.
    x = std::min(std::max(x, -104.0f), 89.0f);
    // n counts the whole powers of two in x, rounded to nearest. The two fma steps then take n of
    // them back off in two parts, so r stays small and the polynomial for exp(r) stays accurate.
    const float n = std::nearbyint(x * 1.44269504088896341f);
    float r = std::fma(n, -0.693359375f, x);
    r = std::fma(n, 2.12194440e-4f, r);
    float p = std::fma(1.9875691500e-4f, r, 1.3981999507e-3f);
    p = std::fma(p, r, 8.3334519073e-3f);
    p = std::fma(p, r, 4.1665795894e-2f);
    p = std::fma(p, r, 1.6666665459e-1f);
    p = std::fma(p, r, 5.0000001201e-1f);
    p = std::fma(p, r * r, r) + 1.0f;
    // 2^n as two factors, each a normal float, so that a subnormal result is rounded only once.
    const int ni = int(n), n1 = ni >> 1, n2 = ni - n1;
    return p * std::ldexp(1.0f, n1) * std::ldexp(1.0f, n2);
}

namespace {

void expArray(const float* x, int n, float* y)
{
    for (int i = 0; i < n; ++i)
        y[i] = stepExp(x[i]);
}

void swiglu(float* gate, const float* up, int n)
{
    for (int i = 0; i < n; ++i)
        gate[i] = gate[i] / (1.0f + stepExp(-gate[i])) * up[i];
}

void attend(const float* q, int tokens, int heads, int qStride, const float* keys, const float* values, int first,
            int stride, int headDim, float scale, float* scores, float* out)
{
    for (int t = 0; t < tokens; ++t) {
        // Attention is causal: token t sees the positions up to first + t, so scores needs room
        // for first + tokens values.
        const int seen = first + t + 1;
        for (int h = 0; h < heads; ++h) {
            const float* qh = q + size_t(t) * size_t(qStride) + size_t(h) * size_t(headDim);
            float* o = out + size_t(t) * size_t(qStride) + size_t(h) * size_t(headDim);
            float best = -INFINITY;
            for (int j = 0; j < seen; ++j) {
                const float* kj = keys + size_t(j) * size_t(stride);
                float dot = 0;
                for (int i = 0; i < headDim; ++i)
                    dot = std::fma(qh[i], kj[i], dot);
                scores[j] = dot * scale;
                best = std::max(best, scores[j]);
            }
            float total = 0;
            for (int j = 0; j < seen; ++j) {
                // Subtracting the maximum keeps every weight at most 1 and the top one exactly 1,
                // so total is at least 1 when the scores are finite.
                scores[j] = stepExp(scores[j] - best);
                total += scores[j];
            }
            std::fill(o, o + headDim, 0.0f);
            for (int j = 0; j < seen; ++j) {
                const float* vj = values + size_t(j) * size_t(stride);
                for (int i = 0; i < headDim; ++i)
                    o[i] = std::fma(scores[j], vj[i], o[i]);
            }
            const float inverse = 1.0f / total;
            for (int i = 0; i < headDim; ++i)
                o[i] *= inverse;
        }
    }
}

const StepKernels kPortable{"portable", expArray, swiglu, attend, quantiseInput};

}  // namespace

const StepKernels& StepKernelSet::portable() { return kPortable; }

std::vector<const StepKernels*> StepKernelSet::processorPaths()
{
    std::vector<const StepKernels*> paths;
    for (const QuantKernels* k : QuantKernelSet::processorPaths()) {
        const StepKernels* s = &k->step();
        if (s != &kPortable && std::find(paths.begin(), paths.end(), s) == paths.end())
            paths.push_back(s);
    }
    return paths;
}

const StepKernels& StepKernelSet::fastest()
{
    // This is evaluated once per process; on that first call processorPaths is built twice when it
    // is not empty.
    static const StepKernels* const path = processorPaths().empty() ? &kPortable : processorPaths().front();
    return *path;
}
