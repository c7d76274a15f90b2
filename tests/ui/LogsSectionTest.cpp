/*
 * Tests for the dictation log settings section. They cover the pure row helpers (confidence
 * colour, placeholder and count texts, and text measurement with a six-line clamp), the
 * relative-age formatter, and the LogsSection widget driven through a real log file. The fixture
 * writes entries as a JSON array into a temporary directory before a TranscriptionLog is built on
 * that path. It then shows the section at a fixed size and flushes events so the section loads and
 * lays out. Widget tests reach into the section by object name and through list(), entries(),
 * clearConfirmation() and expansion(), and they drive animations by setting their time rather than
 * waiting.
 */
#include "QtPrinters.h"
#include "core/JsonFile.h"
#include "core/ReferenceClock.h"
#include "system/TranscriptionLog.h"
#include "ui/settings/LogsSection.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantAnimation>
#include <gtest/gtest.h>
#include <limits>

namespace {

using Unit = RelativeAgeFormatter::Unit;
using Offset = RelativeAgeFormatter::Offset;

TEST(LogRows, ConfidenceColours)
{
    // Colours come from the kiv theme in light mode, so the expected values are this palette's own
    // fields.
    const SectionPalette palette = SectionPalette::from(Theme::theme(ThemeID::kiv), false);
    // Bands: above −0.3 is success, from −0.3 down to just above −0.5 is warning, and −0.5 and
    // below is danger. The exact values −0.3 and −0.5 fall into the lower band, NaN counts as
    // danger and a positive value as success.
    const QList<std::pair<double, QColor>> cases{
        {0.0, palette.success},
        {-0.29, palette.success},
        {-0.3, palette.warning},
        {-0.49, palette.warning},
        {-0.5, palette.danger},
        {-3.0, palette.danger},
        {std::numeric_limits<double>::quiet_NaN(), palette.danger},
        {5.0, palette.success},
    };
    for (const auto& [confidence, colour] : cases)
        EXPECT_EQ(LogRows::confidenceColor(confidence, palette), colour) << confidence;
    // If the palette colours were not distinct, the cases above could pass even when the wrong
    // band was picked.
    EXPECT_NE(palette.success, palette.warning);
    EXPECT_NE(palette.warning, palette.danger);
}

TEST(LogRows, TextsAndCount)
{
    // An empty text is shown as an em dash so a row never looks blank.
    EXPECT_EQ(LogRows::shownText(""), "—");
    EXPECT_EQ(LogRows::shownText("hello"), "hello");
    EXPECT_EQ(LogRows::countText(3), "3 dictations");
    // Only a count of exactly one takes the singular.
    EXPECT_EQ(LogRows::countText(1), "1 dictation");
    EXPECT_EQ(LogRows::countText(200), "200 dictations");
}

TEST(RelativeAge, LargestWholeUnit)
{
    // A date in the middle of a month, local time, so that calendar months are unambiguous.
    const double now = ReferenceClock::fromUnix(QDateTime(QDate(2026, 5, 15), QTime(12, 0)).toSecsSinceEpoch());
    // Whole days in seconds, 86 400 each.
    const auto daysAgo = [&](double days) { return now - days * 86400; };
    // Each boundary sits one step either side of a unit change: 59 s stays seconds, 60 s becomes
    // one minute, 86 399 s is still 23 hours and 7 days becomes a week. Values truncate toward
    // zero, so 0.4 s gives 0 and 6.9 days gives 6. A full calendar month back gives one month, but
    // one minute short of it gives only four weeks, and a year versus eleven months works the same
    // way. A future date gives a positive count (125 s gives 2 minutes), and NaN gives zero
    // seconds.
    const QList<std::pair<double, Offset>> cases{
        {now, {Unit::second, 0}},
        {now - 0.4, {Unit::second, 0}},
        {now - 59, {Unit::second, -59}},
        {now - 60, {Unit::minute, -1}},
        {now - 3599, {Unit::minute, -59}},
        {now - 3600, {Unit::hour, -1}},
        {now - 86399, {Unit::hour, -23}},
        {daysAgo(1), {Unit::day, -1}},
        {daysAgo(6.9), {Unit::day, -6}},
        {daysAgo(7), {Unit::week, -1}},
        {daysAgo(29), {Unit::week, -4}},
        {ReferenceClock::fromUnix(QDateTime(QDate(2026, 4, 15), QTime(12, 0)).toSecsSinceEpoch()), {Unit::month, -1}},
        {ReferenceClock::fromUnix(QDateTime(QDate(2026, 4, 15), QTime(12, 1)).toSecsSinceEpoch()), {Unit::week, -4}},
        {ReferenceClock::fromUnix(QDateTime(QDate(2025, 5, 15), QTime(12, 0)).toSecsSinceEpoch()), {Unit::year, -1}},
        {ReferenceClock::fromUnix(QDateTime(QDate(2025, 5, 16), QTime(12, 0)).toSecsSinceEpoch()), {Unit::month, -11}},
        {now + 125, {Unit::minute, 2}},  // a clock set back: the entry lies ahead
        {std::numeric_limits<double>::quiet_NaN(), {Unit::second, 0}},
    };
    for (int i = 0; i < cases.size(); ++i) {
        const auto& [date, expected] = cases.at(i);
        // The unit is compared as an int so a mismatch prints as a number.
        const Offset got = RelativeAgeFormatter::offset(date, now);
        EXPECT_EQ(int(got.unit), int(expected.unit)) << "case " << i;
        EXPECT_EQ(got.value, expected.value) << "case " << i;
    }
    // Absurd dates from a damaged file still give some year count and a text, never a crash.
    EXPECT_EQ(RelativeAgeFormatter::offset(-1e300, now).unit, Unit::year);
    EXPECT_FALSE(RelativeAgeFormatter(QStringLiteral("en")).text(-1e300, now).isEmpty());
}

TEST(RelativeAge, WordedByIcuInAbbreviatedUnits)
{
    RelativeAgeFormatter en(QStringLiteral("en"));
    const double now = 800000000;
    // English abbreviations end in a period; a past offset reads "ago" and a future one starts
    // with "in".
    EXPECT_EQ(en.text(now - 300, now), "5 min. ago");
    EXPECT_EQ(en.text(now - 2 * 3600, now), "2 hr. ago");
    EXPECT_EQ(en.text(now - 45, now), "45 sec. ago");
    // A zero offset is worded "now" rather than as zero seconds.
    EXPECT_EQ(en.text(now, now), "now");
    EXPECT_EQ(en.text(now + 180, now), "in 3 min.");
    RelativeAgeFormatter de(QStringLiteral("de"));
    // The wording follows the locale passed to the constructor.
    EXPECT_EQ(de.text(now - 300, now), "vor 5 Min.");
}

TEST(LogRows, CollapsedTextsStopAtSixLines)
{
    const QString tenLines = QStringList({"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"}).join('\n');
    // The last argument caps the line count; 0 lays out the whole text, as the ten-line full
    // result shows.
    const auto collapsed = LogRows::measure(tenLines, SectionFonts::callout(), 260, LogRows::collapsedLines);
    const auto full = LogRows::measure(tenLines, SectionFonts::callout(), 260, 0);
    EXPECT_EQ(collapsed.lines, 6);
    EXPECT_TRUE(collapsed.clamped);
    EXPECT_EQ(full.lines, 10);
    EXPECT_FALSE(full.clamped);
    // Height grows in step with lines, so ten lines are about 10/6 the height of six.
    EXPECT_NEAR(full.height / collapsed.height, 10.0 / 6.0, 0.01);

    // A 100 000-character text measures its first lines only while collapsed.
    const QString huge = QStringLiteral("word ").repeated(20000);
    const auto hugeCollapsed = LogRows::measure(huge, SectionFonts::callout(), 260, LogRows::collapsedLines);
    EXPECT_EQ(hugeCollapsed.lines, 6);
    EXPECT_TRUE(hugeCollapsed.clamped);
    const auto hugeFull = LogRows::measure(huge, SectionFonts::callout(), 260, 0);
    // At 260 px the same text wraps to well over a thousand lines once uncapped.
    EXPECT_GT(hugeFull.lines, 1000);

    // Right-to-left text wraps and clamps the same way.
    const QString arabic = QStringLiteral("مرحبا بالعالم ").repeated(200);
    const auto rtl = LogRows::measure(arabic, SectionFonts::callout(), 260, LogRows::collapsedLines);
    EXPECT_EQ(rtl.lines, 6);
}

class LogsSectionTest : public ::testing::Test {
protected:
    // Each test gets its own directory, which is removed when the fixture is destroyed.
    QTemporaryDir dir;
    QString path() const { return dir.filePath("transcription-log.json"); }

