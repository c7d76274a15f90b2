#pragma once

#include "platform/FrontmostApplication.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The kind of application text goes into ("Email", "Message", "Chat", ...), and how each kind
// is shown and hinted.
class TextMode {
public:
    TextMode() = delete;

    struct AppTag {
        QString tag;
        QStringList needles;  // lower-case substrings of the identity or the name
    };

    // Ordered: an earlier tag wins when several match.
    static const QList<AppTag>& appTags();
    // Linux applications the needles miss, or would find only inside other names ("rofi" in
    // "profile"): lower-case desktop-entry ids, window classes or names, matched whole before the
    // needles.
    static const QHash<QString, QString>& linuxApplications();

    // The application tag of an application, from its identity and its name.
    static std::optional<QString> tag(const std::optional<RunningApplication>& app);
    // The symbol name shown beside a tag (or an application name); "text.cursor" for anything else.
    static QString icon(const QString& tag);
    // One sentence for the cleanup prompt where names and figures must be kept as spoken.
    static std::optional<QString> domainHint(const std::optional<QString>& tag);
};
