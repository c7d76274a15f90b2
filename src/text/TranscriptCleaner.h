#pragma once

#include "app/Medium.h"
#include "app/RephraseTone.h"

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

// The cleanup and rewrite pipeline. Model answers pass through sanitize() before they are
// guarded and laid out.
class TranscriptCleaner {
public:
    enum class Mode { clean, rephrase };

    static TranscriptCleaner& shared();

    // The processed transcript, or text unchanged whenever the language model cannot help.
    QCoro::Task<QString> clean(QString text, Mode mode, RephraseTone tone, Medium medium, float confidence,
                               bool allowsStructure, std::optional<QString> domainHint);

    // Removes what small models wrap around an answer: echoed role markers, quotes around the
    // whole answer, emphasis at the edges, placeholders, escapes and punctuation inside a
    // closing quote. `input` is the trimmed dictation: anything it contains itself is kept.
    static QString sanitize(const QString& output, const QString& input);
};

// The individual artefact rules used by TranscriptCleaner::sanitize.
namespace ModelArtifacts {

// Drops bracketed runs of 1 to 40 characters ("[Name]") that the dictation does not contain.
QString stripPlaceholders(const QString& text, const QString& input);
// Removes a backslash before punctuation or a symbol, unless the dictation has a backslash.
QString stripEscapes(const QString& text, const QString& input);
// Moves a full stop or comma from inside a closing double quote to behind it.
QString moveQuotedTerminalPunctuation(const QString& text, const QString& input);

}  // namespace ModelArtifacts
