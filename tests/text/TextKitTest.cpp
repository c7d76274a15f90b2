/*
 * Exercises the TextKit helpers through their public functions. It covers the Regex class with its
 * options, replacements and position-filtered searches; grapheme, word and sentence segmentation;
 * Unicode property tests on code points; full, locale-aware case mapping; and trimming and
 * splitting by character class. Ranges come back as UTF-16 start and length pairs into the
 * QString, so the texts() helper turns them back into substrings for comparison. Many rows mix
 * surrogate pairs, combining marks and locale-dependent letters, because those are the cases where
 * unit counts and character counts differ.
 */
#include "text/TextKit.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

using namespace TextKit;

namespace {

// Converts the UTF-8 byte literals used in the tables into QStrings.
QString u(const char* utf8) { return QString::fromUtf8(utf8); }

// Maps each Range to its substring with QString::mid, keeping the order and any duplicates, so a
// range list can be compared as a list of strings.
QStringList texts(const QString& text, const QList<Range>& ranges)
{
    QStringList out;
    for (const Range& r : ranges)
        out.append(text.mid(r.start, r.length));
    return out;
}

}  // namespace

// The text holds "a1" at units 0–1, a space at 2, a two-unit character at 3–4, a space at 5, "b22"
// at 6–8, a space at 9 and "c" at 10. The expected ranges {0,2} and {6,3} follow from that layout.
TEST(TextKitRegex, FindsAllMatchesWithGroupsAndUtf16Ranges)
{
    // The emoji is two UTF-16 units: the second match must start after it.
    const QString text = u("a1 \xF0\x9F\x98\x80 b22 c");
    const Regex re(QStringLiteral("([a-z])(\\d+)?"));
    ASSERT_TRUE(re.isValid());
    // The count covers only the two parenthesized groups, not the whole match.
    EXPECT_EQ(re.captureGroupCount(), 2);
    const QList<Match> m = re.matches(text);
    ASSERT_EQ(m.size(), 3);
    EXPECT_EQ(m[0].range(), (Range { 0, 2 }));
    EXPECT_EQ(m[1].range(), (Range { 6, 3 }));
    EXPECT_EQ(m[1].captured(text, 2), QStringLiteral("22"));
    EXPECT_EQ(m[2].captured(text, 1), QStringLiteral("c"));
    // Group 2 did not take part in the "c" match, so it is invalid and captured() returns a null
    // QString rather than an empty one.
    EXPECT_FALSE(m[2].group(2).isValid());
    EXPECT_TRUE(m[2].captured(text, 2).isNull());
}

TEST(TextKitRegex, OptionsAndIcuSyntax)
{
    // Several rows differ only in the option flag, which isolates each flag's effect. The "(?m)"
    // row shows that an inline flag works without Multiline, and the look-around rows treat "-" as
    // a boundary but "'" as part of the word.
    struct Case {
        const char* pattern;
        int options;
        const char* text;
        bool matches;
    } cases[] = {
        { "^\\[out\\]\\s*", Regex::CaseInsensitive, "[OUT] hello", true },
        { "^\\[out\\]\\s*", Regex::NoOptions, "[OUT] hello", false },
        { "\\p{P}", Regex::NoOptions, "abc", false },
        { "\\\\([\\p{P}\\p{S}])", Regex::NoOptions, "a\\*b", true },
        { "(?m)[ \\t]+$", Regex::NoOptions, "a  \nb", true },
        { "^b", Regex::NoOptions, "a\nb", false },
        { "^b", Regex::Multiline, "a\nb", true },
        { "a.b", Regex::NoOptions, "a\nb", false },
        { "a.b", Regex::DotAll, "a\nb", true },
        { "\\bcat\\b", Regex::NoOptions, "concat", false },
        { "(?<![\\w'])iphone(?![\\w'])", Regex::CaseInsensitive, "my-IPHONE", true },
        { "(?<![\\w'])iphone(?![\\w'])", Regex::CaseInsensitive, "'iphone", false },
        // Case-insensitive matching folds non-ASCII letters too.
        { "l'or\u00e9al", Regex::CaseInsensitive, "L'OR\u00c9AL", true },
    };
    for (const Case& c : cases) {
        const Regex re(QString::fromUtf8(c.pattern), c.options);
        // Every pattern here must compile, because an invalid Regex makes contains() false and
        // would hide the real check.
        EXPECT_TRUE(re.isValid()) << c.pattern;
        EXPECT_EQ(re.contains(QString::fromUtf8(c.text)), c.matches) << c.pattern << " on " << c.text;
    }
}

