/*
 * Checks TranscriptLayout::apply against fixed inputs and outputs. With the flag set, notes, docs
 * and email turn ordinal sentences or cue-announced comma lists into "- " bullets, and other media
 * never do. A clear flag, an existing line feed, or empty or blank input leaves the text
 * unchanged. Paragraph breaks go before topic openers once enough words have passed since the last
 * break. The sentence helper builds filler text so these word counts are exact.
 */
#include "text/TranscriptLayout.h"

#include "QtPrinters.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace {

// A sentence of `count` words, the first ones given, the rest filler, ending in a full stop.
QString sentence(const QString& lead, int count)
{
    // SkipEmptyParts makes an empty lead contribute no words, so sentence(QString(), 20) is twenty
    // filler words; sentence("By the way", 10) is the three lead words plus seven fillers.
    QStringList words = lead.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Only pads: a lead already longer than count is kept whole.
    while (words.size() < count)
        words.append(QStringLiteral("word"));
    // The full stop sticks to the last word with no space, so each result ends one sentence.
    return words.join(QLatin1Char(' ')) + QLatin1Char('.');
}

// One table row: input and expected output are UTF-8 literals, converted only at the check.
struct Case {
    const char* text;
    Medium medium;
    const char* expected;
};

}  // namespace

TEST(TranscriptLayout, ListsForBulletMedia)
{
    // Rows mix changed and unchanged expectations; trailing spaces and a missing final full stop
    // must survive as written.
    const Case cases[] = {
        // Ordinal sentences
        { "First, buy milk. Second, pay rent.", Medium::notes, "- First, buy milk.\n- Second, pay rent." },
        { "First, buy milk. Then call mom. Second, pay rent.", Medium::notes,
            "- First, buy milk. Then call mom.\n- Second, pay rent." },
        { "Here is my plan. First, buy milk. Second, pay rent.", Medium::docs,
            "Here is my plan.\n\n- First, buy milk.\n- Second, pay rent." },
        { "First, a. Second, b.  ", Medium::email, "- First, a.\n- Second, b.  " },
        { "The first one is red. The second one is blue.", Medium::notes,
            "- The first one is red.\n- The second one is blue." },
        { "Next, pack. Finally, leave", Medium::notes, "- Next, pack.\n- Finally, leave" },
        { "1st is cheap. 2nd was fast!", Medium::notes, "- 1st is cheap.\n- 2nd was fast!" },
        // A decimal number or a dotted name does not end a sentence
        { "The price is 3.5 dollars. First, pay. Second, go.", Medium::notes,
            "The price is 3.5 dollars.\n\n- First, pay.\n- Second, go." },
        { "I use node.js daily. First, install it. Second, run it.", Medium::notes,
            "I use node.js daily.\n\n- First, install it.\n- Second, run it." },
        // Not lists
        { "First, buy milk. Then call mom.", Medium::notes, "First, buy milk. Then call mom." },
        { "First of all, hi. Second of all, bye.", Medium::notes, "First of all, hi. Second of all, bye." },
        { "Firstly he came.", Medium::notes, "Firstly he came." },
        // Comma lists announced by a cue in the last sentence
        { "Hi team. I need three things: paper, pens, and ink.", Medium::email,
            "Hi team. I need three things:\n\n- paper\n- pens\n- ink." },
        { "The top three reasons are cost, speed, and safety.", Medium::docs,
            "The top three reasons are\n\n- cost\n- speed\n- safety." },
        { "My shopping list eggs, milk, or bread.", Medium::notes, "My shopping list\n\n- eggs\n- milk\n- bread." },
        { "Pack these: tent, stove, map", Medium::notes, "Pack these:\n\n- tent\n- stove\n- map" },
        { "We bought apples, pears, plums, and figs.", Medium::notes, "We bought apples, pears, plums, and figs." },
        { "I need three things: paper, and pens.", Medium::notes, "I need three things: paper, and pens." },
        { "I need three things: paper, ..., ink.", Medium::notes, "I need three things: paper, ..., ink." },
        // A colon inside a time or an address is not a cue
        { "Let's meet at 6:30 PM, bring snacks, drinks, and chairs.", Medium::email,
            "Let's meet at 6:30 PM, bring snacks, drinks, and chairs." },
        { "Connect to host:8080, user admin, password secret.", Medium::notes,
            "Connect to host:8080, user admin, password secret." },
        { "At 6:30 we need three things, tea, cake, and plates.", Medium::notes,
            "At 6:30 we need three things\n\n- tea\n- cake\n- plates." },
    };
    // Streaming c.text labels any failing row with its input.
    for (const Case& c : cases)
        EXPECT_EQ(TranscriptLayout::apply(QString::fromUtf8(c.text), c.medium, true), QString::fromUtf8(c.expected)) << c.text;
}

