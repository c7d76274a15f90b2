/*
 * Turns a spoken e-mail address into its written form. The transcript is trimmed and split on
 * white space. Each piece is lowercased and then mapped to a symbol, or to a digit right after
 * 'plus', or kept as it is, and the pieces are joined with no spaces. The result must match an
 * address pattern and end in a label of at least two characters; otherwise parse returns nullopt.
 */
#include "text/SpokenAddress.h"

#include "text/TextKit.h"

#include <QHash>
#include <algorithm>

namespace SpokenAddress {

namespace {

const QHash<QString, QString>& numberWords()
{
    static const QHash<QString, QString> map {
        { QStringLiteral("zero"), QStringLiteral("0") },
        { QStringLiteral("one"), QStringLiteral("1") },
        { QStringLiteral("two"), QStringLiteral("2") },
        { QStringLiteral("three"), QStringLiteral("3") },
        { QStringLiteral("four"), QStringLiteral("4") },
        { QStringLiteral("five"), QStringLiteral("5") },
        { QStringLiteral("six"), QStringLiteral("6") },
        { QStringLiteral("seven"), QStringLiteral("7") },
        { QStringLiteral("eight"), QStringLiteral("8") },
        { QStringLiteral("nine"), QStringLiteral("9") },
    };
    return map;
}

const QHash<QString, QString>& symbolWords()
{
    static const QHash<QString, QString> map {
        { QStringLiteral("at"), QStringLiteral("@") },
        { QStringLiteral("dot"), QStringLiteral(".") },
        { QStringLiteral("period"), QStringLiteral(".") },
        { QStringLiteral("point"), QStringLiteral(".") },
        { QStringLiteral("plus"), QStringLiteral("+") },
        { QStringLiteral("underscore"), QStringLiteral("_") },
        { QStringLiteral("dash"), QStringLiteral("-") },
        { QStringLiteral("hyphen"), QStringLiteral("-") },
        { QStringLiteral("minus"), QStringLiteral("-") },
    };
    return map;
}

}  // namespace

std::optional<QString> parse(const QString& text)
{
    // Lowercase only, which works because every piece is lowercased before joining.
    static const TextKit::Regex acceptance(QStringLiteral("^[a-z0-9._%+-]+@[a-z0-9-]+(\\.[a-z0-9-]+)+$"));

    QString trimmed = TextKit::trimWhitespaceAndNewlines(text);
    // Trailing periods added by recognition are dropped, so 'example dot com.' still parses.
    while (trimmed.endsWith(QLatin1Char('.')))
        trimmed.chop(1);
    if (trimmed.isEmpty())
        return std::nullopt;

    const QStringList pieces = TextKit::splitOnWhiteSpace(trimmed);
    // Without an at sign, spoken or written, the result cannot pass the pattern.
    const bool hasAt = std::any_of(pieces.begin(), pieces.end(), [](const QString& piece) {
        // 'at' counts only as a whole piece; a piece such as 'cat' does not.
        return piece.contains(QLatin1Char('@')) || TextKit::toLower(piece) == QLatin1String("at");
    });
    if (!hasAt)
        return std::nullopt;
    QString joined;
    bool afterPlus = false;
    for (const QString& piece : pieces) {
        const QString word = TextKit::toLower(piece);
        if (const auto symbol = symbolWords().constFind(word); symbol != symbolWords().constEnd()) {
            joined += *symbol;
            if (word == QLatin1String("plus"))
                afterPlus = true;
            continue;
        }
        // Only the first ordinary word after "plus" is read as a digit ("plus one" is "+1").
        const auto digit = numberWords().constFind(word);
        joined += (afterPlus && digit != numberWords().constEnd()) ? *digit : word;
        afterPlus = false;
    }

    if (!acceptance.contains(joined))
        return std::nullopt;
    const QStringList labels = joined.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (labels.isEmpty() || TextKit::graphemeCount(labels.last()) <= 1)
        return std::nullopt;
    return joined;
}

}  // namespace SpokenAddress
