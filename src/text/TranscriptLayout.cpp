/*
 * Adds light structure to a single-line dictation. apply returns the text unchanged when structure
 * is not allowed or the text already contains a newline. For notes, docs and email it tries
 * ordinal bullets first, then a comma list announced by a cue. If neither applies, or for any
 * other medium, it falls back to paragraph breaks. All three rely on sentenceSpans splitting the
 * text into sentences grapheme by grapheme, and share one set of regexes built once by patterns().
 */
#include "text/TranscriptLayout.h"

#include "text/TextKit.h"

#include <QList>
#include <optional>

using TextKit::Range;
using TextKit::Regex;

namespace {

// One sentence: from its first non-whitespace character through its terminal punctuation, and
// the whitespace up to the next sentence (empty for the last).
struct SentenceSpan {
    // Offsets and lengths index the QString the same way text.mid takes them, since they come from
    // grapheme starts.
    Range range;
    Range trailingWhitespace;
};

struct Patterns {
    // "Second, call Sam." matches through the comma. "Next week we leave." does not, because the
    // ordinal word must be followed by a comma, "one(s)", is/was or the end of the sentence.
    Regex ordinal { QStringLiteral(
                        "^(?:the\\s+)?(first(?:ly)?|second(?:ly)?|third(?:ly)?|fourth|fifth|finally|lastly|next|1st|2nd|3rd|4th|5th)"
                        "\\b(?:\\s*,|\\s+ones?\\b(?:\\s+(?:is|was|will|would)\\b)?|\\s+(?:is|was)\\b|\\s*$)"),
        Regex::CaseInsensitive };
    // A colon announces a list only when whitespace or the end follows it: "6:30" or "host:8080"
    // must not tear a sentence apart.
    Regex listCue { QStringLiteral(
                        "(:(?=\\s|$)|\\blists?\\b|\\b(?:top\\s+)?(?:\\d+|two|three|four|five|six|a\\s+few|a\\s+couple\\s+of|several)"
                        "\\s+(?:\\w+\\s+)?(?:things|items|points|steps|reasons|resolutions|places)\\b)"),
        Regex::CaseInsensitive };
    // Anchored at the start and used through matchAt at the list start, so it only skips a copula
    // that directly follows the cue.
    Regex leadCopula { QStringLiteral("^\\s*(?:are|is|were|was|include[s]?)\\b"), Regex::CaseInsensitive };
    // Strips "and " or "or " from the start of a list item, so "and bread." becomes "bread.".
    Regex trailingConjunction { QStringLiteral("^(?:and|or)\\s+"), Regex::CaseInsensitive };
    // Compared as prefixes of the lowercased, quote-trimmed sentence, so "Anyway, ..." and "Also
    // we ..." both count as openers.
    QStringList paragraphOpeners { QStringLiteral("anyway"), QStringLiteral("separately"), QStringLiteral("also"),
        QStringLiteral("another thing"), QStringLiteral("on another note"), QStringLiteral("meanwhile"),
        QStringLiteral("so then"), QStringLiteral("by the way"), QStringLiteral("oh and") };
};

const Patterns& patterns()
{
    // A function-local static, so the regexes are compiled once, on the first call.
    static const Patterns instance;
    return instance;
}

bool isBulletMedium(Medium medium)
{
    return medium == Medium::notes || medium == Medium::docs || medium == Medium::email;
}

QString textOf(const QString& text, Range r) { return text.mid(r.start, r.length); }

// A period that carries a combining mark forms a longer grapheme and does not count as terminal.
bool isTerminal(const QString& text, Range ch)
{
    if (ch.length != 1)
        return false;
    const QChar c = text.at(ch.start);
    return c == QLatin1Char('.') || c == QLatin1Char('!') || c == QLatin1Char('?');
}

// Only the first code point of the grapheme is tested.
bool isWhiteSpaceCharacter(const QString& text, Range ch)
{
    return TextKit::isWhiteSpace(TextKit::codePointAt(text, ch.start));
}

// Example: "Pi is 3.14. Yes" gives "Pi is 3.14." with trailing " ", then "Yes" with an empty
// trailing range at the end of the text. The "." inside 3.14 is skipped because a digit follows
// it.
QList<SentenceSpan> sentenceSpans(const QString& text)
{
    QList<SentenceSpan> spans;
    const QList<Range> chars = TextKit::graphemes(text);
    const int n = int(chars.size());
    // Index n maps to the end of the text, so ranges that reach the last grapheme are computed the
    // same way as any other.
    auto startOf = [&](int i) { return i < n ? chars[i].start : int(text.size()); };
    int i = 0;
    while (i < n && isWhiteSpaceCharacter(text, chars[i]))
        ++i;
    int start = i;
    while (i < n) {
        if (!isTerminal(text, chars[i])) {
            ++i;
            continue;
        }
        // The whole run of terminals is taken together, so "?!" or "..." followed by a space ends
        // a single sentence.
        int runEnd = i + 1;
        while (runEnd < n && isTerminal(text, chars[runEnd]))
            ++runEnd;
        if (runEnd < n && !isWhiteSpaceCharacter(text, chars[runEnd])) {
            // A decimal point or an abbreviation followed by a letter: not a sentence end.
            ++i;
            continue;
        }
        int next = runEnd;
        while (next < n && isWhiteSpaceCharacter(text, chars[next]))
            ++next;
        spans.append(SentenceSpan { Range { startOf(start), startOf(runEnd) - startOf(start) },
            Range { startOf(runEnd), startOf(next) - startOf(runEnd) } });
        // The next sentence starts at a non-whitespace grapheme, so no span begins with
        // whitespace.
        start = next;
        i = next;
    }
    // Text after the last terminal run becomes a final sentence. If the text ends in punctuation
    // plus whitespace, start equals n and no span is added.
    if (start < n)
        spans.append(SentenceSpan { Range { startOf(start), int(text.size()) - startOf(start) }, Range { int(text.size()), 0 } });
    return spans;
}

int wordCount(const QString& text) { return int(TextKit::splitOnWhiteSpace(text).size()); }

// Example: "Plan. First, eggs. Then bake. Second, milk." gives "Plan.\n\n- First, eggs. Then
// bake.\n- Second, milk.". Sentences before the first ordinal become a lead-in paragraph, and each
// non-ordinal sentence is folded into the item before it.
std::optional<QString> bullets(const QString& text)
{
    const QList<SentenceSpan> spans = sentenceSpans(text);
    if (spans.size() < 2)
        return std::nullopt;
    QList<bool> matches;
    for (const SentenceSpan& s : spans)
        matches.append(patterns().ordinal.contains(textOf(text, s.range)));
    const int first = int(matches.indexOf(true));
    if (first < 0 || matches.mid(first).count(true) < 2)
        return std::nullopt;

    QList<Range> items;
    for (int i = first; i < spans.size(); ++i) {
        if (matches[i])
            items.append(spans[i].range);
        else
            items.last().length = spans[i].range.end() - items.last().start;
    }
    QString out;
    if (first > 0)
        out = text.left(spans[first - 1].range.end()) + QStringLiteral("\n\n- ");
    else
        out = QStringLiteral("- ");
    for (int i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += QStringLiteral("\n- ");
        out += textOf(text, items[i]);
    }
    // Keeps the text's trailing whitespace, so the output ends the way the input did.
    out += textOf(text, spans.last().trailingWhitespace);
    return out;
}

bool hasLetterOrDigit(const QString& piece)
{
    for (const char32_t c : TextKit::characterHeads(piece)) {
        if (TextKit::isAlphabetic(c) || TextKit::isNumeric(c))
            return true;
    }
    return false;
}

std::optional<QString> commaList(const QString& text)
{
    const QList<SentenceSpan> spans = sentenceSpans(text);
    if (spans.isEmpty())
        return std::nullopt;
    const Range last = spans.last().range;
    const QString sentence = textOf(text, last);
    const QList<TextKit::Match> cues = patterns().listCue.matches(sentence);
    if (cues.isEmpty())
        return std::nullopt;
    // The list begins after the last cue in the sentence, so earlier cues, such as "three things"
    // before the colon, stay in the lead-in.
    int listStart = cues.last().end();
    // "Three things are a, b, c": the copula belongs to the lead-in, not to the first item.
    if (const auto copula = patterns().leadCopula.matchAt(sentence, listStart))
        listStart = copula->end();

    QStringList pieces;
    // Commas are the only separator. "a, b and c" yields two pieces and so is not a list.
    for (const QString& raw : sentence.mid(listStart).split(QLatin1Char(','))) {
        const QString piece = TextKit::trimmed(raw, &TextKit::isSpaceOrTab);
        if (!piece.isEmpty())
            pieces.append(piece);
    }
    if (pieces.size() < 3)
        return std::nullopt;
    // A single piece without a letter or digit, such as "...", rejects the whole list.
    for (const QString& piece : pieces) {
        if (!hasLetterOrDigit(piece))
            return std::nullopt;
    }
    // The lead-in includes every earlier sentence of the text, not just the start of the last one.
    QString out = TextKit::trimmed(text.left(last.start + listStart), &TextKit::isSpaceOrTab) + QStringLiteral("\n\n");
    for (int i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            out += QLatin1Char('\n');
        out += QStringLiteral("- ") + patterns().trailingConjunction.replaceAll(pieces[i], QString());
    }
    return out;
}

// Straight and left curly quotes and the ASCII space are stripped from both ends before the opener
// test.
bool isOpenerTrim(char32_t c)
{
    return c == U'"' || c == U'\'' || c == U'\u201C' || c == U'\u2018' || c == U' ';
}

// Only texts of more than 44 words are considered. A break needs at least 25 words since the
// previous break, so short asides that start with "also" do not split the text.
QString paragraphs(const QString& text)
{
    if (wordCount(text) <= 44)
        return text;
    const QList<SentenceSpan> spans = sentenceSpans(text);
    if (spans.size() < 2)
        return text;
    QList<Range> breaks;
    int running = 0;
    for (int i = 0; i < spans.size(); ++i) {
        const QString sentence = textOf(text, spans[i].range);
        if (i > 0 && running >= 25) {
            const QString lead = TextKit::trimmed(TextKit::toLower(sentence), &isOpenerTrim);
            for (const QString& opener : patterns().paragraphOpeners) {
                if (lead.startsWith(opener)) {
                    // A non-last sentence's trailing whitespace is never empty, because a terminal
                    // run only ends a sentence before whitespace. Replacing that whitespace with a
                    // blank line drops no words.
                    breaks.append(spans[i - 1].trailingWhitespace);
                    running = 0;
                    break;
                }
            }
        }
        // After a break the count restarts at zero and then includes the opening sentence itself.
        running += wordCount(sentence);
    }
    if (breaks.isEmpty())
        return text;
    QString out;
    int cursor = 0;
    // Breaks are collected in text order, so cursor only moves forward.
    for (const Range& b : breaks) {
        out += QStringView(text).mid(cursor, b.start - cursor);
        out += QStringLiteral("\n\n");
        cursor = b.end();
    }
    out += QStringView(text).mid(cursor);
    return out;
}

}  // namespace

QString TranscriptLayout::apply(const QString& text, Medium medium, bool allowsStructure)
{
    if (!allowsStructure || text.contains(QLatin1Char('\n')))
        return text;
    // If neither list form applies, a bullet medium still falls through to paragraph breaks.
    if (isBulletMedium(medium)) {
        if (auto list = bullets(text))
            return *list;
        if (auto list = commaList(text))
            return *list;
    }
    return paragraphs(text);
}
