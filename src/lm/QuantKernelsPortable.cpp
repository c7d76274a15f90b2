#include "lm/QuantKernels.h"

#include "lm/StepKernels.h"

#include "speech/whisper/SafeTensorsFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

float quantHalfToFloat(uint16_t bits) { return SafeTensorsFile::halfToFloat(bits); }
float quantBfloat16ToFloat(uint16_t bits) { return SafeTensorsFile::bfloat16ToFloat(bits); }

float QuantMatrix::scale(int row, int group) const
{
    const uint16_t v = scales[size_t(row) * size_t(groups()) + size_t(group)];
    return bfloat16 ? quantBfloat16ToFloat(v) : quantHalfToFloat(v);
}

float QuantMatrix::bias(int row, int group) const
{
    const uint16_t v = biases[size_t(row) * size_t(groups()) + size_t(group)];
    return bfloat16 ? quantBfloat16ToFloat(v) : quantHalfToFloat(v);
}

namespace {

// The portable arrangement is the natural order.
void arrange(const float* x, int cols, float* out) { std::memcpy(out, x, sizeof(float) * size_t(cols)); }

inline int nibble(const uint32_t* row, int k) { return int((row[k >> 3] >> (4 * (k & 7))) & 0xF); }

void matVec(const QuantMatrix& w, const float* x, const float* groupSums, int r0, int r1, float* y)
{
    const int words = w.cols / 8, groups = w.groups();
    for (int r = r0; r < r1; ++r) {
        const uint32_t* row = w.packed + size_t(r) * size_t(words);
        float sum = 0;
        for (int g = 0; g < groups; ++g) {
            float dot = 0;
            for (int k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k)
                dot += float(nibble(row, k)) * x[k];
            sum += w.scale(r, g) * dot + w.bias(r, g) * groupSums[g];
        }
        y[r - r0] = sum;
    }
}

void dequantize(const QuantMatrix& w, int r0, int r1, float* out)
{
    const int words = w.cols / 8;
    for (int r = r0; r < r1; ++r) {
        const uint32_t* row = w.packed + size_t(r) * size_t(words);
        float* o = out + size_t(r - r0) * size_t(w.cols);
        for (int g = 0; g < w.groups(); ++g) {
            const float s = w.scale(r, g), b = w.bias(r, g);
            for (int k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k) {
                const float scaled = s * float(nibble(row, k));
                o[k] = scaled + b;
            }
        }
    }
}

void dotTile(const float* x, int tokens, const float* wd, int rows, int cols, float* y, int ldy)
{
    for (int t = 0; t < tokens; ++t) {
        const float* xt = x + size_t(t) * size_t(cols);
        for (int r = 0; r < rows; ++r) {
            const float* wr = wd + size_t(r) * size_t(cols);
            float sum = 0;
            for (int k = 0; k < cols; ++k)
                sum += xt[k] * wr[k];
            y[size_t(t) * size_t(ldy) + size_t(r)] = sum;
        }
    }
}

const QuantKernels kPortable{"portable", arrange, matVec, dequantize, dotTile, StepKernelSet::portable, nullptr};

}  // namespace

const QuantKernels& QuantKernelSet::portable() { return kPortable; }
