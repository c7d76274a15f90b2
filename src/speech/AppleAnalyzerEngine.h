#pragma once

#include "speech/TranscriptionEngine.h"

#include <QFuture>
#include <QString>
#include <optional>

class SpeechAnalyzer;
struct SpeechAudioBuffer;
struct SpeechAudioFormat;

// The platform speech analyzer as a recognition engine: keeps the dictation language's asset
// installed (releasing the least recently used reserved locale when the system's limit is
// reached) and recognises a recording in one pass. Its operations run on the main thread, one
// at a time between their waits; the platform calls run on the thread pool. Systems without an
// analyzer never use it.
class AppleAnalyzerEngine final : public TranscriptionEngine {
public:
    // The process-wide engine, created on first use and never released.
    static AppleAnalyzerEngine& shared();

    AppleAnalyzerEngine();
    AppleAnalyzerEngine(const AppleAnalyzerEngine&) = delete;
    AppleAnalyzerEngine& operator=(const AppleAnalyzerEngine&) = delete;

    // Ignores the model and installs the dictation language's asset.
    QCoro::Task<> ensureLoaded(QString model) override;
    QCoro::Task<std::optional<STTResult>> transcribe(std::vector<float> samples, QStringList hints,
                                                     CancelToken cancel) override;

    // Installs the current dictation language's asset, joining an installation for that locale
    // that is already running or done. Throws SpeechAnalyzerError.
    QCoro::Task<> ensureAssetInstalled();
    // Waits for any running installation (ignoring its outcome), then installs the locale's asset
    // and remembers its reservation. Throws SpeechAnalyzerError; logs nothing on failure.
    QCoro::Task<> installAsset(QString locale);

    // The locale of the most recently started installation.
    std::optional<QString> installedLocale() const { return m_installedLocale; }

    // The input buffer of a recording in a format; none for no samples.
    static std::optional<SpeechAudioBuffer> makeBuffer(const std::vector<float>& samples,
                                                       const SpeechAudioFormat& format);
    // The buffer in the analyzer's preferred format; none when the conversion fails.
    static std::optional<SpeechAudioBuffer> convert(SpeechAnalyzer& analyzer, const SpeechAudioBuffer& buffer,
                                                    const SpeechAudioFormat& format);

private:
    std::optional<QString> m_installedLocale;
    std::optional<QFuture<void>> m_assetInstall;
};
