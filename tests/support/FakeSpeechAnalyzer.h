#pragma once

#include "platform/SpeechAnalyzer.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>

// A scripted speech analyzer; install it with SpeechAnalyzer::setShared. Calls come from the
// thread pool, so everything is locked. Reservations and installed assets behave like a small
// inventory: reserve() adds, release() removes, a finished download marks the locale installed.
class FakeSpeechAnalyzer : public SpeechAnalyzer {
public:
    struct Transcription {
        QString locale;
        std::optional<QStringList> context;  // absent when none was set
        QList<SpeechAudioBuffer> appended;
        bool started = false;
        bool finalized = false;
    };

    FakeSpeechAnalyzer();
    ~FakeSpeechAnalyzer() override;

    // Script.
    void setAvailable(bool available);
    void setSupportedLocales(const QStringList& locales);
    void setMaximumReservedLocales(int maximum);
    void setReservedLocales(const QStringList& locales);
    void setInstalledLocales(const QStringList& locales);
    void failRelease(const QString& locale);
    void failReserve(const QString& message);
    // The next download fails with the message (once).
    void failNextDownload(const QString& message);
    // Downloads wait until released.
    void holdDownloads();
    void releaseDownloads();
    void setBestFormat(std::optional<SpeechAudioFormat> format);
    void failConversion(bool fail);
    void failStart(const QString& message);
    void setResults(QList<SpeechTranscriberResult> results);

    // Records.
    QStringList reservedNow() const;
    QStringList releases() const;
    QStringList reservations() const;
    // Locales an installation request was asked for, and those that downloaded.
    QStringList requests() const;
    QStringList downloads() const;
    QList<Transcription> transcriptions() const;
    struct Conversion {
        SpeechAudioFormat format;
        quint32 frameCapacity;
        quint32 frameLength;
    };
    QList<Conversion> conversions() const;

    bool isAvailable() const override;
    QStringList supportedLocales() override;
    int maximumReservedLocales() override;
    QStringList reservedLocales() override;
    bool release(const QString& locale) override;
    void reserve(const QString& locale) override;
    std::unique_ptr<SpeechAssetInstallation> assetInstallationRequest(const QString& locale) override;
    std::unique_ptr<SpeechTranscription> makeTranscription(const QString& locale) override;
    std::optional<SpeechAudioBuffer> convert(const SpeechAudioBuffer& buffer, const SpeechAudioFormat& format,
                                             quint32 frameCapacity) override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};
