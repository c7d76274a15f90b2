#pragma once

#include <cstddef>
#include <vector>

// Pure signal processing applied to a finished recording (mono float samples): loudness levels,
// trimming of leading and trailing silence, shortening of long pauses, and the conditioning chain
// (high-pass, soft limiter, gain normalisation). Every function is reentrant and allocates at most
// one output array. Inputs outside a function's working range come back unchanged.
class RecordingConditioning {
public:
    // Speech and noise loudness of a recording: the 90th and 10th percentiles of its 20 ms frame RMS.
    struct InputLevels {
        float speech = 0;
        float noise = 0;

        friend bool operator==(const InputLevels&, const InputLevels&) = default;
    };

    static InputLevels levels(const std::vector<float>& samples, double sampleRate);
    static std::vector<float> trimSilence(const std::vector<float>& samples, double sampleRate);
    static std::vector<float> compressSilence(const std::vector<float>& samples, double sampleRate,
                                              double maxGapSeconds);
    static std::vector<float> highPassed(const std::vector<float>& samples, double sampleRate, float cutoff);
    static std::vector<float> softLimit(const std::vector<float>& samples, float threshold, float ceiling);
    static std::vector<float> normalizeGain(const std::vector<float>& samples, float targetPeak, float maxGain);
    static std::vector<float> condition(const std::vector<float>& samples, double sampleRate);

    // Largest absolute sample (0 when empty); non-finite samples are ignored.
    static float peak(const float* samples, std::size_t count);
    static float peak(const std::vector<float>& samples) { return peak(samples.data(), samples.size()); }
    // Square root of the mean of the squares (0 when empty).
    static float rms(const float* samples, std::size_t count);
    static float rms(const std::vector<float>& samples) { return rms(samples.data(), samples.size()); }
    // Samples per loudness frame: 20 ms, at least 1.
    static std::size_t frameLength(double sampleRate);
};
