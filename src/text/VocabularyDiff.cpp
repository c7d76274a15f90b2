/*
 * Finds single-word replacements between an inserted text and its edited form. corrections returns
 * nothing when both texts share the same lowercased letter runs. Otherwise it tokenizes both on
 * whitespace and compares tokens by their lowercase letter-only forms through a
 * longest-common-subsequence table. Walking that table groups consecutive removed and added tokens
 * into runs. A run of exactly one removed and one added token becomes a correction, with context
 * taken from the edited text.
 */
#include "text/VocabularyDiff.h"

#include "text/TextKit.h"
#include "text/VocabularyText.h"

#include <algorithm>
#include <vector>

namespace {

// The lowercased letter runs of a text: equal for two texts that differ only in case,
// punctuation, digits or spacing.
QStringList wordSignature(const QString& text)
{
    QStringList pieces = TextKit::splitCharacters(text, VocabularyText::isNotAlphabetic);
    for (QString& piece : pieces)
        piece = TextKit::toLower(piece);
    return pieces;
}

// Tokens removed from the original and added in the edited text since the last matched pair.
// lastAddedIndex is the index in the edited tokens of the last added one, used to centre the
// context.
struct Run {
    QStringList removed;
    QStringList added;
    int lastAddedIndex = -1;

    void clear()
    {
        removed.clear();
        added.clear();
        lastAddedIndex = -1;
    }
};

}  // namespace

QStringList VocabularyDiff::tokenize(const QString& text)
{
    QStringList tokens;
    // piece is taken by value so its leading '-' can be removed: "-word" becomes "word", "--"
    // becomes "-", and "-" alone is dropped.
    for (QString piece : TextKit::splitCharacters(text, TextKit::isWhiteSpace)) {
        if (piece.startsWith(QLatin1Char('-')))
            piece.remove(0, 1);
        if (!piece.isEmpty())
            tokens.append(piece);
    }
    return tokens;
}

QString VocabularyDiff::letterForm(const QString& token)
{
    // Example: "Don't!" becomes "dont".
    return TextKit::filteredCharacters(TextKit::toLower(token), TextKit::isAlphabetic);
}

QList<VocabularyCorrection> VocabularyDiff::corrections(const QString& original, const QString& edited)
{
    // Example: "Hello, world" and "hello world!" compare equal here, so no table is built.
    if (wordSignature(original) == wordSignature(edited))
        return {};
    const QStringList a = tokenize(original);
    const QStringList b = tokenize(edited);
    if (a.isEmpty() || b.isEmpty())
        return {};

    QStringList formsA;
    QStringList formsB;
    formsA.reserve(a.size());
    formsB.reserve(b.size());
    for (const QString& token : a)
        formsA.append(letterForm(token));
    for (const QString& token : b)
        formsB.append(letterForm(token));

    // Longest common subsequence lengths of the suffixes, row-major (|a|+1) x (|b|+1).
    const qsizetype n = a.size();
    const qsizetype m = b.size();
    const qsizetype width = m + 1;
    // Row n and column m stay zero and form the base case. at(i, j) becomes the common-subsequence
    // length of formsA from i and formsB from j.
    std::vector<int> table(static_cast<size_t>((n + 1) * width), 0);
    auto at = [&](qsizetype i, qsizetype j) -> int& { return table[static_cast<size_t>(i * width + j)]; };
    for (qsizetype i = n - 1; i >= 0; --i) {
        for (qsizetype j = m - 1; j >= 0; --j)
            at(i, j) = formsA[i] == formsB[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }

    QList<VocabularyCorrection> found;
    Run run;
    auto closeRun = [&] {
        if (run.removed.size() == 1 && run.added.size() == 1) {
            const QString& removed = run.removed.first();
            const QString& added = run.added.first();
            const QString removedForm = letterForm(removed);
            const QString addedForm = letterForm(added);
            // Tokens made only of digits or punctuation have an empty letter form and are never
            // reported.
            if (!removedForm.isEmpty() && !addedForm.isEmpty() && removedForm != addedForm) {
                const qsizetype k = run.lastAddedIndex;
                const qsizetype first = std::max<qsizetype>(0, k - 2);
                const qsizetype last = std::min<qsizetype>(k + 2, m - 1);
                found.append({removed, added, b.mid(first, last - first + 1).join(QLatin1Char(' '))});
            }
        }
        run.clear();
    };

    qsizetype i = 0;
    qsizetype j = 0;
    // Equal forms always pair up. Otherwise the walk follows the longer remaining subsequence, and
    // takes a removal when both sides tie.
    while (i < n && j < m) {
        if (formsA[i] == formsB[j]) {
            closeRun();
            ++i;
            ++j;
        } else if (at(i + 1, j) < at(i, j + 1)) {
            run.added.append(b[j]);
            run.lastAddedIndex = static_cast<int>(j);
            ++j;
        } else {
            run.removed.append(a[i]);
            ++i;
        }
    }
    // Tokens left over on either side join the open run, so a replacement at the very end is still
    // reported by the final closeRun.
    for (; i < n; ++i)
        run.removed.append(a[i]);
    for (; j < m; ++j) {
        run.added.append(b[j]);
        run.lastAddedIndex = static_cast<int>(j);
    }
    closeRun();
    return found;
}
