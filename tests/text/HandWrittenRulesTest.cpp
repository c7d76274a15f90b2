// The cleaner's spacing and edge rules are written out by hand so that they stay linear on any
// input. Here they are checked against the expressions they replace, on random text built from the
// characters that matter to them, on adversarial runs, and character by character over the BMP.
#include "text/TextKit.h"
#include "text/TranscriptCleaner.h"

#include "QtPrinters.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace {

using TextKit::Match;
using TextKit::Regex;

// --- The former, expression-based forms ------------------------------------------------------

QString formerRepairSpacing(const QString& text)
{
    static const Regex beforePunctuation(QStringLiteral("[ \\t]+([,.;:!?])"));
    static const Regex runs(QStringLiteral("[ \\t]{2,}"));
    static const Regex lineEnds(QStringLiteral("(?m)[ \\t]+$"));
    QString out = beforePunctuation.replaceAll(text, QStringLiteral("$1"));
    out = runs.replaceAll(out, QStringLiteral(" "));
    return lineEnds.replaceAll(out, QString());
}

QString formerStripPlaceholders(const QString& text, const QString& input)
{
    static const Regex placeholder(QStringLiteral("\\[([^\\[\\]]{1,40})\\]"));
    if (!text.contains(QLatin1Char('[')))
        return text;
    QString result;
    int cursor = 0;
    bool dropped = false;
    const QString foldedInput = TextKit::foldCase(input);
    for (const Match& m : placeholder.matches(text)) {
        if (foldedInput.contains(TextKit::foldCase(m.captured(text, 1))))
            continue;
        result += QStringView(text).mid(cursor, m.start() - cursor);
        cursor = m.end();
        dropped = true;
    }
    if (!dropped)
        return text;
    result += QStringView(text).mid(cursor);
    return formerRepairSpacing(result);
}

bool isWrappedInStraightQuotes(const QString& text)
{
    auto isQuote = [](QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); };
    if (text.size() < 2 || !isQuote(text.front()) || text.back() != text.front())
        return false;
    const QList<TextKit::Range> head = TextKit::graphemes(text.left(8));
    const QList<TextKit::Range> tail = TextKit::graphemes(text.right(8));
    return !head.isEmpty() && !tail.isEmpty() && head.first().length == 1 && tail.last().length == 1;
}

QString formerSanitize(const QString& output, const QString& input)
{
    static const Regex outMarker(QStringLiteral("^\\[out\\]\\s*"), Regex::CaseInsensitive);
    static const Regex edgeEmphasis(QStringLiteral("^[\\s*_]+|[\\s*_]+$"));
    QString text = TextKit::trimWhitespaceAndNewlines(output);
    text = outMarker.replaceAll(text, QString());
    const qsizetype echo = text.indexOf(QLatin1String("[in]"), 0, Qt::CaseInsensitive);
    if (echo >= 0)
        text.truncate(echo);
    text = TextKit::trimWhitespaceAndNewlines(text);
    if (isWrappedInStraightQuotes(text))
        text = text.mid(1, text.size() - 2);
    text = edgeEmphasis.replaceAll(text, QString());
    text = formerStripPlaceholders(text, input);
    text = ModelArtifacts::stripEscapes(text, input);
    text = ModelArtifacts::moveQuotedTerminalPunctuation(text, input);
    return TextKit::trimWhitespaceAndNewlines(text);
}

// --- Inputs ------------------------------------------------------------------------------------

// Pieces the rules react to: every kind of space and line end, emphasis, brackets, quotes,
// sentence punctuation, escapes, words, a character outside the BMP and a lone surrogate.
QStringList pieces()
{
    QStringList p { QStringLiteral(" "), QStringLiteral(" "), QStringLiteral("  "), QStringLiteral("\t"),
        QStringLiteral("\n"), QStringLiteral("\r\n"), QStringLiteral("\r"), QStringLiteral("\v"), QStringLiteral("\f"),
        QStringLiteral("*"), QStringLiteral("_"), QStringLiteral("["), QStringLiteral("]"), QStringLiteral("[x]"),
        QStringLiteral("[in]"), QStringLiteral("[out]"), QStringLiteral("\""), QStringLiteral("'"),
        QStringLiteral("."), QStringLiteral(","), QStringLiteral(";"), QStringLiteral(":"), QStringLiteral("!"),
        QStringLiteral("?"), QStringLiteral("\\"), QStringLiteral("\\!"), QStringLiteral("a"), QStringLiteral("word"),
        QStringLiteral("x"), QString::fromUtf8("\xC3\xA9"), QString::fromUtf8("\xF0\x9F\x98\x80") };
    for (const char16_t c : { u'\u0085', u'\u00A0', u'\u1680', u'\u2000', u'\u200B', u'\u2028', u'\u2029', u'\u202F',
             u'\u3000', u'\u201C', u'\u201D', u'\u0301', char16_t(0xD800), u'\uFEFF' })
        p.append(QString(QChar(c)));
    return p;
}

