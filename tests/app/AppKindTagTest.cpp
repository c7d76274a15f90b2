/*
 * Checks how a dictation gets its context tag. TextMode maps the frontmost application's identity
 * or name to a tag, an icon and an optional domain hint. BrowserContext maps a browser page's host
 * or title to a tag and asks the shared BrowserWindows for that page. FieldLabel tags the focused
 * field's label. DictationContext::resolve combines the field, the browser location and the
 * application tag, and Medium::from turns the resulting tag into a rewrite medium. The table
 * checks guard the lower-case, exact and substring matching that every lookup relies on.
 */
#include "FakeBrowserWindows.h"
#include "QtPrinters.h"
#include "ScopedHook.h"
#include "app/BrowserContext.h"
#include "app/DictationContext.h"
#include "app/FieldLabel.h"
#include "app/TextMode.h"
#include "vocabulary/Medium.h"

#include <QSet>
#include <gtest/gtest.h>

namespace {

// Builds a RunningApplication from an optional identity, an optional name and a process id; the id
// defaults to 0 for tests that never ask a browser window for its page.
RunningApplication app(std::optional<QString> identity, std::optional<QString> name, qint64 pid = 0)
{
    return RunningApplication{std::move(identity), std::move(name), pid};
}

// Matching ignores case, as "TELEGRAM Desktop" and "Firefox ESR" show. The first tag in table
// order with any matching needle wins. A missing application and an application with neither
// identity nor name both give no tag, as does an identity no needle matches.
TEST(TextMode, ApplicationTagFromIdentityOrName)
{
    struct Case {
        std::optional<RunningApplication> app;
        std::optional<QString> tag;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {app(std::nullopt, std::nullopt), std::nullopt},
        {app(QStringLiteral("com.apple.mail"), QStringLiteral("Mail")), QStringLiteral("Email")},
        {app(QStringLiteral("com.raycast.macos"), QStringLiteral("Raycast")), QStringLiteral("Search")},
        {app(std::nullopt, QStringLiteral("TELEGRAM Desktop")), QStringLiteral("Message")},
        {app(QStringLiteral("chat.rocket.RocketChat"), QStringLiteral("Rocket.Chat")), QStringLiteral("Message")},
        {app(QStringLiteral("notion.id"), QStringLiteral("Notion")), QStringLiteral("Notes")},
        {app(QStringLiteral("com.openai.chat"), QStringLiteral("ChatGPT")), QStringLiteral("Chat")},
        {app(QStringLiteral("firefox-esr"), QStringLiteral("Firefox ESR")), QStringLiteral("Browser")},
        {app(QStringLiteral("google-chrome"), QStringLiteral("Google Chrome")), QStringLiteral("Browser")},
        {app(QStringLiteral("com.microsoft.Word"), QStringLiteral("Microsoft Word")), QStringLiteral("Docs")},
        // Both an e-mail and a document needle: the earlier tag wins.
        {app(QStringLiteral("org.example.pages"), QStringLiteral("Mail Merge")), QStringLiteral("Email")},
        // "word" anywhere is a document editor unless an earlier needle matched.
        {app(QStringLiteral("org.keepassxc.KeePassXC"), QStringLiteral("Password Safe")), QStringLiteral("Docs")},
        // The identity is tried before the name for each needle, and needles before later tags.
        {app(QStringLiteral("com.tinyspeck.slackmacgap"), QStringLiteral("Zoom")), QStringLiteral("Message")},
        {app(QStringLiteral("xterm"), QStringLiteral("XTerm")), std::nullopt},
    };
    // Missing parts print as "-" so a failing case still names both its identity and its name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app ? (c.app->bundleIdentifier.value_or("-") + " / " + c.app->localizedName.value_or("-"))
                                 .toStdString()
                           : std::string("no app"));
        EXPECT_EQ(TextMode::tag(c.app), c.tag);
    }
}

