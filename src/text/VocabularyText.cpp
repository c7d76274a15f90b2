#include "text/VocabularyText.h"

namespace {

// Below U+0300 every code unit is a character of its own: combining marks, joiners and other
// cluster extenders all lie above it. (CR LF is one cluster, but both halves test alike.)
bool isSimpleText(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x0300)
            return false;
    }
    return true;
}

QList<TextKit::Range> characters(const QString& text)
{
    if (!isSimpleText(text))
        return TextKit::graphemes(text);
    QList<TextKit::Range> ranges;
    ranges.reserve(text.size());
    for (int i = 0; i < text.size(); ++i)
        ranges.append({i, 1});
    return ranges;
}

}  // namespace

QStringList VocabularyText::splitCharacters(const QString& text, TextKit::CodePointTest isSeparator)
{
    QStringList pieces;
    int pieceStart = 0;
    int pieceEnd = 0;
    for (const TextKit::Range& range : characters(text)) {
        if (isSeparator(TextKit::codePointAt(text, range.start))) {
            if (pieceEnd > pieceStart)
                pieces.append(text.mid(pieceStart, pieceEnd - pieceStart));
            pieceStart = pieceEnd = range.end();
        } else {
            pieceEnd = range.end();
        }
    }
    if (pieceEnd > pieceStart)
        pieces.append(text.mid(pieceStart, pieceEnd - pieceStart));
    return pieces;
}

QString VocabularyText::keepCharacters(const QString& text, TextKit::CodePointTest keep)
{
    QString kept;
    kept.reserve(text.size());
    for (const TextKit::Range& range : characters(text)) {
        if (keep(TextKit::codePointAt(text, range.start)))
            kept.append(QStringView(text).mid(range.start, range.length));
    }
    return kept;
}

bool VocabularyText::isNotAlphabetic(char32_t c) { return !TextKit::isAlphabetic(c); }

bool VocabularyText::isNotAlphabeticOrNumeric(char32_t c) { return !TextKit::isAlphabetic(c) && !TextKit::isNumeric(c); }
