// Bad input never crashes a text rule, and what comes back keeps each rule's basic promise.
#include "text/AppNames.h"
#include "text/BrandVocabulary.h"
#include "text/CleanGuard.h"
#include "text/SearchQuery.h"
#include "text/SpokenAddress.h"
#include "text/TextKit.h"
#include "text/TranscriptCleaner.h"
#include "text/TranscriptLayout.h"

#include "QtPrinters.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace {

// Builds the shared inputs: empty and blank strings, bare brackets and quotes, lone and swapped
// surrogates, texts of tens of thousands of characters, and forty random byte strings decoded as
// UTF-8. The fixed seed repeats the random part from run to run.
QList<QString> awkwardInputs()
{
    QList<QString> inputs { QString(), QStringLiteral(" "), QStringLiteral(" \n\t\r\n "), QStringLiteral("\"\""),
        QStringLiteral("[]"), QStringLiteral("[in]"), QStringLiteral("\\"), QStringLiteral("..."), QStringLiteral(":"),
        QStringLiteral("\"."), QString::fromUtf8("\xE2\x80\x9C.\xE2\x80\x9D") };
    // Lone and swapped surrogates.
    inputs.append(QString(QChar(0xD800)));
    inputs.append(QString(QChar(0xDC00)) + QStringLiteral(" at x dot com ") + QChar(0xD800));
    inputs.append(QStringLiteral("First, ") + QChar(0xDBFF) + QStringLiteral(". Second, ") + QChar(0xDFFF) + QLatin1Char('.'));
    // Very long dictations: one word repeated, many sentences, long bracket and quote runs.
    inputs.append(QString(100000, QLatin1Char('a')));
    inputs.append(QStringLiteral("First, I think you know. Anyway we went to youtube tv? ").repeated(2000));
    inputs.append(QStringLiteral("[x] \"y.\" \\! ").repeated(9000));
    inputs.append(QString::fromUtf8("\xE4\xBD\xA0\xE5\x8E\xBB\xE5\x93\xAA\xE9\x87\x8C\xEF\xBC\x9F").repeated(20000));
    // Random bytes decoded as UTF-8 (invalid sequences become replacement characters).
    QRandomGenerator rng(20240611);
    for (int i = 0; i < 40; ++i) {
        // Lengths run from 1 to 399 bytes. The uninitialized buffer is fully overwritten by the
        // loop below.
        QByteArray bytes(int(rng.bounded(1, 400)), Qt::Uninitialized);
        for (char& b : bytes)
            b = char(rng.bounded(256));
        inputs.append(QString::fromUtf8(bytes));
    }
    return inputs;
}

// A linear scan of AppNames::catalog() that is true only when some entry's name equals the text
// exactly.
bool isCatalogName(const QString& name)
{
    for (const AppNames::Entry& e : AppNames::catalog()) {
        if (e.name == name)
            return true;
    }
    return false;
}

}  // namespace

TEST(TextRulesRobustness, EveryRuleAnswersOnAwkwardInput)
{
    const TextKit::Regex address(QStringLiteral("^[a-z0-9._%+-]+@[a-z0-9-]+(\\.[a-z0-9-]+)+$"));
    const QList<QString> inputs = awkwardInputs();
    for (int i = 0; i < inputs.size(); ++i) {
        const QString& text = inputs[i];
        // Rules that take two strings get the next input as their second argument, wrapping to the
        // first at the end, so each input is also tried in the other position.
        const QString& other = inputs[(i + 1) % inputs.size()];
        SCOPED_TRACE(testing::Message() << "input " << i << " of length " << text.size());

        const QString clean = TranscriptCleaner::sanitize(text, other);
        // Whatever sanitize returns must already be trimmed of white space and newlines.
        EXPECT_EQ(clean, TextKit::trimWhitespaceAndNewlines(clean));

        const auto rejection = CleanGuard::rejection(other, text);
        // A rejection, when one is given, must carry a non-empty description.
        if (rejection) {
            EXPECT_FALSE(rejection->description().isEmpty());
        }

        // Each medium is laid out with the third argument set to true, and the word count from
        // splitOnWhiteSpace must not drop.
        for (Medium m : { Medium::notes, Medium::email, Medium::chat }) {
            const QString laid = TranscriptLayout::apply(text, m, true);
            // Layout only adds line breaks and list markers: never fewer words.
            EXPECT_GE(TextKit::splitOnWhiteSpace(laid).size(), TextKit::splitOnWhiteSpace(text).size());
        }

        if (const auto parsed = SpokenAddress::parse(text)) {
            // Any address SpokenAddress::parse returns must match the lowercase address pattern
            // defined above.
            EXPECT_TRUE(address.contains(*parsed)) << parsed->toStdString();
        }

        const QString query = SearchQuery::strip(text);
        // The query must be a prefix of the trimmed input, so stripping may only cut characters
        // from the end of the trimmed text.
        EXPECT_TRUE(TextKit::trimWhitespaceAndNewlines(text).startsWith(query));

        const QString snapped = AppNames::snap(text);
        // snap either leaves the text unchanged or returns the exact name of a catalog entry.
        EXPECT_TRUE(snapped == text || isCatalogName(snapped));

        // Brand spellings only change letter case.
        const QString branded = BrandVocabulary::canonicalize(text);
        EXPECT_EQ(TextKit::toLower(branded), TextKit::toLower(text));
    }
}