// Icons are looked up by exact, case-sensitive tag: lower-case "email", an application name and
// the empty string all fall back to text.cursor. Domain hints exist only for some tags; a missing
// tag, a lower-cased tag and Email get none.
TEST(TextMode, IconsAndDomainHints)
{
    const std::pair<QString, QString> icons[] = {
        {"Email", "envelope.fill"},
        {"Slides", "rectangle.on.rectangle.angled"},
        {"Chat", "bubble.left.and.bubble.right.fill"},
        {"Browser", "globe"},
        {"Finance", "dollarsign.circle.fill"},
        {"email", "text.cursor"},
        {"Safari", "text.cursor"},
        {"", "text.cursor"},
    };
    for (const auto& [tag, icon] : icons)
        EXPECT_EQ(TextMode::icon(tag), icon) << tag.toStdString();

    // The hints are checked by substring or prefix only, so their wording can grow without
    // breaking this test.
    EXPECT_TRUE(TextMode::domainHint(QStringLiteral("Finance"))->contains("never round, reword or reformat an amount"));
    EXPECT_TRUE(TextMode::domainHint(QStringLiteral("Music"))->startsWith("This was dictated on a music service"));
    EXPECT_TRUE(TextMode::domainHint(QStringLiteral("Video")).has_value());
    EXPECT_TRUE(TextMode::domainHint(QStringLiteral("Shopping")).has_value());
    for (const std::optional<QString>& tag :
        {std::optional<QString>(), std::optional<QString>("music"), std::optional<QString>("Email")})
        EXPECT_FALSE(TextMode::domainHint(tag).has_value());
}

// Every table feeds lower-cased text to exact or substring matches: an entry with a capital, a
// duplicate or a tag without an icon would silently never work.
TEST(AppKindTables, EntriesAreUsable)
{
    // One set collects tags from the application, host and title tables, so the icon check at the
    // end covers every tag any table can yield.
    QSet<QString> tags;
    for (const TextMode::AppTag& entry : TextMode::appTags()) {
        tags.insert(entry.tag);
        for (const QString& needle : entry.needles)
            EXPECT_EQ(needle, needle.toLower()) << entry.tag.toStdString();
    }
    // Counts are pinned, so adding or removing a table entry forces this test to be updated with
    // it.
    EXPECT_EQ(tags.size(), 14);

    QSet<QString> hosts;
    for (const auto& [host, tag] : BrowserContext::hosts()) {
        SCOPED_TRACE(host.toStdString());
        EXPECT_EQ(host, host.toLower());
        EXPECT_FALSE(host.startsWith("www.") || host.contains('/') || host.contains(':') || host.contains(' '));
        EXPECT_FALSE(hosts.contains(host)) << "duplicate";
        hosts.insert(host);
        tags.insert(tag);
        // Round trip: a bare listed host passed as an address must come back with its own tag.
        EXPECT_EQ(BrowserContext::tagForHost(host), std::optional<QString>(tag)) << "each host answers its own tag";
    }
    EXPECT_EQ(hosts.size(), 118);
    // Title needles are only checked for lower case here; their order matters and is covered by
    // TagFromTitleTakesTheFirstNeedleInTableOrder.
    for (const auto& [needle, tag] : BrowserContext::titles()) {
        EXPECT_EQ(needle, needle.toLower());
        tags.insert(tag);
    }
    EXPECT_EQ(BrowserContext::titles().size(), 59);
    // Identities are compared without case (an identity of "Firefox-ESR" is recognised below), so
    // a listed id with a capital could never match.
    for (const QString& id : BrowserContext::browserBundleIDs())
        EXPECT_EQ(id, id.toLower());

    EXPECT_EQ(tags.size(), 16) << "fourteen application tags plus Shopping and Finance";
    // A reachable tag that falls back to text.cursor would have no icon of its own.
    for (const QString& tag : tags)
        EXPECT_NE(TextMode::icon(tag), QStringLiteral("text.cursor")) << tag.toStdString();
}

