/*
 * Tests how the vocabulary settings section shows, lays out and deletes learned words. The static
 * helpers `VocabularyRows` (kind, badge, row layout) and `SectionText` (eliding, prefixes) are
 * checked directly on values. The fixture writes `vocabulary.json` into a temporary directory and
 * builds a `LocalVocabularyStore` over it. The section reads the store only once shown, so each
 * widget test calls `showAndLoad` before asserting. Deletions are made by clicking the computed
 * trash rectangle, then checked both in the section and in a fresh store reading the same file.
 */
#include "QtPrinters.h"
#include "core/JsonFile.h"
#include "text/LocalVocabularyStore.h"
#include "ui/settings/VocabularySection.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListView>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace {

// Fills only the fields the tests read; the source defaults to `learnedSource`, so most entries
// count as learned unless the last argument says otherwise.
VocabularyEntry entry(const QString& id, const QString& original, const QString& corrected, double confidence,
    const QString& source = VocabularyEntry::learnedSource)
{
    VocabularyEntry e;
    e.id = id;
    e.original = original;
    e.corrected = corrected;
    e.confidence = confidence;
    e.source = source;
    return e;
}

TEST(VocabularyRows, BadgeAndKindOfEachEntry)
{
    struct Case {
        VocabularyEntry entry;
        bool learned;
        QString badge;
    };
    // Learned entries show their confidence as a count, with no rounding up: 2.0 shows "2x" and
    // -2.5 shows "-2x". Values beyond `int` clamp to its limits, and NaN or infinity show "0x".
    // Other entries show "Ready" from a confidence of 1.0 upward (E, G) and "Learning" below it (D
    // at 0.5, F at 0.99).
    const QList<Case> cases{
        {entry("A", "cooper netties", "Kubernetes", 3), true, "3x"},
        {entry("B", "teh", "the", 2.0), true, "2x"},
        {entry("C", "jira", "Jira", 2.9), false, "Ready"},  // only the case differs: a plain term
        {entry("D", "postgres", "Postgres", 0.5), false, "Learning"},
        {entry("E", "Kiv", "Kiv", 1.0, "seed"), false, "Ready"},
        {entry("F", "Kiv", "KIV", 0.99, "seed"), false, "Learning"},
        {entry("G", "okta", "Octa", 2.99, "Learned"), false, "Ready"},  // the source is compared exactly
        {entry("H", "x", "y", 1e300), true, "2147483647x"},
        {entry("I", "x", "y", -1e300), true, "-2147483648x"},
        {entry("J", "x", "y", std::numeric_limits<double>::quiet_NaN()), true, "0x"},
        {entry("K", "x", "y", std::numeric_limits<double>::infinity()), true, "0x"},
        {entry("L", "x", "y", -std::numeric_limits<double>::infinity()), true, "0x"},
        {entry("M", "x", "y", -2.5), true, "-2x"},
    };
    for (const Case& c : cases) {
        // Labels a failing assertion with the entry id, since every case runs inside the same
        // loop.
        SCOPED_TRACE(c.entry.id.toStdString());
        EXPECT_EQ(VocabularyRows::isLearnedCorrection(c.entry), c.learned);
        EXPECT_EQ(VocabularyRows::badgeText(c.entry), c.badge);
    }
}

