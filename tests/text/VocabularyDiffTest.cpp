/*
 * Tests VocabularyDiff, which compares inserted text with the text the user edited it into and
 * reports single-word swaps as VocabularyCorrection records: removed token, added token and
 * context. tokenize splits text into tokens, and letterForm reduces a token to its lowercase
 * letters. corrections aligns the two token lists by letter form and keeps only one-for-one runs
 * whose letter forms differ.
 */
#include "VocabularyTestSupport.h"

#include "text/VocabularyDiff.h"

#include <gtest/gtest.h>

namespace {

TEST(VocabularyDiffTest, TokenizeSplitsAtWhiteSpaceAndDropsOneLeadingDash)
{
    // Any Unicode white space separates tokens, including no-break and em space. Only one leading
    // dash per token goes, so "--" leaves "-" and a lone "-" leaves nothing; inner hyphens stay.
    const struct {
        QString text;
        QStringList tokens;
    } cases[] = {
        {"  send it\tto\nJohn,  today ", {"send", "it", "to", "John,", "today"}},
        {"- item", {"item"}},
        {"-- item -x", {"-", "item", "x"}},
        {"well-known e-mail", {"well-known", "e-mail"}},
        {QStringLiteral("non\u00a0breaking\u2003em\u2028line"), {"non", "breaking", "em", "line"}},
        {"-", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VocabularyDiff::tokenize(c.text), c.tokens) << c.text.toStdString();
}

TEST(VocabularyDiffTest, LetterFormKeepsLowercasedLettersOnly)
{
    // Digits, punctuation, apostrophes and hyphens drop out, and case folds beyond ASCII. A
    // combining mark stays with its base letter, and scripts without case pass through unchanged.
    const struct {
        QString token;
        QString form;
    } cases[] = {
        {"Kubernetes,", "kubernetes"},
        {"e-mail", "email"},
        {"Don't", "dont"},
        {"COVID-19", "covid"},
        {"2", ""},
        {"...", ""},
        {QStringLiteral("Caf\u00e9!"), QStringLiteral("caf\u00e9")},
        // A combining accent belongs to its letter: the character is kept whole.
        {QStringLiteral("Cafe\u0301."), QStringLiteral("cafe\u0301")},
        {QStringLiteral("\u00c5NGSTR\u00d6M"), QStringLiteral("\u00e5ngstr\u00f6m")},
        {QStringLiteral("\u6771\u4eac"), QStringLiteral("\u6771\u4eac")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VocabularyDiff::letterForm(c.token), c.form) << c.token.toStdString();
}

TEST(VocabularyDiffTest, FindsExactlyTheSingleWordReplacements)
{
    // Context is the added token plus up to two neighbours on each side, taken from the edited
    // text and cut at the ends; a swap of the fourth of five words gets two before and one after.
    // Tokens keep their punctuation, but alignment compares letter forms, so a trailing period or
    // a capital does not block a match. Unequal run lengths, pure insertions or deletions, and
    // runs with equal letter forms (including digit-only changes) give nothing.
    const struct {
        const char* name;
        QString inserted;
        QString edited;
        QList<VocabularyCorrection> expected;
    } cases[] = {
        {"one word replaced", "send it to Jon today", "send it to John today",
            {{"Jon", "John", "it to John today"}}},
        {"two corrections in text order", "the colour is red", "the color is blue",
            {{"colour", "color", "the color is blue"}, {"red", "blue", "color is blue"}}},
        {"first word: shorter context", "Jon said hi there", "John said hi there",
            {{"Jon", "John", "John said hi"}}},
        {"last word: shorter context", "we deploy with cube", "we deploy with Kubernetes",
            {{"cube", "Kubernetes", "deploy with Kubernetes"}}},
        {"punctuation stays on the tokens", "we use cooper, mostly", "we use Kubernetes, mostly",
            {{"cooper,", "Kubernetes,", "we use Kubernetes, mostly"}}},
        {"punctuation does not break a match", "Ask Jon. Then leave!", "ask John then leave",
            {{"Jon.", "John", "ask John then leave"}}},
        {"single-word text", "Jon", "John", {{"Jon", "John", "John"}}},
        {"two words for one", "I deployed it with cooper netties yesterday",
            "I deployed it with Kubernetes yesterday", {}},
        {"one word for two", "call the dev ops team", "call the devops crew team", {}},
        {"only case and punctuation", "call jon", "Call Jon.", {}},
        {"leading dash only", "item", "- item", {}},
        {"digits only", "we need two more", "we need 2 more", {}},
        {"digits changed, letters equal", "meet at 5 pm", "meet at 6 pm", {}},
        {"pure insertion", "send it today", "send it to John today", {}},
        {"pure deletion", "send it to John today", "send it today", {}},
        {"empty inserted text", "", "hello", {}},
        {"empty edited text", "hello", "", {}},
        {"edited has no tokens", "hello", "   ", {}},
        {"texts equal", "same words here", "same words here", {}},
        {"replacement with an inserted word nearby", "please ping jon now", "please ping John right now", {}},
        {"run closed by the end of the text", "let me ask Jon", "let me ask John",
            {{"Jon", "John", "me ask John"}}},
        {"two separate swaps far apart", "alpha beta gamma delta epsilon zeta eta",
            "alpha Betta gamma delta epsilon zetta eta",
            {{"beta", "Betta", "alpha Betta gamma delta"}, {"zeta", "zetta", "delta epsilon zetta eta"}}},
        // The tie in the table goes to the removed side, which pairs the first "that" with "what".
        {"doubled word, first one replaced", "I think that that is fine", "I think what that is fine",
            {{"that", "what", "I think what that is"}}},
        {"digits inside a word do not make it differ", "use beta now", "use Beta2 now", {}},
    };
    for (const auto& c : cases) {
        // Labels any failure with the row's name.
        SCOPED_TRACE(c.name);
        const QList<VocabularyCorrection> found = VocabularyDiff::corrections(c.inserted, c.edited);
        EXPECT_EQ(found, c.expected);
    }
}

TEST(VocabularyDiffTest, CaseOnlyChangeOfOneWordAmongOthersIsNotACorrection)
{
    // "jon" -> "Jon" has equal letter forms, so the swap of "cube" stays a run of its own.
    const auto found = VocabularyDiff::corrections("tell jon about cube", "tell Jon about Kubernetes");
    EXPECT_EQ(found, (QList<VocabularyCorrection>{{"cube", "Kubernetes", "Jon about Kubernetes"}}));
}

TEST(VocabularyDiffTest, AWordReplacedByPunctuationIsNotACorrection)
{
    // "..." has an empty letter form, so it cannot stand for a word on either side of a swap.
    EXPECT_TRUE(VocabularyDiff::corrections("wait and see", "wait ... see").isEmpty());
    EXPECT_TRUE(VocabularyDiff::corrections("wait ... see", "wait and see").isEmpty());
}

}  // namespace
