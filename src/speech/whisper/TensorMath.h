#pragma once

#include <cstdint>

class ThreadPool;

// The dense kernels of the transformer, on row-major float matrices. Large products are split
// across the pool; each part is one single-threaded BLAS call.
namespace TensorMath {

// y[rows x out] = x[rows x in] * w[out x in]^T (+ bias[out] when given)
void linear(ThreadPool& pool, const float* x, int rows, int in, const float* w, const float* bias, int out, float* y);

// The same over half-precision weights (raw bits).
void linearHalf(ThreadPool& pool, const float* x, int rows, int in, const uint16_t* w, const float* bias, int out, float* y);

// One of several products over the same input, for linearFewRows.
struct FewRowProduct {
    const float* w = nullptr;         // [out x in], or null when wHalf holds the weights
    const uint16_t* wHalf = nullptr;  // [out x in] as half-precision bits
    const float* bias = nullptr;
    int out = 0;
    float* y = nullptr;  // [rows x out]
};

// Several products of the same few rows (rows <= 4: a token or a short prompt) with one hand-off
// to the pool: the columns of all of them are split across the threads together.
void linearFewRows(ThreadPool& pool, const float* x, int rows, int in, const FewRowProduct* products, int count);

// Layer normalisation of each row (eps 1e-5), out may equal x.
void layerNorm(ThreadPool& pool, const float* x, int rows, int width, const float* gamma, const float* beta, float* out);

// Exact (erf) GELU in place.
void gelu(ThreadPool& pool, float* x, long count);

// Multi-head scaled dot-product attention. q [tq x width], k and v [tk x width], out [tq x width].
// With causalOffset >= 0, query i sees keys 0 .. causalOffset + i only.
void attention(ThreadPool& pool, const float* q, int tq, const float* k, const float* v, int tk, int width, int heads,
               int causalOffset, float* out);

// One query (tq = 1, no causal limit) over half-precision keys and values [keys x width].
void attentionOneQueryHalf(ThreadPool& pool, const float* q, const uint16_t* k, const uint16_t* v, int keys, int width,
                           int heads, float* out);
// Whether this processor has fast kernels for attentionOneQueryHalf; elsewhere keys and values are
// better kept as floats.
bool halfKeysAndValuesPay();

}  // namespace TensorMath
