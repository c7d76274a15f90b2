#pragma once

#include "vocabulary/Medium.h"

#include <QString>

// Light structure for a cleaned-up dictation, without a language model: a bulleted list for
// ordinal sentences or for a comma list announced by a cue, and paragraph breaks at topic
// shifts in long dictations. Never drops or reorders words.
class TranscriptLayout {
public:
    static QString apply(const QString& text, Medium medium, bool allowsStructure);

    TranscriptLayout() = delete;
};
