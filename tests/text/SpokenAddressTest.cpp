/*
 * Checks that SpokenAddress::parse turns dictated e-mail addresses into written ones. Spoken
 * "dot", "point" and "period" become ".", "dash", "minus" and "hyphen" become "-", "underscore"
 * becomes "_", "plus" becomes "+", and a number word right after "plus" becomes a digit. Words and
 * spelled letters are joined and lowercased, and an address that is already written out is trimmed
 * of spaces and trailing dots. A one-letter or missing top-level domain, a doubled "at", a
 * non-ASCII letter, a comma or an ordinary sentence yields no value.
 */
#include "text/SpokenAddress.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

TEST(SpokenAddress, ParsesSpelledOutAddresses)
{
    struct Case {
        const char* transcript;
        const char* address;  // nullptr: not an address
    } cases[] = {
        { "john dot smith at example dot com", "john.smith@example.com" },
        { "John Smith at Example dot com.", "johnsmith@example.com" },
        { "j o h n underscore d o e at mail dot co dot uk", "john_doe@mail.co.uk" },
        { "john plus one at example dot com", "john+1@example.com" },
        { "one at example dot com", "one@example.com" },
        { "john plus one two at example dot com", "john+1two@example.com" },
        { "plus plus one at x dot com", "++1@x.com" },
        { "first dash last at my hyphen site dot org", "first-last@my-site.org" },
        { "john minus doe at example point com", "john-doe@example.com" },
        { "john period doe at example dot com", "john.doe@example.com" },
        { "JOHN AT EXAMPLE DOT COM", "john@example.com" },
        { "  John.Smith@Example.com.. \n", "john.smith@example.com" },
        { "see you at example dot com", "seeyou@example.com" },
        { "john at example dot c", nullptr },
        { "john at example", nullptr },
        { "john at example dot", nullptr },
        { "john at at example dot com", nullptr },
        { "I'll be at home dot com", nullptr },
        { "j\xC3\xB6hn at example dot com", nullptr },
        { "john, at example dot com", nullptr },
        { "the meeting is at noon", nullptr },
        { "", nullptr },
        { "...", nullptr },
        { " . . . ", nullptr },
    };
    for (const auto& c : cases) {
        const auto parsed = SpokenAddress::parse(QString::fromUtf8(c.transcript));
        // A row with a null expected address is a transcript that must not parse; every other row
        // must parse to exactly that string.
        if (c.address) {
            ASSERT_TRUE(parsed.has_value()) << c.transcript;
            EXPECT_EQ(*parsed, QString::fromUtf8(c.address)) << c.transcript;
        } else {
            // gtest evaluates the streamed message only when the expectation fails, which happens
            // only when a value exists, so dereferencing parsed here shows what was wrongly
            // produced.
            EXPECT_FALSE(parsed.has_value()) << c.transcript << " gave " << parsed->toStdString();
        }
    }
}
