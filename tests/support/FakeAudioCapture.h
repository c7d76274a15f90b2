#pragma once

#include "system/AudioCapture.h"

#include <QString>
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

// A capture that hands back recordings a test made: the conditioned samples, and the levels and
// peak of the raw input behind them. Like the real one it keeps hearing after a recording stops,
// so the last `preRollLength` samples of a recording open the next one unless discardPreRoll()
// dropped them.
class FakeAudioCapture : public AudioCapture {
public:
    struct Recording {
        std::vector<float> samples;
        InputLevels levels;
        float peak = 0;  // of the raw input
    };

    static constexpr std::size_t preRollLength = 4800;

    void startRecording() override
    {
        ++starts;
        if (!startFailure.isEmpty())
            throw std::runtime_error(startFailure.toStdString());
        recording = true;
        prepared = false;
    }
    std::vector<float> stopRecording() override
    {
        if (!recording)
            return {};
        recording = false;
        std::vector<float> out = std::move(preRoll);
        out.insert(out.end(), next.samples.begin(), next.samples.end());
        levels = next.levels;
        peak = next.peak;
        const std::size_t keep = std::min(preRollLength, next.samples.size());
        preRoll.assign(next.samples.end() - std::ptrdiff_t(keep), next.samples.end());
        return out;
    }
    void discardPreRoll() override
    {
        ++preRollDiscards;
        preRoll.clear();
    }
    void prepareRecording() override
    {
        if (recording)
            return;
        ++prepares;
        prepared = true;
    }
    void dropPreparedRecording() override
    {
        if (std::exchange(prepared, false))
            ++preparedDrops;
    }
    bool isRecording() const override { return recording; }
    float audioLevel() const override { return 0; }
    float lastInputPeak() const override { return peak; }
    InputLevels lastInputLevels() const override { return levels; }
    bool lowQualityInput() const override { return lowQuality; }
    double sampleRate() const override { return 16000; }

    // Script: what the next recording returns, how a start goes, the input's quality.
    Recording next;
    QString startFailure;
    bool lowQuality = false;

    // Records.
    std::vector<float> preRoll;
    bool recording = false;
    int starts = 0;
    int preRollDiscards = 0;
    // Heard ahead of a recording (a press not yet known to be one), and how often that was dropped.
    bool prepared = false;
    int prepares = 0;
    int preparedDrops = 0;
    InputLevels levels;
    float peak = 0;
};