TEST(BrowserContext, TagForHost)
{
    const std::pair<QString, std::optional<QString>> cases[] = {
        {"https://mail.google.com/mail/u/0/#inbox", "Email"},
        {"https://www.figma.com/file/abc/Design?node-id=1", "Design"},
        {"https://eu.figma.com/file/abc", std::nullopt},
        {"https://calendar.google.com/calendar/r", std::nullopt},
        {"https://www.google.com/search?q=kiv", "Search"},
        {"https://www.www.github.com/", std::nullopt},
        {"https://mail.google.com:443/mail", "Email"},
        {"https://someone@github.com/org/repo", "Tasks"},
        {" \tgithub.com/org/repo/issues/1\t ", "Tasks"},
        {"GITHUB.COM", "Tasks"},
        {"WWW.Reddit.com/r/linux", "Social"},
        {"file:///home/user/notes.html", std::nullopt},
        {"about:blank", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"open.spotify.com", "Music"},
        {"spotify.com", std::nullopt},
    };
    for (const auto& [address, tag] : cases)
        EXPECT_EQ(BrowserContext::tagForHost(address), tag) << address.toStdString();
}

// The title is matched without case against the title needles in table order, and the first needle
// contained in it decides. A music-video title therefore needs the music needle ahead of the video
// one. A meeting page whose title also names a chat app resolves to Video. Empty and unmatched
// titles give no tag.
TEST(BrowserContext, TagFromTitleTakesTheFirstNeedleInTableOrder)
{
    const std::pair<QString, std::optional<QString>> cases[] = {
        {"Lofi beats - YouTube MUSIC", "Music"},
        {"Lofi beats - YouTube", "Video"},
        {"Roadmap (Linear export) - Google Docs", "Docs"},
        {"Budget - Google Sheets", "Spreadsheet"},
        {"Slack standup - Google Meet", "Video"},
        {"Inbox (3) - you@example.com - Gmail", "Email"},
        {"general | Acme - Slack", "Message"},
        {"Stripe Checkout", "Finance"},
        {"Untitled", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [title, tag] : cases)
        EXPECT_EQ(BrowserContext::tagFromTitle(title), tag) << title.toStdString();
}

// The fake serves an address and a title per process id and records in asked every id it is
// queried for. sharedBrowserWindows hands the fake to the code under test for the fixture's
// lifetime.
class BrowserLocationTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeBrowserWindows> windows = std::make_shared<FakeBrowserWindows>();
    const TestSupport::ScopedShared<BrowserWindows> sharedBrowserWindows{windows};
};

