/*
 * Sorts a running application into a kind of text destination and maps each kind to a symbol name
 * and, for a few kinds, a sentence for the cleanup prompt. tag() first looks up the lower-cased
 * identity and name whole in the Linux table, then scans the ordered needle lists by substring.
 * Its result feeds icon() and domainHint(). Both lookup tables and the symbol table are
 * function-local statics, built on first call and then shared by reference.
 */
#include "app/TextMode.h"

#include <QHash>

// Built once on first use and returned by reference. Order is the rule tag() relies on: it scans
// tags top to bottom and each tag's needles left to right, and returns at the first substring hit.
// So a name holding needles of two tags takes the earlier one: "meeting notes - docs" holds
// "notes" and "docs", and Notes comes before Docs, so it is Notes. Needles must stay lower-case,
// because tag() lowers only the identity and name it searches. Shopping and Finance have no
// needles here, so tag() never returns them.
const QList<TextMode::AppTag>& TextMode::appTags()
{
    static const QList<AppTag> tags{
        // A launcher.
        {QStringLiteral("Search"),
            {QStringLiteral("spotlight"), QStringLiteral("raycast"), QStringLiteral("alfred"),
                QStringLiteral("launchbar"), QStringLiteral("quicksilver")}},
        {QStringLiteral("Email"),
            {QStringLiteral("mail"), QStringLiteral("spark"), QStringLiteral("outlook"), QStringLiteral("airmail"),
                QStringLiteral("sparrow"), QStringLiteral("edison"), QStringLiteral("superhuman"),
                QStringLiteral("thunderbird"), QStringLiteral("canarymail"), QStringLiteral("missive"),
                QStringLiteral("postbox"), QStringLiteral("mimestream"), QStringLiteral("bluemail"),
                QStringLiteral("twobird"), QStringLiteral("newton")}},
        // Person-to-person messaging.
        {QStringLiteral("Message"),
            {QStringLiteral("slack"), QStringLiteral("whatsapp"), QStringLiteral("telegram"),
                QStringLiteral("discord"), QStringLiteral("imessage"), QStringLiteral("messages"),
                QStringLiteral("mobilesms"), QStringLiteral("teams"), QStringLiteral("messenger"),
                QStringLiteral("signal"), QStringLiteral("wechat"), QStringLiteral("jp.naver.line"),
                QStringLiteral("viber"), QStringLiteral("kakao"), QStringLiteral("skype"), QStringLiteral("element"),
                QStringLiteral("threema"), QStringLiteral("beeper"), QStringLiteral("mattermost"),
                QStringLiteral("rocket.chat"), QStringLiteral("google chat"), QStringLiteral("texts.com")}},
        {QStringLiteral("Social"),
            {QStringLiteral("twitter"), QStringLiteral("com.twitter"), QStringLiteral("instagram"),
                QStringLiteral("facebook"), QStringLiteral("tiktok"), QStringLiteral("threads"),
                QStringLiteral("mastodon"), QStringLiteral("bluesky"), QStringLiteral("reddit"),
                QStringLiteral("linkedin"), QStringLiteral("pinterest"), QStringLiteral("snapchat"),
                QStringLiteral("tumblr"), QStringLiteral("ivory"), QStringLiteral("ice cubes")}},
        {QStringLiteral("Notes"),
            {QStringLiteral("notes"), QStringLiteral("obsidian"), QStringLiteral("bear"), QStringLiteral("notion"),
                QStringLiteral("craft"), QStringLiteral("logseq"), QStringLiteral("roam"), QStringLiteral("evernote"),
                QStringLiteral("onenote"), QStringLiteral("joplin"), QStringLiteral("drafts"),
                QStringLiteral("agenda"), QStringLiteral("goodnotes"), QStringLiteral("notability"),
                QStringLiteral("simplenote"), QStringLiteral("upnote"), QStringLiteral("anytype"),
                QStringLiteral("capacities"), QStringLiteral("tana"), QStringLiteral("reflect"),
                QStringLiteral("mem.ai"), QStringLiteral("supernotes"), QStringLiteral("heptabase")}},
        {QStringLiteral("Tasks"),
            {QStringLiteral("things"), QStringLiteral("todoist"), QStringLiteral("ticktick"),
                QStringLiteral("omnifocus"), QStringLiteral("reminders"), QStringLiteral("linear"),
                QStringLiteral("jira"), QStringLiteral("asana"), QStringLiteral("trello"), QStringLiteral("clickup"),
                QStringLiteral("monday"), QStringLiteral("basecamp"), QStringLiteral("height"),
                QStringLiteral("sunsama"), QStringLiteral("superlist"), QStringLiteral("sorted"),
                QStringLiteral("amie")}},
        {QStringLiteral("Spreadsheet"),
            {QStringLiteral("excel"), QStringLiteral("numbers"), QStringLiteral("airtable"),
                QStringLiteral("tableplus"), QStringLiteral("sequel"), QStringLiteral("libreoffice calc")}},
        {QStringLiteral("Slides"), {QStringLiteral("powerpoint"), QStringLiteral("keynote"), QStringLiteral("pitch")}},
        {QStringLiteral("Docs"),
            {QStringLiteral("pages"), QStringLiteral("word"), QStringLiteral("textedit"), QStringLiteral("docs"),
                QStringLiteral("scrivener"), QStringLiteral("ulysses"), QStringLiteral("ia writer"),
                QStringLiteral("iawriter"), QStringLiteral("byword"), QStringLiteral("typora"),
                QStringLiteral("marked"), QStringLiteral("libreoffice"), QStringLiteral("openoffice"),
                QStringLiteral("quip"), QStringLiteral("coda"), QStringLiteral("wps")}},
        {QStringLiteral("Design"),
            {QStringLiteral("figma"), QStringLiteral("sketch"), QStringLiteral("photoshop"),
                QStringLiteral("illustrator"), QStringLiteral("indesign"), QStringLiteral("affinity"),
                QStringLiteral("canva"), QStringLiteral("framer"), QStringLiteral("invision"),
                QStringLiteral("lunacy"), QStringLiteral("penpot"), QStringLiteral("pixelmator"),
                QStringLiteral("blender"), QStringLiteral("lightroom"), QStringLiteral("davinci"),
                QStringLiteral("final cut"), QStringLiteral("premiere"), QStringLiteral("principle")}},
        {QStringLiteral("Video"),
            {QStringLiteral("zoom"), QStringLiteral("vlc"), QStringLiteral("iina"), QStringLiteral("netflix"),
                QStringLiteral("plex"), QStringLiteral("infuse"), QStringLiteral("quicktime"),
                QStringLiteral("twitch"), QStringLiteral("obs"), QStringLiteral("loom"), QStringLiteral("descript"),
                QStringLiteral("riverside"), QStringLiteral("webex"), QStringLiteral("google meet")}},
        {QStringLiteral("Music"),
            {QStringLiteral("spotify"), QStringLiteral("com.apple.music"), QStringLiteral("tidal"),
                QStringLiteral("deezer"), QStringLiteral("soundcloud"), QStringLiteral("pandora"),
                QStringLiteral("doppler"), QStringLiteral("sonos"), QStringLiteral("audacity"),
                QStringLiteral("logic pro"), QStringLiteral("ableton")}},
        // AI assistants.
        {QStringLiteral("Chat"),
            {QStringLiteral("openai"), QStringLiteral("chatgpt"), QStringLiteral("claude"),
                QStringLiteral("anthropic"), QStringLiteral("perplexity"), QStringLiteral("copilot"),
                QStringLiteral("gemini"), QStringLiteral("character.ai"), QStringLiteral("ollama"),
                QStringLiteral("lm studio"), QStringLiteral("msty")}},
        {QStringLiteral("Browser"),
            {QStringLiteral("safari"), QStringLiteral("chrome"), QStringLiteral("chromium"),
                QStringLiteral("thebrowser.browser"), QStringLiteral("firefox"), QStringLiteral("brave"),
                QStringLiteral("edge"), QStringLiteral("opera"), QStringLiteral("vivaldi"), QStringLiteral("orion"),
                QStringLiteral("sigmaos"), QStringLiteral("duckduckgo"), QStringLiteral("floorp"),
                QStringLiteral("waterfox"), QStringLiteral("zen browser")}},
    };
    return tags;
}