TEST(TextKitRegex, InvalidPatternMatchesNothingAndKeepsText)
{
    const Regex re(QStringLiteral("(unclosed"));
    // An invalid pattern turns every call into a no-op: there are no matches, replaceAll returns
    // its input, matchAt returns nothing, and errorString() is not empty.
    EXPECT_FALSE(re.isValid());
    EXPECT_FALSE(re.errorString().isEmpty());
    EXPECT_TRUE(re.matches(QStringLiteral("unclosed")).isEmpty());
    EXPECT_EQ(re.replaceAll(QStringLiteral("(unclosed"), QStringLiteral("x")), QStringLiteral("(unclosed"));
    EXPECT_FALSE(re.matchAt(QStringLiteral("(unclosed"), 0).has_value());
    // A default-constructed Regex also counts as invalid and matches nothing.
    const Regex empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_FALSE(empty.contains(QStringLiteral("x")));
}

TEST(TextKitRegex, ReplaceWithTemplateLiteralAndCallback)
{
    const QString text = QStringLiteral("Hi [Name] , you  there ?");
    const Regex spaceBefore(QStringLiteral("[ \\t]+([,.;:!?])"));
    // Group 1 keeps the punctuation, so "$1" removes only the spaces before it: " ," becomes ","
    // and " ?" becomes "?". The double space after "you" stays because no punctuation follows it.
    EXPECT_EQ(spaceBefore.replaceAll(text, QStringLiteral("$1")), QStringLiteral("Hi [Name], you  there?"));

    // "$" in a literal replacement is not a group reference.
    const Regex word(QStringLiteral("\\byou\\b"));
    // replaceAllLiteral inserts "$1\" unchanged, and escapedTemplate turns the same text into a
    // template that produces that literal, so both calls must agree.
    EXPECT_EQ(word.replaceAllLiteral(text, QStringLiteral("$1\\")), QStringLiteral("Hi [Name] , $1\\  there ?"));
    EXPECT_EQ(word.replaceAll(text, Regex::escapedTemplate(QStringLiteral("$1\\"))),
        QStringLiteral("Hi [Name] , $1\\  there ?"));

    const Regex letters(QStringLiteral("[a-z]+"));
    // The callback receives each Match and returns its replacement text. "ab" and "cd" both have
    // length 2, and "12" is untouched, giving "2 12 2".
    EXPECT_EQ(letters.replaceAll(QStringLiteral("ab 12 cd"), [](const Match& m) { return QString::number(m.range().length); }),
        QStringLiteral("2 12 2"));
    // No match gives back the same text.
    EXPECT_EQ(letters.replaceAll(QStringLiteral("12"), QStringLiteral("x")), QStringLiteral("12"));
}

TEST(TextKitRegex, EscapedPatternMatchesLiterally)
{
    const char* literals[] = { "AT&T", "Disney+", "Tiffany & Co.", "U.S. Bank", "a|b(c)[d]{e}^$\\*?", "Dr. Martens",
        "Mo\u00ebt & Chandon", "#-~'\"/" };
    for (const char* literal : literals) {
        const QString lit = QString::fromUtf8(literal);
        // Each literal is escaped and anchored with "^" and "$". It must match itself exactly and
        // fail once an extra character is appended, which proves every metacharacter and non-ASCII
        // letter was taken literally.
        const Regex re(QStringLiteral("^") + Regex::escapedPattern(lit) + QStringLiteral("$"));
        ASSERT_TRUE(re.isValid()) << literal;
        EXPECT_TRUE(re.contains(lit)) << literal;
        EXPECT_FALSE(re.contains(lit + QLatin1Char('x'))) << literal;
    }
    // An escaped "." must not stand for any character.
    EXPECT_FALSE(Regex(Regex::escapedPattern(QStringLiteral("U.S."))).contains(QStringLiteral("UxSx")));
}

