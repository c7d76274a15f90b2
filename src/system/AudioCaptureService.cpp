/*
 * Records dictations from an AudioInput engine through a tap that resamples to 16 kHz and feeds a
 * CaptureBuffer, which it shares with the audio thread. startRecording() or prepareRecording()
 * starts the engine when it is cold and opens the buffer. stopRecording() drains the buffer,
 * measures and conditions the samples, and leaves the engine running for the warm window, so the
 * pre-roll can open the next recording. Each pre-roll clear bumps the buffer's discard count; the
 * tap watches that count to reset the resampler and to drop blocks converted from older sound. The
 * property setters emit only on real changes.
 */
#include "system/AudioCaptureService.h"

#include "core/Log.h"
#include "core/UserDefaults.h"
#include "platform/AudioDevices.h"
#include "system/StreamingResampler.h"

#include <QCoroFuture>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>
#include <utility>

// Every code gets the same message; callers tell the causes apart through code().
AudioCaptureError::AudioCaptureError(Code code)
    : std::runtime_error("No usable microphone input was found.")
    , m_code(code)
{
}

AudioCaptureService::AudioCaptureService(QObject* parent)
    : AudioCaptureService(&AudioInput::create, parent)
{
}

// The warm timer is single-shot: each scheduleWarmShutdown() restarts the countdown, and
// startRecording() or prepareRecording() cancels it.
AudioCaptureService::AudioCaptureService(std::function<std::unique_ptr<AudioInput>()> engineFactory, QObject* parent)
    : AudioCapture(parent)
    , m_engineFactory(std::move(engineFactory))
{
    m_warmTimer.setSingleShot(true);
    m_warmTimer.setInterval(warmWindow);
    connect(&m_warmTimer, &QTimer::timeout, this, &AudioCaptureService::stopEngine);
}

AudioCaptureService::~AudioCaptureService()
{
    m_warmTimer.stop();
    if (m_engine) {
        // After this the tap can no longer reach the service.
        m_engine->removeTap();
        m_engine->stop();
    }
}

void AudioCaptureService::startRecording()
{
    // A second start during a recording is ignored, and the samples already captured are kept.
    if (m_state.isRecording())
        return;
    m_warmTimer.stop();
    // A prepared recording goes on with what it heard since the press.
    if (std::exchange(m_prepared, false) && isEngineRunning()) {
        setState(State::recording());
        return;
    }
    // startEngine() may throw. An invalid format sets the error state before throwing; a failed
    // engine start leaves the state as it was.
    if (!isEngineRunning())
        startEngine();
    // begin() opens the recording with the pre-roll. After a cold start the pre-roll is empty,
    // because startEngine() clears it.
    m_buffer.begin();
    setState(State::recording());
}

void AudioCaptureService::prepareRecording()
{
    // While a preparation or a recording is under way, further presses do nothing, so the buffer
    // is not reopened.
    if (m_state.isRecording() || m_prepared)
        return;
    m_warmTimer.stop();
    // Remembered so that dropping the preparation puts the engine back as it was: stopped if it
    // was cold, warm otherwise.
    const bool cold = !isEngineRunning();
    if (cold) {
        try {
            startEngine();
        } catch (const std::exception& error) {
            // startRecording() meets the same failure and reports it.
            Log::line(QStringLiteral("[KIV-AUDIO] input not started ahead of a recording: ") + QString::fromUtf8(error.what()));
            return;
        }
    }
    m_buffer.begin();
    m_prepared = true;
    m_preparedFromCold = cold;
}

void AudioCaptureService::dropPreparedRecording()
{
    if (!std::exchange(m_prepared, false))
        return;
    // finish() throws away the partial recording. Clearing the pre-roll also bumps the discard
    // count, so blocks already inside the tap are not appended afterwards.
    m_buffer.finish();
    m_buffer.clearPreRoll();
    // A shortcut of the user's keeps no microphone open that was not open already.
    if (m_preparedFromCold)
        stopEngine();
    else
        scheduleWarmShutdown();
}

