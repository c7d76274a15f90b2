// Products with 8-bit inputs for x86-64 processors with AVX-512 (F, BW, VL, DQ) and its 8-bit
// dot products (VNNI). Compiled for that instruction set here, function by function, and only
// called after the processor was found to have it; no standard-library template is used
// below the target switch, so no copy of one built for AVX-512 can reach other code.
#if defined(__x86_64__)

#include "lm/QuantKernels.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma,f16c")
#pragma GCC optimize("O3")
// GCC 12 reports the deliberately undefined upper halves inside its own AVX-512 cast
// intrinsics as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

constexpr int kRows = PackedQuantMatrix::kRows;
// Tokens that share each unpacked weight register on the prompt path.
constexpr int kTileTokens = 8;

// The 16 rows' scales or biases of one group as floats.
inline __m512 sixteen(const unsigned char* p, bool bfloat16)
{
    const __m256i h = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
    if (bfloat16)
        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    return _mm512_cvtph_ps(h);
}

inline __m512i broadcast4(const int8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
}

// One block of 16 rows by T tokens (values of token t at x + t * cols): each run's 64 bytes
// give two registers of 16 rows x 4 inputs, multiplied with every token's matching inputs.
template <int T>
void tile(const PackedQuantMatrix& w, const unsigned char* block, const int8_t* x, const float* steps,
          const float* sums, int cols, __mmask16 rows, float* y, int ldy)
{
    const int groups = w.groups(), runs = w.groupSize / 8;
    const size_t groupBytes = w.groupBytes();
    const __m512i low = _mm512_set1_epi8(0x0F), high4 = _mm512_set1_epi8(char(0xF0));
    __m512 acc[T];
    for (int t = 0; t < T; ++t)
        acc[t] = _mm512_setzero_ps();
    for (int g = 0; g < groups; ++g) {
        const unsigned char* gp = block + size_t(g) * groupBytes;
        const int8_t* xg = x + size_t(g) * size_t(w.groupSize);
        __m512i whole[T], high[T];
        for (int t = 0; t < T; ++t) {
            whole[t] = _mm512_setzero_si512();
            high[t] = _mm512_setzero_si512();
        }
        for (int c = 0; c < runs; ++c) {
            // The high nibbles stay in place: their sums come out 16 times too large, exactly.
            const __m512i v = _mm512_load_si512(gp + c * 64);
            const __m512i lo = _mm512_and_si512(v, low);
            const __m512i hi = _mm512_and_si512(v, high4);
            for (int t = 0; t < T; ++t) {
                const int8_t* xt = xg + size_t(t) * size_t(cols) + 8 * c;
                whole[t] = _mm512_dpbusd_epi32(whole[t], lo, broadcast4(xt));
                high[t] = _mm512_dpbusd_epi32(high[t], hi, broadcast4(xt + 4));
            }
        }
        const __m512 scales = sixteen(gp + size_t(w.groupSize) * 8, w.bfloat16);
        for (int t = 0; t < T; ++t) {
            const __m512i sum = _mm512_add_epi32(whole[t], _mm512_srai_epi32(high[t], 4));
            const __m512 scaled = _mm512_mul_ps(scales, _mm512_set1_ps(steps[size_t(t) * size_t(groups) + size_t(g)]));
            acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), scaled, acc[t]);
        }
    }
    // The biases times the groups' sums: a separate chain per row, added last.
    __m512 biasAcc[T];
    for (int t = 0; t < T; ++t)
        biasAcc[t] = _mm512_setzero_ps();
    for (int g = 0; g < groups; ++g) {
        const __m512 biases = sixteen(block + size_t(g) * groupBytes + size_t(w.groupSize) * 8 + 32, w.bfloat16);
        for (int t = 0; t < T; ++t)
            biasAcc[t] = _mm512_fmadd_ps(biases, _mm512_set1_ps(sums[size_t(t) * size_t(groups) + size_t(g)]), biasAcc[t]);
    }
    for (int t = 0; t < T; ++t)
        _mm512_mask_storeu_ps(y + size_t(t) * size_t(ldy), rows, _mm512_add_ps(acc[t], biasAcc[t]));
}

void product(const PackedQuantMatrix& w, const QuantInput& in, int r0, int r1, float* y, int ldy)
{
    const int groups = w.groups();
    for (int b = r0 / kRows; b * kRows < r1; ++b) {
        const int first = b * kRows;
        const int count = r1 - first < kRows ? r1 - first : kRows;
        const __mmask16 rows = __mmask16((1u << count) - 1);
        const unsigned char* block = w.group(b, 0);
        for (int t = 0; t < in.tokens; t += kTileTokens) {
            const int n = in.tokens - t < kTileTokens ? in.tokens - t : kTileTokens;
            const int8_t* x = in.values + size_t(t) * size_t(in.cols);
            const float* steps = in.steps + size_t(t) * size_t(groups);
            const float* sums = in.sums + size_t(t) * size_t(groups);
            float* out = y + size_t(t) * size_t(ldy) + size_t(first);
            switch (n) {
            case 8: tile<8>(w, block, x, steps, sums, in.cols, rows, out, ldy); break;
            case 7: tile<7>(w, block, x, steps, sums, in.cols, rows, out, ldy); break;
            case 6: tile<6>(w, block, x, steps, sums, in.cols, rows, out, ldy); break;
            case 5: tile<5>(w, block, x, steps, sums, in.cols, rows, out, ldy); break;
            case 4: tile<4>(w, block, x, steps, sums, in.cols, rows, out, ldy); break;
            case 3: tile<3>(w, block, x, steps, sums, in.cols, rows, out, ldy); break;
            case 2: tile<2>(w, block, x, steps, sums, in.cols, rows, out, ldy); break;
            default: tile<1>(w, block, x, steps, sums, in.cols, rows, out, ldy); break;
            }
        }
    }
}

const QuantByteKernels kAvx512{"AVX-512 VNNI 8-bit", product};

}  // namespace

#pragma GCC diagnostic pop
#pragma GCC pop_options

const QuantByteKernels& quantByteKernelsAvx512() { return kAvx512; }

#endif
