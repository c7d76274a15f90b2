/*
 * Guesses what kind of site the user has open in a browser, as a short tag such as Email, Tasks or
 * Search. currentLocation first checks that the given application's identifier names a known
 * browser, then reads its focused window's document address or, failing that, its title.
 * tagForHost turns an address into a tag by an exact host lookup in the hosts table, and
 * tagFromTitle turns a title into a tag by the first needle of the titles table it contains. The
 * tables are function-local statics built on first use and shared for the rest of the process.
 */
#include "app/BrowserContext.h"

#include "platform/BrowserWindows.h"

#include <QHash>
#include <QUrl>

// Compared against the application's identifier after lowering it, so every entry must be written
// in lower case or it can never match; a mixed-case identifier such as com.apple.Safari matches
// through its lowered form.
const QSet<QString>& BrowserContext::browserBundleIDs()
{
    static const QSet<QString> ids{
        QStringLiteral("com.apple.safari"),
        QStringLiteral("com.google.chrome"),
        QStringLiteral("company.thebrowser.browser"),
        QStringLiteral("com.brave.browser"),
        QStringLiteral("com.microsoft.edgemac"),
        QStringLiteral("org.mozilla.firefox"),
        QStringLiteral("com.vivaldi.vivaldi"),
        QStringLiteral("com.operasoftware.opera"),
        // Desktop-file ids and window classes of the browsers on Linux.
        QStringLiteral("firefox"),
        QStringLiteral("firefox-esr"),
        QStringLiteral("chromium"),
        QStringLiteral("google-chrome"),
        QStringLiteral("brave-browser"),
        QStringLiteral("microsoft-edge"),
        QStringLiteral("vivaldi-stable"),
        QStringLiteral("opera"),
        QStringLiteral("org.gnome.epiphany"),
        QStringLiteral("librewolf"),
        QStringLiteral("floorp"),
        // Snap packages (Ubuntu's Firefox and Chromium), by their desktop ids and window classes.
        QStringLiteral("firefox_firefox"),
        QStringLiteral("chromium_chromium"),
        QStringLiteral("brave_brave"),
        // Flatpak application ids not already above (Firefox, Chrome, Brave and Vivaldi share
        // theirs with the macOS identifiers).
        QStringLiteral("org.chromium.chromium"),
        QStringLiteral("io.github.ungoogled_software.ungoogled_chromium"),
        QStringLiteral("com.microsoft.edge"),
        QStringLiteral("com.opera.opera"),
        QStringLiteral("one.ablaze.floorp"),
        QStringLiteral("io.gitlab.librewolf-community"),
    };
    return ids;
}