void AudioCaptureService::startEngine()
{
    if (!m_engine) {
        // A missing factory, or one that returns null, falls back to NullAudioInput, so m_engine
        // is never null past this point.
        m_engine = m_engineFactory ? m_engineFactory() : nullptr;
        if (!m_engine)
            m_engine = std::make_unique<NullAudioInput>();
    }
    // The converter is replaced below, so no tap may run meanwhile.
    m_engine->removeTap();

    const AudioInputFormat format = m_engine->inputFormat();
    // A rate of exactly 16 kHz or lower counts as low quality: 16000 or 8000 Hz set the flag, and
    // 44100 clears it.
    setLowQualityInput(format.sampleRate <= targetSampleRate);
    std::unique_ptr<StreamingResampler> converter;
    // A zero rate or channel count leaves no converter, which leads to the error below.
    if (format.sampleRate > 0 && format.channelCount > 0)
        converter = StreamingResampler::create(format.sampleRate, format.channelCount, targetSampleRate);
    if (!converter) {
        setState(State::error(QStringLiteral("Invalid audio format")));
        throw AudioCaptureError(AudioCaptureError::Code::invalidAudioFormat);
    }
    m_converter = std::move(converter);
    setSampleRate(targetSampleRate);
    Log::line(QStringLiteral("[KIV-AUDIO] engine start inputSr=") + Log::number(format.sampleRate)
              + QStringLiteral(" ch=") + QString::number(format.channelCount) + QStringLiteral(" -> 16000"));
    // Sound from before this start must not open a recording. The clear also bumps the discard
    // count, which the tap picks up on its first block.
    m_buffer.clearPreRoll();
    // The tap captures this; the destructor and stopEngine() remove it before stopping the engine.
    m_engine->installTap(bufferSize, [this](const float* samples, int frameCount) { tapStep(samples, frameCount); });
    m_engine->start();
}

void AudioCaptureService::tapStep(const float* samples, int frameCount)
{
    // Runs on the audio thread and touches only the converter, the scratch buffer, the
    // seen-discards counter and the locked CaptureBuffer.
    if (!m_converter || frameCount <= 0)
        return;
    // After the pre-roll was emptied, the converter must not hand on the sound it still holds
    // from before (its filter delay is a few tens of milliseconds).
    const std::uint64_t discards = m_buffer.discards();
    // The count is read once and passed to append(), which ties this block to the pre-roll
    // generation it was converted in. If clearPreRoll() runs in between, append() drops the block.
    if (discards != m_converterDiscards) {
        m_converter->reset();
        m_converterDiscards = discards;
    }
    QString error;
    // A failed conversion loses only this block; the next block is tried again.
    if (!m_converter->process(samples, std::size_t(frameCount), m_converted, &error)) {
        Log::line(QStringLiteral("[KIV-AUDIO] resample error ") + error);
        return;
    }
    if (m_converted.empty())
        return;
    m_buffer.append(m_converted.data(), m_converted.size(), discards);
    const float level = RecordingConditioning::rms(m_converted);
    // Queued so that the property and its signal change only on the main thread. Each converted
    // block yields one level.
    QMetaObject::invokeMethod(this, [this, level] { setAudioLevel(level); }, Qt::QueuedConnection);
}

