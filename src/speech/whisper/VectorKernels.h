#pragma once

#include <cstdint>

// The inner loops of decoding and attention, with a processor path chosen once at first use and a
// portable path that is always there to compare with.
namespace VectorKernels {

// One-row product over row-major weights [out x in]: y[c] = sum_i w[c * in + i] * x[i] (+ bias[c])
// for c in [c0, c1); bias may be null. Decoding feeds one token at a time, where a matrix-matrix
// call spends most of its time repacking the weights; this streams them once.
using MatrixVector = void (*)(const float* x, const float* w, int in, const float* bias, int c0, int c1, float* y);

// The same over IEEE half-precision weights (raw bits), which halves the bytes streamed.
using MatrixVectorHalf = void (*)(const float* x, const uint16_t* w, int in, const float* bias, int c0, int c1, float* y);

// Softmax of row[0 .. n) in place (n >= 1).
using Softmax = void (*)(float* row, int n);

// Exact (erf) GELU in place over x[0 .. n): x * (1 + erf(x / sqrt 2)) / 2.
using Gelu = void (*)(float* x, long n);

// out[i] = the half-precision value in[i], exactly (NaN stays NaN), for i in [0, n).
using HalfToFloat = void (*)(const uint16_t* in, long n, float* out);

// out[i] = the nearest half-precision value to in[i] (ties to even), as raw bits.
using FloatToHalf = void (*)(const float* in, long n, uint16_t* out);

void matrixVectorPortable(const float* x, const float* w, int in, const float* bias, int c0, int c1, float* y);
void matrixVectorHalfPortable(const float* x, const uint16_t* w, int in, const float* bias, int c0, int c1, float* y);
void softmaxPortable(float* row, int n);
void halfToFloatPortable(const uint16_t* in, long n, float* out);
void floatToHalfPortable(const float* in, long n, uint16_t* out);
void geluPortable(float* x, long n);
// Need AVX2, FMA and F16C (see hasAvx2()).
void matrixVectorAvx2(const float* x, const float* w, int in, const float* bias, int c0, int c1, float* y);
void matrixVectorHalfAvx2(const float* x, const uint16_t* w, int in, const float* bias, int c0, int c1, float* y);
void softmaxAvx2(float* row, int n);
void halfToFloatAvx2(const uint16_t* in, long n, float* out);
void floatToHalfAvx2(const float* in, long n, uint16_t* out);
// erf to about 2e-7 absolute.
void geluAvx2(float* x, long n);
// Need AVX-512 F, BW and VL besides FMA and F16C (see hasAvx512()); the last partial vector of a
// row is read under a mask, so odd widths cost no scalar loop.
void matrixVectorAvx512(const float* x, const float* w, int in, const float* bias, int c0, int c1, float* y);
void matrixVectorHalfAvx512(const float* x, const uint16_t* w, int in, const float* bias, int c0, int c1, float* y);
void softmaxAvx512(float* row, int n);
// The same, for a matrix far larger than the caches and read once per call: fetched further
// ahead with the non-temporal hint, which streams it from memory faster.
void matrixVectorHalfStreamAvx512(const float* x, const uint16_t* w, int in, const float* bias, int c0, int c1,
                                  float* y);
// One query against rows of keys, every head at once: reads each key
// row once, front to back, where one head at a time would stride through them.
// scores[h * scoreStride + r] = scale * <q head h, k row r head h> for r in [0, rows).
void headScoresAvx512(const float* q, const float* k, int rows, int width, int headWidth, float scale, float* scores,
                      int scoreStride);
// out[h * headWidth + e] = sum over r of p[h * pStride + r] * v[r * width + h * headWidth + e].
void headWeightedSumAvx512(const float* p, int pStride, const float* v, int rows, int width, int headWidth, float* out);
// The same over half-precision keys and values.
void headScoresHalfAvx512(const float* q, const uint16_t* k, int rows, int width, int headWidth, float scale,
                          float* scores, int scoreStride);
void headWeightedSumHalfAvx512(const float* p, int pStride, const uint16_t* v, int rows, int width, int headWidth,
                               float* out);

// Many-row products (the encoder's and a prompt's) on AVX-512. The right-hand side is read in
// strips of 32 columns: column j of depth i is b[(j / 32) * stripStride + i * ldb + j % 32], either
// packed by packColumns (ldb 32, stripStride depth * 32) or read in place from a matrix whose rows
// run along the columns (ldb its row length, stripStride 32). Single-threaded:
// c[r * ldc + j] = scale * sum over i < depth of a[r * lda + i] * b(i, j), plus bias[j] when given,
// plus what c held when accumulate is set, for r < rows and j < cols.
void productAvx512(const float* a, long lda, int rows, int depth, const float* b, long ldb, long stripStride,
                   int cols, float scale, const float* bias, bool accumulate, float* c, long ldc);
// Strips s0 .. s1 of the packed form of w [cols x depth] (rows of ldw): b(i, j) = w[j * ldw + i],
// zero past the last column. packed holds ceil(cols / 32) * depth * 32 floats.
void packColumnsAvx512(const float* w, long ldw, int depth, int cols, int s0, int s1, float* packed);
void packColumnsHalfAvx512(const uint16_t* w, long ldw, int depth, int cols, int s0, int s1, float* packed);

// Nearest half-precision value (ties to even), as raw bits.
uint16_t toHalf(float value);

bool hasAvx2();
bool hasAvx512();
MatrixVector bestMatrixVector();
MatrixVectorHalf bestMatrixVectorHalf();
// For a matrix far larger than the caches (same numbers as bestMatrixVectorHalf()).
MatrixVectorHalf bestMatrixVectorHalfStream();
Softmax bestSoftmax();
HalfToFloat bestHalfToFloat();
FloatToHalf bestFloatToHalf();
Gelu bestGelu();

}  // namespace VectorKernels
