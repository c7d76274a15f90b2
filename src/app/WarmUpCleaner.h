#pragma once

#include "text/TranscriptCleaner.h"

#include <QObject>
#include <optional>

// The language-model pipeline as the warm-up and its screens see it: both models' load states
// and progress, and the calls that start or release their downloads. Main thread only.
class WarmUpCleaner : public QObject {
    Q_OBJECT
public:
    using LoadState = TranscriptCleaner::LoadState;
    using QObject::QObject;

    virtual LoadState loadState() const = 0;
    virtual LoadState rephraseLoadState() const = 0;
    virtual std::optional<double> cleanProgress() const = 0;
    virtual std::optional<double> rephraseProgress() const = 0;
    virtual void preloadRephrase() = 0;
    // Records consent to downloads on metered networks, then retries.
    virtual void allowMeteredDownloadsAndRetry() = 0;
    virtual void retryBlockedDownloads() = 0;

    // Over TranscriptCleaner::shared(); created on first use.
    static WarmUpCleaner& shared();

signals:
    // A load state or a progress changed.
    void changed();
};

// The real pipeline behind the interface.
class TranscriptCleanerWarmUp : public WarmUpCleaner {
    Q_OBJECT
public:
    explicit TranscriptCleanerWarmUp(TranscriptCleaner& cleaner, QObject* parent = nullptr);

    LoadState loadState() const override { return m_cleaner.loadState(); }
    LoadState rephraseLoadState() const override { return m_cleaner.rephraseLoadState(); }
    std::optional<double> cleanProgress() const override { return m_cleaner.cleanProgress(); }
    std::optional<double> rephraseProgress() const override { return m_cleaner.rephraseProgress(); }
    void preloadRephrase() override { m_cleaner.preloadRephrase(); }
    void allowMeteredDownloadsAndRetry() override { m_cleaner.allowMeteredDownloadsAndRetry(); }
    void retryBlockedDownloads() override { m_cleaner.retryBlockedDownloads(); }

private:
    TranscriptCleaner& m_cleaner;
};
