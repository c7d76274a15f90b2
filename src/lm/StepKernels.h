#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The arithmetic of a model step beside the matrix products: the exponential of the softmax and
// of SwiGLU's sigmoid, attention, and the quantising of the products' inputs. Every path computes
// the exponential with the same operations in the same order (Cody-Waite reduction by ln 2, a
// degree-5 polynomial, scaling by two powers of two so results down to the smallest subnormal
// come out right), so all paths give the same bits for it; within 2 ulp of the true value, 0 at
// -inf and below -103.98, inf above 88.72, NaN for NaN.
struct StepKernels {
    const char* name;
    // y[i] = exp(x[i]) for i < n; y may be x.
    void (*exp)(const float* x, int n, float* y);
    // gate[i] = silu(gate[i]) * up[i] = gate[i] / (1 + exp(-gate[i])) * up[i].
    void (*swiglu)(float* gate, const float* up, int n);
    // Causal attention of `tokens` consecutive positions for `heads` query heads that share one
    // key/value head. Query (t, h) is the headDim floats at q + t * qStride + h * headDim; it sees
    // the positions [0, first + t] of keys and values (rows `stride` floats apart) and its result
    // goes to the same place in out. `scores` has room for attendScratch(...) floats.
    // Each query's numbers depend only on that query and the positions it sees, never on the
    // other queries attended with it, so a prompt computed in pieces gives the same bits.
    void (*attend)(const float* q, int tokens, int heads, int qStride, const float* keys, const float* values,
                   int first, int stride, int headDim, float scale, float* scores, float* out);
    // quantiseInput's numbers, bit for bit, for group sizes that are multiples of 16.
    void (*quantise)(const float* x, int cols, int groupSize, int8_t* values, float* steps, float* sums,
                     int8_t* residuals);
};

// Floats of scratch one attend call needs.
inline size_t attendScratch(int tokens, int heads, int first)
{
    return size_t(tokens) * size_t(heads) * (size_t(first) + size_t(tokens) + 16);
}

namespace StepKernelSet {
// Plain C++; the reference the vector paths are tested against.
const StepKernels& portable();
// Every vector path this processor runs, fastest first (may be empty).
std::vector<const StepKernels*> processorPaths();
// The fastest path this processor runs, else the portable one.
const StepKernels& fastest();
}  // namespace StepKernelSet

// One exponential the way every path computes it; the reference of the vector paths.
float stepExp(float x);
