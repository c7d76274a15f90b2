/*
 * Pins the prompt texts built by TranscriptCleaner and RephraseTone against fixture files stored
 * next to this source. It covers each tone body per medium, the order of pieces in the rewriting
 * and cleanup system texts, the language choice for cleanup instructions, the example pairs, the
 * token cap table and the tone temperatures. Many texts depend on stored preferences, so the
 * fixture class resets UserDefaults around each test, and table-driven tests reset again before
 * each row because rows set different keys. Expected strings are built by joining fixtures in the
 * order the code must produce them.
 */
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include "text/TranscriptCleaner.h"
#include "vocabulary/RephraseTone.h"
#include "vocabulary/ToneOption.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// The prompt texts as written down for the tests, one file per piece.
QString fixture(const QString& name)
{
    // A compiler cache may leave __FILE__ relative to the build folder, the parent of the binary's.
    QFileInfo source(QStringLiteral(__FILE__));
    // Only a relative path is rebased; an absolute __FILE__ is used as is. The fixtures are then
    // looked up in fixtures/prompts beside this source file.
    if (source.isRelative())
        source = QFileInfo(QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).filePath(source.filePath()));
    QFile file(source.absolutePath() + QStringLiteral("/fixtures/prompts/") + name + QStringLiteral(".txt"));
    // A missing file records a failure but still returns. readAll then gives an empty string, so
    // the comparison that follows also fails and shows the expected text.
    if (!file.open(QIODevice::ReadOnly))
        ADD_FAILURE() << "missing fixture " << name.toStdString();
    return QString::fromUtf8(file.readAll());
}

QString u(const char* text) { return QString::fromUtf8(text); }

using Mode = TranscriptCleaner::Mode;

class PromptTexts : public ::testing::Test {
protected:
    // Resetting in both SetUp and TearDown keeps preference writes from leaking into or out of
    // these tests.
    void SetUp() override { TestSupport::resetDefaults(); }
    void TearDown() override { TestSupport::resetDefaults(); }
    // Tests write to the same standard defaults whose keys the prompt texts depend on.
    UserDefaults& defaults() { return UserDefaults::standard(); }
};

}  // namespace

TEST_F(PromptTexts, EveryToneHasItsTextForEveryMedium)
{
    const Medium media[] = {Medium::email, Medium::message, Medium::chat,   Medium::notes,
                            Medium::docs,  Medium::browser, Medium::unknown};
    qsizetype shortest = std::numeric_limits<qsizetype>::max();
    qsizetype longest = 0;
    for (RephraseTone tone : RephraseTone::allCases()) {
        for (Medium medium : media) {
            const QString body = tone.body(medium);
            // Every tone's body for each of the seven media must equal the fixture named
            // tone-<tone>-<medium>.
            EXPECT_EQ(body, fixture(QStringLiteral("tone-") + tone.rawValue() + QLatin1Char('-') + medium.rawValue()))
                << tone.rawValue().toStdString() << " " << medium.rawValue().toStdString();
            // Lengths are measured in UTF-8 bytes. Checking the extremes also guards the fixture
            // files, since a body and its fixture could change together and still compare equal.
            shortest = std::min(shortest, body.toUtf8().size());
            longest = std::max(longest, body.toUtf8().size());
        }
    }
    EXPECT_EQ(shortest, 108);  // casual, browser
    EXPECT_EQ(longest, 915);   // professional, email
    // Confirms that the shortest body is the casual one for browser.
    EXPECT_EQ(RephraseTone(RephraseTone::casual).body(Medium::browser).toUtf8().size(), 108);
}

