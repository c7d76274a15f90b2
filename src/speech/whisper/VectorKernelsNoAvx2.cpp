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

void softmaxAvx512(float* row, int n)
{
    softmaxPortable(row, n);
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

// For each key row and each head, the head's slice of q is dotted with the same slice of that row
// and scaled. The score is stored head-major at h * scoreStride + r. For example, with width 128
// and headWidth 64 there are two heads, and row 3, head 1 reads k[448..511] into
// scores[scoreStride + 3]. Integer division drops any columns past the last whole head.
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

// Output column i belongs to head i / headWidth, so it sums that head's weight for every row times
// column i of v. For example, with headWidth 64, column 70 uses p[pStride + r]. out is
// overwritten, not added to.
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

// This does the same as headScoresAvx512, but each half-precision key is widened through
// HalfFloat::fromHalf before it is multiplied.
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

// This does the same as headWeightedSumAvx512, with each half-precision value widened before it is
// weighted.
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

// Never called where hasAvx512() is false; portable forms keep the program whole.
void productAvx512(const float* a, long lda, int rows, int depth, const float* b, long ldb, long stripStride,
                   int cols, float scale, const float* bias, bool accumulate, float* c, long ldc)
{
    // b holds packed strips of 32 columns. Column j lives in strip j / 32 at lane j % 32, and
    // depth step i is ldb further on. For example, j = 40 reads lane 8 of strip 1. Only the fresh
    // sum is scaled; bias and, when accumulating, the old value of c are added unscaled.
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < cols; ++j) {
            float sum = 0.0f;
            for (int i = 0; i < depth; ++i)
                sum += a[long(r) * lda + i] * b[long(j / 32) * stripStride + long(i) * ldb + j % 32];
            float& out = c[long(r) * ldc + j];
            out = scale * sum + (bias ? bias[j] : 0.0f) + (accumulate ? out : 0.0f);
        }
}

void packColumnsAvx512(const float* w, long ldw, int depth, int cols, int s0, int s1, float* packed)
{
    // Column j of the result is row j of w, with stride ldw. It is laid out so that depth step i
    // of strip s starts at (s * depth + i) * 32. Lanes past cols are written as zero, so a strip
    // can always be read 32 wide.
    for (int s = s0; s < s1; ++s)
        for (int i = 0; i < depth; ++i)
            for (int jj = 0; jj < 32; ++jj) {
                const int j = s * 32 + jj;
                packed[(long(s) * depth + i) * 32 + jj] = j < cols ? w[long(j) * ldw + i] : 0.0f;
            }
}

void packColumnsHalfAvx512(const uint16_t* w, long ldw, int depth, int cols, int s0, int s1, float* packed)
{
    for (int s = s0; s < s1; ++s)
        for (int i = 0; i < depth; ++i)
            for (int jj = 0; jj < 32; ++jj) {
                const int j = s * 32 + jj;
                // The same layout as packColumnsAvx512, with each half-precision weight widened as
                // it is stored.
                packed[(long(s) * depth + i) * 32 + jj] = j < cols ? HalfFloat::fromHalf(w[long(j) * ldw + i]) : 0.0f;
            }
}

}  // namespace VectorKernels
