// The quality gate over Whisper segments and the text filters applied to recognised text.
#include "FakeWhisperRuntime.h"
#include "speech/TranscriptQuality.h"
#include "speech/WhisperEngine.h"
#include "text/TextKit.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace {

// Builds a segment from log probability, compression ratio and no-speech probability, in that
// order.
WhisperSegment seg(float logProb, float compression, float noSpeech)
{
    return FakeWhisperRuntime::segment(logProb, compression, noSpeech);
}

struct GateCase {
    const char* name;
    std::vector<WhisperSegment> segments;
    bool acceptable;
};

class QualityGate : public testing::TestWithParam<GateCase> {};

TEST_P(QualityGate, Decides)
{
    // The gate takes the segment list and answers whether the transcript may be kept.
    EXPECT_EQ(TranscriptQuality::isAcceptable(GetParam().segments), GetParam().acceptable);
}

// The cases bracket each threshold: a compression ceiling of 2.4 on the largest ratio, a hard
// floor of -1.0 on the mean log probability, and a no-speech ceiling of 0.6 on the mean that
// rejects only at a mean log probability of -0.6, not -0.4. In the last case the no-speech mean is
// (0.5 + 0.9) / 2 = 0.7, over the ceiling. An empty list passes, and case names become test names.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, QualityGate,
    testing::Values(
        GateCase{"no_segments", {}, true},
        GateCase{"compression_at_ceiling", {seg(-0.1f, 2.4f, 0.0f)}, true},
        GateCase{"compression_over_ceiling", {seg(-0.1f, 2.41f, 0.0f)}, false},
        // The largest ratio counts, not the mean.
        GateCase{"one_repetitive_segment", {seg(-0.1f, 1.0f, 0.0f), seg(-0.1f, 3.0f, 0.0f)}, false},
        GateCase{"logprob_at_hard_floor", {seg(-1.0f, 1.0f, 0.0f)}, true},
        GateCase{"logprob_below_hard_floor", {seg(-1.01f, 1.0f, 0.0f)}, false},
        // The mean decides: -0.8 and -1.4 average below -1.0.
        GateCase{"mean_below_hard_floor", {seg(-0.8f, 1.0f, 0.0f), seg(-1.4f, 1.0f, 0.0f)}, false},
        GateCase{"soft_floor_with_no_speech_at_ceiling", {seg(-0.6f, 1.0f, 0.6f)}, true},
        GateCase{"soft_floor_with_no_speech_over_ceiling", {seg(-0.6f, 1.0f, 0.61f)}, false},
        GateCase{"confident_despite_no_speech", {seg(-0.4f, 1.0f, 0.9f)}, true},
        GateCase{"mean_no_speech_over_ceiling", {seg(-0.6f, 1.0f, 0.5f), seg(-0.6f, 1.0f, 0.9f)}, false}),
    [](const testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

// Terms are trimmed first, then need 2 to 40 characters of ASCII letters, spaces, apostrophes,
// hyphens or periods; digits, ampersands, accented letters and empty text fail.
TEST(PromptSafety, AcceptsOnlyShortAsciiTerms)
{
    const struct {
        QString term;
        bool safe;
    } cases[] = {
        {QStringLiteral("K"), false},
        {QStringLiteral("Kb"), true},
        {QString(40, QLatin1Char('a')), true},
        {QString(41, QLatin1Char('a')), false},
        {QStringLiteral("   K  \n"), false},  // surrounding space does not count
        {QStringLiteral("  Kb \t"), true},
        {QStringLiteral("Python3"), false},
        {QStringLiteral("AT&T"), false},
        {QStringLiteral("Zoë"), false},
        {QStringLiteral("New York"), true},
        {QStringLiteral("O'Brien"), true},
        {QStringLiteral("X-ray"), true},
        {QStringLiteral("Mr. Smith"), true},
        {QString(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WhisperEngine::isPromptSafe(c.term), c.safe) << c.term.toStdString();
}

// Input is trimmed. A leading phrase said twice, compared without regard to case or punctuation,
// comes back as its first copy without end punctuation; texts with no repeat come back unchanged,
// and blank input gives an empty string.
TEST(RepeatRemoval, ReturnsTheFirstOfTwoCopies)
{
    const struct {
        QString text;
        QString expected;
    } cases[] = {
        {QStringLiteral("Hello there. Hello there."), QStringLiteral("Hello there")},
        {QStringLiteral("Hello there. hello THERE!"), QStringLiteral("Hello there")},
        {QStringLiteral("Send it. Send it. And more."), QStringLiteral("Send it")},
        {QStringLiteral("Call mom call mom."), QStringLiteral("Call mom")},
        {QStringLiteral("one two three"), QStringLiteral("one two three")},
        {QStringLiteral("one two three four"), QStringLiteral("one two three four")},
        {QStringLiteral("Yes. No."), QStringLiteral("Yes. No.")},
        {QStringLiteral("  \n "), QString()},
        {QString(), QString()},
        {QStringLiteral("  Just once.  "), QStringLiteral("Just once.")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WhisperEngine::firstOfRepeated(c.text), c.expected) << c.text.toStdString();
}

// Bracketed, parenthesised, starred and note-enclosed markers are removed with their contents, and
// whitespace runs collapse to one space. A lone opening bracket loses only itself, braces and
// underscores inside the text stay, and marker characters at either end are trimmed.
TEST(MarkerRemoval, StripsBracketedAndMusicalMarkers)
{
    const struct {
        QString text;
        QString expected;
    } cases[] = {
        {QStringLiteral("[BLANK_AUDIO]"), QString()},
        {QStringLiteral("(laughs)"), QString()},
        {QStringLiteral("Hello [music] world"), QStringLiteral("Hello world")},
        {QStringLiteral("Hello (coughs) *sighs* world"), QStringLiteral("Hello world")},
        {QStringLiteral("[unfinished marker and words"), QStringLiteral("unfinished marker and words")},
        {QStringLiteral("la ♪ singing along ♪ done"), QStringLiteral("la done")},
        {QStringLiteral("🎵 tune"), QStringLiteral("tune")},
        {QStringLiteral("snake_case and {braces} stay"), QStringLiteral("snake_case and {braces} stay")},
        {QStringLiteral("__bold__"), QStringLiteral("bold")},
        {QStringLiteral("a\t\n  b"), QStringLiteral("a b")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WhisperEngine::removeNonSpeechMarkers(c.text), c.expected) << c.text.toStdString();
}

TEST(MarkerRemoval, AgreesWithTheFormerExpressionsOnRandomAndAdversarialText)
{
    // The expressions the removal used to run; written out by hand it is linear on any input.
    const auto former = [](const QString& text) {
        static const std::vector<std::pair<TextKit::Regex, QString>> steps = {
            {TextKit::Regex(QStringLiteral("\\[[^\\]]*\\]")), QStringLiteral(" ")},
            {TextKit::Regex(QStringLiteral("\\([^\\)]*\\)")), QStringLiteral(" ")},
            {TextKit::Regex(QStringLiteral("\\*[^*]*\\*")), QStringLiteral(" ")},
            {TextKit::Regex(QString::fromUtf8("[\xE2\x99\xAA\xE2\x99\xAB\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB6]"
                                              "[^\xE2\x99\xAA\xE2\x99\xAB\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB6]*"
                                              "[\xE2\x99\xAA\xE2\x99\xAB\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB6]")),
             QStringLiteral(" ")},
            {TextKit::Regex(QString::fromUtf8("[\xE2\x99\xAA\xE2\x99\xAB\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB6]")),
             QStringLiteral(" ")},
            {TextKit::Regex(QStringLiteral("\\s+")), QStringLiteral(" ")},
            {TextKit::Regex(QStringLiteral("^[\\s\\[\\](){}*_]+|[\\s\\[\\](){}*_]+$")), QString()},
        };
        QString result = text;
        for (const auto& [pattern, replacement] : steps)
            result = pattern.replaceAllLiteral(result, replacement);
        return TextKit::trimWhitespaceAndNewlines(result);
    };

    QStringList alphabet {QStringLiteral("["), QStringLiteral("]"), QStringLiteral("("), QStringLiteral(")"),
                          QStringLiteral("{"), QStringLiteral("}"), QStringLiteral("*"), QStringLiteral("_"),
                          QStringLiteral(" "), QStringLiteral("\t"), QStringLiteral("\n"), QStringLiteral("a"),
                          QStringLiteral("word"), QString::fromUtf8("\xE2\x99\xAA"), QString::fromUtf8("\xE2\x99\xAB"),
                          QString::fromUtf8("\xF0\x9F\x8E\xB5"), QString::fromUtf8("\xF0\x9F\x8E\xB6"),
                          QString::fromUtf8("\xF0\x9F\x98\x80")};
    // Lone halves of a note's surrogate pair, and spaces and line ends beyond ASCII.
    for (const char16_t c : {char16_t(0xD83C), char16_t(0xDFB5), u'\u00A0', u'\u0085', u'\u2028', u'\u3000', u'\u200B'})
        alphabet.append(QString(QChar(c)));
    // The fixed seed makes the 8000 random texts the same on every run, so a mismatch can be
    // reproduced; each text joins 1 to 29 pieces drawn from the alphabet.
    QRandomGenerator rng(90210);
    for (int i = 0; i < 8000; ++i) {
        QString text;
        const int count = int(rng.bounded(1, 30));
        for (int k = 0; k < count; ++k)
            text += alphabet.at(int(rng.bounded(int(alphabet.size()))));
        // ASSERT stops at the first mismatch instead of reporting thousands.
        ASSERT_EQ(WhisperEngine::removeNonSpeechMarkers(text), former(text)) << text.toStdString();
    }

    const QString note = QString::fromUtf8("\xF0\x9F\x8E\xB5");
    // Long runs of unclosed openers, repeated notes, thousands of spaces and alternating markers
    // check agreement on inputs thousands of characters long.
    const QStringList adversarial {
        QString(3000, QLatin1Char('[')) + QStringLiteral("tail"),
        QStringLiteral("(").repeated(3000) + QStringLiteral(")"),
        QStringLiteral("word *").repeated(1000),
        note.repeated(1001) + QStringLiteral("x"),
        QStringLiteral("x") + QString(3000, QLatin1Char(' ')) + QStringLiteral("x"),
        QStringLiteral("x") + QStringLiteral(" _{").repeated(1000) + QStringLiteral("x"),
        QStringLiteral("[a] (b) ").repeated(500) + QStringLiteral("["),
    };
    for (const QString& text : adversarial)
        EXPECT_EQ(WhisperEngine::removeNonSpeechMarkers(text), former(text)) << text.left(20).toStdString();
}

TEST(SilenceHallucination, StockPhraseOverQuietAudio)
{
    // A stock phrase counts only over a low peak, where 0.04 qualifies and 0.05 does not; case and
    // surrounding spaces are ignored, and a doubled phrase, a longer sentence or empty text is not
    // flagged.
    const struct {
        QString text;
        float peak;
        bool hallucination;
    } cases[] = {
        {QStringLiteral("Thank you."), 0.01f, true},
        {QStringLiteral("Thank you."), 0.05f, false},
        {QStringLiteral("Thank you. Thank you."), 0.01f, false},
        {QStringLiteral("Bye-bye!"), 0.0f, true},
        {QStringLiteral("  OKAY  "), 0.02f, true},
        {QStringLiteral("Thanks for watching, everyone!"), 0.04f, true},
        {QStringLiteral("Thank you for the report."), 0.01f, false},
        {QString(), 0.0f, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WhisperEngine::isLikelySilenceHallucination(c.text, c.peak), c.hallucination)
            << c.text.toStdString() << " peak " << c.peak;
}

}  // namespace