TEST(VocabularyRows, LongAndRightToLeftTextsStayInsideTheRow)
{
    const QRectF row(0, 0, 600, VocabularyRows::rowHeight);
    // Each side has 100000 characters, far wider than the 600-pixel row, so the layout must share
    // the space rather than size each part to its text.
    const VocabularyEntry longPair = entry("A", QString(100000, QLatin1Char('o')), QString(100000, QLatin1Char('c')), 2);
    const VocabularyRows::Layout l = VocabularyRows::layout(longPair, row);
    // The five parts must run left to right without overlapping, and all of them must stay inside
    // the row.
    EXPECT_GE(l.original.left(), row.left());
    EXPECT_LE(l.original.right(), l.arrow.left());
    EXPECT_LE(l.arrow.right(), l.corrected.left());
    EXPECT_LE(l.corrected.right(), l.badge.left());
    EXPECT_LE(l.badge.right(), l.trash.left());
    EXPECT_LE(l.trash.right(), row.right());
    // Both long sides keep a fair share.
    EXPECT_GT(l.original.width(), 100);
    EXPECT_GT(l.corrected.width(), 100);

    // Eliding to the width the layout gave must cut the text well short and end with U+2026, the
    // horizontal ellipsis.
    const QString shown = SectionText::elided(longPair.original, SectionFonts::body(), l.original.width());
    EXPECT_LT(shown.size(), 200);
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));

    // Elided to 200 pixels, the Hebrew text must still read right to left, so the cut must keep
    // its leading strong characters.
    const QString hebrew = QStringLiteral("שלום עולם ") .repeated(2000);
    const QString cut = SectionText::elided(hebrew, SectionFonts::body(), 200);
    EXPECT_TRUE(cut.isRightToLeft());
    EXPECT_LT(cut.size(), 100);
}

// The limit counts UTF-16 units, and the prefix keeps whole characters only. "a" plus a face needs
// 3 units, so a limit of 2 keeps "a" alone. Each flag needs 4 units, yet limits of 1 and 3 still
// return the first flag whole, so the first character is kept even when it is longer than the
// limit. A limit of 6 stops before the second flag, and 8 fits both.
TEST(SectionText, PrefixNeverSplitsACharacter)
{
    const QString faces = QStringLiteral("a😀😀😀");  // each face is two UTF-16 units
    EXPECT_EQ(SectionText::displayPrefix(faces, 2), QStringLiteral("a"));
    EXPECT_EQ(SectionText::displayPrefix(faces, 3), QStringLiteral("a😀"));
    const QString flag = QStringLiteral("🇩🇪🇫🇷");  // two flags of two regional indicators each
    EXPECT_EQ(SectionText::displayPrefix(flag, 3), QStringLiteral("🇩🇪"));
    EXPECT_EQ(SectionText::displayPrefix(flag, 1), QStringLiteral("🇩🇪"));
    EXPECT_EQ(SectionText::displayPrefix(flag, 6), QStringLiteral("🇩🇪"));
    EXPECT_EQ(SectionText::displayPrefix(flag, 8), flag);
    EXPECT_EQ(SectionText::displayPrefix(QStringLiteral("short"), 100), QStringLiteral("short"));
}

class VocabularySectionTest : public ::testing::Test {
protected:
    // Holds `vocabulary.json` for the store; it is removed with the fixture, so the tests don't
    // share files.
    QTemporaryDir dir;

    // Writes the entries through their own JSON form, so the store reads them exactly as it would
    // read a saved file.
    void writeEntries(const QList<VocabularyEntry>& entries)
    {
        QJsonArray array;
        for (const VocabularyEntry& e : entries)
            array.append(e.toJson());
        ASSERT_TRUE(JsonFile::writeBytes(dir.filePath("vocabulary.json"), QJsonDocument(array).toJson()));
    }
    // Reads the file through a new store, showing what was persisted rather than what the section
    // holds in memory.
    QStringList idsOnDisk() const
    {
        LocalVocabularyStore fresh(dir.path());
        QStringList ids;
        for (const VocabularyEntry& e : fresh.entries())
            ids << e.id;
        return ids;
    }
    static QStringList ids(const QList<VocabularyEntry>& entries)
    {
        QStringList out;
        for (const VocabularyEntry& e : entries)
            out << e.id;
        return out;
    }
    // Processing events after `show()` lets the load that showing triggers finish before the test
    // asserts.
    static void showAndLoad(VocabularySection& section)
    {
        section.resize(620, 480);
        section.show();
        QCoreApplication::processEvents();
    }
    static QWidget* empty(VocabularySection& section) { return section.findChild<QWidget*>("emptyState"); }
    // Runs the row layout on the row's on-screen rectangle to find the trash symbol's center, so
    // the click lands on it whatever the texts' widths. Processing events afterwards lets the
    // deletion take effect.
    static void clickTrash(VocabularySection& section, int row)
    {
        QListView* list = section.list();
        const QModelIndex index = list->model()->index(row, 0);
        // The layout depends on the entry's texts, so the entry is taken from the model row
        // itself.
        const auto e = index.data(VocabularyListModel::EntryRole).value<VocabularyEntry>();
        const QRect rect = list->visualRect(index);
        const QPoint at = VocabularyRows::layout(e, QRectF(rect)).trash.center().toPoint();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
    }
};