TEST(TextKitRegex, FirstMatchAndAnchoredMatch)
{
    const QString text = QStringLiteral("cue: are apples, pears");
    // Combined with matchAt, "^" anchors at the given position, and "\s*" lets leading spaces
    // belong to the match.
    const Regex copula(QStringLiteral("^\\s*(?:are|is)\\b"), Regex::CaseInsensitive);
    // Anchored at position 4, "^" matches there.
    auto at = copula.matchAt(text, 4);
    ASSERT_TRUE(at.has_value());
    // From position 4 the match is the space at 4 plus "are" at 5–7, and "\b" holds before the
    // space at 8, so the range is {4,4}.
    EXPECT_EQ(at->range(), (Range { 4, 4 }));
    // Position 8 is the space before "apples", and neither "are" nor "is" follows it, so there is
    // no match.
    EXPECT_FALSE(copula.matchAt(text, 5 + 3).has_value());
    // Positions before 0 or past the end return no match instead of failing.
    EXPECT_FALSE(copula.matchAt(text, -1).has_value());
    EXPECT_FALSE(copula.matchAt(text, int(text.size()) + 1).has_value());

    const Regex comma(QStringLiteral(","));
    // The comma is at unit 15. A search starting at 16 finds nothing, which shows that the second
    // argument is a start position.
    EXPECT_EQ(comma.firstMatch(text)->start(), 15);
    EXPECT_FALSE(comma.firstMatch(text, 16).has_value());
}

