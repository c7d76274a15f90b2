#include "text/TranscriptCleaner.h"

#include "text/SubstringIndex.h"
#include "text/TextKit.h"

#include <optional>

using TextKit::Match;
using TextKit::Regex;

namespace {

bool isQuote(QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); }

// The first and the last user-perceived character are the same straight quote, on their own
// (a quote carrying a combining mark is another character).
bool isWrappedInStraightQuotes(const QString& text)
{
    if (text.size() < 2 || !isQuote(text.front()) || text.back() != text.front())
        return false;
    // Only the neighbour decides whether a quote extends into a cluster; a small window will do.
    const QList<TextKit::Range> head = TextKit::graphemes(text.left(8));
    const QList<TextKit::Range> tail = TextKit::graphemes(text.right(8));
    // Two units, each its own character, make at least two characters.
    return !head.isEmpty() && !tail.isEmpty() && head.first().length == 1 && tail.last().length == 1;
}

// The rules below are written out by hand: as expressions ("[ \t]+([,.;:!?])", "[ \t]{2,}",
// "(?m)[ \t]+$", "^[\s*_]+|[\s*_]+$") the engine retries a run of spaces from each of its
// characters, which is quadratic in the run's length.

bool isSpaceOrTabUnit(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

bool isPunctuationAfterSpace(QChar c)
{
    return c == QLatin1Char(',') || c == QLatin1Char('.') || c == QLatin1Char(';') || c == QLatin1Char(':')
        || c == QLatin1Char('!') || c == QLatin1Char('?');
}

// Where a line ends for the engine's multiline "$": before these, and at the end of the text.
bool isLineTerminator(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

bool isEdgeEmphasis(char32_t c) { return c == U'*' || c == U'_' || TextKit::isWhiteSpace(c); }

// Spaces before punctuation, doubled spaces and spaces at line ends, left where a placeholder went.
QString repairSpacing(const QString& text)
{
    // Each pass looks at one run of spaces and tabs at a time: its end decides what becomes of it.
    auto rewriteRuns = [](const QString& in, auto&& replacement) {
        QString out;
        out.reserve(in.size());
        const qsizetype n = in.size();
        qsizetype i = 0;
        while (i < n) {
            if (!isSpaceOrTabUnit(in.at(i))) {
                out += in.at(i++);
                continue;
            }
            qsizetype end = i;
            while (end < n && isSpaceOrTabUnit(in.at(end)))
                ++end;
            replacement(out, QStringView(in).mid(i, end - i), end < n ? std::optional<QChar>(in.at(end)) : std::nullopt);
            i = end;
        }
        return out;
    };
    // "[ \t]+([,.;:!?])" -> "$1"
    QString out = rewriteRuns(text, [](QString& o, QStringView run, std::optional<QChar> next) {
        if (!next || !isPunctuationAfterSpace(*next))
            o += run;
    });
    // "[ \t]{2,}" -> " "
    out = rewriteRuns(out, [](QString& o, QStringView run, std::optional<QChar>) {
        if (run.size() >= 2)
            o += QLatin1Char(' ');
        else
            o += run;
    });
    // "(?m)[ \t]+$" -> ""
    return rewriteRuns(out, [](QString& o, QStringView run, std::optional<QChar> next) {
        if (next && !isLineTerminator(*next))
            o += run;
    });
}

// Whether the input holds a text, asked for every match of a rule: directly for a short input,
// through a suffix automaton built on first use for a long one, so that many matches against a
// long input cost time linear in both rather than their product.
class InputLookup {
public:
    explicit InputLookup(const QString& input)
        : m_input(input)
    {
    }

    bool contains(const QString& text)
    {
        if (m_input.size() <= kDirectLimit)
            return m_input.contains(text);
        if (!m_index)
            m_index.emplace(m_input);
        return m_index->contains(text);
    }

private:
    static constexpr qsizetype kDirectLimit = 512;
    const QString& m_input;
    std::optional<SubstringIndex> m_index;
};

}  // namespace

QString TranscriptCleaner::sanitize(const QString& output, const QString& input)
{
    static const Regex outMarker(QStringLiteral("^\\[out\\]\\s*"), Regex::CaseInsensitive);

    QString text = TextKit::trimWhitespaceAndNewlines(output);
    text = outMarker.replaceAll(text, QString());
    // The model started to echo the next input: keep what came before it.
    const qsizetype echo = text.indexOf(QLatin1String("[in]"), 0, Qt::CaseInsensitive);
    if (echo >= 0)
        text.truncate(echo);
    text = TextKit::trimWhitespaceAndNewlines(text);
    if (isWrappedInStraightQuotes(text))
        text = text.mid(1, text.size() - 2);
    text = TextKit::trimmed(text, &isEdgeEmphasis);
    text = ModelArtifacts::stripPlaceholders(text, input);
    text = ModelArtifacts::stripEscapes(text, input);
    text = ModelArtifacts::moveQuotedTerminalPunctuation(text, input);
    return TextKit::trimWhitespaceAndNewlines(text);
}

namespace ModelArtifacts {

QString stripPlaceholders(const QString& text, const QString& input)
{
    static const Regex placeholder(QStringLiteral("\\[([^\\[\\]]{1,40})\\]"));
    if (!text.contains(QLatin1Char('[')))
        return text;
    QString result;
    int cursor = 0;
    bool dropped = false;
    const QString foldedInput = TextKit::foldCase(input);
    InputLookup spoken(foldedInput);
    for (const Match& m : placeholder.matches(text)) {
        // A bracketed word the speaker said is theirs, not the model's.
        if (spoken.contains(TextKit::foldCase(m.captured(text, 1))))
            continue;
        result += QStringView(text).mid(cursor, m.start() - cursor);
        cursor = m.end();
        dropped = true;
    }
    if (!dropped)
        return text;
    result += QStringView(text).mid(cursor);
    return repairSpacing(result);
}

QString stripEscapes(const QString& text, const QString& input)
{
    static const Regex escape(QStringLiteral("\\\\([\\p{P}\\p{S}])"));
    if (!text.contains(QLatin1Char('\\')) || input.contains(QLatin1Char('\\')))
        return text;
    return escape.replaceAll(text, QStringLiteral("$1"));
}

QString moveQuotedTerminalPunctuation(const QString& text, const QString& input)
{
    static const Regex quoted(QString::fromUtf8("([\"\u201C])([^\"\u201C\u201D]*?)([.,])([\"\u201D])"));
    if (!text.contains(QLatin1Char('"')) && !text.contains(QChar(0x201D)))
        return text;
    InputLookup spoken(input);
    return quoted.replaceAll(text, [&](const Match& m) {
        const QString whole = m.captured(text, 0);
        if (spoken.contains(whole))
            return whole;
        return m.captured(text, 1) + m.captured(text, 2) + m.captured(text, 4) + m.captured(text, 3);
    });
}

}  // namespace ModelArtifacts
