/*
 * Holds the portable scalar kernels, the scalar float-to-half conversion, and the selectors that
 * choose each kernel. Each best* function picks the widest path the processor checks allow
 * (AVX-512, then AVX2, then portable, where a wider variant exists) and keeps its choice in a
 * function-local static. Detection therefore runs once, and every later call returns the same
 * function pointer, which callers then invoke directly.
 */
#include "speech/whisper/VectorKernels.h"

#include "modelfiles/HalfFloat.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace VectorKernels {

void matrixVectorPortable(const float* x, const float* w, int in, const float* bias, int c0, int c1, float* y)
{
    for (int c = c0; c < c1; ++c) {
        // long(c) * in keeps the row offset from overflowing int when c times in passes 2^31.
        const float* row = w + long(c) * in;
        // Four partial sums let the compiler pipeline the loop.
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        int i = 0;
        for (; i + 4 <= in; i += 4) {
            s0 += row[i] * x[i];
            s1 += row[i + 1] * x[i + 1];
            s2 += row[i + 2] * x[i + 2];
            s3 += row[i + 3] * x[i + 3];
        }
        // The 0 to 3 elements left when in is not a multiple of 4 go into s0; e.g. in = 10 sums 8
        // in the four lanes and 2 here.
        for (; i < in; ++i)
            s0 += row[i] * x[i];
        // The partial sums are paired before the bias is added, so the additions run in a
        // different order from a plain loop and from the vector kernels, and results can differ in
        // the last bits.
        y[c] = (s0 + s1) + (s2 + s3) + (bias ? bias[c] : 0.0f);
    }
}

void matrixVectorHalfPortable(const float* x, const uint16_t* w, int in, const float* bias, int c0, int c1, float* y)
{
    for (int c = c0; c < c1; ++c) {
        const uint16_t* row = w + long(c) * in;
        // Only two partial sums here, since each term first converts a half to float.
        float s0 = 0.0f, s1 = 0.0f;
        int i = 0;
        for (; i + 2 <= in; i += 2) {
            s0 += HalfFloat::fromHalf(row[i]) * x[i];
            s1 += HalfFloat::fromHalf(row[i + 1]) * x[i + 1];
        }
        for (; i < in; ++i)
            s0 += HalfFloat::fromHalf(row[i]) * x[i];
        y[c] = s0 + s1 + (bias ? bias[c] : 0.0f);
    }
}

void softmaxPortable(float* row, int n)
{
    // Subtracting the maximum keeps every exponent at most 0, so exp cannot overflow, and the
    // maximum itself gives exp(0) = 1, so sum is at least 1 and the division is finite. n must be
    // at least 1, since on an empty range max_element returns the end, which is then read. E.g.
    // {1, 2}: exps 0.368 and 1, sum 1.368, result 0.269 and 0.731.
    const float maximum = *std::max_element(row, row + n);
    float sum = 0.0f;
    for (int j = 0; j < n; ++j) {
        row[j] = std::exp(row[j] - maximum);
        sum += row[j];
    }
    // One reciprocal, then n multiplications instead of n divisions.
    const float inv = 1.0f / sum;
    for (int j = 0; j < n; ++j)
        row[j] *= inv;
}

void halfToFloatPortable(const uint16_t* in, long n, float* out)
{
    for (long i = 0; i < n; ++i)
        out[i] = HalfFloat::fromHalf(in[i]);
}

void floatToHalfPortable(const float* in, long n, uint16_t* out)
{
    for (long i = 0; i < n; ++i)
        out[i] = toHalf(in[i]);
}

void geluPortable(float* x, long n)
{
    for (long i = 0; i < n; ++i)
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * float(M_SQRT1_2)));
}

uint16_t toHalf(float value)
{
    uint32_t f;
    std::memcpy(&f, &value, sizeof f);
    // The float's sign bit 31 moves to the half's bit 15.
    const uint32_t sign = (f >> 16) & 0x8000u;
    const uint32_t magnitude = f & 0x7fffffffu;
    // Infinity keeps an all-ones exponent and zero mantissa; any NaN becomes a quiet NaN with only
    // mantissa bit 9 set, so its payload is dropped.
    if (magnitude >= 0x7f800000u)  // infinity or NaN
        return uint16_t(sign | 0x7c00u | (magnitude > 0x7f800000u ? 0x200u : 0u));
    if (magnitude >= 0x477ff000u)  // rounds past the largest half
        return uint16_t(sign | 0x7c00u);
    if (magnitude < 0x38800000u) {  // below the smallest normal half: subnormal or zero
        // nearbyint rounds in the current mode, ties to even by default. A value just under the
        // smallest normal half can round up to 1024, and those bits are exactly the smallest
        // normal half, so the carry needs no special case.
        const float scaled = std::nearbyint(std::fabs(value) * 16777216.0f);  // units of 2^-24
        return uint16_t(sign | uint32_t(scaled));
    }
    // Drop 13 mantissa bits with rounding to nearest even, then rebias the exponent.
    const uint32_t rounded = magnitude + 0xfffu + ((magnitude >> 13) & 1u);
    // Adding 0xfff plus the lowest kept bit rounds up past halfway, and at exactly halfway only
    // when the kept value is odd. A mantissa carry runs into the exponent. E.g. 1.0f: 0x3f800000 +
    // 0xfff = 0x3f800fff; minus 0x38000000 and shifted right by 13 this gives 0x3c00, half 1.0.
    return uint16_t(sign | ((rounded - 0x38000000u) >> 13));
}

MatrixVector bestMatrixVector()
{
    // Initialised once, thread-safely, on the first call; later calls skip the processor checks.
    static const MatrixVector chosen = hasAvx512() ? &matrixVectorAvx512
        : hasAvx2()                                 ? &matrixVectorAvx2
                                                    : &matrixVectorPortable;
    return chosen;
}

MatrixVectorHalf bestMatrixVectorHalf()
{
    static const MatrixVectorHalf chosen = hasAvx512() ? &matrixVectorHalfAvx512
        : hasAvx2()                                     ? &matrixVectorHalfAvx2
                                                        : &matrixVectorHalfPortable;
    return chosen;
}

MatrixVectorHalf bestMatrixVectorHalfStream()
{
    // Without AVX-512 there is no streaming variant, so this returns the same kernel as
    // bestMatrixVectorHalf().
    static const MatrixVectorHalf chosen = hasAvx512() ? &matrixVectorHalfStreamAvx512 : bestMatrixVectorHalf();
    return chosen;
}

Softmax bestSoftmax()
{
    static const Softmax chosen = hasAvx512() ? &softmaxAvx512 : hasAvx2() ? &softmaxAvx2 : &softmaxPortable;
    return chosen;
}

HalfToFloat bestHalfToFloat()
{
    // Conversion, GELU and float-to-half have no AVX-512 variant, so AVX2 is the widest choice.
    static const HalfToFloat chosen = hasAvx2() ? &halfToFloatAvx2 : &halfToFloatPortable;
    return chosen;
}

FloatToHalf bestFloatToHalf()
{
    static const FloatToHalf chosen = hasAvx2() ? &floatToHalfAvx2 : &floatToHalfPortable;
    return chosen;
}

Gelu bestGelu()
{
    static const Gelu chosen = hasAvx2() ? &geluAvx2 : &geluPortable;
    return chosen;
}

}  // namespace VectorKernels
