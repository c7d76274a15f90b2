/*
 * Checks AppNames against dictated text. snap should turn loose spellings, spaced letters,
 * trailing punctuation and sound-alike phrases into the catalogue's name, and leave everything
 * else as typed. normalize should produce the key these comparisons rest on. nearMiss should guess
 * a name only from a long enough, unambiguous misspelling. The last test pins the catalogue's
 * size, its first and last entries and its alias count, and requires every name and alias to snap
 * to its own entry.
 */
#include "text/AppNames.h"

#include "QtPrinters.h"

#include <QSet>
#include <gtest/gtest.h>

TEST(AppNames, SnapsDictatedNames)
{
    // Each case pairs raw dictated text with what snap must return, and input that must stay
    // untouched expects itself.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        { "chrome", "Google Chrome" },
        { "Chrome.", "Google Chrome" },
        { "google chrome", "Google Chrome" },
        { "vs code", "Visual Studio Code" },
        { "V.S. Code", "Visual Studio Code" },
        { "the s code", "Visual Studio Code" },
        { "i term", "iTerm" },
        { "sigma", "Figma" },
        { "Pie Charm", "PyCharm" },
        { "one password", "1Password" },
        { "i i n a", "IINA" },
        { "zoom", "Zoom" },
        { "kiv", "Kiv" },
        // Near misses of six or more characters
        { "spotifi", "Spotify" },
        { "obsidan", "Obsidian" },
        { "Obsidiann", "Obsidian" },
        { "bsidian", "Obsidian" },
        // Left alone
        { "slakc", "slakc" },
        { "zom", "zom" },
        { "crafts", "crafts" },  // one edit from both Craft and Drafts
        { "open safari", "open safari" },
        { "...", "..." },
        { "", "" },
    };
    // The streamed input names the failing row, because one test body covers every case.
    for (const auto& c : cases)
        EXPECT_EQ(AppNames::snap(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected)) << c.text;
}

TEST(AppNames, NormalizeAndNearMiss)
{
    EXPECT_EQ(AppNames::normalize(QStringLiteral("Visual Studio Code")), QStringLiteral("visualstudiocode"));
    EXPECT_EQ(AppNames::normalize(QStringLiteral("CleanShot X")), QStringLiteral("cleanshotx"));
    EXPECT_EQ(AppNames::normalize(QStringLiteral("i i n a")), QStringLiteral("iina"));
    // Characters outside ASCII are kept, in lower case, while spaces, '#' and '!' are removed.
    EXPECT_EQ(AppNames::normalize(QString::fromUtf8("Caf\xC3\xA9 \xE2\x85\xA0 #1!")), QString::fromUtf8("caf\xC3\xA9\xE2\x85\xB0" "1"));

    EXPECT_EQ(AppNames::nearMiss(QStringLiteral("spotifi")), QStringLiteral("Spotify"));
    EXPECT_EQ(AppNames::nearMiss(QStringLiteral("notiion")), QStringLiteral("Notion"));
    // Six characters, one short of the name, are still enough to guess; the next row drops one
    // more and is refused.
    EXPECT_EQ(AppNames::nearMiss(QStringLiteral("spotif")), QStringLiteral("Spotify"));
    EXPECT_FALSE(AppNames::nearMiss(QStringLiteral("spoti")).has_value());  // too short to guess
    EXPECT_FALSE(AppNames::nearMiss(QStringLiteral("slakc")).has_value());
    EXPECT_FALSE(AppNames::nearMiss(QStringLiteral("sigmal")).has_value());  // Signal and Figma
    // Three changed trailing letters on a seven-letter word are too far for a guess.
    EXPECT_FALSE(AppNames::nearMiss(QStringLiteral("spotxyz")).has_value());
}

TEST(AppNames, CatalogueIsCompleteAndEveryNameFindsItself)
{
    const QList<AppNames::Entry>& catalog = AppNames::catalog();
    // The count and both ends are pinned, so adding, removing or reordering entries means updating
    // these along with the alias and key totals below.
    ASSERT_EQ(catalog.size(), 141);
    EXPECT_EQ(catalog.first().name, QStringLiteral("Safari"));
    EXPECT_EQ(catalog.last().name, QStringLiteral("Kiv"));
    QSet<QString> keys;
    int aliases = 0;
    for (const AppNames::Entry& entry : catalog) {
        keys.insert(AppNames::normalize(entry.name));
        EXPECT_EQ(AppNames::snap(entry.name), entry.name);
        for (const QString& alias : entry.aliases) {
            keys.insert(AppNames::normalize(alias));
            EXPECT_EQ(AppNames::snap(alias), entry.name) << alias.toStdString();
            ++aliases;
        }
    }
    EXPECT_EQ(aliases, 69);
    // The set keeps only distinct normalized forms, so here 141 names plus 69 aliases give 174
    // keys.
    EXPECT_EQ(keys.size(), 174);
}
