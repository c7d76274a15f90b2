/*
 * Tests CommonWords: load turns a text file into a set of words, one per line, and set gives the
 * list shipped with the program.
 */
#include "VocabularyTestSupport.h"

#include "text/CommonWords.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(VocabularyCommonWordsTest, LoadSplitsAtEveryLineBreakAndKeepsLinesAsWritten)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/words.txt");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Every Unicode line break counts, with CRLF as one. Blank lines vanish, while padding, case
    // and non-ASCII letters stay, and the repeated "the" collapses in the set.
    file.write(QStringLiteral("the\nof\r\nand\rto\u000bin\u000cis\u0085it\u2028you\u2029that\n\n\r\n"
                              " padded \nMixed\ncaf\u00e9\nthe\n")
                   .toUtf8());
    file.close();
    const QSet<QString> expected{"the", "of", "and", "to", "in", "is", "it", "you", "that", " padded ", "Mixed",
        QStringLiteral("caf\u00e9")};
    EXPECT_EQ(CommonWords::load(path), expected);
}

TEST(VocabularyCommonWordsTest, MissingListGivesAnEmptySet)
{
    // A null path and a missing file both load as empty instead of failing.
    EXPECT_TRUE(CommonWords::load(QString()).isEmpty());
    EXPECT_TRUE(CommonWords::load(QStringLiteral("/nonexistent/common-words-20k.txt")).isEmpty());
}

TEST(VocabularyCommonWordsTest, ShippedListHoldsCommonLowercaseWordsButNoNames)
{
    const QSet<QString>& words = CommonWords::set();
    // The shipped list holds exactly 20000 entries, each made only of lowercase ASCII letters.
    EXPECT_EQ(words.size(), 20000);
    const QRegularExpression plain(QStringLiteral("^[a-z]+$"));
    for (const QString& word : words)
        ASSERT_TRUE(plain.match(word).hasMatch()) << word.toStdString();
    for (const char* common : {"the", "because", "okay", "what", "colour", "color", "yesterday", "email"})
        EXPECT_TRUE(words.contains(QString::fromLatin1(common))) << common;
    // Names and product spellings must stay learnable.
    for (const char* name : {"john", "michael", "kubernetes", "grafana", "jira"})
        EXPECT_FALSE(words.contains(QString::fromLatin1(name))) << name;
}

}  // namespace
