#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

// Text toolkit shared by the transcript rules. Everything works on QString with UTF-16 offsets.
//
//  - TextKit::Regex: ICU regular expressions (the syntax of NSRegularExpression / ICU: \s, \b,
//    \p{P}, lazy quantifiers, look-around). Compile once, then find all matches (ranges and groups),
//    the first match, a match anchored at a position, matches tried only at admitted positions,
//    replace all with a "$1" template, replace all literally or by a callback, and escape a
//    pattern or a template. An invalid pattern matches nothing and leaves text unchanged.
//  - Graphemes: graphemeCount, graphemes (ranges of user-perceived characters), characterHeads,
//    leftCharacters; isOneUnitPerCharacter and isAscii for fast paths.
//  - Segmentation: words and sentences (ICU BreakIterator; Chinese and Japanese are segmented by
//    the dictionary), wordTokens (ranges of the word-like segments only).
//  - Code points: codePointAt, firstCodePoint, codePoints.
//  - Character properties of a code point: isAlphabetic, isLetter, isNumeric, isDecimalDigit,
//    isWhiteSpace (the White_Space property), isWhitespaceOrNewline (Zs, U+0009..U+000D, U+0085),
//    isSpaceOrTab (Zs, U+0009), isUppercase, isLowercase, isCased, isPunctuation, isSymbol,
//    isMark, isAlphanumeric (categories L, M, N).
//  - Full case mapping for a locale (empty locale: the Unicode default mappings): toUpper,
//    toLower, toTitle, foldCase; containsIgnoringCase.
//  - Helpers: trim by a predicate or by a set of characters, split at a predicate (on code points
//    or on user-perceived characters judged by their first code point), filter characters.
namespace TextKit {

// A run of UTF-16 code units. A group that did not take part in a match has start -1.
struct Range {
    int start = -1;
    int length = 0;

    int end() const { return start + length; }
    bool isValid() const { return start >= 0; }
    bool operator==(const Range&) const = default;
};

// One match: group 0 is the whole match, groups 1..n the capture groups.
struct Match {
    QList<Range> groups;

    Range range() const { return groups.value(0); }
    int start() const { return range().start; }
    int end() const { return range().end(); }
    Range group(int n) const { return groups.value(n); }
    // The text of group n, or a null string when it did not take part.
    QString captured(const QString& text, int n = 0) const;
};

class Regex {
public:
    enum Option {
        NoOptions = 0,
        CaseInsensitive = 1,
        Multiline = 2,  // ^ and $ at line ends
        DotAll = 4,     // . matches line ends
    };

    Regex();
    explicit Regex(const QString& pattern, int options = NoOptions);
    ~Regex();
    Regex(const Regex&);
    Regex& operator=(const Regex&);

    bool isValid() const;
    QString errorString() const;
    QString pattern() const;
    int captureGroupCount() const;

    // All non-overlapping matches in the whole text, left to right.
    QList<Match> matches(const QString& text) const;
    // The same matches, trying only the positions that `canStart` admits: a caller that knows
    // where a match cannot begin saves the engine the attempt there. Look-behind still sees the
    // text before a position.
    QList<Match> matches(const QString& text, const std::function<bool(int position)>& canStart) const;
    // The first match starting at or after `from`.
    std::optional<Match> firstMatch(const QString& text, int from = 0) const;
    // A match that begins exactly at `position` (^ matches there; the text before is not seen).
    std::optional<Match> matchAt(const QString& text, int position) const;
    bool contains(const QString& text) const;

    // Replace every match by a template in which "$n" is group n and "\" escapes the next character.
    QString replaceAll(const QString& text, const QString& replacementTemplate) const;
    // Replace every match by the text itself, with no template expansion.
    QString replaceAllLiteral(const QString& text, const QString& replacement) const;
    // Replace every match by what the callback returns for it.
    QString replaceAll(const QString& text, const std::function<QString(const Match&)>& replacer) const;