// Exact-match table that tag() consults before any needle scan. Keys must be lower-case, since
// tag() lowers the identity and name before the lookup; a mixed-case key would never match. A
// desktop id such as "org.gnome.Epiphany" lowers to "org.gnome.epiphany" and gives Browser. Values
// should be tags that icon() knows, or the card falls back to "text.cursor".
const QHash<QString, QString>& TextMode::linuxApplications()
{
    static const QHash<QString, QString> applications{
        // Launchers: GNOME Shell's overview, KRunner, Ulauncher, Albert, rofi, wofi, fuzzel.
        {QStringLiteral("gnome-shell"), QStringLiteral("Search")},
        {QStringLiteral("org.gnome.shell"), QStringLiteral("Search")},
        {QStringLiteral("gnome shell"), QStringLiteral("Search")},
        {QStringLiteral("krunner"), QStringLiteral("Search")},
        {QStringLiteral("org.kde.krunner"), QStringLiteral("Search")},
        {QStringLiteral("ulauncher"), QStringLiteral("Search")},
        {QStringLiteral("io.ulauncher.ulauncher"), QStringLiteral("Search")},
        {QStringLiteral("albert"), QStringLiteral("Search")},
        {QStringLiteral("rofi"), QStringLiteral("Search")},
        {QStringLiteral("wofi"), QStringLiteral("Search")},
        {QStringLiteral("fuzzel"), QStringLiteral("Search")},
        // Browsers whose ids and names hold no browser needle (GNOME Web is "org.gnome.Epiphany").
        {QStringLiteral("org.gnome.epiphany"), QStringLiteral("Browser")},
        {QStringLiteral("epiphany"), QStringLiteral("Browser")},
        {QStringLiteral("librewolf"), QStringLiteral("Browser")},
        {QStringLiteral("io.gitlab.librewolf-community"), QStringLiteral("Browser")},
    };
    return applications;
}