std::vector<float> AudioCaptureService::stopRecording()
{
    if (!m_state.isRecording())
        return {};
    // What was heard up to the release but is still on its way ends the recording too.
    if (isEngineRunning())
        m_engine->deliverReceived();
    // finish() also empties the pre-roll, so the next recording starts only with sound heard after
    // this point.
    std::vector<float> raw = m_buffer.finish();
    setState(State::idle());
    // The engine stays on for warmWindow (12 s) after each recording; then the timer runs
    // stopEngine().
    scheduleWarmShutdown();

    const double rate = m_sampleRate;
    const float peak = RecordingConditioning::peak(raw);
    const float rms = RecordingConditioning::rms(raw);
    setLastInputPeak(peak);
    setLastInputRMS(rms);
    // The peak, RMS and levels are all measured on the raw samples, before any trimming or
    // conditioning.
    const InputLevels levels = RecordingConditioning::levels(raw, rate);
    setLastInputLevels(levels);

    const std::vector<float> trimmed = RecordingConditioning::trimSilence(raw, rate);
    std::vector<float> compressed = RecordingConditioning::compressSilence(trimmed, rate, 0.35);
    const bool conditioningOff = UserDefaults::standard().boolValue(QStringLiteral("audioConditioning")) == false;
    std::vector<float> result =
        conditioningOff ? compressed : RecordingConditioning::condition(compressed, rate);

    // The noise is floored at 0.001 so the ratio stays finite: speech 0.1 with noise 0 logs an snr
    // of 100.0.
    const float snr = levels.speech / std::max(levels.noise, 0.001f);
    Log::line(QStringLiteral("[KIV-AUDIO] stopRecording raw=%1 rawPeak=%2 rawRMS=%3 speech=%4 noise=%5 snr=%6 "
                             "trimmed=%7 compressed=%8 sampleRate=%9")
                  .arg(qulonglong(raw.size()))
                  .arg(Log::floatNumber(peak), Log::floatNumber(rms), Log::floatNumber(levels.speech), Log::floatNumber(levels.noise),
                       QString::asprintf("%.1f", double(snr)))
                  .arg(qulonglong(trimmed.size()))
                  .arg(qulonglong(compressed.size()))
                  .arg(Log::number(rate)));
    return result;
}

void AudioCaptureService::scheduleWarmShutdown()
{
    // Restarting the single-shot timer moves the shutdown a full window past the latest call.
    m_warmTimer.start();
}

void AudioCaptureService::stopEngine()
{
    if (!isEngineRunning())
        return;
    // The tap is removed before the engine stops, so no block is appended after the pre-roll is
    // cleared below.
    m_engine->removeTap();
    m_engine->stop();
    m_buffer.clearPreRoll();
}

// This also bumps the discard count, so blocks already in flight from before are not appended.
void AudioCaptureService::discardPreRoll() { m_buffer.clearPreRoll(); }

QCoro::Task<bool> AudioCaptureService::requestPermission()
{
    // Asking may wait on the sound server; keep that off the main thread.
    std::shared_ptr<AudioDevices> devices = AudioDevices::shared();
    // The lambda holds its own shared_ptr, which keeps the devices object alive on the worker
    // thread.
    QFuture<bool> asking = QtConcurrent::run([devices] { return devices->requestMicrophoneAccess(); });
    const bool granted = co_await asking;
    co_return granted;
}

bool AudioCaptureService::isEngineRunning() const { return m_engine && m_engine->isRunning(); }

void AudioCaptureService::setWarmWindowForTesting(std::chrono::milliseconds window)
{
    m_warmTimer.setInterval(window);
}

void AudioCaptureService::setState(const State& state)
{
    // Each setter compares before storing, so signals fire only on real changes. State compares
    // kind and message, so a new error with a different message does emit.
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
}

void AudioCaptureService::setAudioLevel(float level)
{
    if (m_audioLevel == level)
        return;
    m_audioLevel = level;
    emit audioLevelChanged();
}

void AudioCaptureService::setLastInputPeak(float peak)
{
    if (m_lastInputPeak == peak)
        return;
    m_lastInputPeak = peak;
    emit lastInputPeakChanged();
}

void AudioCaptureService::setLastInputRMS(float rms)
{
    if (m_lastInputRMS == rms)
        return;
    m_lastInputRMS = rms;
    emit lastInputRMSChanged();
}

void AudioCaptureService::setLastInputLevels(InputLevels levels)
{
    if (m_lastInputLevels == levels)
        return;
    m_lastInputLevels = levels;
    emit lastInputLevelsChanged();
}

void AudioCaptureService::setLowQualityInput(bool low)
{
    if (m_lowQualityInput == low)
        return;
    m_lowQualityInput = low;
    emit lowQualityInputChanged();
}

void AudioCaptureService::setSampleRate(double rate)
{
    if (m_sampleRate == rate)
        return;
    m_sampleRate = rate;
    emit sampleRateChanged();
}