const QList<BrowserContext::Entry>& BrowserContext::hosts()
{
    // The order here carries no meaning, since tagForHost reads the table only through a hash
    // built from it.
    static const QList<Entry> table{
        // Web mail
        {QStringLiteral("mail.google.com"), QStringLiteral("Email")},
        {QStringLiteral("outlook.live.com"), QStringLiteral("Email")},
        {QStringLiteral("outlook.office.com"), QStringLiteral("Email")},
        {QStringLiteral("outlook.office365.com"), QStringLiteral("Email")},
        {QStringLiteral("mail.yahoo.com"), QStringLiteral("Email")},
        {QStringLiteral("mail.proton.me"), QStringLiteral("Email")},
        {QStringLiteral("app.fastmail.com"), QStringLiteral("Email")},
        {QStringLiteral("mail.aol.com"), QStringLiteral("Email")},
        {QStringLiteral("mail.zoho.com"), QStringLiteral("Email")},
        {QStringLiteral("app.hey.com"), QStringLiteral("Email")},
        {QStringLiteral("mail.superhuman.com"), QStringLiteral("Email")},
        {QStringLiteral("app.tuta.com"), QStringLiteral("Email")},
        {QStringLiteral("mail.yandex.com"), QStringLiteral("Email")},
        {QStringLiteral("mail.missiveapp.com"), QStringLiteral("Email")},
        // Team chat, messengers, support inboxes
        {QStringLiteral("app.slack.com"), QStringLiteral("Message")},
        {QStringLiteral("web.whatsapp.com"), QStringLiteral("Message")},
        {QStringLiteral("web.telegram.org"), QStringLiteral("Message")},
        {QStringLiteral("discord.com"), QStringLiteral("Message")},
        {QStringLiteral("teams.microsoft.com"), QStringLiteral("Message")},
        {QStringLiteral("teams.live.com"), QStringLiteral("Message")},
        {QStringLiteral("messenger.com"), QStringLiteral("Message")},
        {QStringLiteral("chat.google.com"), QStringLiteral("Message")},
        {QStringLiteral("messages.google.com"), QStringLiteral("Message")},
        {QStringLiteral("app.element.io"), QStringLiteral("Message")},
        {QStringLiteral("app.intercom.com"), QStringLiteral("Message")},
        {QStringLiteral("app.frontapp.com"), QStringLiteral("Message")},
        {QStringLiteral("app.crisp.chat"), QStringLiteral("Message")},
        // Social networks and forums
        {QStringLiteral("x.com"), QStringLiteral("Social")},
        {QStringLiteral("twitter.com"), QStringLiteral("Social")},
        {QStringLiteral("facebook.com"), QStringLiteral("Social")},
        {QStringLiteral("instagram.com"), QStringLiteral("Social")},
        {QStringLiteral("linkedin.com"), QStringLiteral("Social")},
        {QStringLiteral("reddit.com"), QStringLiteral("Social")},
        {QStringLiteral("threads.net"), QStringLiteral("Social")},
        {QStringLiteral("bsky.app"), QStringLiteral("Social")},
        {QStringLiteral("mastodon.social"), QStringLiteral("Social")},
        {QStringLiteral("tiktok.com"), QStringLiteral("Social")},
        {QStringLiteral("pinterest.com"), QStringLiteral("Social")},
        {QStringLiteral("news.ycombinator.com"), QStringLiteral("Social")},
        {QStringLiteral("quora.com"), QStringLiteral("Social")},
        // Document editors and publishing
        {QStringLiteral("docs.google.com"), QStringLiteral("Docs")},
        {QStringLiteral("word.cloud.microsoft"), QStringLiteral("Docs")},
        {QStringLiteral("paper.dropbox.com"), QStringLiteral("Docs")},
        {QStringLiteral("quip.com"), QStringLiteral("Docs")},
        {QStringLiteral("coda.io"), QStringLiteral("Docs")},
        {QStringLiteral("writer.zoho.com"), QStringLiteral("Docs")},
        {QStringLiteral("hackmd.io"), QStringLiteral("Docs")},
        {QStringLiteral("medium.com"), QStringLiteral("Docs")},
        {QStringLiteral("substack.com"), QStringLiteral("Docs")},
        {QStringLiteral("wordpress.com"), QStringLiteral("Docs")},
        {QStringLiteral("dev.to"), QStringLiteral("Docs")},
        // Issue trackers and to-do lists
        {QStringLiteral("linear.app"), QStringLiteral("Tasks")},
        {QStringLiteral("app.asana.com"), QStringLiteral("Tasks")},
        {QStringLiteral("trello.com"), QStringLiteral("Tasks")},
        {QStringLiteral("app.clickup.com"), QStringLiteral("Tasks")},
        {QStringLiteral("app.todoist.com"), QStringLiteral("Tasks")},
        {QStringLiteral("ticktick.com"), QStringLiteral("Tasks")},
        {QStringLiteral("to-do.live.com"), QStringLiteral("Tasks")},
        {QStringLiteral("github.com"), QStringLiteral("Tasks")},
        {QStringLiteral("gitlab.com"), QStringLiteral("Tasks")},
        {QStringLiteral("3.basecamp.com"), QStringLiteral("Tasks")},
        {QStringLiteral("app.height.app"), QStringLiteral("Tasks")},
        // Notes
        {QStringLiteral("notion.so"), QStringLiteral("Notes")},
        {QStringLiteral("keep.google.com"), QStringLiteral("Notes")},
        {QStringLiteral("evernote.com"), QStringLiteral("Notes")},
        {QStringLiteral("onenote.com"), QStringLiteral("Notes")},
        {QStringLiteral("app.simplenote.com"), QStringLiteral("Notes")},
        {QStringLiteral("roamresearch.com"), QStringLiteral("Notes")},
        {QStringLiteral("workflowy.com"), QStringLiteral("Notes")},
        {QStringLiteral("app.mem.ai"), QStringLiteral("Notes")},
        {QStringLiteral("dynalist.io"), QStringLiteral("Notes")},
        // AI assistants
        {QStringLiteral("chatgpt.com"), QStringLiteral("Chat")},
        {QStringLiteral("chat.openai.com"), QStringLiteral("Chat")},
        {QStringLiteral("claude.ai"), QStringLiteral("Chat")},
        {QStringLiteral("gemini.google.com"), QStringLiteral("Chat")},
        {QStringLiteral("perplexity.ai"), QStringLiteral("Chat")},
        {QStringLiteral("copilot.microsoft.com"), QStringLiteral("Chat")},
        {QStringLiteral("chat.mistral.ai"), QStringLiteral("Chat")},
        {QStringLiteral("poe.com"), QStringLiteral("Chat")},
        // Video hosting, streaming and meetings
        {QStringLiteral("youtube.com"), QStringLiteral("Video")},
        {QStringLiteral("vimeo.com"), QStringLiteral("Video")},
        {QStringLiteral("twitch.tv"), QStringLiteral("Video")},
        {QStringLiteral("netflix.com"), QStringLiteral("Video")},
        {QStringLiteral("meet.google.com"), QStringLiteral("Video")},
        {QStringLiteral("app.zoom.us"), QStringLiteral("Video")},
        {QStringLiteral("loom.com"), QStringLiteral("Video")},
        {QStringLiteral("dailymotion.com"), QStringLiteral("Video")},
        // Design and whiteboards
        {QStringLiteral("figma.com"), QStringLiteral("Design")},
        {QStringLiteral("canva.com"), QStringLiteral("Design")},
        {QStringLiteral("miro.com"), QStringLiteral("Design")},
        {QStringLiteral("excalidraw.com"), QStringLiteral("Design")},
        {QStringLiteral("app.diagrams.net"), QStringLiteral("Design")},
        {QStringLiteral("whimsical.com"), QStringLiteral("Design")},
        // Web search
        {QStringLiteral("google.com"), QStringLiteral("Search")},
        {QStringLiteral("bing.com"), QStringLiteral("Search")},
        {QStringLiteral("duckduckgo.com"), QStringLiteral("Search")},
        {QStringLiteral("search.brave.com"), QStringLiteral("Search")},
        {QStringLiteral("search.yahoo.com"), QStringLiteral("Search")},
        {QStringLiteral("kagi.com"), QStringLiteral("Search")},
        // Music streaming
        {QStringLiteral("open.spotify.com"), QStringLiteral("Music")},
        {QStringLiteral("music.youtube.com"), QStringLiteral("Music")},
        {QStringLiteral("music.apple.com"), QStringLiteral("Music")},
        {QStringLiteral("soundcloud.com"), QStringLiteral("Music")},
        {QStringLiteral("listen.tidal.com"), QStringLiteral("Music")},
        // Marketplaces and shop administration
        {QStringLiteral("amazon.com"), QStringLiteral("Shopping")},
        {QStringLiteral("ebay.com"), QStringLiteral("Shopping")},
        {QStringLiteral("etsy.com"), QStringLiteral("Shopping")},
        {QStringLiteral("aliexpress.com"), QStringLiteral("Shopping")},
        {QStringLiteral("admin.shopify.com"), QStringLiteral("Shopping")},
        // Payments, banking and exchange
        {QStringLiteral("dashboard.stripe.com"), QStringLiteral("Finance")},
        {QStringLiteral("paypal.com"), QStringLiteral("Finance")},
        {QStringLiteral("wise.com"), QStringLiteral("Finance")},
        {QStringLiteral("app.revolut.com"), QStringLiteral("Finance")},
        {QStringLiteral("coinbase.com"), QStringLiteral("Finance")},
        // Online spreadsheets and databases
        {QStringLiteral("airtable.com"), QStringLiteral("Spreadsheet")},
        {QStringLiteral("app.smartsheet.com"), QStringLiteral("Spreadsheet")},
        // Online presentations
        {QStringLiteral("app.pitch.com"), QStringLiteral("Slides")},
        {QStringLiteral("gamma.app"), QStringLiteral("Slides")},
    };
    return table;
}

