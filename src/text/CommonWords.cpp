/*
 * Reads a UTF-8 word-list file into a set of its non-empty lines. The bundled list lives in a
 * function-local static, so the file is read at most once per process, through load, with the path
 * Resources::path gives.
 */
#include "text/CommonWords.h"

#include "core/Resources.h"

#include <QFile>

namespace {

bool isLineBreak(char16_t c)
{
    switch (c) {
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

}  // namespace

QSet<QString> CommonWords::load(const QString& path)
{
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    QSet<QString> words;
    qsizetype lineStart = 0;
    // Letting i reach text.size() treats the end of the text as one last break, so a final line
    // without a trailing newline is still kept.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isLineBreak(text[i].unicode()))
            continue;
        // CR LF yields an empty piece between the two, which is dropped like any empty line.
        if (i > lineStart)
            words.insert(text.mid(lineStart, i - lineStart));
        lineStart = i + 1;
    }
    return words;
}

const QSet<QString>& CommonWords::set()
{
    static const QSet<QString> words = load(Resources::path(QStringLiteral("common-words-20k.txt")));
    return words;
}
