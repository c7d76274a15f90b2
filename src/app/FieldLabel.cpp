/*
 * Normalizes a field's label and matches it against fixed word lists, to decide whether the field
 * is a search box and whether it names an email or message field.
 */
#include "app/FieldLabel.h"

#include <QSet>
#include <QStringList>

namespace {

bool isEdgeNoise(QChar c)
{
    // 0x2026 is the ellipsis "…", as in "Search…".
    return c == QLatin1Char(' ') || c == QLatin1Char(':') || c == QChar(0x2026) || c == QLatin1Char('.');
}

const QSet<QString>& emailLabels()
{
    static const QSet<QString> labels{QStringLiteral("subject"), QStringLiteral("to"), QStringLiteral("cc"),
        QStringLiteral("bcc"), QStringLiteral("recipients")};
    return labels;
}

const QSet<QString>& messageLabels()
{
    static const QSet<QString> labels{QStringLiteral("message"), QStringLiteral("reply"), QStringLiteral("comment"),
        QStringLiteral("write a comment"), QStringLiteral("send a message")};
    return labels;
}

const QStringList& searchWords()
{
    static const QStringList words{
        QStringLiteral("search"), QStringLiteral("query"), QStringLiteral("find in"), QStringLiteral("filter")};
    return words;
}

}  // namespace

QString FieldLabel::normalize(const QString& label)
{
    QString text = label.toLower().trimmed();
    const qsizetype hash = text.indexOf(QLatin1Char('#'));
    // Example: "  Subject: #2" becomes "subject: " here, then "subject" once the edge characters
    // go.
    if (hash >= 0)
        text.truncate(hash);
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isEdgeNoise(text.at(begin)))
        ++begin;
    while (end > begin && isEdgeNoise(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

bool FieldLabel::isSearch(const std::optional<QString>& label)
{
    if (!label)
        return false;
    const QString normalized = normalize(*label);
    // A substring match, not whole words: "Research notes" counts as a search because it contains
    // "search".
    for (const QString& word : searchWords())
        if (normalized.contains(word))
            return true;
    return false;
}

std::optional<QString> FieldLabel::tag(const std::optional<QString>& label)
{
    if (!label)
        return std::nullopt;
    const QString normalized = normalize(*label);
    if (normalized.isEmpty())
        return std::nullopt;
    // A whole-label match: "Write a comment…" normalizes to "write a comment" and gives Message,
    // while "Your comment" gives none.
    if (emailLabels().contains(normalized))
        return QStringLiteral("Email");
    if (messageLabels().contains(normalized))
        return QStringLiteral("Message");
    return std::nullopt;
}