QString randomText(QRandomGenerator& rng, const QStringList& alphabet, int count)
{
    QString out;
    for (int i = 0; i < count; ++i)
        out += alphabet.at(int(rng.bounded(int(alphabet.size()))));
    return out;
}

// Long runs that made the expressions retry from every character.
QStringList adversarial()
{
    const QString spaces(3000, QLatin1Char(' '));
    const QString tabs(3000, QLatin1Char('\t'));
    return { QStringLiteral("x") + spaces + QStringLiteral("x"), spaces + QStringLiteral("x") + spaces,
        QStringLiteral("[a] x") + spaces + QStringLiteral("x"), QStringLiteral("[a]") + tabs + QStringLiteral("y\n"),
        QStringLiteral("[a] ") + QStringLiteral(" \t").repeated(1500) + QStringLiteral("."),
        QStringLiteral("x") + QStringLiteral("*_ ").repeated(1000) + QStringLiteral("x"),
        QStringLiteral("*_ ").repeated(1000), QStringLiteral("[b]") + QStringLiteral(" \n").repeated(1500),
        QStringLiteral("[b] ") + QString(3000, QChar(0x2028)) + QStringLiteral("x") };
}

}  // namespace

TEST(HandWrittenRules, SanitizeAgreesWithTheFormerExpressionsOnRandomText)
{
    const QStringList alphabet = pieces();
    QRandomGenerator rng(7151);
    for (int i = 0; i < 6000; ++i) {
        const QString output = randomText(rng, alphabet, int(rng.bounded(1, 40)));
        // The input sometimes holds the bracketed word or the escape, which keeps them.
        const QString input = rng.bounded(3) == 0 ? randomText(rng, alphabet, 6) : QStringLiteral("plain words");
        ASSERT_EQ(TranscriptCleaner::sanitize(output, input), formerSanitize(output, input))
            << "output " << output.toStdString() << " input " << input.toStdString();
    }
}

TEST(HandWrittenRules, SanitizeAgreesWithTheFormerFormAgainstLongInputs)
{
    // A long input is searched through an index rather than directly: bracketed words and
    // quotations the speaker said must still be found in it, and others not.
    const QStringList alphabet = pieces();
    QRandomGenerator rng(2718);
    for (int i = 0; i < 300; ++i) {
        const QString input = randomText(rng, alphabet, int(rng.bounded(700, 1200)));
        ASSERT_GT(input.size(), 512);
        // Outputs made partly of pieces of the input, so that some matches lie in it.
        QString output;
        for (int k = 0; k < 6; ++k) {
            const qsizetype from = qsizetype(rng.bounded(int(input.size())));
            output += rng.bounded(2) ? input.mid(from, qsizetype(rng.bounded(1, 30))) : randomText(rng, alphabet, 4);
        }
        ASSERT_EQ(TranscriptCleaner::sanitize(output, input), formerSanitize(output, input))
            << "output " << output.toStdString();
    }
}

TEST(HandWrittenRules, SanitizeAgreesWithTheFormerExpressionsOnLongRuns)
{
    for (const QString& text : adversarial()) {
        SCOPED_TRACE(text.left(12).toStdString());
        EXPECT_EQ(TranscriptCleaner::sanitize(text, QStringLiteral("words")), formerSanitize(text, QStringLiteral("words")));
        EXPECT_EQ(ModelArtifacts::stripPlaceholders(text, QString()), formerStripPlaceholders(text, QString()));
    }
}

TEST(HandWrittenRules, EdgeAndSpacingRulesAgreeForEveryCharacterOfThePlane)
{
    // Each character at an edge, before punctuation and at a line end: the former expressions'
    // \s, [ \t] and multiline $ decide where the hand-written code must agree.
    for (char32_t c = 1; c <= 0x10FFFF; c = (c < 0xFFFF ? c + 1 : c + 0x1001)) {
        const QString ch = QString::fromUcs4(&c, 1);
        const QString cases[] = { QStringLiteral("a") + ch + QStringLiteral("*"), QStringLiteral("\"a*") + ch + QStringLiteral("\""),
            QStringLiteral("[x] a ") + ch + QStringLiteral("b") };
        for (const QString& text : cases)
            ASSERT_EQ(TranscriptCleaner::sanitize(text, QString()), formerSanitize(text, QString()))
                << "U+" << std::hex << uint32_t(c);
    }
}
