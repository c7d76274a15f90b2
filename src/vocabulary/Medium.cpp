/*
 * Turns a destination kind into its lower-case raw name. It also maps the capitalised tags from
 * destination tables onto those kinds; anything unmatched or absent becomes unknown.
 */
#include "vocabulary/Medium.h"

QString Medium::rawValue() const
{
    switch (m_value) {
    case email: return QStringLiteral("email");
    case message: return QStringLiteral("message");
    case chat: return QStringLiteral("chat");
    case notes: return QStringLiteral("notes");
    case docs: return QStringLiteral("docs");
    case browser: return QStringLiteral("browser");
    case unknown: return QStringLiteral("unknown");
    }
    // Reached only for a value outside the enumeration, which reads as unknown.
    return QStringLiteral("unknown");
}

Medium Medium::from(const std::optional<QString>& tag)
{
    // A missing tag is unknown, and so is any tag not listed below, e.g. "email" in lower case.
    if (!tag)
        return unknown;
    // Exact, case-sensitive: tags are produced by our own tables.
    if (*tag == QLatin1String("Email"))
        return email;
    if (*tag == QLatin1String("Message"))
        return message;
    if (*tag == QLatin1String("Chat"))
        return chat;
    if (*tag == QLatin1String("Notes"))
        return notes;
    if (*tag == QLatin1String("Docs"))
        return docs;
    if (*tag == QLatin1String("Browser"))
        return browser;
    // Slides are written like notes: short points, not prose.
    if (*tag == QLatin1String("Slides"))
        return notes;
    return unknown;
}
