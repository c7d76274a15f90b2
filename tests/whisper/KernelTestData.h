#pragma once

// Random inputs and exact references shared by the kernel tests.
#include "modelfiles/HalfFloat.h"
#include "speech/whisper/VectorKernels.h"

#include <random>
#include <vector>

namespace KernelTestData {

inline std::vector<float> randomVector(std::mt19937& rng, size_t n)
{
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = dist(rng);
    return v;
}

// Random half-precision weights, and the floats they stand for exactly.
struct HalfWeights {
    std::vector<uint16_t> w;
    std::vector<float> exactW;

    HalfWeights(std::mt19937& rng, size_t n)
    {
        const std::vector<float> wf = randomVector(rng, n);
        w.resize(n);
        exactW.resize(n);
        for (size_t i = 0; i < n; ++i) {
            w[i] = VectorKernels::toHalf(wf[i]);
            exactW[i] = HalfFloat::fromHalf(w[i]);
        }
    }
};

inline double exactDot(const float* a, const float* b, int n)
{
    double s = 0.0;
    for (int i = 0; i < n; ++i)
        s += double(a[i]) * double(b[i]);
    return s;
}

}  // namespace KernelTestData