// The rewriting system text: framing and tone body, the numbers clause, the hint, the style
// clauses and the personal preference, in that order.
TEST_F(PromptTexts, RewritingSystemTextIsAssembledInOrder)
{
    struct Case {
        RephraseTone tone;
        Medium medium;
        std::optional<bool> digits;   // "numbersAsDigits"; none: absent
        std::optional<QString> hint;
        bool emoji;                   // "toneopt.<tone>.emoji"
        bool bullets;                 // "toneopt.<tone>.bullets"
        bool allowsStructure;
        QString extension;            // "rephrasePromptExtension"
        QString numbers;              // fixture name, or empty
        QString clauses;              // expected style clauses
    };
    // The expected style clauses come from ToneOption itself, so this test follows their wording.
    const QString emoji = ToneOption(ToneOption::emoji).clause();
    const QString bullets = ToneOption(ToneOption::bullets).clause();
    const Case cases[] = {
        {RephraseTone::professional, Medium::email, std::nullopt, std::nullopt, false, false, true, {},
         QStringLiteral("numbers-spaced"), {}},
        {RephraseTone::casual, Medium::message, true, QStringLiteral("The chat is about cooking."), true, false, true,
         {}, QStringLiteral("numbers-compact"), emoji},
        {RephraseTone::imaginative, Medium::notes, false, std::nullopt, true, true, true,
         QStringLiteral("  Sign off with a wave.  "), {}, emoji + QLatin1Char(' ') + bullets},
        // A destination without structure gets no list clause.
        {RephraseTone::professional, Medium::browser, true, std::nullopt, false, true, false, {},
         QStringLiteral("numbers-spaced"), {}},
        {RephraseTone::casual, Medium::chat, std::nullopt, QStringLiteral("Hint."), false, false, true,
         QStringLiteral("Be brief."), QStringLiteral("numbers-compact"), {}},
    };
    for (const Case& c : cases) {
        TestSupport::resetDefaults();
        // The key is written only when the row gives a value, so the absent case is exercised too.
        if (c.digits)
            defaults().setBool(QStringLiteral("numbersAsDigits"), *c.digits);
        // Option flags are stored per tone, under the key that ToneOption::key returns for this
        // tone.
        defaults().setBool(ToneOption(ToneOption::emoji).key(c.tone), c.emoji);
        defaults().setBool(ToneOption(ToneOption::bullets).key(c.tone), c.bullets);
        if (!c.extension.isEmpty())
            defaults().setString(QStringLiteral("rephrasePromptExtension"), c.extension);

        QString expected = fixture(QStringLiteral("rewrite-framing"))
            + fixture(QStringLiteral("tone-") + c.tone.rawValue() + QLatin1Char('-') + c.medium.rawValue());
        // The numbers clause disappears only when numbersAsDigits is stored as false. Otherwise
        // the rows expect the compact clause for message, chat and notes and the spaced one for
        // email and browser; for example, casual and message with digits on expect
        // numbers-compact.
        if (!c.numbers.isEmpty())
            expected += fixture(c.numbers);
        // The hint is joined with one space, and the style clauses follow after a blank line.
        if (c.hint)
            expected += QLatin1Char(' ') + *c.hint;
        if (!c.clauses.isEmpty())
            expected += QStringLiteral("\n\n") + c.clauses;
        // The extension is trimmed before it is appended after the lead-in, so "  Sign off with a
        // wave.  " loses its outer spaces.
        if (!c.extension.isEmpty())
            expected += fixture(QStringLiteral("preference-lead-in")) + c.extension.trimmed();
        // The confidence plays no part in a rewrite.
        EXPECT_EQ(TranscriptCleaner::systemText(Mode::rephrase, c.tone, c.medium, -0.9f, c.allowsStructure, c.hint),
                  expected)
            << c.tone.rawValue().toStdString() << " " << c.medium.rawValue().toStdString();
    }
}

TEST_F(PromptTexts, CleanupInstructionsFollowTheDictationLanguage)
{
    struct Case {
        std::optional<QString> language;
        QString text;  // fixture; empty: the English pieces
    };
    const Case cases[] = {
        {QStringLiteral("es-MX"), QStringLiteral("clean-es")},
        {QStringLiteral("es_ES"), QStringLiteral("clean-es")},
        {QStringLiteral("ES"), QStringLiteral("clean-es")},
        {QStringLiteral("pt-BR"), QStringLiteral("clean-pt")},
        {QStringLiteral("fr-CA"), QStringLiteral("clean-fr")},
        {QStringLiteral("de"), QStringLiteral("clean-de")},
        {QStringLiteral("it-IT"), QStringLiteral("clean-it")},
        {QStringLiteral("ja-JP"), QStringLiteral("clean-ja")},
        {QStringLiteral("ko_KR"), QStringLiteral("clean-ko")},
        {QStringLiteral("yue-Hant-HK"), QStringLiteral("clean-yue")},
        {QStringLiteral("zh-Hans-CN"), QStringLiteral("clean-zh")},
        {QStringLiteral("zh-TW"), QStringLiteral("clean-zh")},
        {QStringLiteral("_-zh"), QStringLiteral("clean-zh")},
        {QStringLiteral("en-GB"), {}},
        {QStringLiteral("nl-NL"), {}},
        {QStringLiteral(""), {}},
        {QStringLiteral("---"), {}},
        {std::nullopt, {}},
    };
    for (const bool removeFillers : {false, true}) {
        const QString english = fixture(QStringLiteral("clean-base"))
            + fixture(removeFillers ? QStringLiteral("clean-filler-drop") : QStringLiteral("clean-filler-keep"))
            + QLatin1Char(' ') + fixture(QStringLiteral("clean-register"));
        // The English text is three fixtures, and the filler piece is chosen by the argument
        // alone.
        EXPECT_EQ(TranscriptCleaner::assembledCleanInstructions(removeFillers), english);
        for (const Case& c : cases) {
            TestSupport::resetDefaults();
            defaults().setBool(QStringLiteral("removeFillerWords"), removeFillers);
            if (c.language)
                defaults().setString(QStringLiteral("dictationLanguage"), *c.language);
            // The table shows that region and script suffixes, either separator and upper case are
            // ignored (es-MX, es_ES and ES all give clean-es), and yue keeps a text apart from zh.
            // Unlisted, empty, dash-only and absent codes fall back to English. The translated
            // fixtures are the same for both filler settings.
            const QString expected = c.text.isEmpty() ? english : fixture(c.text);
            EXPECT_EQ(TranscriptCleaner::cleanInstructions(), expected)
                << c.language.value_or(QStringLiteral("(absent)")).toStdString() << " fillers " << removeFillers;
        }
    }
    // Only a stored Boolean true drops the fillers.
    defaults().setString(QStringLiteral("removeFillerWords"), QStringLiteral("true"));
    // The string "true" is not a stored Boolean, so the keep-fillers piece stays.
    EXPECT_TRUE(TranscriptCleaner::cleanInstructions().contains(fixture(QStringLiteral("clean-filler-keep"))));
}

