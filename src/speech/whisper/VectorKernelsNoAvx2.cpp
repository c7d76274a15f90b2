// Built instead of the AVX2 kernels on processors that cannot have them: the portable path runs.
#include "speech/whisper/VectorKernels.h"

#include "modelfiles/HalfFloat.h"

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

void matrixVectorHalfStreamAvx512(const float* x, const uint16_t* w, int in, const float* bias, int c0, int c1,
                                  float* y)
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

void headScoresAvx512(const float* q, const float* k, int rows, int width, int headWidth, float scale, float* scores,
                      int scoreStride)
{
    for (int r = 0; r < rows; ++r)
        for (int h = 0; h < width / headWidth; ++h) {
            float s = 0.0f;
            for (int e = 0; e < headWidth; ++e)
                s += q[h * headWidth + e] * k[long(r) * width + h * headWidth + e];
            scores[long(h) * scoreStride + r] = scale * s;
        }
}

void headWeightedSumAvx512(const float* p, int pStride, const float* v, int rows, int width, int headWidth, float* out)
{
    for (int i = 0; i < width; ++i) {
        float s = 0.0f;
        for (int r = 0; r < rows; ++r)
            s += p[long(i / headWidth) * pStride + r] * v[long(r) * width + i];
        out[i] = s;
    }
}

void floatToHalfAvx2(const float* in, long n, uint16_t* out)
{
    floatToHalfPortable(in, n, out);
}

void headScoresHalfAvx512(const float* q, const uint16_t* k, int rows, int width, int headWidth, float scale,
                          float* scores, int scoreStride)
{
    for (int r = 0; r < rows; ++r)
        for (int h = 0; h < width / headWidth; ++h) {
            float s = 0.0f;
            for (int e = 0; e < headWidth; ++e)
                s += q[h * headWidth + e] * HalfFloat::fromHalf(k[long(r) * width + h * headWidth + e]);
            scores[long(h) * scoreStride + r] = scale * s;
        }
}

void headWeightedSumHalfAvx512(const float* p, int pStride, const uint16_t* v, int rows, int width, int headWidth,
                               float* out)
{
    for (int i = 0; i < width; ++i) {
        float s = 0.0f;
        for (int r = 0; r < rows; ++r)
            s += p[long(i / headWidth) * pStride + r] * HalfFloat::fromHalf(v[long(r) * width + i]);
        out[i] = s;
    }
}

}  // namespace VectorKernels
