#pragma once

#include <QSet>
#include <QString>

// The common English words of the resource "common-words-20k.txt". The correction watch never
// offers to learn one of them.
class CommonWords {
public:
    // Built once, on first use; empty when the resource is missing or unreadable.
    static const QSet<QString>& set();

    // The lines of a word-list file: split at any line break (LF, CR, CR LF, VT, FF, NEL, LS, PS),
    // empty lines dropped, the rest kept exactly as written. Empty when the file cannot be read.
    static QSet<QString> load(const QString& path);
};
