#pragma once

#include "app/BrowserLocation.h"
#include "platform/FrontmostApplication.h"

#include <QList>
#include <QSet>
#include <QString>
#include <optional>
#include <utility>

// The kind of web page a browser shows, from its address or, failing that, its window title.
class BrowserContext {
public:
    BrowserContext() = delete;

    // (host or title needle, tag)
    using Entry = std::pair<QString, QString>;

    // Lower-case identities of the browsers whose location is asked.
    static const QSet<QString>& browserBundleIDs();
    // Exact host names (subdomains written out) and their tags.
    static const QList<Entry>& hosts();
    // Ordered title needles; an earlier needle wins.
    static const QList<Entry>& titles();

    // The focused window's address, else its title; none for anything that is not a known browser.
    static std::optional<BrowserLocation> currentLocation(const std::optional<RunningApplication>& app);
    // The tag of a document address or bare host; only "www." is looked through.
    static std::optional<QString> tagForHost(const QString& address);
    static std::optional<QString> tagFromTitle(const QString& title);
};