TEST_F(VocabularySectionTest, EmptyStoreShowsTheEmptyState)
{
    LocalVocabularyStore store(dir.path());
    VocabularySection section(store, Theme::theme(ThemeID::kiv), false);
    showAndLoad(section);
    ASSERT_NE(empty(section), nullptr);
    EXPECT_TRUE(empty(section)->isVisible());
    EXPECT_FALSE(section.list()->isVisible());
    EXPECT_EQ(section.findChild<QLabel*>("emptyStateTitle")->text(), "No Learned Words");
    EXPECT_EQ(section.findChild<QLabel*>("emptyStateDescription")->text(),
        "Kiv learns words on-device when you correct transcriptions — nothing is sent anywhere.");
    EXPECT_EQ(empty(section)->property("symbol").toString(), "textformat.abc");
}

// The store already holds two entries, but the section must show none of them until it appears.
TEST_F(VocabularySectionTest, ListsTheStoreInOrderOnlyOnceShown)
{
    writeEntries({entry("A", "cooper netties", "Kubernetes", 3), entry("B", "jira", "Jira", 0.5, "seed")});
    LocalVocabularyStore store(dir.path());
    VocabularySection section(store, Theme::theme(ThemeID::ocean), true);
    // Nothing is read before the section appears.
    EXPECT_TRUE(section.vocabulary().isEmpty());
    showAndLoad(section);
    EXPECT_EQ(ids(section.vocabulary()), ids(store.entries()));
    EXPECT_TRUE(section.list()->isVisible());
    EXPECT_EQ(section.list()->model()->rowCount(), 2);
    // Words learned meanwhile wait for the next visit.
    store.savePreferred(QStringLiteral("Grafana"), QStringLiteral("griffon"));
    // Even after pending events run, the row count stays at 2.
    QCoreApplication::processEvents();
    EXPECT_EQ(section.list()->model()->rowCount(), 2);
}

TEST_F(VocabularySectionTest, DeletingRemovesEveryEntryWithTheIdFromListAndFile)
{
    // Rows 0 and 2 share the id "A", so one click on row 0 must remove both of them.
    writeEntries({entry("A", "teh", "the", 2), entry("B", "okta", "Okta", 1), entry("A", "recieve", "receive", 4),
        entry("C", "grafana", "Grafana", 3)});
    LocalVocabularyStore store(dir.path());
    VocabularySection section(store, Theme::theme(ThemeID::kiv), false);
    showAndLoad(section);
    ASSERT_EQ(section.list()->model()->rowCount(), 4);

    clickTrash(section, 0);
    EXPECT_EQ(ids(section.vocabulary()), (QStringList{"B", "C"}));
    EXPECT_EQ(idsOnDisk(), (QStringList{"B", "C"}));

    // A click beside the trash symbol deletes nothing.
    const QRect first = section.list()->visualRect(section.list()->model()->index(0, 0));
    // The center of the row lies away from the trash symbol, which is the click that must delete
    // nothing.
    QTest::mouseClick(section.list()->viewport(), Qt::LeftButton, {}, first.center());
    QCoreApplication::processEvents();
    EXPECT_EQ(section.vocabulary().size(), 2);

    // Deleting row 1 first keeps row 0 valid for the next click; in the opposite order, row 1
    // would no longer exist.
    clickTrash(section, 1);
    clickTrash(section, 0);
    EXPECT_TRUE(section.vocabulary().isEmpty());
    EXPECT_TRUE(idsOnDisk().isEmpty());
    // Once the last entry is gone, the section falls back to its empty state.
    EXPECT_TRUE(empty(section)->isVisible());
}