    // createdAt defaults to one shared moment, so entries built without it tie on time.
    static TranscriptionLogEntry entry(const QString& id, const QString& mode, const QString& captured,
        const QString& output, double confidence, double createdAt = 800000000)
    {
        return {id, createdAt, mode, captured, output, confidence};
    }
    // Writes the file before any TranscriptionLog reads it. ASSERT_TRUE inside this void helper
    // returns only from the helper, not from the calling test.
    void writeLog(const QList<TranscriptionLogEntry>& entries)
    {
        QJsonArray array;
        for (const auto& e : entries)
            array.append(e.toJson());
        ASSERT_TRUE(JsonFile::writeBytes(path(), QJsonDocument(array).toJson()));
    }
    // Processing events after show lets the section load the log and lay out its children before
    // any visibility check.
    static void show(LogsSection& section)
    {
        section.resize(620, 500);
        section.show();
        QCoreApplication::processEvents();
    }
};

TEST_F(LogsSectionTest, EmptyLogShowsOnlyTheEmptyState)
{
    TranscriptionLog log(path());
    LogsSection section(log, Theme::theme(ThemeID::kiv), true);
    show(section);
    // With no entries only the empty state shows; the count, clear button and list stay hidden.
    EXPECT_TRUE(section.findChild<QWidget*>("emptyState")->isVisible());
    EXPECT_FALSE(section.findChild<QLabel*>("logCount")->isVisible());
    EXPECT_FALSE(section.findChild<QPushButton*>("clearLogs")->isVisible());
    EXPECT_FALSE(section.list()->isVisible());
    EXPECT_EQ(section.findChild<QLabel*>("emptyStateTitle")->text(), "No Dictations Yet");
    EXPECT_EQ(section.findChild<QLabel*>("emptyStateDescription")->text(),
        "Kiv logs each dictation on-device — what Whisper captured and what was inserted — so you can review "
        "accuracy. Nothing is sent anywhere.");
    // The symbol name travels as a dynamic property on the empty-state widget.
    EXPECT_EQ(section.findChild<QWidget*>("emptyState")->property("symbol").toString(), "doc.text.magnifyingglass");
}

TEST_F(LogsSectionTest, CountAndRowsNewestFirst)
{
    // All three share the default createdAt, so the expected order C, B, A is the order written to
    // the file.
    writeLog({entry("C", "Formal", "c", "C.", -0.1), entry("B", "", "b", "", -0.4), entry("A", "Plain", "a", "A", -0.9)});
    TranscriptionLog log(path());
    LogsSection section(log, Theme::theme(ThemeID::kiv), false);
    // The section has no entries until it is shown.
    EXPECT_TRUE(section.entries().isEmpty());
    show(section);
    EXPECT_EQ(section.findChild<QLabel*>("logCount")->text(), "3 dictations");
    ASSERT_EQ(section.list()->model()->rowCount(), 3);
    QStringList ids;
    for (const auto& e : section.entries())
        ids << e.id;
    EXPECT_EQ(ids, (QStringList{"C", "B", "A"}));
    // grab() renders the widget to a pixmap; a null result would mean painting failed.
    EXPECT_FALSE(section.grab().isNull());
}

TEST_F(LogsSectionTest, ClearAsksFirstAndCancelKeepsEverything)
{
    writeLog({entry("A", "Plain", "a", "A", 0), entry("B", "Vivid", "b", "B", 0)});
    TranscriptionLog log(path());
    LogsSection section(log, Theme::theme(ThemeID::kiv), false);
    show(section);
    // A byte snapshot lets the cancel path be checked against the file itself, not only the
    // in-memory log.
    const QByteArray before = JsonFile::readBytes(path()).value_or(QByteArray());

    // The button only opens a dialog; nothing is removed before confirmation.
    QTest::mouseClick(section.findChild<QPushButton*>("clearLogs"), Qt::LeftButton);
    QMessageBox* box = section.clearConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(section.showClearConfirm());
    EXPECT_EQ(box->text(), "Clear all dictation logs?");
    EXPECT_EQ(box->informativeText(),
        "This removes the on-device history of what was captured and inserted. This can't be undone.");
    // A second press does not stack another dialog.
    QTest::mouseClick(section.findChild<QPushButton*>("clearLogs"), Qt::LeftButton);
    // The dialog is a child of the section, so counting QMessageBox children would reveal a second
    // one.
    EXPECT_EQ(section.findChildren<QMessageBox*>().size(), 1);

    box->findChild<QPushButton*>("cancelClearLogs")->click();
    // Clicking a button closes the box, and the posted deferred deletes must run before
    // showClearConfirm() reports false.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(section.showClearConfirm());
    EXPECT_EQ(section.entries().size(), 2);
    EXPECT_EQ(log.entries().size(), 2);
    // Cancel leaves the file exactly as it was, byte for byte.
    EXPECT_EQ(JsonFile::readBytes(path()).value_or(QByteArray()), before);

    QTest::mouseClick(section.findChild<QPushButton*>("clearLogs"), Qt::LeftButton);
    section.clearConfirmation()->findChild<QPushButton*>("confirmClearLogs")->click();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(section.showClearConfirm());
    EXPECT_TRUE(section.entries().isEmpty());
    EXPECT_TRUE(log.entries().isEmpty());
    // A fresh TranscriptionLog on the same path shows the clear reached the file, not just memory.
    EXPECT_TRUE(TranscriptionLog(path()).entries().isEmpty());
    EXPECT_TRUE(section.findChild<QWidget*>("emptyState")->isVisible());
}

TEST_F(LogsSectionTest, TapExpandsAndCollapsesARow)
{
    // Ten lines exceed the six-line collapsed clamp by four, which is the growth expected on
    // expansion.
    const QString tenLines = QStringList({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}).join('\n');
    writeLog({entry("A", "Casual", tenLines, "", -0.2)});
    TranscriptionLog log(path());
    LogsSection section(log, Theme::theme(ThemeID::forest), true);
    show(section);
    QListView* list = section.list();
    const QModelIndex index = list->model()->index(0, 0);
    const int collapsed = list->visualRect(index).height();
    // The layout is computed for the collapsed state at the viewport's width, matching what the
    // list draws.
    const LogRows::Layout l = LogRows::layout(section.entries().first(), list->viewport()->width(), false);
    const QFontMetricsF metrics(SectionFonts::callout());
    // Six lines of the callout font, within 6 px for leading and rounding.
    EXPECT_NEAR(l.capturedText.height(), 6 * metrics.height(), 6);
    // The empty output is shown as a dash: one line.
    EXPECT_NEAR(l.outputText.height(), metrics.height(), 2);

    // The row opens over the animation's time, eased at both ends.
    const auto heightAt = [&](int ms) {
        // Setting the time directly and forcing a layout samples the row height at that moment
        // without any real waiting.
        section.expansion()->setCurrentTime(ms);
        list->doItemsLayout();
        return list->visualRect(index).height();
    };
    // A click on the row's centre toggles its ExpandedRole and starts the expansion animation.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
    EXPECT_TRUE(index.data(LogListModel::ExpandedRole).toBool());
    ASSERT_NE(section.expansion(), nullptr);
    // 150 ms is also the time used for the fully expanded sample below.
    EXPECT_EQ(section.expansion()->duration(), 150);
    const int early = heightAt(15);
    const int half = heightAt(75);
    const int expanded = heightAt(150);
    EXPECT_NEAR(expanded - collapsed, 4 * metrics.height(), 8);
    EXPECT_GT(half, collapsed);
    EXPECT_LT(half, expanded);
    EXPECT_NEAR(half, (collapsed + expanded) / 2.0, 2);
    // At 15 ms, a tenth of the duration, the row must have grown less than a quarter of its
    // half-way growth plus one pixel for rounding.
    EXPECT_LT(early - collapsed, (half - collapsed) / 4 + 1);
    // Reaching 150 ms ends the animation; once its deferred delete runs, the section no longer
    // holds it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(section.expansion(), nullptr);

    // The second click collapses the row. heightAt relies on this click having started a new
    // animation, which it drives to its end.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
    EXPECT_FALSE(index.data(LogListModel::ExpandedRole).toBool());
    EXPECT_EQ(heightAt(150), collapsed);
}

TEST_F(LogsSectionTest, AFullLogWithHugeAndRightToLeftTextsOpens)
{
    QList<TranscriptionLogEntry> many;
    // Ten thousand entries a minute apart, with index 0 the newest. Confidences cycle from 0 down
    // to −0.7 so every colour band appears.
    for (int i = 0; i < 10000; ++i)
        many << entry(QStringLiteral("ID-%1").arg(i), "Plain", QStringLiteral("captured %1").arg(i),
            QStringLiteral("output %1").arg(i), -0.1 * (i % 8), 800000000 - i * 60);
    // The first entry gets about 110 000 characters of captured text and the second a long Hebrew
    // output.
    many[0].captured = QStringLiteral("long words ").repeated(10000);
    many[1].output = QStringLiteral("שלום עולם, זה טקסט ארוך ").repeated(50);
    writeLog(many);
    TranscriptionLog log(path());
    LogsSection section(log, Theme::theme(ThemeID::graphite), false);
    show(section);
    // The model holds every entry even though the view lays its rows out in batches.
    EXPECT_EQ(section.list()->model()->rowCount(), 10000);
    EXPECT_EQ(section.findChild<QLabel*>("logCount")->text(), "10000 dictations");
    EXPECT_FALSE(section.grab().isNull());
    // Expanding the huge entry lays all of it out.
    QListView* list = section.list();
    const QModelIndex first = list->model()->index(0, 0);
    // The list lays its rows out in batches; a person clicks once it has.
    for (int i = 0; i < 500 && list->indexAt(list->visualRect(first).center()) != first; ++i)
        QTest::qWait(5);
    // Polling up to 500 × 5 ms gives batched layout time to reach the first row before the click.
    ASSERT_EQ(list->indexAt(list->visualRect(first).center()), first);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(first).center());
    ASSERT_NE(section.expansion(), nullptr);
    // Setting the time to expandMs jumps straight to the end of the expansion.
    section.expansion()->setCurrentTime(LogsSection::expandMs);
    list->doItemsLayout();
    // More than 2000 px shows the whole huge text was laid out, not just the six-line clamp.
    EXPECT_GT(list->visualRect(first).height(), 2000);
    EXPECT_FALSE(section.grab().isNull());
}

}  // namespace