// Lower-case needles searched for anywhere in the lowered window title, in table order; the first
// hit decides the tag.
const QList<BrowserContext::Entry>& BrowserContext::titles()
{
    // For a title ending in - YouTube Music, youtube music is reached before youtube and gives
    // Music; with the order reversed the same title would give Video.
    static const QList<Entry> table{
        // The product names that share a word with later needles come first.
        {QStringLiteral("google docs"), QStringLiteral("Docs")},
        {QStringLiteral("google sheets"), QStringLiteral("Spreadsheet")},
        {QStringLiteral("google slides"), QStringLiteral("Slides")},
        {QStringLiteral("google keep"), QStringLiteral("Notes")},
        {QStringLiteral("google meet"), QStringLiteral("Video")},
        {QStringLiteral("youtube music"), QStringLiteral("Music")},
        {QStringLiteral("microsoft teams"), QStringLiteral("Message")},
        {QStringLiteral("yahoo mail"), QStringLiteral("Email")},
        {QStringLiteral("proton mail"), QStringLiteral("Email")},
        {QStringLiteral("gmail"), QStringLiteral("Email")},
        {QStringLiteral("outlook"), QStringLiteral("Email")},
        {QStringLiteral("fastmail"), QStringLiteral("Email")},
        {QStringLiteral("superhuman"), QStringLiteral("Email")},
        {QStringLiteral("notion"), QStringLiteral("Notes")},
        {QStringLiteral("evernote"), QStringLiteral("Notes")},
        {QStringLiteral("obsidian"), QStringLiteral("Notes")},
        {QStringLiteral("slack"), QStringLiteral("Message")},
        {QStringLiteral("whatsapp"), QStringLiteral("Message")},
        {QStringLiteral("telegram"), QStringLiteral("Message")},
        {QStringLiteral("discord"), QStringLiteral("Message")},
        {QStringLiteral("messenger"), QStringLiteral("Message")},
        {QStringLiteral("skype"), QStringLiteral("Message")},
        {QStringLiteral("intercom"), QStringLiteral("Message")},
        {QStringLiteral("zendesk"), QStringLiteral("Message")},
        {QStringLiteral("linkedin"), QStringLiteral("Social")},
        {QStringLiteral("instagram"), QStringLiteral("Social")},
        {QStringLiteral("facebook"), QStringLiteral("Social")},
        {QStringLiteral("reddit"), QStringLiteral("Social")},
        {QStringLiteral("tiktok"), QStringLiteral("Social")},
        {QStringLiteral("threads"), QStringLiteral("Social")},
        {QStringLiteral("bluesky"), QStringLiteral("Social")},
        {QStringLiteral("mastodon"), QStringLiteral("Social")},
        {QStringLiteral("twitter"), QStringLiteral("Social")},
        {QStringLiteral("quora"), QStringLiteral("Social")},
        {QStringLiteral("chatgpt"), QStringLiteral("Chat")},
        {QStringLiteral("claude"), QStringLiteral("Chat")},
        {QStringLiteral("perplexity"), QStringLiteral("Chat")},
        {QStringLiteral("gemini"), QStringLiteral("Chat")},
        {QStringLiteral("copilot"), QStringLiteral("Chat")},
        {QStringLiteral("linear"), QStringLiteral("Tasks")},
        {QStringLiteral("asana"), QStringLiteral("Tasks")},
        {QStringLiteral("trello"), QStringLiteral("Tasks")},
        {QStringLiteral("clickup"), QStringLiteral("Tasks")},
        {QStringLiteral("todoist"), QStringLiteral("Tasks")},
        {QStringLiteral("jira"), QStringLiteral("Tasks")},
        {QStringLiteral("figma"), QStringLiteral("Design")},
        {QStringLiteral("canva"), QStringLiteral("Design")},
        {QStringLiteral("miro"), QStringLiteral("Design")},
        {QStringLiteral("youtube"), QStringLiteral("Video")},
        {QStringLiteral("twitch"), QStringLiteral("Video")},
        {QStringLiteral("netflix"), QStringLiteral("Video")},
        {QStringLiteral("vimeo"), QStringLiteral("Video")},
        {QStringLiteral("loom"), QStringLiteral("Video")},
        {QStringLiteral("zoom"), QStringLiteral("Video")},
        {QStringLiteral("spotify"), QStringLiteral("Music")},
        {QStringLiteral("soundcloud"), QStringLiteral("Music")},
        {QStringLiteral("amazon"), QStringLiteral("Shopping")},
        {QStringLiteral("etsy"), QStringLiteral("Shopping")},
        {QStringLiteral("stripe"), QStringLiteral("Finance")},
    };
    return table;
}

