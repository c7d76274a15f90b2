#include "system/ContextService.h"

#include <gtest/gtest.h>

namespace {

struct AdjustCase {
    const char* name;
    QString text;
    std::optional<QString> before;
    std::optional<QString> after;
    QString expected;
};

TEST(ContextServiceText, AdjustForCursorContextFitsSpacingAndCasing)
{
    const std::optional<QString> none;
    const AdjustCase cases[] = {
        {"after a sentence: space, capital kept", "Hello world.", u"Some text."_qs, none, " Hello world."},
        {"after a comma: space, lowercased", "Hello world.", u"Dear team,"_qs, none, " hello world."},
        {"after a comma and space: no space", "Hello world.", u"Dear team, "_qs, none, "hello world."},
        {"line break after colon capitalises", "hello there", u"Notes:\n"_qs, none, "Hello there"},
        {"closing quote is not a sentence end", "Hello world.", u"He said \"Stop.\""_qs, none, " hello world."},
        {"white space only capitalises", "hello", u"  \t"_qs, none, "Hello"},
        {"I is kept", "I think so.", u"Yes,"_qs, none, " I think so."},
        {"acronym is kept", "NASA launched.", u"Yes,"_qs, none, " NASA launched."},
        {"a word continues the sentence", "A test.", u"This is"_qs, none, " a test."},
        {"no caret: connective lowercased", "And then we left.", none, none, "and then we left."},
        {"no caret: other words untouched", "Then we left.", none, none, "Then we left."},
        {"caret at start: connective lowercased", "But why?", u""_qs, none, "but why?"},
        {"empty dictation stays empty", "", u"Some text."_qs, u"More"_qs, ""},
        {"full case mapping", u"\u00DFtra\u00DFe"_qs, u"Done."_qs, none, u" SStra\u00DFe"_qs},
        {"combining mark stays on its letter", u"e\u0301cole"_qs, u"Fin."_qs, none, u" E\u0301cole"_qs},
        {"letter outside the BMP lowercased", u"\U00010400\U00010428"_qs, u"This is"_qs, none,
            u" \U00010428\U00010428"_qs},
        {"emoji before the caret is a word", "Thanks a lot.", u"Great \U0001F44D"_qs, none, " thanks a lot."},
        {"emoji with modifier after a period", "wow.", u"Done. \U0001F44D\U0001F3FD."_qs, none, " Wow."},
        {"combining mark at the caret", "Next one.", u"caf\u0065\u0301"_qs, none, " next one."},
        {"trimmed before fitting", "Hello world.", u"Say"_qs, u" . More"_qs, " hello world"},
        {"line separator counts as a break", "next", u"End\u2028"_qs, none, "Next"},
    };
    for (const AdjustCase& c : cases)
        EXPECT_EQ(ContextService::adjustForCursorContext(c.text, c.before, c.after), c.expected) << c.name;
}

TEST(ContextServiceText, TrimmedForFollowingTextDropsOnlyARepeatedClosingMark)
{
    const std::optional<QString> none;
    const AdjustCase cases[] = {
        {"period before a period", "Hello world.", none, u" . More text"_qs, "Hello world"},
        {"question before question", "Really?", none, u"?"_qs, "Really"},
        {"question before exclamation", "Really?", none, u"!"_qs, "Really?"},
        {"ellipsis left alone", "Wait...", none, u"."_qs, "Wait..."},
        {"interrobang left alone", "What?!", none, u"!"_qs, "What?!"},
        {"one character never trimmed", ".", none, u"."_qs, "."},
        {"one letter never trimmed", "A", none, u"."_qs, "A"},
        {"period before comma", "Hello.", none, u","_qs, "Hello"},
        {"period before colon past line breaks", "Hello.", none, u"\n\t:"_qs, "Hello"},
        {"period before semicolon", "Hello.", none, u";x"_qs, "Hello"},
        {"exclamation before comma", "Hello!", none, u","_qs, "Hello!"},
        {"white space after", "Hello.", none, u"   \n"_qs, "Hello."},
        {"empty after", "Hello.", none, u""_qs, "Hello."},
        {"no after", "Hello.", none, none, "Hello."},
        {"word after", "Hello.", none, u"x."_qs, "Hello."},
        {"period with a mark is not a period", u"Hello.\u0301"_qs, none, u"."_qs, u"Hello.\u0301"_qs},
        {"emoji before the mark", u"Nice \U0001F44D."_qs, none, u"."_qs, u"Nice \U0001F44D"_qs},
    };
    for (const AdjustCase& c : cases)
        EXPECT_EQ(ContextService::trimmedForFollowingText(c.text, c.after), c.expected) << c.name;
}

TEST(ContextServiceText, LowercasingSparesIAndAcronyms)
{
    const struct {
        QString text;
        QString continuing;   // lowercasedFirstIfContinuing
        QString connective;   // lowercasedIfOpensWithConnective
    } cases[] = {
        {"It works", "it works", "It works"},
        {"I", "I", "I"},
        {"I'm here", "I'm here", "I'm here"},
        {"I'll go", "I'll go", "I'll go"},
        {"Ice cream", "ice cream", "Ice cream"},
        {"OK then", "OK then", "OK then"},
        {"A cat", "a cat", "A cat"},
        {"O'Neil said", "o'Neil said", "O'Neil said"},
        {"But why", "but why", "but why"},
        {"BUT why", "BUT why", "BUT why"},
        {"Butter", "butter", "Butter"},
        {"Because,", "because,", "because,"},
        {"'Cause", "'Cause", "'Cause"},
        {"123 and", "123 and", "123 and"},
        {"", "", ""},
        {u"\u00C9COLE ouverte"_qs, u"\u00C9COLE ouverte"_qs, u"\u00C9COLE ouverte"_qs},
        {u"\u00C9clair"_qs, u"\u00E9clair"_qs, u"\u00C9clair"_qs},
        {u"\U00010400\U00010400 x"_qs, u"\U00010400\U00010400 x"_qs, u"\U00010400\U00010400 x"_qs},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ContextService::lowercasedFirstIfContinuing(c.text), c.continuing) << c.text.toStdString();
        EXPECT_EQ(ContextService::lowercasedIfOpensWithConnective(c.text), c.connective) << c.text.toStdString();
    }
}