// No application, or one that neither table recognises, gives no tag, and the callers then show
// the generic symbol and add no hint.
std::optional<QString> TextMode::tag(const std::optional<RunningApplication>& app)
{
    if (!app)
        return std::nullopt;
    // value_or turns a missing identity or name into an empty string, so both passes run the same
    // way. toLower lets the lower-case tables match any casing of the original.
    const QString identity = app->bundleIdentifier.value_or(QString()).toLower();
    const QString name = app->localizedName.value_or(QString()).toLower();
    // The identity is tried before the name, so an application whose id and name map to different
    // entries takes the id's tag. An absent identity or name is skipped rather than looked up
    // whole.
    for (const QString& key : {identity, name})
        if (const auto known = linuxApplications().constFind(key); !key.isEmpty() && known != linuxApplications().constEnd())
            return *known;
    // Reached only when no whole match was found. Each needle is tested as a substring of both
    // strings, so "mail" matches a window class such as "xyzmailclient", and the first tag in
    // appTags() order wins.
    for (const AppTag& entry : appTags())
        for (const QString& needle : entry.needles)
            if (identity.contains(needle) || name.contains(needle))
                return entry.tag;
    return std::nullopt;
}

// Looks up the tag in a table built once. It also accepts Shopping and Finance, which only a
// caller that supplies its own tag can pass. Any other string, including an application name, gets
// "text.cursor".
QString TextMode::icon(const QString& tag)
{
    static const QHash<QString, QString> symbols{
        {QStringLiteral("Email"), QStringLiteral("envelope.fill")},
        {QStringLiteral("Message"), QStringLiteral("message.fill")},
        {QStringLiteral("Social"), QStringLiteral("person.2.fill")},
        {QStringLiteral("Notes"), QStringLiteral("note.text")},
        {QStringLiteral("Docs"), QStringLiteral("doc.text.fill")},
        {QStringLiteral("Spreadsheet"), QStringLiteral("tablecells.fill")},
        {QStringLiteral("Slides"), QStringLiteral("rectangle.on.rectangle.angled")},
        {QStringLiteral("Design"), QStringLiteral("paintbrush.pointed.fill")},
        {QStringLiteral("Tasks"), QStringLiteral("checklist")},
        {QStringLiteral("Video"), QStringLiteral("play.rectangle.fill")},
        {QStringLiteral("Music"), QStringLiteral("music.note")},
        {QStringLiteral("Search"), QStringLiteral("magnifyingglass")},
        {QStringLiteral("Shopping"), QStringLiteral("cart.fill")},
        {QStringLiteral("Finance"), QStringLiteral("dollarsign.circle.fill")},
        {QStringLiteral("Chat"), QStringLiteral("bubble.left.and.bubble.right.fill")},
        {QStringLiteral("Browser"), QStringLiteral("globe")},
    };
    return symbols.value(tag, QStringLiteral("text.cursor"));
}

// Only four tags produce a hint: Music, Shopping, Finance and Video. Every other tag, and no tag
// at all, gives nothing, so the cleanup prompt gains a sentence only where names and figures must
// survive as spoken. The comparisons are exact and case-sensitive, so the tag must be spelled as
// it is in the tables.
std::optional<QString> TextMode::domainHint(const std::optional<QString>& tag)
{
    if (!tag)
        return std::nullopt;
    if (*tag == QLatin1String("Music"))
        return QStringLiteral(
            "This was dictated on a music service, so names of artists, albums and tracks are likely. Keep them "
            "exactly as spoken — never replace an unfamiliar name with a familiar word.");
    if (*tag == QLatin1String("Shopping"))
        return QStringLiteral(
            "This was dictated on a shopping site, so brand and product names, sizes and quantities are likely. "
            "Keep them exactly as spoken, including model numbers.");
    if (*tag == QLatin1String("Finance"))
        return QStringLiteral(
            "This was dictated on a banking or payments site, so names, reference codes and amounts are likely. "
            "Keep every figure and name exactly as spoken — never round, reword or reformat an amount.");
    if (*tag == QLatin1String("Video"))
        return QStringLiteral(
            "This was dictated on a video service, so titles and channel names are likely. Keep them exactly as "
            "spoken.");
    return std::nullopt;
}