// The same two inputs that become lists for notes come back untouched here, even with the flag
// set.
TEST(TranscriptLayout, OtherMediaNeverGetLists)
{
    const QString ordinals = QStringLiteral("First, buy milk. Second, pay rent.");
    const QString cue = QStringLiteral("I need three things: paper, pens, and ink.");
    for (Medium m : { Medium::message, Medium::chat, Medium::browser, Medium::unknown }) {
        EXPECT_EQ(TranscriptLayout::apply(ordinals, m, true), ordinals);
        EXPECT_EQ(TranscriptLayout::apply(cue, m, true), cue);
    }
}

TEST(TranscriptLayout, UnchangedWithoutStructureOrWithLineFeeds)
{
    const QString list = QStringLiteral("First, buy milk. Second, pay rent.");
    // Flag clear: a text that would otherwise become a list is returned as is.
    EXPECT_EQ(TranscriptLayout::apply(list, Medium::notes, false), list);
    const QString withLine = QStringLiteral("First, buy milk.\nSecond, pay rent.");
    // One line feed already in the text suppresses all list layout.
    EXPECT_EQ(TranscriptLayout::apply(withLine, Medium::notes, true), withLine);
    // Sixty words with "Anyway" after thirty would break with the flag set (see
    // ParagraphBreaksAtTopicShifts), so the unchanged result shows the clear flag also stops
    // paragraph breaks.
    const QString longText = sentence(QStringLiteral("Hello"), 30) + QLatin1Char(' ') + sentence(QStringLiteral("Anyway"), 30);
    EXPECT_EQ(TranscriptLayout::apply(longText, Medium::message, false), longText);
    EXPECT_EQ(TranscriptLayout::apply(QString(), Medium::notes, true), QString());
    EXPECT_EQ(TranscriptLayout::apply(QStringLiteral("   "), Medium::notes, true), QStringLiteral("   "));
}

TEST(TranscriptLayout, ParagraphBreaksAtTopicShifts)
{
    // 40 words never break.
    const QString shortText = sentence(QStringLiteral("We"), 26) + QLatin1Char(' ') + sentence(QStringLiteral("Anyway"), 14);
    // The opener follows 26 words but the text totals only 40, and it stays unchanged, so total
    // length gates breaking too.
    EXPECT_EQ(TranscriptLayout::apply(shortText, Medium::message, true), shortText);

    // An opener after 25 words breaks; one after 20 does not, and those words keep counting.
    const QString a = sentence(QStringLiteral("We"), 20);
    // "By the way" starts at word 21, too early to break; its words keep counting, so "Anyway"
    // starts after 30 words and does break.
    const QString b = sentence(QStringLiteral("By the way"), 10);
    const QString c = sentence(QStringLiteral("Anyway"), 30);
    // The two spaces before c are replaced by the break, not kept beside it.
    EXPECT_EQ(TranscriptLayout::apply(a + QLatin1Char(' ') + b + QStringLiteral("  ") + c, Medium::chat, true),
        a + QLatin1Char(' ') + b + QStringLiteral("\n\n") + c);

    // Quotes in front of an opener do not hide it; a word that only begins with an opener counts.
    const QString first = sentence(QStringLiteral("We"), 26);
    // quoted is the quote-led "So then" plus a space and twenty fillers; the empty lead adds no
    // words of its own.
    const QString quoted = QString::fromUtf8("\xE2\x80\x9CSo then") + sentence(QString(), 20).prepend(QLatin1Char(' '));
    EXPECT_EQ(TranscriptLayout::apply(first + QLatin1Char(' ') + quoted, Medium::notes, true),
        first + QStringLiteral("\n\n") + quoted);
    // "Anyways" merely begins with the opener "Anyway" and is still expected to trigger a break.
    const QString anyways = sentence(QStringLiteral("Anyways"), 20);
    EXPECT_EQ(TranscriptLayout::apply(first + QLatin1Char(' ') + anyways, Medium::unknown, true),
        first + QStringLiteral("\n\n") + anyways);

    // Several breaks, each counted from the last one.
    const QString p1 = sentence(QStringLiteral("We"), 25);
    // "Also" follows exactly 25 words, enough to break, where 20 were not.
    const QString p2 = sentence(QStringLiteral("Also"), 25);
    // "Meanwhile" follows 25 words after the previous break, so the count resets at each break.
    const QString p3 = sentence(QStringLiteral("Meanwhile"), 5);
    EXPECT_EQ(TranscriptLayout::apply(p1 + QLatin1Char(' ') + p2 + QLatin1Char(' ') + p3, Medium::email, true),
        p1 + QStringLiteral("\n\n") + p2 + QStringLiteral("\n\n") + p3);

    // One long sentence without an end has nowhere to break.
    const QString single = QStringList(60, QStringLiteral("word")).join(QLatin1Char(' '));
    EXPECT_EQ(TranscriptLayout::apply(single, Medium::notes, true), single);
}
