/*
 * Checks TranscriptCleaner::sanitize, which takes a model's answer and the dictation it came from
 * and strips artefacts such as role markers, quotes around the whole answer, edge emphasis,
 * bracketed placeholders, backslash escapes and punctuation inside a closing quote. In each case
 * the dictation decides whether a candidate was spoken and must stay. The ModelArtifacts steps are
 * also called directly, to pin down per-line spacing repair and per-quotation judgement.
 */
#include "text/TranscriptCleaner.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

namespace {

// One table row, filled positionally: the model's output, the dictation it answered, and the text
// sanitize must return.
struct Case {
    const char* output;
    const char* input;
    const char* expected;
};

// Decodes the literals as UTF-8, so multi-byte sequences in the table arrive as single characters.
QString u(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

TEST(TranscriptSanitize, RemovesModelArtefacts)
{
    // In paired rows the dictation flips the outcome: a placeholder whose text was dictated
    // ("NAME") stays, and escapes stay when the dictation itself holds a backslash. Only a
    // matching pair of ASCII quotes is stripped. An escape before a letter is kept. The two long
    // bracket rows differ by one letter: the longer is kept and the shorter removed, so
    // placeholder length is capped.
    const Case cases[] = {
        // Role markers
        { "[OUT] Hello there.", "hello there", "Hello there." },
        { "[Out]\n\nHello there.", "hello there", "Hello there." },
        { "Fine, thanks. [In] what about you", "fine thanks", "Fine, thanks." },
        { "Fine, thanks.\n[iN] next", "fine thanks", "Fine, thanks." },
        { "[out] \"Yes.\"", "yes", "Yes." },
        // Quotes around the whole answer
        { "\"Hello world\"", "hello world", "Hello world" },
        { "'Hello world'", "hello world", "Hello world" },
        { "\xE2\x80\x9CHello world\xE2\x80\x9D", "hello world", "\xE2\x80\x9CHello world\xE2\x80\x9D" },
        { "\"", "quote", "\"" },
        { "\"Hello world'", "hello world", "\"Hello world'" },
        // Emphasis at the edges only
        { "**Meet at noon**", "meet at noon", "Meet at noon" },
        { "__Meet at noon__", "meet at noon", "Meet at noon" },
        { "Meet *at* noon", "meet at noon", "Meet *at* noon" },
        // Placeholders
        { "Hi [Name], thanks for the update.", "hi thanks for the update", "Hi, thanks for the update." },
        { "Hi [Name], thanks for the update.", "hi NAME thanks for the update", "Hi [Name], thanks for the update." },
        { "Dear [Recipient],  see [Date] .", "see you", "Dear, see." },
        { "Use [] here", "use it here", "Use [] here" },
        { "See [aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa] here", "see here",
            "See [aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa] here" },
        { "See [aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa] here", "see here", "See here" },
        // Escapes
        { "Done\\! See you\\.", "done see you", "Done! See you." },
        { "Done\\! See you\\.", "done back\\slash", "Done\\! See you\\." },
        { "path a\\nb and 5\\$", "path", "path a\\nb and 5$" },
        // Punctuation inside a closing quote
        { "He said \"stop.\"", "he said stop", "He said \"stop\"." },
        { "He said \"stop.\"", "he said \"stop.\" loudly", "He said \"stop.\"" },
        { "He asked \"why?\"", "he asked why", "He asked \"why?\"" },
        { "She wrote \xE2\x80\x9C" "fine,\xE2\x80\x9D then left.", "she wrote fine then left",
            "She wrote \xE2\x80\x9C" "fine\xE2\x80\x9D, then left." },
        // Nothing to remove: only surrounding whitespace goes
        { "  Plain sentence here.  \n", "plain sentence here", "Plain sentence here." },
        { "", "anything", "" },
        { " \n\t ", "anything", "" },
    };
    // Streaming the raw output into the failure message names the row that broke.
    for (const Case& c : cases)
        EXPECT_EQ(TranscriptCleaner::sanitize(u(c.output), u(c.input)), u(c.expected)) << c.output;
}

// Each answer is also its own dictation, and sanitizing the result a second time must return it
// unchanged.
TEST(TranscriptSanitize, IsIdempotentOnCleanAnswers)
{
    const char* answers[] = { "Plain sentence here.", "Call Mike at 3.5 o'clock, then \xE2\x80\x9Cwait\xE2\x80\x9D.",
        "Lists:\n- one\n- two", "What?! No way." };
    for (const char* a : answers) {
        const QString once = TranscriptCleaner::sanitize(u(a), u(a));
        EXPECT_EQ(once, u(a));
        EXPECT_EQ(TranscriptCleaner::sanitize(once, u(a)), once);
    }
}

TEST(ModelArtifacts, PlaceholderRemovalRepairsSpacingOnEveryLine)
{
    // After undictated placeholders are dropped, spaces left before a line break or a comma go on
    // every line, not only the last.
    EXPECT_EQ(ModelArtifacts::stripPlaceholders(QStringLiteral("Line [x]  \nnext [y] ,end"), QStringLiteral("none")),
        QStringLiteral("Line\nnext,end"));
    // Nothing dropped: spacing is not touched even when it looks wrong.
    EXPECT_EQ(ModelArtifacts::stripPlaceholders(QStringLiteral("keep  [x] ,"), QStringLiteral("X")),
        QStringLiteral("keep  [x] ,"));
    EXPECT_EQ(ModelArtifacts::stripPlaceholders(QStringLiteral("no brackets  ,"), QString()),
        QStringLiteral("no brackets  ,"));
    // A nested bracket is not a placeholder run; the inner one is.
    EXPECT_EQ(ModelArtifacts::stripPlaceholders(QStringLiteral("a [[b]] c"), QString()), QStringLiteral("a [] c"));
}

TEST(ModelArtifacts, QuotedPunctuationMovesPerQuotation)
{
    // Each quotation is judged on its own against the dictation.
    const QString text = QStringLiteral("\"one.\" and \"two,\" and \"three!\"");
    // Only the first quotation appears with its period in the dictation, so its period stays; the
    // comma moves out of the second; the exclamation mark stays inside.
    EXPECT_EQ(ModelArtifacts::moveQuotedTerminalPunctuation(text, QStringLiteral("x \"one.\" y")),
        QStringLiteral("\"one.\" and \"two\", and \"three!\""));
    EXPECT_EQ(ModelArtifacts::moveQuotedTerminalPunctuation(QStringLiteral("no quotes."), QString()),
        QStringLiteral("no quotes."));
    // stripEscapes drops the backslash before a dash but keeps it before a letter.
    EXPECT_EQ(ModelArtifacts::stripEscapes(QStringLiteral("a\\b\\-c"), QString()), QStringLiteral("a\\b-c"));
}