    // A pattern matching `literal` exactly.
    static QString escapedPattern(const QString& literal);
    // A template producing `literal` exactly.
    static QString escapedTemplate(const QString& literal);

private:
    struct Impl;
    std::shared_ptr<const Impl> d;
};

// --- Graphemes and segmentation ------------------------------------------------------------

int graphemeCount(const QString& text);
QList<Range> graphemes(const QString& text);
// The first code point of every user-perceived character, in order.
QList<char32_t> characterHeads(const QString& text);
// The first `count` user-perceived characters (the whole text when it is shorter).
QString leftCharacters(const QString& text, int count);

// Every segment between two word boundaries (words, spaces and punctuation alike).
QList<Range> wordSegments(const QString& text, const QString& locale = {});
// Only the word-like segments (letters, numbers, kana, ideographs), as a word tokenizer gives them.
QList<Range> wordTokens(const QString& text, const QString& locale = {});
QList<Range> sentences(const QString& text, const QString& locale = {});

// True when every UTF-16 unit is a user-perceived character of its own (nothing at or above
// U+0300, where combining marks, joiners and surrogates lie, and no CR that could pair with LF):
// the rules then skip the break iterator.
bool isOneUnitPerCharacter(QStringView text);
bool isAscii(QStringView text);

// --- Code points ----------------------------------------------------------------------------

// The code point at index (a lone surrogate is returned as itself); 0 past the end.
char32_t codePointAt(const QString& text, int index);
// The first code point of the text, or 0 for an empty text.
char32_t firstCodePoint(QStringView text);
QList<char32_t> codePoints(QStringView text);
// Number of UTF-16 units of the code point.
inline int utf16Length(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// --- Character properties -------------------------------------------------------------------

bool isAlphabetic(char32_t c);   // Alphabetic property
bool isLetter(char32_t c);       // general category L
bool isNumeric(char32_t c);      // any numeric type (Nd, Nl, No, and numeric ideographs)
bool isDecimalDigit(char32_t c); // general category Nd
bool isWhiteSpace(char32_t c);   // White_Space property
bool isWhitespaceOrNewline(char32_t c);  // Zs, U+0009..U+000D, U+0085
bool isSpaceOrTab(char32_t c);   // Zs, U+0009
bool isUppercase(char32_t c);    // Uppercase property
bool isLowercase(char32_t c);    // Lowercase property
bool isCased(char32_t c);        // Cased property
bool isPunctuation(char32_t c);  // general category P
bool isSymbol(char32_t c);       // general category S
bool isMark(char32_t c);         // general category M
bool isAlphanumeric(char32_t c); // general categories L, M, N

// --- Case mapping ---------------------------------------------------------------------------

// Full case mappings; an empty locale uses the language-independent defaults.
QString toUpper(const QString& text, const QString& locale = {});
QString toLower(const QString& text, const QString& locale = {});
QString toTitle(const QString& text, const QString& locale = {});
QString foldCase(const QString& text);
// Case-insensitive containment (both sides lowercased for the locale).
bool containsIgnoringCase(const QString& haystack, const QString& needle, const QString& locale = {});

// --- Trimming and splitting -----------------------------------------------------------------

using CodePointTest = bool (*)(char32_t);

QString trimmed(const QString& text, CodePointTest test);
QString trimmedStart(const QString& text, CodePointTest test);
QString trimmedEnd(const QString& text, CodePointTest test);
// Trims any of the characters of `characters` (compared by code point).
QString trimmed(const QString& text, QStringView characters);
// Trims Zs, U+0009..U+000D and U+0085 from both ends.
QString trimWhitespaceAndNewlines(const QString& text);
// Splits at every code point for which `isSeparator` holds; empty pieces are dropped.
QStringList split(const QString& text, CodePointTest isSeparator);
// Splits at White_Space code points, empty pieces dropped.
QStringList splitOnWhiteSpace(const QString& text);
// The same on user-perceived characters, each judged by its first code point.
QString trimmedCharacters(const QString& text, CodePointTest test);
QStringList splitCharacters(const QString& text, CodePointTest isSeparator);
// Keeps only the characters whose first code point passes the test.
QString filteredCharacters(const QString& text, CodePointTest keep);

}  // namespace TextKit
