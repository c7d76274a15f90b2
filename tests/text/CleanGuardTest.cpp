/*
 * Tests CleanGuard, which compares dictated input with a cleaned output. It returns a Rejection
 * when the output drifts off topic, invents content or names, shifts grammatical person, answers a
 * question, or shrinks or grows too much. describe turns each result into text, so the cases read
 * as one table. Further tests cover unspaced scripts, the tokenisers and helpers the checks rest
 * on, and Rejection equality.
 */
#include "text/CleanGuard.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>
#include <vector>

using CleanGuard::Rejection;

namespace {

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

QString describe(const QString& input, const QString& output)
{
    // An empty optional means the output was accepted.
    const auto r = CleanGuard::rejection(input, output);
    return r ? r->description() : QStringLiteral("accepted");
}

}  // namespace

// Invented names are listed sorted, with repeats kept. Short acronyms, names already in the input
// and sentence-initial words are exempt. A period inside closing quotes ends a sentence, but an
// exclamation mark there does not.
TEST(CleanGuard, RejectionsAndTheirDescriptions)
{
    // Each row is checked by its full description, so the numbers and word lists it contains are
    // part of the expected result.
    struct Case {
        // Invented content lists new words alphabetically with a trailing s removed. A one-for-one
        // swap passes: replacing one team word with another adds one word and drops one.
        const char* input;
        // Length descriptions give output/input word counts. 7/3 and 22/11 pass, 8/3 and 30/10 are
        // rejected, and a one-word clean of a four-word input passes.
        const char* output;
        // Person shift gives first- and second-person counts as input->output. The first such row
        // keeps both counts at 1 and is still rejected, because its leading pronoun moves from
        // second to first person.
        const char* description;
    } cases[] = {
        // Off topic
        { "please send the report to the finance team", "The weather is nice today.", "off-topic clean (jaccard 0.00)" },
        { "please send the report to the finance team", "", "off-topic clean (jaccard 0.00)" },
        { "please send the report to the finance team", "Send the report, the weather is sunny and nice today.",
            "off-topic clean (jaccard 0.22)" },
        // Invented content: more new content words than dropped ones
        { "send the report to the finance team today",
            "Send the report to the finance team today and buy groceries plus flowers.",
            "invented content (flower, grocerie, plus)" },
        { "please send the report to the finance team", "Please send the finance team some cookies.",
            "invented content (cookie, some)" },
        { "send the report to the finance team today", "Send the report to the accounting team today.", "accepted" },
        { "we meets daily about budget", "We meeting daily about budget.", "accepted" },
        // Invented names
        { "send it to the team", "Send it to the Microsoft team.", "invented name (Microsoft)" },
        { "send it to the team", "Send it to the NASA team.", "accepted" },
        { "call mike", "Call Mike.", "accepted" },
        { "call mike phone", "Call Mike's phone.", "accepted" },
        { "done send it", "Done. Send it.", "accepted" },
        { "he said \"wow.\" and left", "He said \"wow.\" Bob left.", "accepted" },
        { "he said \"wow!\" and left", "He said \"wow!\" Bob left.", "invented name (Bob)" },
        { "ask them", "Ask Zed and Amy and Zed.", "invented name (Amy, Zed, Zed)" },
        // Person shifts
        { "can you help me", "Can I help you", "person shift (1st 1->1, 2nd 1->1)" },
        { "I need the file", "You need the file", "person shift (1st 1->0, 2nd 0->1)" },
        { "I think you know", "You think you know", "person shift (1st 1->0, 2nd 1->2)" },
        { "i'm sure you're right", "I'm sure you're right.", "accepted" },
        // Answered questions
        { "what time is it?", "It is three o'clock.", "answered the question instead of transcribing it" },
        { "what time is it?", "What time is it?", "accepted" },
        // Length
        { "please send the final budget report to finance", "send budget report", "collapsed clean (3/8 words)" },
        { "go to the shop", "shop", "accepted" },
        { "call the bank", "call the bank and ask them about it", "expanded short dictation (8/3 words)" },
        { "call the bank", "call the bank and ask about it", "accepted" },
        { "please send the budget report to the finance team now",
            "please send the budget report to the finance team now please send the budget report to the finance team now",
            "accepted" },
        { "go to the bar and on to the zoo now",
            "go to the bar and on to the zoo now go to the bar and on to the zoo now go to the bar and on to the zoo now",
            "expanded short dictation (30/10 words)" },
        // Fewer than three content words never yields off topic or invented content
        { "ok thanks", "The weather is nice today.", "accepted" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(u(c.input), u(c.output)), u(c.description)) << c.input << " => " << c.output;
}

TEST(CleanGuard, UnspacedScripts)
{
    // The exact tokens depend on the segmenter; the outcomes must not.
    const QString question = u("\xE4\xBD\xA0\xE5\x8E\xBB\xE5\x93\xAA\xE9\x87\x8C");  // 你去哪里
    const QString answer = u("\xE6\x88\x91\xE5\x8E\xBB\xE5\x95\x86\xE5\xBA\x97");   // 我去商店
    EXPECT_TRUE(CleanGuard::rejection(question, answer).has_value());
    EXPECT_FALSE(CleanGuard::rejection(question, question).has_value());

    const QString fullWidth = u("\xE8\xBF\x99\xE6\x98\xAF\xE4\xBB\x80\xE4\xB9\x88\xEF\xBC\x9F");  // 这是什么？
    // A full-width question answered by a statement must give exactly answeredQuestion, not some
    // other rejection.
    EXPECT_EQ(CleanGuard::rejection(fullWidth, u("\xE8\xBF\x99\xE6\x98\xAF\xE8\x8B\xB9\xE6\x9E\x9C\xE3\x80\x82")),
        Rejection::answeredQuestion());
    EXPECT_FALSE(CleanGuard::rejection(fullWidth, fullWidth).has_value());

    const QString japanese = u("\xE6\x98\x8E\xE6\x97\xA5\xE3\x81\xAF\xE3\x81\xA9\xE3\x81\x93\xE3\x81\xAB\xE8\xA1\x8C"
                               "\xE3\x81\x8D\xE3\x81\xBE\xE3\x81\x99\xE3\x81\x8B");  // 明日はどこに行きますか
    // This question carries no question mark, yet interrogatives must still find something in it.
    EXPECT_FALSE(CleanGuard::interrogatives(japanese).isEmpty());
    EXPECT_TRUE(CleanGuard::rejection(japanese, u("\xE6\x98\x8E\xE6\x97\xA5\xE3\x81\xAF\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x80\x82"))
                    .has_value());  // 明日は東京。
    EXPECT_FALSE(CleanGuard::rejection(japanese, japanese).has_value());

    // Particles never count as content.
    const QSet<QString> words = CleanGuard::contentWords(u("\xE7\xA7\x81\xE3\x81\xAE\xE6\x9C\xAC\xE3\x81\xA7\xE3\x81\x99"));  // 私の本です
    EXPECT_FALSE(words.isEmpty());
    EXPECT_FALSE(words.contains(u("\xE3\x81\xAE")));
    EXPECT_FALSE(words.contains(u("\xE3\x81\xA7\xE3\x81\x99")));
}

TEST(CleanGuard, Tokenisers)
{
    // contentWords lowercases the text, splits on hyphens and punctuation, and drops a possessive
    // and a trailing plural s. "The" and "bus" do not appear in the result, and the result is a
    // set, so order is lost.
    EXPECT_EQ(CleanGuard::contentWords(QStringLiteral("Reports, this meets bus; The FINANCE-team's")),
        (QSet<QString> { QStringLiteral("report"), QStringLiteral("this"), QStringLiteral("meet"),
            QStringLiteral("finance"), QStringLiteral("team") }));
    // normalizedWords keeps short words, removes straight and curly apostrophes within a word,
    // drops a possessive or plural s and lowercases.
    EXPECT_EQ(CleanGuard::normalizedWords(QStringLiteral("Mike's bus, it's O\u2019Neil's 4x4s")),
        (QSet<QString> { QStringLiteral("mike"), QStringLiteral("bus"), QStringLiteral("its"), QStringLiteral("oneil"),
            QStringLiteral("4x4") }));

    struct Case {
        const char* text;
        std::vector<const char*> expected;
    } caps[] = {
        { "Hello Bob and Alice", { "Bob", "Alice" } },
        { "Hi. Bob came!\nAlice left", {} },
        { "He said \"no.\" Then Bob", { "Bob" } },
        { "He said \"no!\" Then Bob", { "Then", "Bob" } },
        { "see (Bob) and X", { "Bob" } },
        { "tr\xC3\xA8s \xC3\x89mile", { "\xC3\x89mile" } },
        { "\n\nA\n Ok Go", { "Go" } },
    };
    // Text order is kept. Words opening a sentence or a line, even after leading spaces, are
    // skipped, and surrounding brackets are ignored.
    for (const auto& c : caps) {
        QStringList expected;
        for (const char* s : c.expected)
            expected.append(u(s));
        EXPECT_EQ(CleanGuard::capitalizedNonInitialWords(u(c.text)), expected) << c.text;
    }

    // An acronym must be all uppercase; a digit and surrounding brackets are allowed. The
    // five-letter row fails, and so do mixed case, digits alone and an uncased script.
    struct Acronym {
        const char* word;
        bool expected;
    } acronyms[] = { { "NASA", true }, { "AI", true }, { "(OK)", true }, { "A1", true }, { "\xC3\x89T\xC3\x89", true },
        { "NASAX", false }, { "Nasa", false }, { "123", false }, { "\xE4\xB8\xAD\xE6\x96\x87", false } };
    for (const auto& a : acronyms)
        EXPECT_EQ(CleanGuard::isShortAcronym(u(a.word)), a.expected) << a.word;

    EXPECT_EQ(CleanGuard::pronounCount(QStringLiteral("I'm sure me2you and YOU're ourselves"),
                  CleanGuard::personalPronouns().first),
        3);
    EXPECT_EQ(CleanGuard::pronounCount(QStringLiteral("I'm sure me2you and YOU're ourselves"),
                  CleanGuard::personalPronouns().second),
        2);
    // The first pronoun decides, so the later "me" does not count, and text with only third-person
    // pronouns gives no value.
    EXPECT_EQ(CleanGuard::leadingPerson(QStringLiteral("can you help me")), CleanGuard::LeadingPerson::second);
    EXPECT_EQ(CleanGuard::leadingPerson(QStringLiteral("we'll see")), CleanGuard::LeadingPerson::first);
    EXPECT_FALSE(CleanGuard::leadingPerson(QStringLiteral("they will see")).has_value());

    // Kana or Han anywhere, even after Latin text, marks the script as unspaced. Hangul does not,
    // and neither does empty text.
    EXPECT_TRUE(CleanGuard::usesUnspacedScript(u("\xE3\x82\xAB\xE3\x82\xBF")));  // カタ
    EXPECT_TRUE(CleanGuard::usesUnspacedScript(u("abc \xE4\xB8\xAD")));
    EXPECT_FALSE(CleanGuard::usesUnspacedScript(u("\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4")));  // Hangul
    EXPECT_FALSE(CleanGuard::usesUnspacedScript(QString()));

    EXPECT_EQ(CleanGuard::interrogatives(u("what\xEF\xBC\x9F")), QStringList { u("\xEF\xBC\x9F") });
    EXPECT_TRUE(CleanGuard::interrogatives(u("\xE6\x98\xAF\xE7\x9A\x84")).isEmpty());  // 是的
}

// Equality compares both the kind and its payload, so the same numbers under different kinds still
// differ.
TEST(CleanGuard, RejectionEquality)
{
    EXPECT_EQ(Rejection::offTopic(0.5), Rejection::offTopic(0.5));
    EXPECT_NE(Rejection::offTopic(0.5), Rejection::offTopic(0.4));
    EXPECT_NE(Rejection::collapsed(3, 8), Rejection::expanded(3, 8));
    EXPECT_NE(Rejection::invented({ QStringLiteral("a") }), Rejection::inventedName({ QStringLiteral("a") }));
    EXPECT_NE(Rejection::personShifted(1, 0, 0, 1), Rejection::personShifted(1, 0, 1, 1));
    EXPECT_EQ(Rejection::answeredQuestion(), Rejection::answeredQuestion());
}
