#pragma once

#include <QString>

// One single-word correction the user made in the field after an insertion.
struct VocabularyCorrection {
    QString original;   // the word as inserted
    QString corrected;  // the word the user put in its place
    QString context;    // up to five words of the edited text around corrected, single-spaced

    bool operator==(const VocabularyCorrection&) const = default;
};
