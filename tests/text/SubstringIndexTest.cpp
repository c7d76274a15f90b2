// The substring index answers as QString::contains does, for every substring of a text and for
// strings that are not in it, on texts made to exercise the automaton's cloned states.
#include "text/SubstringIndex.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace {

QString randomText(QRandomGenerator& rng, const QString& alphabet, int length)
{
    QString out;
    for (int i = 0; i < length; ++i)
        out += alphabet.at(int(rng.bounded(int(alphabet.size()))));
    return out;
}

}  // namespace

TEST(SubstringIndex, AgreesWithContainsOnRandomTexts)
{
    QRandomGenerator rng(314159);
    // Two or three letters make many repeats (and so many cloned states); the others add line
    // ends, a character outside the BMP and a lone surrogate.
    const QString alphabets[] = {QStringLiteral("ab"), QStringLiteral("abc"), QStringLiteral("a b\n.\"[]"),
                                 QStringLiteral("x") + QString::fromUtf8("\xF0\x9F\x8E\xB5") + QChar(0xD800)};
    for (const QString& alphabet : alphabets) {
        for (int round = 0; round < 60; ++round) {
            const QString text = randomText(rng, alphabet, int(rng.bounded(0, 300)));
            const SubstringIndex index(text);
            SCOPED_TRACE(text.toStdString());
            // Every substring of a few texts; random pieces (mostly absent) for all.
            if (round < 5) {
                for (qsizetype from = 0; from <= text.size(); ++from)
                    for (qsizetype to = from; to <= text.size(); ++to)
                        ASSERT_TRUE(index.contains(QStringView(text).mid(from, to - from)));
            }
            for (int k = 0; k < 400; ++k) {
                const QString needle = randomText(rng, alphabet, int(rng.bounded(0, 12)));
                ASSERT_EQ(index.contains(needle), text.contains(needle)) << needle.toStdString();
            }
        }
    }
}

TEST(SubstringIndex, LongRepetitiveTexts)
{
    // One letter repeated, and a period of two with one odd letter: deep suffix links.
    const QString same(20000, QLatin1Char('a'));
    const SubstringIndex a(same);
    EXPECT_TRUE(a.contains(same));
    EXPECT_FALSE(a.contains(same + QLatin1Char('a')));
    EXPECT_FALSE(a.contains(QStringLiteral("ab")));
    const QString periodic = QStringLiteral("ab").repeated(5000) + QLatin1Char('c') + QStringLiteral("ab").repeated(5000);
    const SubstringIndex p(periodic);
    EXPECT_TRUE(p.contains(QStringLiteral("ab").repeated(3) + QLatin1Char('c')));
    EXPECT_FALSE(p.contains(QStringLiteral("bab").repeated(3)));
    EXPECT_TRUE(p.contains(QStringLiteral("bcab")));
    EXPECT_FALSE(p.contains(QStringLiteral("aa")));
    EXPECT_FALSE(p.contains(QStringLiteral("cc")));
    EXPECT_FALSE(p.contains(QStringLiteral("ab").repeated(5001)));
    EXPECT_TRUE(p.contains(QString()));
    const SubstringIndex empty{QStringView()};
    EXPECT_TRUE(empty.contains(QString()));
    EXPECT_FALSE(empty.contains(QStringLiteral("a")));
}
