// Built instead of the AVX2 kernels on processors that cannot have them: the portable path runs.
#include "speech/whisper/VectorKernels.h"

namespace VectorKernels {

bool hasAvx2()
{
    return false;
}

bool hasAvx512()
{
    return false;
}

void matrixVectorAvx512(const float* x, const float* w, int in, const float* bias, int c0, int c1, float* y)
{
    matrixVectorPortable(x, w, in, bias, c0, c1, y);
}

void matrixVectorHalfAvx512(const float* x, const uint16_t* w, int in, const float* bias, int c0, int c1, float* y)
{
    matrixVectorHalfPortable(x, w, in, bias, c0, c1, y);
}

void matrixVectorAvx2(const float* x, const float* w, int in, const float* bias, int c0, int c1, float* y)
{
    matrixVectorPortable(x, w, in, bias, c0, c1, y);
}

void matrixVectorHalfAvx2(const float* x, const uint16_t* w, int in, const float* bias, int c0, int c1, float* y)
{
    matrixVectorHalfPortable(x, w, in, bias, c0, c1, y);
}

void softmaxAvx2(float* row, int n)
{
    softmaxPortable(row, n);
}

void halfToFloatAvx2(const uint16_t* in, long n, float* out)
{
    halfToFloatPortable(in, n, out);
}

void geluAvx2(float* x, long n)
{
    geluPortable(x, n);
}

}  // namespace VectorKernels
