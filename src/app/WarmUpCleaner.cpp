/*
 * Builds the process-wide WarmUpCleaner over the shared TranscriptCleaner. It turns each of the
 * cleaner's four load-state and progress signals into the one changed() signal.
 */
#include "app/WarmUpCleaner.h"

WarmUpCleaner& WarmUpCleaner::shared()
{
    // Made once, on the first call, and never deleted, so the reference it returns stays valid for
    // the rest of the process.
    static WarmUpCleaner* instance = new TranscriptCleanerWarmUp(TranscriptCleaner::shared());
    return *instance;
}

TranscriptCleanerWarmUp::TranscriptCleanerWarmUp(TranscriptCleaner& cleaner, QObject* parent)
    : WarmUpCleaner(parent)
    , m_cleaner(cleaner)
{
    connect(&cleaner, &TranscriptCleaner::loadStateChanged, this, &WarmUpCleaner::changed);
    connect(&cleaner, &TranscriptCleaner::rephraseLoadStateChanged, this, &WarmUpCleaner::changed);
    connect(&cleaner, &TranscriptCleaner::cleanProgressChanged, this, &WarmUpCleaner::changed);
    connect(&cleaner, &TranscriptCleaner::rephraseProgressChanged, this, &WarmUpCleaner::changed);
}