TEST(ContextServiceText, SentenceBridgeJoinsOntoADanglingConnective)
{
    const std::optional<QString> none;
    const struct {
        const char* name;
        std::optional<QString> before;
        QString previous;
        QString newText;
        std::optional<int> backspaces;  // none: no bridge
    } cases[] = {
        {"simple", u"Intro. For example."_qs, "For example.", "The cat sat.", 1},
        {"last sentence counts", u"We shipped it. However."_qs, "We shipped it. However.", "Nobody noticed.", 1},
        {"no closing period", u"However!"_qs, "However!", "It works.", std::nullopt},
        {"phrase must be whole", u"For example, cats."_qs, "For example, cats.", "Dogs too.", std::nullopt},
        {"trailing spaces deleted too", u"x For example.  "_qs, "For example.  ", "The cat.", 3},
        {"case-insensitive", u"FOR EXAMPLE."_qs, "FOR EXAMPLE.", "The cat.", 1},
        {"piece after a colon", u"Again:\nfor instance."_qs, "Again:\nfor instance.", "Cats.", 1},
        {"spaces inside are trimmed", u"on the other hand ."_qs, "on the other hand .", "Cats.", 1},
        {"CRLF is one character", u"In fact.\r\n"_qs, "In fact.\r\n", "Cats.", 2},
        {"four deletes still bridge", u"In fact.   "_qs, "In fact.   ", "Cats.", 4},
        {"more than four deletes is no bridge", u"In fact.    "_qs, "In fact.    ", "Cats.", std::nullopt},
        {"caret not after the insertion", u"In fact. More"_qs, "In fact.", "Cats.", std::nullopt},
        {"no caret", none, "In fact.", "Cats.", std::nullopt},
        {"no previous insertion", u"In fact."_qs, "", "Cats.", std::nullopt},
        {"empty dictation", u"In fact."_qs, "In fact.", "", std::nullopt},
        {"a period alone", u"."_qs, ".", "Cats.", std::nullopt},
        {"unlisted phrase", u"A good example."_qs, "A good example.", "Cats.", std::nullopt},
        {"emoji after the period", u"In fact.\U0001F44D"_qs, u"In fact.\U0001F44D"_qs, "Cats.", std::nullopt},
        {"no-break spaces are spaces", u"Basically.\u00A0\u00A0"_qs, u"Basically.\u00A0\u00A0"_qs, "Cats.", 3},
    };
    for (const auto& c : cases) {
        const auto bridge = ContextService::sentenceBridge(c.before, c.previous, c.newText);
        if (!c.backspaces) {
            EXPECT_FALSE(bridge) << c.name;
            continue;
        }
        ASSERT_TRUE(bridge) << c.name;
        EXPECT_EQ(bridge->backspaces, *c.backspaces) << c.name;
        EXPECT_EQ(bridge->joiner, ",") << c.name;
    }
}

TEST(ContextServiceText, BridgedTextReadsAsOneSentence)
{
    // What the coordinator pastes: the joiner, a space and the text lowercased unless it opens with I
    // or an acronym.
    const auto pasted = [](const QString& previous, const QString& next) -> QString {
        const auto bridge = ContextService::sentenceBridge(previous, previous, next);
        if (!bridge)
            return QString();
        const QString field = previous.left(previous.size() - bridge->backspaces);
        return field + bridge->joiner + u' ' + ContextService::lowercasedFirstIfContinuing(next);
    };
    EXPECT_EQ(pasted("For example.", "The cat sat."), "For example, the cat sat.");
    EXPECT_EQ(pasted("We shipped it. However.", "Nobody noticed."), "We shipped it. However, nobody noticed.");
    EXPECT_EQ(pasted("FOR EXAMPLE.", "I disagree."), "FOR EXAMPLE, I disagree.");
    EXPECT_EQ(pasted("In short.  ", "NASA won."), "In short, NASA won.");
}

TEST(ContextServiceText, AnInsertionLongerThanTheTextBeforeTheCaretNeverBridges)
{
    const QString previous = QString(52, u'x') + QStringLiteral(". For example.");
    ASSERT_EQ(previous.size(), 66);
    EXPECT_TRUE(ContextService::sentenceBridge(previous, previous, "Cats."));
    EXPECT_FALSE(ContextService::sentenceBridge(previous.right(64), previous, "Cats."));
}

TEST(ContextServiceText, WordSetsHoldTheirPhrases)
{
    EXPECT_EQ(ContextService::danglingConnectives().size(), 19);
    EXPECT_EQ(ContextService::continuationOpeners().size(), 11);
    for (const QString& phrase : ContextService::danglingConnectives())
        EXPECT_EQ(phrase, phrase.toLower().trimmed());
}

}  // namespace