// Cleanup system text: instructions, numbers clause, hint, then the confidence clause.
TEST_F(PromptTexts, CleanupSystemTextAddsNumbersHintAndConfidence)
{
    struct Case {
        float confidence;
        std::optional<bool> digits;
        Medium medium;
        std::optional<QString> hint;
        QString numbers;
        QString confidenceClause;
    };
    const Case cases[] = {
        {-0.45f, std::nullopt, Medium::notes, std::nullopt, QStringLiteral("numbers-compact"),
         QStringLiteral("confidence-low")},
        {-0.9f, true, Medium::email, std::nullopt, QStringLiteral("numbers-spaced"), QStringLiteral("confidence-low")},
        {-0.28f, false, Medium::message, QStringLiteral("Code words stay as said."), {},
         QStringLiteral("confidence-high")},
        {0.0f, std::nullopt, Medium::docs, std::nullopt, QStringLiteral("numbers-spaced"),
         QStringLiteral("confidence-high")},
        {-0.3f, std::nullopt, Medium::chat, std::nullopt, QStringLiteral("numbers-compact"), {}},
        {-0.449f, std::nullopt, Medium::unknown, std::nullopt, QStringLiteral("numbers-spaced"), {}},
        {-0.281f, std::nullopt, Medium::browser, std::nullopt, QStringLiteral("numbers-spaced"), {}},
        {std::nanf(""), std::nullopt, Medium::message, std::nullopt, QStringLiteral("numbers-compact"), {}},
    };
    // The rows mark out the confidence clause: -0.45 and -0.9 give confidence-low, -0.28 and 0.0
    // give confidence-high, and -0.3, -0.449, -0.281 and NaN add nothing. The numbers clause
    // follows the same medium rule as in rewrites.
    for (const Case& c : cases) {
        TestSupport::resetDefaults();
        if (c.digits)
            defaults().setBool(QStringLiteral("numbersAsDigits"), *c.digits);
        // Cleanup starts from the keep-fillers instructions, because after the reset
        // removeFillerWords is unset.
        QString expected = TranscriptCleaner::assembledCleanInstructions(false);
        if (!c.numbers.isEmpty())
            expected += fixture(c.numbers);
        if (c.hint)
            expected += QLatin1Char(' ') + *c.hint;
        if (!c.confidenceClause.isEmpty())
            expected += fixture(c.confidenceClause);
        EXPECT_EQ(TranscriptCleaner::systemText(Mode::clean, RephraseTone::casual, c.medium, c.confidence, true, c.hint),
                  expected)
            << c.confidence;
    }
    // "numbersAsDigits" of another type counts as on.
    TestSupport::resetDefaults();
    defaults().setString(QStringLiteral("numbersAsDigits"), QStringLiteral("false"));
    // Notes with digits treated as on gets the compact numbers clause, and -0.3 adds no confidence
    // clause, so the text ends with numbers-compact.
    EXPECT_TRUE(TranscriptCleaner::systemText(Mode::clean, RephraseTone::casual, Medium::notes, -0.3f, true, {})
                    .endsWith(fixture(QStringLiteral("numbers-compact"))));
}

