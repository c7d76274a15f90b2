#pragma once

#include "platform/AudioInput.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

// A scripted microphone. The test sets the format and start failures, then feeds samples, which
// reach the tap in buffers of the requested size, as a sound server would send them.
class FakeAudioInput : public AudioInput {
public:
    ~FakeAudioInput() override { note(QStringLiteral("destroyed")); }
    bool isRunning() const override { return running; }
    AudioInputFormat inputFormat() override
    {
        ++formatReads;
        return format;
    }
    void installTap(int framesPerBuffer, Tap newTap) override
    {
        tap = std::move(newTap);
        tapFrames = framesPerBuffer;
        pending.clear();
    }
    void removeTap() override
    {
        note(QStringLiteral("removeTap"));
        tap = nullptr;
        pending.clear();
    }
    void start() override
    {
        ++starts;
        if (!startFailure.isEmpty())
            throw AudioInputError(startFailure.toStdString());
        running = true;
    }
    void stop() override
    {
        note(QStringLiteral("stop"));
        ++stops;
        running = false;
    }

    // Interleaved samples in `format`; whole buffers go to the tap, the rest waits for more.
    void feed(const std::vector<float>& samples)
    {
        if (!running || !tap || tapFrames <= 0 || format.channelCount <= 0)
            return;
        pending.insert(pending.end(), samples.begin(), samples.end());
        const std::size_t bufferSamples = std::size_t(tapFrames) * std::size_t(format.channelCount);
        std::size_t offset = 0;
        for (; pending.size() - offset >= bufferSamples; offset += bufferSamples)
            tap(pending.data() + offset, tapFrames);
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(offset));
    }
    // `seconds` of a constant value (every channel).
    void feedConstant(double seconds, float value)
    {
        const auto frames = std::size_t(seconds * format.sampleRate);
        feed(std::vector<float>(frames * std::size_t(format.channelCount), value));
    }
    // The source went away: no more buffers, not running.
    void vanish() { running = false; }

    AudioInputFormat format{48000, 1};
    QString startFailure;
    bool running = false;
    Tap tap;
    int tapFrames = 0;
    int formatReads = 0;
    int starts = 0;
    int stops = 0;
    std::vector<float> pending;
    // What happened to the engine, kept by the test beyond the engine's life.
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();

private:
    void note(const QString& event) { journal->append(event); }
};
