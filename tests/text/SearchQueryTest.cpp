/*
 * Runs SearchQuery::strip over a table of inputs and expected results. Short single-sentence
 * queries are trimmed and lose their trailing run of punctuation and spaces, including a lone "?".
 * Text with a second sentence, a "?!" ending, only dots, an inner decimal point, or fifteen words
 * comes back trimmed but otherwise unchanged.
 */
#include "text/SearchQuery.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

TEST(SearchQuery, StripsTrailingPunctuationOfShortQueries)
{
    // These two strings pin the length boundary. Fourteen words still count as a short query and
    // lose the final period, while the same sentence with "fifteen" added is returned as is.
    const QString fourteen = QStringLiteral("one two three four five six seven eight nine ten eleven twelve thirteen fourteen.");
    const QString fifteen = QStringLiteral("one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen.");
    struct Case {
        QString text;
        QString expected;
    } cases[] = {
        { QStringLiteral("weather in paris."), QStringLiteral("weather in paris") },
        { QStringLiteral("  flights to tokyo ,  "), QStringLiteral("flights to tokyo") },
        { QStringLiteral("cheap flights;:"), QStringLiteral("cheap flights") },
        { QStringLiteral("a : ; ,"), QStringLiteral("a") },
        { QStringLiteral("what?"), QStringLiteral("what") },
        { QStringLiteral("hello ,\n"), QStringLiteral("hello") },
        { QStringLiteral("line\nbreak."), QStringLiteral("line\nbreak") },
        { QString::fromUtf8("emoji \xF0\x9F\x91\x8D."), QString::fromUtf8("emoji \xF0\x9F\x91\x8D") },
        { QStringLiteral("  ,  "), QString() },
        // More than one sentence, or a long dictation: only trimmed
        { QStringLiteral(" Who won? The final. "), QStringLiteral("Who won? The final.") },
        { QStringLiteral("best pizza near me?!"), QStringLiteral("best pizza near me?!") },
        { QStringLiteral("..."), QStringLiteral("...") },
        { QStringLiteral("3.5 kg of flour."), QStringLiteral("3.5 kg of flour.") },
        { fifteen, fifteen },
        { fourteen, fourteen.chopped(1) },
        { QString(), QString() },
    };
    // Each failure prints the input text, so the failing row can be found without counting table
    // entries.
    for (const auto& c : cases)
        EXPECT_EQ(SearchQuery::strip(c.text), c.expected) << c.text.toStdString();
}