TEST_F(PromptTexts, ExamplePairsFollowTheFillerSetting)
{
    const auto kept = TranscriptCleaner::cleanExamplePairs();
    // There are nine pairs of raw dictation and cleaned text, and with fillers kept the cleaned
    // side still carries "um" and "uh".
    ASSERT_EQ(kept.size(), 9);
    EXPECT_EQ(kept.at(0).first, u("um so testing one two three"));
    EXPECT_EQ(kept.at(0).second, u("Um, so testing one, two, three."));
    EXPECT_EQ(kept.at(3).second, u("Remind me to, uh, call mom at 6 PM."));
    EXPECT_EQ(kept.at(4).second, u("For tomorrow's lunch, we're postponing to Thursday — something came up last minute."));
    EXPECT_EQ(kept.at(8).first, u("should i allow them to also have private questions that they can ask me"));
    EXPECT_EQ(kept.at(8).second, u("Should I allow them to also have private questions that they can ask me?"));

    // Turning removeFillerWords on changes only pairs 0 and 3, whose cleaned sides lose their
    // fillers; every other pair must stay identical.
    defaults().setBool(QStringLiteral("removeFillerWords"), true);
    const auto dropped = TranscriptCleaner::cleanExamplePairs();
    EXPECT_EQ(dropped.at(0).second, u("Testing one, two, three."));
    EXPECT_EQ(dropped.at(3).second, u("Remind me to call mom at 6 PM."));
    for (int i : {1, 2, 4, 5, 6, 7, 8})
        EXPECT_EQ(dropped.at(i), kept.at(i)) << i;
}

TEST(TranscriptCleanerTokenCap, FollowsModeMediumAndLength)
{
    struct Case {
        Mode mode;
        Medium medium;
        int inputCount;
        int cap;
    };
    const Case cases[] = {
        {Mode::clean, Medium::unknown, 150, 96},   {Mode::clean, Medium::email, 191, 96},
        {Mode::clean, Medium::email, 192, 96},     {Mode::clean, Medium::notes, 600, 300},
        {Mode::clean, Medium::docs, 1024, 512},    {Mode::clean, Medium::chat, 2000, 512},
        {Mode::rephrase, Medium::email, 30, 96},   {Mode::rephrase, Medium::docs, 300, 500},
        {Mode::rephrase, Medium::message, 20, 48}, {Mode::rephrase, Medium::chat, 300, 300},
        {Mode::rephrase, Medium::email, 900, 700}, {Mode::rephrase, Medium::notes, 0, 48},
        {Mode::rephrase, Medium::browser, 10000, 700},
        {Mode::rephrase, Medium::docs, std::numeric_limits<int>::max(), 700},
    };
    // Every clean row equals half the input count held within 96..512, so 150 gives 96, 600 gives
    // 300 and 2000 gives 512. Rephrase rows range from 48 to 700, and INT_MAX still gives 700.
    for (const Case& c : cases)
        EXPECT_EQ(TranscriptCleaner::tokenCap(c.mode, c.medium, c.inputCount), c.cap)
            << int(c.mode) << " " << c.medium.rawValue().toStdString() << " " << c.inputCount;
}

TEST(RephraseToneTemperature, StaysInItsClosedRangeAndReachesBothEnds)
{
    struct Case {
        RephraseTone tone;
        float low, high;
    };
    const Case cases[] = {{RephraseTone::professional, 0.2f, 0.4f},
                          {RephraseTone::casual, 0.4f, 0.6f},
                          {RephraseTone::imaginative, 0.6f, 0.72f}};
    for (const Case& c : cases) {
        // Step 0 must give the low end exactly and temperatureSteps the high end exactly, and the
        // step just below the top must not exceed the high end.
        EXPECT_EQ(c.tone.temperature(0), c.low);
        EXPECT_EQ(c.tone.temperature(RephraseTone::temperatureSteps), c.high);
        EXPECT_EQ(c.tone.temperature(RephraseTone::temperatureSteps - 1) <= c.high, true);
        bool varied = false;
        // With no argument each call draws anew. All 2000 draws must lie in [low, high], and at
        // least one must differ from the first.
        const float first = c.tone.temperature();
        for (int i = 0; i < 2000; ++i) {
            const float t = c.tone.temperature();
            ASSERT_GE(t, c.low);
            ASSERT_LE(t, c.high);
            varied = varied || t != first;
        }
        EXPECT_TRUE(varied) << "drawn anew on every read";
    }
}
