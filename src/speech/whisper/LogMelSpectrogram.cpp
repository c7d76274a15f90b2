#include "speech/whisper/LogMelSpectrogram.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

constexpr int kBins = LogMelSpectrogram::kFftSize / 2 + 1;

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& plannerMutex()
{
    static std::mutex m;
    return m;
}

double hzToMel(double hz)
{
    constexpr double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp;
    static const double logStep = std::log(6.4) / 27.0;
    return hz >= minLogHz ? minLogMel + std::log(hz / minLogHz) / logStep : hz / fSp;
}

double melToHz(double mel)
{
    constexpr double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp;
    static const double logStep = std::log(6.4) / 27.0;
    return mel >= minLogMel ? minLogHz * std::exp(logStep * (mel - minLogMel)) : fSp * mel;
}

}  // namespace

std::vector<float> LogMelSpectrogram::melFilters(int melCount)
{
    std::vector<double> points(size_t(melCount) + 2);
    const double top = hzToMel(kSampleRate / 2.0);
    for (int i = 0; i < melCount + 2; ++i)
        points[size_t(i)] = melToHz(top * i / (melCount + 1));
    std::vector<float> filters(size_t(melCount) * kBins);
    for (int m = 0; m < melCount; ++m) {
        const double lo = points[size_t(m)], centre = points[size_t(m) + 1], hi = points[size_t(m) + 2];
        const double norm = 2.0 / (hi - lo);
        for (int k = 0; k < kBins; ++k) {
            const double f = double(k) * kSampleRate / kFftSize;
            const double w = std::max(0.0, std::min((f - lo) / (centre - lo), (hi - f) / (hi - centre)));
            filters[size_t(m) * kBins + size_t(k)] = float(w * norm);
        }
    }
    return filters;
}

LogMelSpectrogram::LogMelSpectrogram(int melCount)
    : m_melCount(melCount)
    , m_filters(melFilters(melCount))
    , m_window(kFftSize)
{
    for (int i = 0; i < kFftSize; ++i)
        m_window[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFftSize));
    for (int m = 0; m < melCount; ++m) {
        const float* filter = m_filters.data() + size_t(m) * kBins;
        int first = 0, last = kBins;
        while (first < kBins && filter[first] == 0.0f)
            ++first;
        while (last > first && filter[last - 1] == 0.0f)
            --last;
        m_nonZero.emplace_back(first, last);
    }
    std::lock_guard lock(plannerMutex());
    float* in = fftwf_alloc_real(kFftSize);
    fftwf_complex* out = fftwf_alloc_complex(kBins);
    m_plan = fftwf_plan_dft_r2c_1d(kFftSize, in, out, FFTW_ESTIMATE | FFTW_UNALIGNED);
    fftwf_free(in);
    fftwf_free(out);
}

LogMelSpectrogram::~LogMelSpectrogram()
{
    std::lock_guard lock(plannerMutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(m_plan));
}

std::vector<float> LogMelSpectrogram::compute(const std::vector<float>& samples, int* frames) const
{
    const size_t n = samples.size() + kWindowSamples;
    const size_t frameCount = n / kHop;  // the frame centred past the end is dropped
    constexpr size_t pad = kFftSize / 2;

    // Frames that start past the samples see only the trailing silence: their power is exactly
    // zero, which is what the transform would give, so only the frames before them are transformed.
    const size_t sounding = std::min(frameCount, (pad + samples.size() + kHop - 1) / kHop);

    // Reflect-padded copy of the samples and as much of the trailing silence as those frames read
    // (the reflection at the far end mirrors silence, so it is silence too).
    const size_t read = sounding > 0 ? (sounding - 1) * kHop + kFftSize : 0;
    std::vector<float> padded(std::max({read, pad + samples.size(), 2 * pad + 1}), 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin() + long(pad));
    for (size_t i = 0; i < pad; ++i)
        padded[pad - 1 - i] = padded[pad + 1 + i];

    // Power spectrum, one frame per row: [frames x bins].
    std::vector<float> power(sounding * kBins);
    std::vector<float> in(kFftSize);
    std::vector<fftwf_complex> out(kBins);
    const auto plan = static_cast<fftwf_plan>(m_plan);
    for (size_t f = 0; f < sounding; ++f) {
        const float* src = padded.data() + f * kHop;
        for (int i = 0; i < kFftSize; ++i)
            in[size_t(i)] = src[i] * m_window[size_t(i)];
        fftwf_execute_dft_r2c(plan, in.data(), out.data());
        float* row = power.data() + f * kBins;
        for (int k = 0; k < kBins; ++k)
            row[k] = out[size_t(k)][0] * out[size_t(k)][0] + out[size_t(k)][1] * out[size_t(k)][1];
    }

    // mel = filters [mels x bins] * power^T [bins x frames]. Each filter is a triangle over a few
    // bins; summing only those, in bin order, gives every frame the same numbers however many
    // frames there are.
    std::vector<float> mel(size_t(m_melCount) * frameCount);
    for (int m = 0; m < m_melCount; ++m) {
        const int first = m_nonZero[size_t(m)].first, last = m_nonZero[size_t(m)].second;
        const float* filter = m_filters.data() + size_t(m) * kBins;
        float* row = mel.data() + size_t(m) * frameCount;
        for (size_t f = 0; f < sounding; ++f) {
            const float* p = power.data() + f * kBins;
            float sum = 0.0f;
            for (int k = first; k < last; ++k)
                sum += filter[k] * p[k];
            row[f] = sum;
        }
    }
    const float silent = std::log10(1e-10f);
    float maximum = -INFINITY;
    for (int m = 0; m < m_melCount; ++m) {
        float* row = mel.data() + size_t(m) * frameCount;
        for (size_t f = 0; f < sounding; ++f) {
            row[f] = std::log10(std::max(row[f], 1e-10f));
            maximum = std::max(maximum, row[f]);
        }
        if (sounding < frameCount) {
            std::fill(row + sounding, row + frameCount, silent);
            maximum = std::max(maximum, silent);
        }
    }
    for (float& v : mel)
        v = (std::max(v, maximum - 8.0f) + 4.0f) / 4.0f;
    if (frames)
        *frames = int(frameCount);
    return mel;
}
