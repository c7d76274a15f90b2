#include "text/TranscriptCleaner.h"

TranscriptCleaner& TranscriptCleaner::shared()
{
    static TranscriptCleaner* cleaner = new TranscriptCleaner;
    return *cleaner;
}

// Until the language-model pipeline lands, transcripts arrive as spoken (as they do on every
// machine that cannot run the models).
QCoro::Task<QString> TranscriptCleaner::clean(QString text, Mode, RephraseTone, Medium, float, bool,
                                              std::optional<QString>)
{
    co_return text;
}
