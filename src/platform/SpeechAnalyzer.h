#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// The platform's on-device speech analyzer with its per-locale language assets, as the analyzer
// engine uses it. Locales are identifiers as the platform writes them ("en_US"). Calls block;
// callers run them off the main thread. Failures throw SpeechAnalyzerError (what() is readable).

class SpeechAnalyzerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// 32-bit float, non-interleaved.
struct SpeechAudioFormat {
    double sampleRate = 16000.0;
    int channels = 1;
    friend bool operator==(const SpeechAudioFormat&, const SpeechAudioFormat&) = default;
};

// A block of audio in a format; samples holds frameLength frames of each channel, channel after channel.
struct SpeechAudioBuffer {
    SpeechAudioFormat format;
    quint32 frameCapacity = 0;
    quint32 frameLength = 0;
    std::vector<float> samples;
};

// One result of the transcriber's result sequence.
struct SpeechTranscriberResult {
    bool isFinal = false;
    QString text;
};

// An asset download for a locale that is not installed yet.
class SpeechAssetInstallation {
public:
    virtual ~SpeechAssetInstallation() = default;
    virtual void downloadAndInstall() = 0;
};

// An analyzer running one transcriber module for one locale, reporting plain text.
class SpeechTranscription {
public:
    virtual ~SpeechTranscription() = default;
    // Contextual strings under the general tag.
    virtual void setContext(const QStringList& generalContextualStrings) = 0;
    // The format the transcriber prefers, if it names one.
    virtual std::optional<SpeechAudioFormat> bestAvailableAudioFormat() = 0;
    // Starts analysis of an input stream that the calls below fill and finish.
    virtual void start() = 0;
    virtual void append(const SpeechAudioBuffer& buffer) = 0;
    virtual void finishInput() = 0;
    virtual void finalizeAndFinishThroughEndOfInput() = 0;
    // The transcriber's whole result sequence, once the input has been finalized.
    virtual std::vector<SpeechTranscriberResult> results() = 0;
};

class SpeechAnalyzer {
public:
    virtual ~SpeechAnalyzer() = default;

    // False where the system offers no analyzer; the app then recognises with Whisper only.
    virtual bool isAvailable() const = 0;
    // The locales the transcriber supports, in the platform's order.
    virtual QStringList supportedLocales() = 0;

    // Asset inventory.
    virtual int maximumReservedLocales() = 0;
    virtual QStringList reservedLocales() = 0;
    virtual bool release(const QString& locale) = 0;
    virtual void reserve(const QString& locale) = 0;
    // Null when the locale's asset is already installed.
    virtual std::unique_ptr<SpeechAssetInstallation> assetInstallationRequest(const QString& locale) = 0;

    virtual std::unique_ptr<SpeechTranscription> makeTranscription(const QString& locale) = 0;
    // Converts a buffer into another format, into a buffer of the given capacity; none on failure.
    virtual std::optional<SpeechAudioBuffer> convert(const SpeechAudioBuffer& buffer, const SpeechAudioFormat& format,
                                                     quint32 frameCapacity) = 0;

    // The implementation chosen at start-up; a null one until then.
    static std::shared_ptr<SpeechAnalyzer> shared();
    static std::shared_ptr<SpeechAnalyzer> setShared(std::shared_ptr<SpeechAnalyzer> implementation);
};

// Linux desktops have no platform speech analyzer: nothing is supported, everything else fails.
class NullSpeechAnalyzer : public SpeechAnalyzer {
public:
    bool isAvailable() const override { return false; }
    QStringList supportedLocales() override { return {}; }
    int maximumReservedLocales() override { return 0; }
    QStringList reservedLocales() override { return {}; }
    bool release(const QString&) override { return false; }
    void reserve(const QString& locale) override;
    std::unique_ptr<SpeechAssetInstallation> assetInstallationRequest(const QString& locale) override;
    std::unique_ptr<SpeechTranscription> makeTranscription(const QString& locale) override;
    std::optional<SpeechAudioBuffer> convert(const SpeechAudioBuffer&, const SpeechAudioFormat&, quint32) override
    {
        return std::nullopt;
    }
};
