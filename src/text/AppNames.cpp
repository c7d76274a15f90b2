/*
 * Maps a dictated phrase to a known application name. Each catalog name and alias is normalized to
 * a key of lowercase letters and digits, and all keys are gathered into one lookup index that is
 * built on first use. snap tries an exact key match first and then falls back to nearMiss.
 * nearMiss accepts a key one character-edit away, but only when every key that close belongs to
 * the same application. Edits are counted in user-perceived characters (graphemes), so an accented
 * letter made of several code points counts as one.
 */
#include "text/AppNames.h"

#include "text/TextKit.h"

#include <QHash>
#include <algorithm>

namespace AppNames {

const QList<Entry>& catalog()
{
    // Each name and each alias becomes a key through normalize. When two of them normalize to the
    // same key, the one inserted later in this order is the one kept in the index.
    static const QList<Entry> entries {
        { QStringLiteral("Safari"), {  } },
        { QStringLiteral("Mail"), {  } },
        { QStringLiteral("Messages"), {  } },
        { QStringLiteral("Calendar"), {  } },
        { QStringLiteral("Notes"), {  } },
        { QStringLiteral("Reminders"), {  } },
        { QStringLiteral("Finder"), {  } },
        { QStringLiteral("Preview"), {  } },
        { QStringLiteral("Terminal"), {  } },
        { QStringLiteral("Xcode"), { QStringLiteral("x code") } },
        { QStringLiteral("Keynote"), {  } },
        { QStringLiteral("Pages"), {  } },
        { QStringLiteral("Numbers"), {  } },
        { QStringLiteral("Photos"), {  } },
        { QStringLiteral("Music"), {  } },
        { QStringLiteral("Podcasts"), {  } },
        { QStringLiteral("Maps"), {  } },
        { QStringLiteral("Contacts"), {  } },
        { QStringLiteral("FaceTime"), { QStringLiteral("face time") } },
        { QStringLiteral("System Settings"), { QStringLiteral("system preferences"), QStringLiteral("settings") } },
        { QStringLiteral("Activity Monitor"), {  } },
        { QStringLiteral("Disk Utility"), {  } },
        { QStringLiteral("Font Book"), {  } },
        { QStringLiteral("Screenshot"), {  } },
        { QStringLiteral("Shortcuts"), {  } },
        { QStringLiteral("TextEdit"), { QStringLiteral("text edit") } },
        { QStringLiteral("QuickTime Player"), { QStringLiteral("quicktime"), QStringLiteral("quick time") } },
        { QStringLiteral("Google Chrome"), { QStringLiteral("chrome") } },
        { QStringLiteral("Arc"), {  } },
        { QStringLiteral("Firefox"), {  } },
        { QStringLiteral("Brave Browser"), { QStringLiteral("brave") } },
        { QStringLiteral("Microsoft Edge"), { QStringLiteral("edge") } },
        { QStringLiteral("Opera"), {  } },
        { QStringLiteral("Vivaldi"), {  } },
        { QStringLiteral("Orion"), {  } },
        { QStringLiteral("Zen Browser"), { QStringLiteral("zen") } },
        { QStringLiteral("Slack"), { QStringLiteral("slac") } },
        { QStringLiteral("Discord"), {  } },
        { QStringLiteral("Zoom"), {  } },
        { QStringLiteral("Microsoft Teams"), { QStringLiteral("teams") } },
        { QStringLiteral("Telegram"), {  } },
        { QStringLiteral("WhatsApp"), { QStringLiteral("whats app") } },
        { QStringLiteral("Signal"), {  } },
        { QStringLiteral("Skype"), {  } },
        { QStringLiteral("Messenger"), {  } },
        { QStringLiteral("Spark"), {  } },
        { QStringLiteral("Superhuman"), {  } },
        { QStringLiteral("Outlook"), {  } },
        { QStringLiteral("Thunderbird"), {  } },
        { QStringLiteral("Missive"), {  } },
        { QStringLiteral("Notion"), { QStringLiteral("notion") } },
        { QStringLiteral("Obsidian"), {  } },
        { QStringLiteral("Bear"), {  } },
        { QStringLiteral("Craft"), {  } },
        { QStringLiteral("Evernote"), {  } },
        { QStringLiteral("OneNote"), { QStringLiteral("one note") } },
        { QStringLiteral("Logseq"), { QStringLiteral("log seq") } },
        { QStringLiteral("Roam Research"), { QStringLiteral("roam") } },
        { QStringLiteral("Drafts"), {  } },
        { QStringLiteral("Ulysses"), {  } },
        { QStringLiteral("iA Writer"), { QStringLiteral("ia writer") } },
        { QStringLiteral("Scrivener"), {  } },
        { QStringLiteral("Typora"), {  } },
        { QStringLiteral("Anytype"), { QStringLiteral("any type") } },
        { QStringLiteral("Capacities"), {  } },
        { QStringLiteral("Tana"), {  } },
        { QStringLiteral("Heptabase"), { QStringLiteral("hepta base") } },
        { QStringLiteral("Reflect"), {  } },
        { QStringLiteral("Microsoft Word"), { QStringLiteral("word"), QStringLiteral("ms word") } },
        { QStringLiteral("Microsoft Excel"), { QStringLiteral("excel"), QStringLiteral("ms excel") } },
        { QStringLiteral("Microsoft PowerPoint"), { QStringLiteral("powerpoint"), QStringLiteral("power point") } },
        { QStringLiteral("LibreOffice"), { QStringLiteral("libre office") } },
        { QStringLiteral("Things"), {  } },
        { QStringLiteral("Todoist"), { QStringLiteral("to do ist") } },
        { QStringLiteral("TickTick"), { QStringLiteral("tick tick") } },
        { QStringLiteral("OmniFocus"), { QStringLiteral("omni focus") } },
        { QStringLiteral("Linear"), {  } },
        { QStringLiteral("Asana"), {  } },
        { QStringLiteral("Trello"), {  } },
        { QStringLiteral("ClickUp"), { QStringLiteral("click up") } },
        { QStringLiteral("Jira"), {  } },
        { QStringLiteral("Fantastical"), {  } },
        { QStringLiteral("Cron"), {  } },
        { QStringLiteral("Amie"), {  } },
        { QStringLiteral("Sunsama"), {  } },
        { QStringLiteral("Superlist"), { QStringLiteral("super list") } },
        { QStringLiteral("Height"), {  } },
        { QStringLiteral("Visual Studio Code"), { QStringLiteral("vs code"), QStringLiteral("the s code"), QStringLiteral("vscode"), QStringLiteral("code") } },
        { QStringLiteral("Cursor"), {  } },
        { QStringLiteral("Zed"), {  } },
        { QStringLiteral("Sublime Text"), { QStringLiteral("sublime") } },
        { QStringLiteral("IntelliJ IDEA"), { QStringLiteral("intellij"), QStringLiteral("intelli j") } },
        { QStringLiteral("PyCharm"), { QStringLiteral("pie charm") } },
        { QStringLiteral("WebStorm"), { QStringLiteral("web storm") } },
        { QStringLiteral("Android Studio"), {  } },
        { QStringLiteral("Warp"), {  } },
        { QStringLiteral("iTerm"), { QStringLiteral("i term"), QStringLiteral("iterm2") } },
        { QStringLiteral("Ghostty"), { QStringLiteral("ghosty") } },
        { QStringLiteral("GitHub Desktop"), { QStringLiteral("github") } },
        { QStringLiteral("Tower"), {  } },
        { QStringLiteral("Fork"), {  } },
        { QStringLiteral("TablePlus"), { QStringLiteral("table plus") } },
        { QStringLiteral("Postman"), {  } },
        { QStringLiteral("Docker"), {  } },
        { QStringLiteral("Proxyman"), {  } },
        { QStringLiteral("Insomnia"), {  } },
        { QStringLiteral("Figma"), { QStringLiteral("sigma"), QStringLiteral("figma") } },
        { QStringLiteral("Sketch"), {  } },
        { QStringLiteral("Canva"), { QStringLiteral("canvas") } },
        { QStringLiteral("Adobe Photoshop"), { QStringLiteral("photoshop") } },
        { QStringLiteral("Adobe Illustrator"), { QStringLiteral("illustrator") } },
        { QStringLiteral("Adobe InDesign"), { QStringLiteral("indesign"), QStringLiteral("in design") } },
        { QStringLiteral("Affinity Designer"), {  } },
        { QStringLiteral("Affinity Photo"), {  } },
        { QStringLiteral("Pixelmator Pro"), { QStringLiteral("pixelmator") } },
        { QStringLiteral("Framer"), {  } },
        { QStringLiteral("Miro"), {  } },
        { QStringLiteral("Blender"), {  } },
        { QStringLiteral("Final Cut Pro"), { QStringLiteral("final cut") } },
        { QStringLiteral("Raycast"), { QStringLiteral("ray cast") } },
        { QStringLiteral("Alfred"), {  } },
        { QStringLiteral("1Password"), { QStringLiteral("one password") } },
        { QStringLiteral("Bitwarden"), { QStringLiteral("bit warden") } },
        { QStringLiteral("Dropbox"), { QStringLiteral("drop box") } },
        { QStringLiteral("Google Drive"), {  } },
        { QStringLiteral("Spotify"), {  } },
        { QStringLiteral("VLC"), { QStringLiteral("v l c") } },
        { QStringLiteral("IINA"), { QStringLiteral("i i n a") } },
        { QStringLiteral("Rectangle"), {  } },
        { QStringLiteral("CleanShot X"), { QStringLiteral("cleanshot"), QStringLiteral("clean shot") } },
        { QStringLiteral("Bartender"), {  } },
        { QStringLiteral("Hazel"), {  } },
        { QStringLiteral("Keyboard Maestro"), {  } },
        { QStringLiteral("BetterTouchTool"), { QStringLiteral("better touch tool") } },
        { QStringLiteral("AltTab"), { QStringLiteral("alt tab") } },
        { QStringLiteral("ChatGPT"), { QStringLiteral("chat gpt"), QStringLiteral("chat g p t") } },
        { QStringLiteral("Claude"), {  } },
        { QStringLiteral("Perplexity"), {  } },
        { QStringLiteral("Ollama"), {  } },
        { QStringLiteral("LM Studio"), { QStringLiteral("lm studio") } },
        { QStringLiteral("Kiv"), {} },
    };
    return entries;
}

namespace {

// Used as the filter in normalize, so spaces, hyphens and punctuation are all dropped from keys.
bool isLetterOrNumber(char32_t c) { return TextKit::isAlphabetic(c) || TextKit::isNumeric(c); }

// A key already split into graphemes, so nearMiss does not split every catalog key on each call.
struct IndexEntry {
    QStringList characters;  // the key, one user-perceived character per item
    QString name;
};

// byKey serves exact lookups, and entries holds the same key-to-name pairs in split form for near
// matches. longestKey caps how long a phrase nearMiss will bother splitting.
struct Index {
    QHash<QString, QString> byKey;
    QList<IndexEntry> entries;
    qsizetype longestKey = 0;  // in characters
};

// Splits text into user-perceived characters: a base letter followed by a combining mark comes out
// as one item.
QStringList charactersOf(const QString& text)
{
    QStringList out;
    for (const TextKit::Range& r : TextKit::graphemes(text))
        out.append(text.mid(r.start, r.length));
    return out;
}

// Built once, on first use. entries is filled from the hash, so each key appears once and in hash
// order. nearMiss does not depend on that order, because it gives up as soon as two different
// names are close.
const Index& index()
{
    static const Index built = [] {
        Index index;
        for (const Entry& entry : catalog()) {
            index.byKey.insert(normalize(entry.name), entry.name);
            for (const QString& alias : entry.aliases)
                index.byKey.insert(normalize(alias), entry.name);
        }
        for (auto it = index.byKey.cbegin(); it != index.byKey.cend(); ++it) {
            index.entries.append(IndexEntry { charactersOf(it.key()), it.value() });
            // Measured in graphemes, the same unit nearMiss uses for the spoken key's length.
            index.longestKey = std::max(index.longestKey, index.entries.last().characters.size());
        }
        return index;
    }();
    return built;
}

// Equal, or one substitution, insertion or deletion apart.
bool withinOneEdit(const QStringList& a, const QStringList& b)
{
    // When the sizes are equal, a counts as the shorter.
    const QStringList& shorter = a.size() <= b.size() ? a : b;
    const QStringList& longer = a.size() <= b.size() ? b : a;
    qsizetype i = 0;
    // Skips the common prefix. i ends at the first mismatch, or at the end of the shorter list.
    while (i < shorter.size() && shorter[i] == longer[i])
        ++i;
    // The whole shorter list matches the start of the longer one. Example: "abc" against "abcd"
    // gives true, and "abc" against "abcde" gives false.
    if (i == shorter.size())
        return longer.size() - shorter.size() <= 1;
    // With equal sizes the mismatch is treated as a substitution and skipped in both lists;
    // otherwise it is an insertion, skipped only in the longer list. Example: "abxd" against
    // "abyd" stops at i = 2, then compares "d" with "d".
    const qsizetype skipShort = shorter.size() == longer.size() ? 1 : 0;
    // The rest must match exactly, shifted by one in the longer list. nearMiss calls this only
    // when the sizes differ by at most one.
    for (qsizetype s = i + skipShort, l = i + 1; s < shorter.size(); ++s, ++l) {
        if (shorter[s] != longer[l])
            return false;
    }
    return true;
}

}  // namespace

// Example: "A B-2" becomes "ab2". Text with no letters or digits gives an empty key.
QString normalize(const QString& text)
{
    return TextKit::filteredCharacters(TextKit::toLower(text), &isLetterOrNumber);
}

// The key should already be normalized, because it is compared with the normalized catalog keys.
std::optional<QString> nearMiss(const QString& key)
{
    // A whole sentence is no application name: skip splitting it into characters.
    const int length = TextKit::graphemeCount(key);
    // Keys under 6 graphemes are refused, since one edit changes too much of a short word. No
    // catalog key can be within one edit of a key more than one grapheme longer than the longest
    // catalog key.
    if (length < 6 || length > index().longestKey + 1)
        return std::nullopt;
    const QStringList spoken = charactersOf(key);
    std::optional<QString> found;
    for (const IndexEntry& entry : index().entries) {
        // The size filter skips the full comparison for most entries and also meets the size rule
        // that withinOneEdit relies on.
        if (qAbs(entry.characters.size() - spoken.size()) >= 2 || !withinOneEdit(spoken, entry.characters))
            continue;
        // A name reached through both its own key and an alias is still the same name, so only two
        // different names count as ambiguous.
        if (found && *found != entry.name)
            return std::nullopt;  // close to two applications: too ambiguous to change
        found = entry.name;
    }
    return found;
}

// Exact match first, then near match, and otherwise the text comes back untouched. A transcript of
// only punctuation gives an empty key and is returned as it is.
QString snap(const QString& text)
{
    const QString key = normalize(text);
    if (key.isEmpty())
        return text;
    // The catalog's spelling is returned whatever letter case or spacing the transcript used.
    if (const auto it = index().byKey.constFind(key); it != index().byKey.constEnd())
        return *it;
    return nearMiss(key).value_or(text);
}

}  // namespace AppNames
