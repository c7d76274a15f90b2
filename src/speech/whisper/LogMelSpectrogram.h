#pragma once

#include <utility>
#include <vector>

// Whisper's front end: 16 kHz mono samples to the log-mel spectrogram the encoder expects
// (400-point periodic Hann window, hop 160, Slaney mel filters, log10 clamped to 8 below the
// maximum and scaled to (x + 4) / 4). Thread-safe once constructed.
class LogMelSpectrogram {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kFftSize = 400;
    static constexpr int kHop = 160;
    static constexpr int kWindowFrames = 3000;    // 30 s
    static constexpr int kWindowSamples = 480000;

    explicit LogMelSpectrogram(int melCount);
    ~LogMelSpectrogram();
    LogMelSpectrogram(const LogMelSpectrogram&) = delete;
    LogMelSpectrogram& operator=(const LogMelSpectrogram&) = delete;

    int melCount() const { return m_melCount; }
    // Row-major [melCount x (kFftSize / 2 + 1)].
    const std::vector<float>& filters() const { return m_filters; }

    // The spectrogram of the samples followed by 30 s of silence, row-major [melCount x frames]
    // with frames = (samples + kWindowSamples) / kHop. The clamp uses the maximum over all of it.
    std::vector<float> compute(const std::vector<float>& samples, int* frames) const;

    // Slaney-scale triangular filters with Slaney area normalisation, computed in double.
    static std::vector<float> melFilters(int melCount);

private:
    int m_melCount;
    std::vector<float> m_filters;
    std::vector<float> m_window;
    std::vector<std::pair<int, int>> m_nonZero;  // each filter's first and past-last non-zero bin
    void* m_plan = nullptr;
};
