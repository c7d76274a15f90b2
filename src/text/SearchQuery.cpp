#include "text/SearchQuery.h"

#include "text/TextKit.h"

namespace SearchQuery {

namespace {

bool isOneOf(const QString& text, TextKit::Range ch, QLatin1String set)
{
    return ch.length == 1 && set.contains(text.at(ch.start));
}

}  // namespace

QString strip(const QString& text)
{
    const QString query = TextKit::trimWhitespaceAndNewlines(text);
    // A long dictation is a sentence, not a query.
    if (TextKit::splitOnWhiteSpace(query).size() > 14)
        return query;
    const QList<TextKit::Range> chars = TextKit::graphemes(query);
    // Sentence punctuation before the end means more than one sentence.
    for (qsizetype i = 0; i + 1 < chars.size(); ++i) {
        if (isOneOf(query, chars[i], QLatin1String(".!?")))
            return query;
    }
    // Character boundaries of a prefix are those of the whole text, so they are found once.
    int end = int(query.size());
    qsizetype last = chars.size() - 1;
    while (end > 0) {
        while (last > 0 && chars[last].start >= end)
            --last;
        const TextKit::Range ch { chars[last].start, end - chars[last].start };
        if (!isOneOf(query, ch, QLatin1String(".!?,;:")))
            break;
        end = ch.start;
        while (end > 0) {
            const bool pair = end > 1 && QChar::isLowSurrogate(query.at(end - 1).unicode())
                && QChar::isHighSurrogate(query.at(end - 2).unicode());
            const int before = pair ? end - 2 : end - 1;
            if (!TextKit::isSpaceOrTab(TextKit::codePointAt(query, before)))
                break;
            end = before;
        }
    }
    return TextKit::trimmed(query.left(end), &TextKit::isSpaceOrTab);
}

}  // namespace SearchQuery
