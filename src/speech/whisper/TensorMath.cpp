#include "speech/whisper/TensorMath.h"

#include "speech/whisper/ThreadPool.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace TensorMath {

void linear(ThreadPool& pool, const float* x, int rows, int in, const float* w, const float* bias, int out, float* y)
{
    auto product = [&](int r0, int r1, int c0, int c1) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, r1 - r0, c1 - c0, in, 1.0f, x + long(r0) * in, in,
                    w + long(c0) * in, in, 0.0f, y + long(r0) * out + c0, out);
        if (bias) {
            for (int r = r0; r < r1; ++r) {
                float* row = y + long(r) * out;
                for (int c = c0; c < c1; ++c)
                    row[c] += bias[c];
            }
        }
    };
    const double work = double(rows) * out * in;
    const int threads = pool.size();
    if (threads == 1 || work < 2e5) {
        product(0, rows, 0, out);
    } else if (rows >= 8 * threads) {
        pool.parallelFor(rows, std::min(threads, rows / 8), [&](int r0, int r1) { product(r0, r1, 0, out); });
    } else {
        pool.parallelFor(out, std::min(threads, std::max(1, out / 64)), [&](int c0, int c1) { product(0, rows, c0, c1); });
    }
}

void layerNorm(const float* x, int rows, int width, const float* gamma, const float* beta, float* out)
{
    for (int r = 0; r < rows; ++r) {
        const float* in = x + long(r) * width;
        float* o = out + long(r) * width;
        double mean = 0.0;
        for (int i = 0; i < width; ++i)
            mean += in[i];
        mean /= width;
        double var = 0.0;
        for (int i = 0; i < width; ++i)
            var += (in[i] - mean) * (in[i] - mean);
        var /= width;
        const float scale = float(1.0 / std::sqrt(var + 1e-5));
        const float m = float(mean);
        for (int i = 0; i < width; ++i)
            o[i] = (in[i] - m) * scale * gamma[i] + beta[i];
    }
}

void gelu(ThreadPool& pool, float* x, long count)
{
    auto body = [x](long b, long e) {
        for (long i = b; i < e; ++i)
            x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * float(M_SQRT1_2)));
    };
    const int parts = int(std::min<long>(pool.size(), count / 65536 + 1));
    if (parts <= 1) {
        body(0, count);
        return;
    }
    // Pieces are counted in blocks so the int range of the pool is never a limit.
    constexpr long block = 4096;
    const long blocks = (count + block - 1) / block;
    pool.parallelFor(int(blocks), parts, [&](int b0, int b1) { body(b0 * block, std::min(count, b1 * block)); });
}

void attention(ThreadPool& pool, const float* q, int tq, const float* k, const float* v, int tk, int width, int heads,
               int causalOffset, float* out)
{
    const int hd = width / heads;
    const float scale = 1.0f / std::sqrt(float(hd));
    auto body = [&](int h0, int h1) {
        std::vector<float> scores(size_t(tq) * size_t(tk));
        for (int h = h0; h < h1; ++h) {
            const long off = long(h) * hd;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, tq, tk, hd, scale, q + off, width, k + off, width, 0.0f,
                        scores.data(), tk);
            for (int i = 0; i < tq; ++i) {
                float* row = scores.data() + long(i) * tk;
                const int visible = causalOffset >= 0 ? std::min(tk, causalOffset + i + 1) : tk;
                float maximum = -INFINITY;
                for (int j = 0; j < visible; ++j)
                    maximum = std::max(maximum, row[j]);
                float sum = 0.0f;
                for (int j = 0; j < visible; ++j) {
                    row[j] = std::exp(row[j] - maximum);
                    sum += row[j];
                }
                const float inv = 1.0f / sum;
                for (int j = 0; j < visible; ++j)
                    row[j] *= inv;
                for (int j = visible; j < tk; ++j)
                    row[j] = 0.0f;
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, tq, hd, tk, 1.0f, scores.data(), tk, v + off, width,
                        0.0f, out + off, width);
        }
    };
    const double work = double(tq) * tk * width;
    if (pool.size() == 1 || work < 1e5)
        body(0, heads);
    else
        pool.parallelFor(heads, heads, body);
}

}  // namespace TensorMath
