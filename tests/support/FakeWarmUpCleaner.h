/*
 * Stands in for the warm-up cleaner. Its two load states and two progress values are private, so a
 * test can only change them through the setters, and every observer of changed() therefore sees
 * each update. The three action methods do nothing but count their calls.
 */
#pragma once

#include "app/WarmUpCleaner.h"

// Load states and progress set by the test; the calls are counted. Each setter notifies.
class FakeWarmUpCleaner : public WarmUpCleaner {
public:
    LoadState loadState() const override { return m_state; }
    LoadState rephraseLoadState() const override { return m_rephraseState; }
    std::optional<double> cleanProgress() const override { return m_progress; }
    std::optional<double> rephraseProgress() const override { return m_rephraseProgress; }
    void preloadRephrase() override { ++preloadRephraseCalls; }
    // Counting only. No action moves a load state, so a test expecting a retry to make progress
    // must call the setters itself.
    void allowMeteredDownloadsAndRetry() override { ++allowMeteredCalls; }
    void retryBlockedDownloads() override { ++retryCalls; }

    void setLoadState(LoadState state)
    {
        m_state = state;
        emit changed();
    }
    void setRephraseLoadState(LoadState state)
    {
        m_rephraseState = state;
        emit changed();
    }
    void setCleanProgress(std::optional<double> progress)
    {
        m_progress = progress;
        emit changed();
    }
    void setRephraseProgress(std::optional<double> progress)
    {
        m_rephraseProgress = progress;
        emit changed();
    }

    int preloadRephraseCalls = 0;
    int allowMeteredCalls = 0;
    int retryCalls = 0;

private:
    // Both loads start idle and both progress values absent until a setter runs.
    LoadState m_state = LoadState::idle;
    LoadState m_rephraseState = LoadState::idle;
    std::optional<double> m_progress;
    std::optional<double> m_rephraseProgress;
};