TEST_F(VocabularySectionTest, HugeConfidenceInTheFileShowsAClampedBadge)
{
    // Raw JSON puts confidences of ±1e300 in the file. These are valid doubles but far outside
    // `int`.
    ASSERT_TRUE(JsonFile::writeBytes(dir.filePath("vocabulary.json"),
        QByteArrayLiteral("[{\"id\":\"A\",\"original\":\"teh\",\"corrected\":\"the\",\"confidence\":1e300,"
                          "\"timesApplied\":0,\"createdAt\":0,\"updatedAt\":0,\"source\":\"learned\"},"
                          "{\"id\":\"B\",\"original\":\"kiv\",\"corrected\":\"Kev\",\"confidence\":-1e300,"
                          "\"timesApplied\":0,\"createdAt\":0,\"updatedAt\":0,\"source\":\"learned\"}]")));
    LocalVocabularyStore store(dir.path());
    VocabularySection section(store, Theme::theme(ThemeID::kiv), false);
    showAndLoad(section);
    QStringList badges;
    for (const VocabularyEntry& e : section.vocabulary())
        badges << VocabularyRows::badgeText(e);
    EXPECT_EQ(badges, (QStringList{"2147483647x", "-2147483648x"}));
    // Rendering the whole section checks that painting rows with these clamped badges produces an
    // image.
    EXPECT_FALSE(section.grab().isNull());
}

TEST_F(VocabularySectionTest, ANumberBeyondADoubleLeavesTheSectionEmpty)
{
    // The reader refuses such a file; the section shows its empty state rather than anything made up.
    ASSERT_TRUE(JsonFile::writeBytes(dir.filePath("vocabulary.json"),
        QByteArrayLiteral("[{\"id\":\"A\",\"original\":\"teh\",\"corrected\":\"the\",\"confidence\":1e400,"
                          "\"timesApplied\":0,\"createdAt\":0,\"updatedAt\":0,\"source\":\"learned\"}]")));
    LocalVocabularyStore store(dir.path());
    VocabularySection section(store, Theme::theme(ThemeID::kiv), false);
    showAndLoad(section);
    EXPECT_TRUE(section.vocabulary().isEmpty());
    EXPECT_TRUE(empty(section)->isVisible());
}

TEST_F(VocabularySectionTest, TenThousandEntriesWithLongAndRightToLeftTextsOpen)
{
    QList<VocabularyEntry> many;
    for (int i = 0; i < 10000; ++i)
        many << entry(QStringLiteral("ID-%1").arg(i), QStringLiteral("heard %1").arg(i), QStringLiteral("word %1").arg(i), i % 5);
    // The first two rows are replaced with a 100000-character pair and a right-to-left pair with
    // combining marks, so the top of the list paints the hardest texts.
    many[0] = entry("LONG", QString(100000, QLatin1Char('x')), QString(100000, QLatin1Char('y')), 2);
    many[1] = entry("RTL", QStringLiteral("שלום"), QStringLiteral("שָׁלוֹם עולם"), 3);
    writeEntries(many);
    LocalVocabularyStore store(dir.path());
    VocabularySection section(store, Theme::theme(ThemeID::grape), true);
    showAndLoad(section);
    EXPECT_EQ(section.list()->model()->rowCount(), 10000);
    // Painting the first rows and the last ones works through the long texts.
    const QImage top = section.grab().toImage();
    EXPECT_FALSE(top.isNull());
    // Scrolling to the bottom makes the next grab paint the last rows, and it leaves row 9999 on
    // screen for the trash click.
    section.list()->scrollToBottom();
    EXPECT_FALSE(section.grab().toImage().isNull());
    clickTrash(section, 9999);
    // Row 9999 has a unique id, so deleting it removes exactly one row.
    EXPECT_EQ(section.list()->model()->rowCount(), 9999);
}

}  // namespace
