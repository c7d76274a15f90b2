/*
 * Tests BrandVocabulary::canonicalize, which rewrites whole-word brand spellings in any case to
 * their canonical form. It also tests the two tables: every canonical brand, and the corrected
 * subset that leaves out names that clash with ordinary words. The last test fuzzes canonicalize
 * against referenceCanonicalize with seeded random text, so the two must agree on boundaries,
 * overlaps and casing.
 */
#include "text/BrandVocabulary.h"

#include "text/TextKit.h"

#include "BrandReference.h"
#include "QtPrinters.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>
#include <algorithm>

TEST(BrandVocabulary, CanonicalizesWholeWordsInAnyCase)
{
    // A hyphen before a brand still counts as a boundary, while an apostrophe on either side or a
    // plural ending blocks the change. An apostrophe inside a spelling matches normally, and
    // non-ASCII letters match in either case.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        { "i love my iphone and my ipad", "i love my iPhone and my iPad" },
        { "IPHONE", "iPhone" },
        { "watch it on youtube tv", "watch it on YouTube TV" },
        { "apple tv+ or apple tv", "Apple TV+ or Apple TV" },
        { "then watched hbo max, not hbo", "then watched HBO Max, not HBO" },
        { "iphones", "iphones" },
        { "my-iphone", "my-iPhone" },
        { "'iphone", "'iphone" },
        { "iphone's case", "iphone's case" },
        { "mcdonald's", "McDonald's" },
        { "l'or\xC3\xA9" "al", "L'Or\xC3\xA9" "al" },
        { "L'OR\xC3\x89" "AL", "L'Or\xC3\xA9" "al" },
        { "at&t", "AT&T" },
        { "disney+", "Disney+" },
        { "tiffany & co. rings", "Tiffany & Co. rings" },
        { "u.s. bank", "U.S. Bank" },
        { "7-eleven run", "7-Eleven run" },
        { "I use github.", "I use GitHub." },
        { "ordered from amazon.com with paypal,  then booking.com",
            "ordered from Amazon.com with PayPal,  then Booking.com" },
        // Ambiguous with ordinary words: never changed
        { "ups UPS Ups mini MINI ge GE ing abb ana intercontinental InterContinental",
            "ups UPS Ups mini MINI ge GE ing abb ana intercontinental InterContinental" },
        // Already canonical, or no brand at all
        { "My iPhone and McDonald's.", "My iPhone and McDonald's." },
        { "nothing to see here", "nothing to see here" },
        { "", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(BrandVocabulary::canonicalize(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected)) << c.text;
}

TEST(BrandVocabulary, TablesAreComplete)
{
    const QStringList& all = BrandVocabulary::canonicalBrands();
    // The count and the listed neighbours pin the table's order, so edits must keep it.
    ASSERT_EQ(all.size(), 424);
    EXPECT_EQ(all.first(), QStringLiteral("iPhone"));
    EXPECT_EQ(all.last(), QStringLiteral("Peak Design"));
    EXPECT_EQ(all.indexOf(QStringLiteral("HashiCorp")) + 2, all.indexOf(QStringLiteral("WordPress")));
    EXPECT_EQ(all.indexOf(QStringLiteral("Best Western")) + 3, all.indexOf(QStringLiteral("Royal Caribbean")));

    const QStringList& corrected = BrandVocabulary::correctedBrands();
    EXPECT_EQ(corrected.size(), 417);
    QSet<QString> lowered;
    for (const QString& spelling : corrected) {
        lowered.insert(TextKit::toLower(spelling));
        // Every spelling, said in lowercase, comes back canonical.
        EXPECT_EQ(BrandVocabulary::canonicalize(TextKit::toLower(spelling)), spelling);
    }
    // Every lowercase form is distinct, so a lowercase-keyed lookup maps each one back to a single
    // spelling.
    EXPECT_EQ(lowered.size(), 417);
    // Ambiguous names stay in the canonical table but out of the corrected one, which is why the
    // ambiguous row above comes back unchanged.
    EXPECT_FALSE(corrected.contains(QStringLiteral("UPS")));
}

TEST(BrandVocabulary, AgreesWithThePlainAlternationEverywhere)
{
    // The empty glue lets brands abut with no boundary. Apostrophes, the underscore, a letter and
    // an emoji each test how the boundary check treats that neighbour.
    const QStringList glue { QStringLiteral(" "), QStringLiteral(", "), QStringLiteral("-"), QStringLiteral("'"),
        QStringLiteral("s "), QStringLiteral("_"), QString::fromUtf8("\xE2\x80\x99"), QString::fromUtf8("\xC3\xA9"),
        QString::fromUtf8(" \xF0\x9F\x98\x80 "), QStringLiteral("."), QStringLiteral("\n"), QString() };
    const QStringList& brands = BrandVocabulary::canonicalBrands();
    // A fixed seed makes every round reproducible, and the failing text is streamed so it can be
    // replayed.
    QRandomGenerator rng(7);
    for (int round = 0; round < 300; ++round) {
        QString text;
        // The upper limit of bounded is exclusive, so each text joins 1 to 11 pieces.
        const int pieces = int(rng.bounded(1, 12));
        for (int i = 0; i < pieces; ++i) {
            QString brand = brands[int(rng.bounded(brands.size()))];
            switch (rng.bounded(4)) {
            case 0: brand = TextKit::toLower(brand); break;
            case 1: brand = TextKit::toUpper(brand); break;
            // A random prefix, from one character up to the whole name, produces partial words,
            // some of which are shorter brands.
            case 2: brand = brand.left(int(rng.bounded(1, int(brand.size()) + 1))); break;
            default: break;
            }
            text += brand + glue[int(rng.bounded(glue.size()))];
        }
        ASSERT_EQ(BrandVocabulary::canonicalize(text), referenceCanonicalize(text)) << text.toStdString();
    }
}