TEST_F(BrowserLocationTest, OnlyKnownBrowsersAreAskedAndTheAddressComesFirst)
{
    // Pid 10 has both an address and a title; 11 has an empty address and a title; 12 has no
    // address and an empty title; 13 has only a title.
    windows->windows.insert(10, {QStringLiteral("https://github.com/"), QStringLiteral("GitHub")});
    windows->windows.insert(11, {QString(), QStringLiteral("Inbox - Gmail")});
    windows->windows.insert(12, {std::nullopt, QString()});
    windows->windows.insert(13, {std::nullopt, QStringLiteral("YouTube")});

    struct Case {
        std::optional<RunningApplication> app;
        std::optional<BrowserLocation> location;
    };
    // An address wins over a title. An empty address falls through to the title. No address with
    // an empty title gives nothing, and so does an unknown pid (99), even though it is still
    // asked.
    const Case cases[] = {
        {app(QStringLiteral("Firefox-ESR"), QStringLiteral("Firefox"), 10),
            BrowserLocation::makeDocument("https://github.com/")},
        {app(QStringLiteral("com.google.Chrome"), std::nullopt, 11), BrowserLocation::makeTitle("Inbox - Gmail")},
        {app(QStringLiteral("brave-browser"), std::nullopt, 12), std::nullopt},
        {app(QStringLiteral("org.mozilla.firefox"), std::nullopt, 13), BrowserLocation::makeTitle("YouTube")},
        {app(QStringLiteral("chromium"), std::nullopt, 99), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BrowserContext::currentLocation(c.app), c.location) << c.app->bundleIdentifier->toStdString();
    // Each known browser is asked exactly once, in call order, including the one whose pid has no
    // window.
    EXPECT_EQ(windows->asked, (QList<qint64>{10, 11, 12, 13, 99}));

    // A browser-like name is not enough: only the identity is checked.
    windows->asked.clear();
    // None of these reaches the fake: there is no application, no identity, a non-browser
    // identity, or an unlisted identity.
    EXPECT_FALSE(BrowserContext::currentLocation(std::nullopt));
    EXPECT_FALSE(BrowserContext::currentLocation(app(std::nullopt, QStringLiteral("Firefox"), 10)));
    EXPECT_FALSE(BrowserContext::currentLocation(app(QStringLiteral("org.gnome.TextEditor"), QStringLiteral("Web"), 10)));
    // The identity only begins with a listed browser id, so the browser list is matched exactly
    // rather than by prefix.
    EXPECT_FALSE(BrowserContext::currentLocation(app(QStringLiteral("firefox-nightly"), QStringLiteral("Firefox"), 10)));
    EXPECT_TRUE(windows->asked.isEmpty());
}

// Browsers as the Linux readers name them: a desktop-entry id, else the window class, from the
// distribution's package, a snap or a Flatpak. Each is asked for its page.
TEST_F(BrowserLocationTest, LinuxPackagingsOfTheBrowsersAreAsked)
{
    // One page at pid 20 that every packaging below must reach.
    windows->windows.insert(20, {QStringLiteral("https://mail.google.com/mail/u/0/"), QStringLiteral("Inbox")});
    const QString ids[] = {
        "firefox", "firefox_firefox", "org.mozilla.firefox", "chromium", "chromium_chromium", "org.chromium.Chromium",
        "google-chrome", "com.google.Chrome", "brave-browser", "brave_brave", "com.brave.Browser", "microsoft-edge",
        "com.microsoft.Edge", "vivaldi-stable", "com.vivaldi.Vivaldi", "opera", "com.opera.Opera", "org.gnome.Epiphany",
        "io.github.ungoogled_software.ungoogled_chromium", "floorp", "one.ablaze.floorp", "librewolf",
        "io.gitlab.librewolf-community",
    };
    for (const QString& id : ids) {
        const std::optional<RunningApplication> browser = app(id, std::nullopt, 20);
        EXPECT_EQ(BrowserContext::currentLocation(browser), BrowserLocation::makeDocument("https://mail.google.com/mail/u/0/"))
            << id.toStdString();
        // The same ids must also be tagged Browser, so the browser-id list and the application tag
        // table agree.
        EXPECT_EQ(TextMode::tag(browser), QStringLiteral("Browser")) << id.toStdString();
    }
}

// The launchers of the Linux desktops, as the frontmost-application readers name them, make a
// dictation a launcher query (where "vs code" becomes "Visual Studio Code"); names that only hold
// a launcher's name inside them do not.
TEST(TextMode, LinuxLaunchersAreLaunchers)
{
    // Identities and names are compared without case ("Rofi", "GNOME Shell"). Launcher entries
    // must equal a whole identity or name, because each of the last three cases contains one as a
    // substring and still gets no tag.
    struct Case {
        std::optional<QString> identity;
        std::optional<QString> name;
        std::optional<QString> tag;
    };
    const Case cases[] = {
        {QStringLiteral("org.gnome.Shell"), QStringLiteral("GNOME Shell"), QStringLiteral("Search")},
        {QStringLiteral("gnome-shell"), QStringLiteral("gnome-shell"), QStringLiteral("Search")},
        {QStringLiteral("org.kde.krunner"), QStringLiteral("KRunner"), QStringLiteral("Search")},
        {QStringLiteral("krunner"), std::nullopt, QStringLiteral("Search")},
        {QStringLiteral("ulauncher"), QStringLiteral("Ulauncher"), QStringLiteral("Search")},
        {QStringLiteral("io.ulauncher.Ulauncher"), QStringLiteral("Ulauncher"), QStringLiteral("Search")},
        {QStringLiteral("albert"), QStringLiteral("Albert"), QStringLiteral("Search")},
        {QStringLiteral("Rofi"), QStringLiteral("Rofi"), QStringLiteral("Search")},
        {QStringLiteral("wofi"), std::nullopt, QStringLiteral("Search")},
        {QStringLiteral("fuzzel"), std::nullopt, QStringLiteral("Search")},
        {std::nullopt, QStringLiteral("KRunner"), QStringLiteral("Search")},
        // Not launchers, though a launcher's name is inside them.
        {QStringLiteral("org.gnome.Sysprof"), QStringLiteral("Profiler"), std::nullopt},
        {QStringLiteral("org.gnome.Shell.Extensions"), QStringLiteral("Extensions"), std::nullopt},
        {QStringLiteral("org.example.albertina"), QStringLiteral("Albertina"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.identity.value_or("-") + " / " + c.name.value_or("-")).toStdString());
        const std::optional<QString> tag = TextMode::tag(app(c.identity, c.name));
        EXPECT_EQ(tag, c.tag);
        // The field is not secure, single-line and unlabeled. resolve marks the dictation a
        // launcher exactly when the application tag is Search.
        const FieldContext entry{false, true, std::nullopt};
        EXPECT_EQ(DictationContext::resolve(entry, std::nullopt, tag).isLauncher, c.tag == QStringLiteral("Search"));
    }
}

// normalize trims whitespace, lower-cases, and drops a trailing colon, an ellipsis character or
// three dots, and a #-word. "#channel" and ": . :" become empty. isSearch matches a search word
// anywhere, even inside "Research". tag needs the whole normalized label, so "to whom" gets no
// Email tag. A missing label is empty, not a search and untagged.
TEST(FieldLabel, NormalizeSearchAndTag)
{
    struct Case {
        std::optional<QString> label;
        QString normalized;
        bool search;
        std::optional<QString> tag;
    };
    const Case cases[] = {
        {QStringLiteral("  To: "), "to", false, "Email"},
        {QStringLiteral("TO:"), "to", false, "Email"},
        {QStringLiteral("\n Subject:\t"), "subject", false, "Email"},
        {QStringLiteral(u"Write a comment\u2026"), "write a comment", false, "Message"},
        {QStringLiteral("Message #general"), "message", false, "Message"},
        {QStringLiteral("Reply..."), "reply", false, "Message"},
        {QStringLiteral("Search mail"), "search mail", true, std::nullopt},
        {QStringLiteral("Find in page"), "find in page", true, std::nullopt},
        {QStringLiteral("Filter: "), "filter", true, std::nullopt},
        {QStringLiteral("Research notes"), "research notes", true, std::nullopt},
        {QStringLiteral("#channel"), "", false, std::nullopt},
        {QStringLiteral(": . :"), "", false, std::nullopt},
        {QStringLiteral("v1.2"), "v1.2", false, std::nullopt},
        {QStringLiteral("To whom"), "to whom", false, std::nullopt},
        {std::nullopt, "", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.value_or("<none>").toStdString());
        // normalize takes a plain string, so only present labels are normalized; isSearch and tag
        // accept the optional.
        if (c.label) {
            EXPECT_EQ(FieldLabel::normalize(*c.label), c.normalized);
        }
        EXPECT_EQ(FieldLabel::isSearch(c.label), c.search);
        EXPECT_EQ(FieldLabel::tag(c.label), c.tag);
    }
}

TEST(DictationContext, Resolve)
{
    // field builds a non-secure field with the given line flag and label, doc wraps an address as
    // a document location, and ctx builds an expected context that is never secure.
    const auto field = [](bool isTextField, std::optional<QString> label = std::nullopt) {
        return std::optional<FieldContext>(FieldContext{false, isTextField, std::move(label)});
    };
    const auto doc = [](const char* address) { return std::optional(BrowserLocation::makeDocument(address)); };
    const auto ctx = [](std::optional<QString> tag, bool structure, bool query = false, bool launcher = false) {
        return DictationContext{std::move(tag), structure, query, launcher, false};
    };
    struct Case {
        const char* name;
        std::optional<FieldContext> field;
        std::optional<BrowserLocation> browser;
        std::optional<QString> appTag;
        DictationContext expected;
    };
    // A secure field clears everything but isSecureField, whatever the other inputs say. A label
    // tag beats host, title and application tags, and a listed host or title beats the Browser
    // application tag. A launcher tag sets isLauncher and isQuery even when a label changes the
    // tag, while a web-search host only sets isQuery. Single-line fields disallow structure in
    // these cases, as do a search label and tags such as Design, Music and Spreadsheet.
    const Case cases[] = {
        {"secure field in a mail client", FieldContext{true, true, QStringLiteral("To")}, doc("mail.google.com"),
            QStringLiteral("Email"), DictationContext{std::nullopt, false, false, false, true}},
        {"nothing known", std::nullopt, std::nullopt, std::nullopt, ctx(std::nullopt, true)},
        {"single-line field in notes", field(true), std::nullopt, "Notes", ctx("Notes", false)},
        {"multi-line field in notes", field(false), std::nullopt, "Notes", ctx("Notes", true)},
        {"search label in a mail client", field(false, "Search all MAIL"), std::nullopt, "Email",
            ctx("Email", false, true)},
        {"address line anywhere", field(true, "to:"), std::nullopt, "Docs", ctx("Email", false)},
        {"comment box with an ellipsis", field(false, QStringLiteral(u"WRITE A COMMENT\u2026")), std::nullopt,
            "Browser", ctx("Message", true)},
        {"listed host behind www", field(false), doc("https://www.figma.com/file/x"), "Browser",
            ctx("Design", false)},
        {"unlisted subdomain falls back to the app", field(false), doc("https://eu.figma.com/file/x"), "Browser",
            ctx("Browser", true)},
        {"title only", field(false), BrowserLocation::makeTitle("Chill mix - YouTube Music"), "Browser",
            ctx("Music", false)},
        {"launcher with no field", std::nullopt, std::nullopt, "Search", ctx("Search", true, true, true)},
        {"launcher flag survives a label tag", field(true, "Subject"), std::nullopt, "Search",
            ctx("Email", false, false, true)},
        {"web search is a query, not a launcher", field(false), doc("https://www.google.com/"), "Browser",
            ctx("Search", true, true, false)},
        {"label beats a terse web page", field(false, "Reply"), doc("https://github.com/o/r/issues/1"), "Browser",
            ctx("Message", true)},
        {"terse application", std::nullopt, std::nullopt, "Spreadsheet", ctx("Spreadsheet", false)},
    };
    // Comparing member by member names the member that differs when a case fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DictationContext got = DictationContext::resolve(c.field, c.browser, c.appTag);
        EXPECT_EQ(got.tag, c.expected.tag);
        EXPECT_EQ(got.allowsStructure, c.expected.allowsStructure);
        EXPECT_EQ(got.isQuery, c.expected.isQuery);
        EXPECT_EQ(got.isLauncher, c.expected.isLauncher);
        EXPECT_EQ(got.isSecureField, c.expected.isSecureField);
    }
}

// The tag chosen for a dictation decides the medium of a rewrite.
TEST(DictationContext, TagsOfEveryOriginMapToTheirMedium)
{
    // With no field and the Browser application tag, the host alone decides the tag, and an
    // unlisted host keeps Browser.
    const auto tagOf = [](const char* address) {
        return DictationContext::resolve(std::nullopt, BrowserLocation::makeDocument(address), "Browser").tag;
    };
    EXPECT_EQ(Medium::from(tagOf("https://app.slack.com/client")), Medium::message);
    EXPECT_EQ(Medium::from(tagOf("https://claude.ai/new")), Medium::chat);
    EXPECT_EQ(Medium::from(tagOf("https://app.pitch.com/app")), Medium::notes);
    EXPECT_EQ(Medium::from(tagOf("https://example.org/")), Medium::browser);
}

}  // namespace