TEST(TextKitSegmentation, GraphemesCountUserPerceivedCharacters)
{
    struct Case {
        const char* text;
        int count;
    } cases[] = {
        { "", 0 },
        { "abc", 3 },
        { "\r\n", 1 },
        { "e\u0301", 1 },                            // e + combining acute
        { "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1 },     // thumbs up + skin tone
        { "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1 },     // flag: two regional indicators
        { "\u65e5\u672c\u8a9e", 3 },
    };
    // Each CR LF pair, each letter with its combining mark, and each multi-code-point emoji
    // sequence counts as one cluster, while each CJK ideograph counts alone.
    for (const Case& c : cases)
        EXPECT_EQ(graphemeCount(QString::fromUtf8(c.text)), c.count) << c.text;
    // graphemes() returns one piece per cluster. A letter followed by one four-byte UTF-8
    // character gives 2 pieces, although the string holds three UTF-16 units.
    EXPECT_EQ(graphemes(u("a\xF0\x9F\x98\x80")).size(), 2);
}

TEST(TextKitSegmentation, WordTokensSkipSpacesAndPunctuationAndSegmentUnspacedScripts)
{
    const QString english = QStringLiteral("Hello, world! It's 3.5 kg.");
    // wordTokens keeps only word-like segments. The comma, spaces and final period are dropped,
    // while the apostrophe in "It's" and the point in "3.5" stay inside their tokens.
    EXPECT_EQ(texts(english, wordTokens(english)),
        (QStringList { QStringLiteral("Hello"), QStringLiteral("world"), QStringLiteral("It's"), QStringLiteral("3.5"),
            QStringLiteral("kg") }));

    // Dictionary segmentation splits unspaced text into several words, never one token per run.
    const QString chinese = u("\xE6\x88\x91\xE5\x96\x9C\xE6\xAC\xA2\xE5\x90\x83\xE8\x8B\xB9\xE6\x9E\x9C");  // 我喜欢吃苹果
    const QStringList zh = texts(chinese, wordTokens(chinese));
    // At least three pieces shows the unspaced run was split below its full length. Joining the
    // pieces back must rebuild the text exactly, so the pieces have no gaps or overlaps.
    EXPECT_GE(zh.size(), 3);
    EXPECT_EQ(zh.join(QString()), chinese);
    const QString japanese = u("\xE7\xA7\x81\xE3\x81\xAF\xE5\xAD\xA6\xE7\x94\x9F\xE3\x81\xA7\xE3\x81\x99");  // 私は学生です
    const QStringList ja = texts(japanese, wordTokens(japanese));
    EXPECT_GE(ja.size(), 3);
    EXPECT_TRUE(ja.contains(u("\xE3\x81\xAF")));  // the particle は stands alone
}

TEST(TextKitSegmentation, SentencesAndSegmentsCoverTheText)
{
    const QString text = QStringLiteral("First one. Second one? Third");
    // Each sentence keeps its trailing space, so the ranges cover the whole text; the last
    // sentence has no end mark and still counts.
    EXPECT_EQ(texts(text, sentences(text)),
        (QStringList { QStringLiteral("First one. "), QStringLiteral("Second one? "), QStringLiteral("Third") }));
    const QList<Range> all = wordSegments(text);
    // Unlike wordTokens, wordSegments includes spaces and punctuation. Each range must start where
    // the previous one ended, and the last must end at text.size().
    int covered = 0;
    for (const Range& r : all) {
        EXPECT_EQ(r.start, covered);
        covered = r.end();
    }
    EXPECT_EQ(covered, text.size());
    // An empty string yields no sentence at all, not one empty sentence.
    EXPECT_TRUE(sentences(QString()).isEmpty());
}

TEST(TextKitCharacters, PropertiesOfCodePoints)
{
    // Rows separate predicates that overlap. A no-break space counts as space-or-tab while "\n"
    // does not, U+2028 is white space but not white-space-or-newline, and a combining mark is
    // alphanumeric without being alphabetic.
    struct Case {
        char32_t c;
        bool alphabetic, numeric, whiteSpace, wsOrNewline, spaceOrTab, upper, punct, symbol, alnum;
    } cases[] = {
        { U'a', true, false, false, false, false, false, false, false, true },
        { U'A', true, false, false, false, false, true, false, false, true },
        { U'7', false, true, false, false, false, false, false, false, true },
        { U'\u00BD', false, true, false, false, false, false, false, false, true },   // ½ (No)
        { U'\u4E09', true, true, false, false, false, false, false, false, true },    // 三: numeric ideograph
        { U' ', false, false, true, true, true, false, false, false, false },
        { U'\t', false, false, true, true, true, false, false, false, false },
        { U'\n', false, false, true, true, false, false, false, false, false },
        { U'\u0085', false, false, true, true, false, false, false, false, false },
        { U'\u00A0', false, false, true, true, true, false, false, false, false },
        { U'\u2028', false, false, true, false, false, false, false, false, false },  // line separator (Zl)
        { U'.', false, false, false, false, false, false, true, false, false },
        { U'\u201D', false, false, false, false, false, false, true, false, false },
        { U'+', false, false, false, false, false, false, false, true, false },
        { U'\U0001F600', false, false, false, false, false, false, false, true, false },
        { U'\u0301', false, false, false, false, false, false, false, false, true },   // combining mark
        { U'\u2160', true, true, false, false, false, true, false, false, true },     // Ⅰ roman numeral (Nl)
    };
    for (const Case& c : cases) {
        // The trace prints the code point in hex, because many rows are invisible or combining
        // characters.
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << uint32_t(c.c));
        EXPECT_EQ(isAlphabetic(c.c), c.alphabetic);
        EXPECT_EQ(isNumeric(c.c), c.numeric);
        EXPECT_EQ(isWhiteSpace(c.c), c.whiteSpace);
        EXPECT_EQ(isWhitespaceOrNewline(c.c), c.wsOrNewline);
        EXPECT_EQ(isSpaceOrTab(c.c), c.spaceOrTab);
        EXPECT_EQ(isUppercase(c.c), c.upper);
        EXPECT_EQ(isPunctuation(c.c), c.punct);
        EXPECT_EQ(isSymbol(c.c), c.symbol);
        EXPECT_EQ(isAlphanumeric(c.c), c.alnum);
    }
    // isDecimalDigit is narrower than isNumeric, since ½ is numeric but not a decimal digit.
    // isLetter rejects the combining mark that isAlphanumeric accepts.
    EXPECT_TRUE(isDecimalDigit(U'7'));
    EXPECT_FALSE(isDecimalDigit(U'\u00BD'));
    EXPECT_TRUE(isLetter(U'\u00E9'));
    EXPECT_FALSE(isLetter(U'\u0301'));
}

TEST(TextKitCharacters, CodePointsHandleSurrogatePairsAndLoneSurrogates)
{
    const QString pair = u("\xF0\x9F\x98\x80x");
    // codePointAt takes a UTF-16 index. At 0 it combines the surrogate pair, "x" sits at index 2,
    // and an index past the end returns 0.
    EXPECT_EQ(codePointAt(pair, 0), U'\U0001F600');
    EXPECT_EQ(codePointAt(pair, 2), U'x');
    EXPECT_EQ(codePointAt(pair, 9), char32_t(0));
    EXPECT_EQ(firstCodePoint(pair), U'\U0001F600');
    // Empty text also gives 0, so a result of 0 cannot tell an empty string from a text that
    // starts with U+0000.
    EXPECT_EQ(firstCodePoint(QString()), char32_t(0));
    QString lone;
    lone.append(QChar(0xD800));
    lone.append(QLatin1Char('a'));
    lone.append(QChar(0xDC00));
    // Unpaired surrogates come back as their own values rather than being dropped or replaced, and
    // they keep their order.
    EXPECT_EQ(codePoints(lone), (QList<char32_t> { 0xD800, U'a', 0xDC00 }));
}

TEST(TextKitCase, FullCaseMappings)
{
    struct Case {
        const char* text;
        const char* locale;
        const char* upper;
        const char* lower;
    } cases[] = {
        { "Stra\xC3\x9F" "e", "", "STRASSE", "stra\xC3\x9F" "e" },      // ß uppercases to SS
        { "\xC4\xB0stanbul", "", "\xC4\xB0STANBUL", "i\xCC\x87stanbul" }, // İ lowercases to i + dot
        { "\xC4\xB0stanbul", "tr", "\xC4\xB0STANBUL", "istanbul" },
        { "iphone", "tr", "\xC4\xB0PHONE", "iphone" },
        { "", "", "", "" },
    };
    for (const Case& c : cases) {
        const QString loc = QString::fromUtf8(c.locale);
        // An empty locale uses the default mappings. "tr" changes how dotted and dotless i map, as
        // the İstanbul and "iphone" rows show.
        EXPECT_EQ(toUpper(u(c.text), loc), u(c.upper)) << c.text << " " << c.locale;
        EXPECT_EQ(toLower(u(c.text), loc), u(c.lower)) << c.text << " " << c.locale;
    }
    // toTitle capitalizes the first letter of each word and lowercases the rest, so "wORLD"
    // becomes "World".
    EXPECT_EQ(toTitle(QStringLiteral("hello wORLD")), QStringLiteral("Hello World"));
    // Full folding expands ß into two letters, so the result is longer than the input.
    EXPECT_EQ(foldCase(u("Stra\xC3\x9F" "e")), QStringLiteral("strasse"));
}

TEST(TextKitCase, ContainsIgnoringCase)
{
    EXPECT_TRUE(containsIgnoringCase(QStringLiteral("Hi NAME there"), QStringLiteral("name")));
    // Because matching uses full case folding, the ß spelling is found in "STRASSE" even though
    // the two differ in length.
    EXPECT_TRUE(containsIgnoringCase(u("STRASSE"), u("stra\xC3\x9F" "e")));
    EXPECT_FALSE(containsIgnoringCase(QStringLiteral("abc"), QStringLiteral("abd")));
    // An empty needle is contained in any text.
    EXPECT_TRUE(containsIgnoringCase(QStringLiteral("abc"), QString()));
}

TEST(TextKitTrim, TrimAndSplitByCodePointClasses)
{
    // Both ends lose the no-break space, tab, spaces, newline and U+0085, and the inner space
    // stays.
    EXPECT_EQ(trimWhitespaceAndNewlines(u("\xC2\xA0\t hi there \n\xC2\x85")), QStringLiteral("hi there"));
    // U+2028 is White_Space but neither Zs nor one of the listed controls: it stays.
    EXPECT_EQ(trimWhitespaceAndNewlines(u("\xE2\x80\xA8hi")), u("\xE2\x80\xA8hi"));
    // The overload that takes a list of characters removes any of them from both ends, in any
    // order.
    EXPECT_EQ(trimmed(QStringLiteral("\"'hi'\""), u"\"'"), QStringLiteral("hi"));
    EXPECT_EQ(trimmed(QStringLiteral("\"\"\""), u"\""), QString());
    EXPECT_EQ(trimmedStart(QStringLiteral("  a  "), &isSpaceOrTab), QStringLiteral("a  "));
    EXPECT_EQ(trimmedEnd(QStringLiteral("  a  "), &isSpaceOrTab), QStringLiteral("  a"));
    // When every character is trimmed the result is empty.
    EXPECT_EQ(trimmed(QStringLiteral("   "), &isSpaceOrTab), QString());
    // A trailing emoji (a surrogate pair) is trimmed whole by a symbol test.
    EXPECT_EQ(trimmed(u("\xF0\x9F\x98\x80x\xF0\x9F\x98\x80"), &isSymbol), QStringLiteral("x"));

    // Unlike trimWhitespaceAndNewlines, splitting treats U+2028 as a separator. Leading and
    // trailing runs produce no empty pieces.
    EXPECT_EQ(splitOnWhiteSpace(u("  one\ttwo\xE2\x80\xA8three  ")),
        (QStringList { QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three") }));
    EXPECT_TRUE(splitOnWhiteSpace(QStringLiteral(" \n ")).isEmpty());
    // Empty pieces are dropped, so ",," separates "b" and "c" without adding "".
    EXPECT_EQ(split(QStringLiteral("a,b,,c"), [](char32_t c) { return c == U','; }),
        (QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));
}

TEST(TextKitRegex, MatchesAtAdmittedPositionsOnly)
{
    const QString text = QStringLiteral("xab cab cc");
    const Regex afterA(QStringLiteral("(?<=a)b"));
    // Reduces matches to their start offsets so that match lists can be compared.
    const auto starts = [](const QList<Match>& m) {
        QList<int> out;
        for (const Match& x : m)
            out.append(x.start());
        return out;
    };
    // Every position admitted: the same as a whole-text search.
    EXPECT_EQ(starts(afterA.matches(text, [](int) { return true; })), starts(afterA.matches(text)));
    // In "xab cab cc", the b characters that follow an a sit at units 2 and 6.
    EXPECT_EQ(starts(afterA.matches(text, [](int) { return true; })), (QList<int> { 2, 6 }));
    // Look-behind still sees the character before an admitted position.
    EXPECT_EQ(starts(afterA.matches(text, [](int p) { return p != 2; })), (QList<int> { 6 }));
    // "^" stays the start of the text, not of the position tried.
    const Regex leadingC(QStringLiteral("^c"));
    // Only position 8, the first "c" of "cc", is admitted, and the search still fails because "^"
    // means the start of the text.
    EXPECT_TRUE(leadingC.matches(text, [](int p) { return p == 8; }).isEmpty());
    // Matches do not overlap: after "aa" at 0 the next try is at 2.
    const Regex pair(QStringLiteral("aa"));
    EXPECT_EQ(starts(pair.matches(QStringLiteral("aaaa"), [](int) { return true; })), (QList<int> { 0, 2 }));
    // An invalid pattern returns no matches even when every position is admitted.
    EXPECT_TRUE(Regex(QStringLiteral("(")).matches(text, [](int) { return true; }).isEmpty());
}

TEST(TextKitSegmentation, CharacterHelpersKeepClustersWhole)
{
    const QString accented = u("e\xCC\x81" "x\xC3\xA9" "y");  // e + combining acute, x, precomposed é, y
    // characterHeads returns the first code point of each cluster. The accent after e is dropped,
    // while precomposed é stays as one code point.
    EXPECT_EQ(characterHeads(accented), (QList<char32_t> { U'e', U'x', U'\u00E9', U'y' }));
    // The count is in clusters, not units. One cluster is e plus its mark (two units), and a count
    // larger than the text returns all of it.
    EXPECT_EQ(leftCharacters(accented, 1), u("e\xCC\x81"));
    EXPECT_EQ(leftCharacters(accented, 9), accented);
    EXPECT_EQ(leftCharacters(QStringLiteral("abcdef"), 4), QStringLiteral("abcd"));
    EXPECT_EQ(leftCharacters(QStringLiteral("abc"), 0), QString());

    // A separator test on the first code point splits between clusters, never inside one.
    const auto isX = [](char32_t c) { return c == U'x'; };
    EXPECT_EQ(splitCharacters(accented, isX), (QStringList { u("e\xCC\x81"), u("\xC3\xA9" "y") }));
    // Adjacent separators produce no empty piece between them.
    EXPECT_EQ(splitCharacters(QStringLiteral("axbxxc"), isX),
        (QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));
    const auto isLetterTest = [](char32_t c) { return isAlphabetic(c); };
    EXPECT_EQ(filteredCharacters(u("a-\xCC\x81" "b1"), isLetterTest), QStringLiteral("ab"));  // the mark goes with "-"
    EXPECT_EQ(filteredCharacters(QStringLiteral("abc"), isLetterTest), QStringLiteral("abc"));
    const auto notLetter = [](char32_t c) { return !isAlphabetic(c); };
    // Each cluster's first code point is tested from both ends, and the non-letter clusters there,
    // including multi-unit ones, are removed whole.
    EXPECT_EQ(trimmedCharacters(u("(\xF0\x9F\x98\x80" "ab\xE2\x98\xBA\xEF\xB8\x8F)"), notLetter), QStringLiteral("ab"));
    EXPECT_EQ(trimmedCharacters(QStringLiteral("--"), notLetter), QString());

    // True only when each cluster is one UTF-16 unit. Precomposed letters pass, while CR LF and a
    // letter with a combining mark put two units in one cluster.
    EXPECT_TRUE(isOneUnitPerCharacter(u("caf\xC3\xA9 \xC3\xBF")));
    EXPECT_FALSE(isOneUnitPerCharacter(QStringLiteral("a\r\nb")));
    EXPECT_FALSE(isOneUnitPerCharacter(u("e\xCC\x81")));
    EXPECT_TRUE(isAscii(QStringLiteral("plain")));
    EXPECT_FALSE(isAscii(u("caf\xC3\xA9")));
}