std::optional<BrowserLocation> BrowserContext::currentLocation(const std::optional<RunningApplication>& app)
{
    // Returns nothing for no application, an application without an identifier, or one whose
    // lowered identifier is not in browserBundleIDs, so the window query below runs only for
    // listed browsers.
    if (!app || !app->bundleIdentifier || !browserBundleIDs().contains(app->bundleIdentifier->toLower()))
        return std::nullopt;
    // The focused window is looked up by the application's process identifier; a browser with no
    // such window yields nothing.
    const std::optional<BrowserWindow> window = BrowserWindows::shared().focusedWindow(app->processIdentifier);
    if (!window)
        return std::nullopt;
    // A non-empty document address wins over the title; empty strings count as absent, so a window
    // whose document and title are both missing or empty gives the same nothing as a non-browser.
    if (window->document && !window->document->isEmpty())
        return BrowserLocation::makeDocument(*window->document);
    if (window->title && !window->title->isEmpty())
        return BrowserLocation::makeTitle(*window->title);
    return std::nullopt;
}

std::optional<QString> BrowserContext::tagForHost(const QString& address)
{
    // The host table is copied into a hash once, on the first call, so a lookup is a hash probe
    // rather than a scan of hosts(); should two entries share a host, insert keeps the later tag.
    static const QHash<QString, QString> lookup = [] {
        QHash<QString, QString> map;
        for (const Entry& entry : hosts())
            map.insert(entry.first, entry.second);
        return map;
    }();

    // Only spaces and tabs are trimmed from both ends; other whitespace such as a newline stays
    // part of the text. For " mail.google.com" followed by a tab, begin stops at 1 and end at 16,
    // leaving the 15-character host.
    qsizetype begin = 0;
    qsizetype end = address.size();
    const auto isBlank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && isBlank(address.at(begin)))
        ++begin;
    while (end > begin && isBlank(address.at(end - 1)))
        --end;
    const QString text = address.mid(begin, end - begin);
    // An address that is empty or all blanks has no tag.
    if (text.isEmpty())
        return std::nullopt;

    QString host;
    if (text.contains(QLatin1String("://"))) {
        const QUrl url(text, QUrl::StrictMode);
        if (url.isValid())
            host = url.host();
    }
    // Without a usable URL the host is everything before the first slash, so
    // mail.google.com/mail/u/0 gives mail.google.com, and a text with no slash is taken whole.
    if (host.isEmpty()) {
        const qsizetype slash = text.indexOf(QLatin1Char('/'));
        host = slash >= 0 ? text.left(slash) : text;
    }
    // Lowered because the table keys are lower case and the scheme-less branch keeps the text's
    // own case.
    host = host.toLower();

    if (const auto hit = lookup.constFind(host); hit != lookup.constEnd())
        return *hit;
    if (host.startsWith(QLatin1String("www."))) {
        if (const auto hit = lookup.constFind(host.mid(4)); hit != lookup.constEnd())
            return *hit;
    }
    return std::nullopt;
}

std::optional<QString> BrowserContext::tagFromTitle(const QString& title)
{
    // Lowered once so the lower-case needles match a title in any case: Inbox - Gmail becomes
    // inbox - gmail, which contains gmail and gives Email.
    const QString lowered = title.toLower();
    // The first needle found anywhere in the title wins, even inside a longer word, so a title
    // containing gloom is tagged through loom as Video; a title matching no needle has no tag.
    for (const Entry& entry : titles())
        if (lowered.contains(entry.first))
            return entry.second;
    return std::nullopt;
}
