/*
 * Tests the settings view and window through Qt Test under GoogleTest. It checks that section
 * titles round-trip exactly, that sidebar rows select pages and highlight one at a time, and that
 * a focus ring follows only a keyboard choice. It also checks that the open-section notification
 * switches pages only when it carries a section, that a theme change repaints at once, and that
 * closing the window hides it. The helpers find rows by the object name "sidebarRow", read their
 * "selected" property and read the "navigationTitle" label, so the tests depend on those names in
 * the view.
 */
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "ui/settings/SettingsView.h"
#include "ui/theme/Theme.h"
#include "ui/theme/ThemeManager.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>

namespace {

class SettingsViewTest : public ::testing::Test {
protected:
    // dir must stay declared before defaults and themes: members are built in declaration order,
    // defaults takes its file path from dir and themes is built from defaults.
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("defaults.json"))};
    ThemeManager themes{defaults};

    // Returns the first sidebar row whose text equals title, or nullptr when none does; callers
    // hand the result straight to QTest.
    static QAbstractButton* row(QWidget& view, const QString& title)
    {
        for (auto* b : view.findChildren<QAbstractButton*>(QStringLiteral("sidebarRow")))
            if (b->text() == title)
                return b;
        return nullptr;
    }
    // Collects the text of each sidebar row whose "selected" property is true; an empty list means
    // nothing is highlighted.
    static QStringList highlighted(QWidget& view)
    {
        QStringList out;
        for (auto* b : view.findChildren<QAbstractButton*>(QStringLiteral("sidebarRow")))
            if (b->property("selected").toBool())
                out << b->text();
        return out;
    }
    // findChild's result is dereferenced unchecked, so a view without a "navigationTitle" label
    // ends the test run rather than failing one check.
    static QString title(QWidget& view) { return view.findChild<QLabel*>(QStringLiteral("navigationTitle"))->text(); }
};

// Titles must match exactly: a lower-case title, a trailing space and the empty string all give
// nullopt.
TEST(SettingsSections, RawValuesAreExactTitles)
{
    QStringList titles;
    for (SettingsSection s : SettingsSections::allCases())
        titles << SettingsSections::rawValue(s);
    EXPECT_EQ(titles, (QStringList{"General", "Transcription", "Vocabulary", "Logs"}));
    for (SettingsSection s : SettingsSections::allCases())
        EXPECT_EQ(SettingsSections::fromRawValue(SettingsSections::rawValue(s)), s);
    EXPECT_EQ(SettingsSections::fromRawValue("general"), std::nullopt);
    EXPECT_EQ(SettingsSections::fromRawValue("Logs "), std::nullopt);
    EXPECT_EQ(SettingsSections::fromRawValue(""), std::nullopt);
}

TEST_F(SettingsViewTest, StartsOnGeneralWithNoRowHighlightedAndRowsSelect)
{
    QList<SettingsSection> built;
    SettingsView view(themes, true);
    // The factory records each section it is asked for and returns a bare widget, so the list
    // shows exactly when pages are built.
    view.setDetailFactory([&built](SettingsSection s) {
        built << s;
        return new QWidget;
    });
    EXPECT_EQ(view.selection(), std::nullopt);
    EXPECT_EQ(title(view), "General");
    EXPECT_TRUE(highlighted(view).isEmpty());

    QTest::mouseClick(row(view, "General"), Qt::LeftButton);
    EXPECT_EQ(highlighted(view), QStringList{"General"});
    // Still the same page: not rebuilt.
    EXPECT_EQ(built, QList<SettingsSection>{SettingsSection::general});

    QTest::mouseClick(row(view, "Vocabulary"), Qt::LeftButton);
    EXPECT_EQ(highlighted(view), QStringList{"Vocabulary"});
    EXPECT_EQ(title(view), "Vocabulary");
    // The bare widget from the factory sets no "section" property, so the view itself must tag
    // each detail page with its section's title.
    EXPECT_EQ(view.detail()->property("section").toString(), "Vocabulary");
    QTest::mouseClick(row(view, "Logs"), Qt::LeftButton);
    QTest::mouseClick(row(view, "Vocabulary"), Qt::LeftButton);
    // Each visit builds a fresh page.
    EXPECT_EQ(built, (QList<SettingsSection>{SettingsSection::general, SettingsSection::vocabulary,
                         SettingsSection::logs, SettingsSection::vocabulary}));
}

// A focus ring is drawn only where the keyboard brought the focus, and only ever on the selected
// row: not on General when the window opens at another page, not on a row a click left.
TEST_F(SettingsViewTest, NoFocusRingOnARowThatIsNotTheKeyboardsChoice)
{
    const QColor ring = Theme::theme(themes.selected()).accent.resolve(false);
    // The rows drawn with a ring: pixels in the accent colour itself (a selected row's fill is
    // only a tint of it, an unselected row's text is the primary colour).
    auto ringed = [&ring](QWidget& view) {
        QStringList out;
        // A row counts as ringed when its grab shows accent-coloured pixels along its top and
        // bottom edges.
        for (auto* b : view.findChildren<QAbstractButton*>(QStringLiteral("sidebarRow"))) {
            const QImage image = b->grab().toImage();
            int hits = 0;
            for (int x = 0; x < image.width(); ++x)
                for (int y : {1, 2, 3, image.height() - 4, image.height() - 3, image.height() - 2}) {
                    const QColor c = image.pixelColor(x, y);
                    // Close means the red, green and blue differences from the ring colour sum to
                    // less than 30.
                    hits += std::abs(c.red() - ring.red()) + std::abs(c.green() - ring.green())
                            + std::abs(c.blue() - ring.blue()) < 30;
                }
            // Three pixel rows at each edge are sampled, so a 200-wide row gives 1200 samples and
            // needs more than 100 hits: a line across an edge passes, scattered pixels do not.
            if (hits > image.width() / 2)
                out << b->text();
        }
        return out;
    };

    SettingsView view(themes, false);
    view.setDetailFactory([](SettingsSection) { return new QWidget; });
    // Opening at a page other than General checks that the first row does not take a ring from the
    // window's initial focus.
    view.select(SettingsSection::transcription);  // opened at the speech model's page
    view.resize(700, 500);
    view.show();
    view.activateWindow();
    // The focus ring is only drawn in an active window; the ASSERT stops here where the platform
    // never activates it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    QCoreApplication::processEvents();
    EXPECT_TRUE(ringed(view).isEmpty()) << ringed(view).join(',').toStdString();

    QTest::mouseClick(row(view, "Vocabulary"), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(highlighted(view), QStringList{"Vocabulary"});
    EXPECT_TRUE(ringed(view).isEmpty()) << ringed(view).join(',').toStdString();

    // From the keyboard: the row chosen with Return keeps the focus and its ring.
    row(view, "Logs")->setFocus(Qt::TabFocusReason);
    // The Tab focus reason given just above is what marks the focus as the keyboard's; Return on
    // that row then selects it.
    QTest::keyClick(row(view, "Logs"), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(highlighted(view), QStringList{"Logs"});
    EXPECT_EQ(ringed(view), QStringList{"Logs"});
}

TEST_F(SettingsViewTest, OpenSectionNotificationSwitchesOnlyWithASection)
{
    SettingsView view(themes, false);
    view.select(SettingsSection::vocabulary);
    auto& center = NotificationCenter::defaultCenter();
    // Only a payload holding a SettingsSection under settingsOpenSection switches: no payload, a
    // title string, an int, and a section posted under another name all leave Vocabulary selected.
    center.post(NotificationName::settingsOpenSection);
    center.post(NotificationName::settingsOpenSection, QStringLiteral("General"));
    center.post(NotificationName::settingsOpenSection, 0);
    center.post(NotificationName::permissionsDidChange, QVariant::fromValue(SettingsSection::logs));
    EXPECT_EQ(view.selection(), SettingsSection::vocabulary);
    center.post(NotificationName::settingsOpenSection, QVariant::fromValue(SettingsSection::general));
    EXPECT_EQ(view.selection(), SettingsSection::general);
    EXPECT_EQ(title(view), "General");
    EXPECT_EQ(highlighted(view), QStringList{"General"});
}

TEST_F(SettingsViewTest, ThemeChangeRecoloursSelectedRowAtOnce)
{
    SettingsView view(themes, true);
    view.select(SettingsSection::logs);
    view.resize(880, 600);
    view.show();
    // Counts pixels in the sidebar strip, x below sidebarWidth, whose channel differences from
    // accent sum to less than 12.
    const auto accentPixels = [&view](const QColor& accent) {
        const QImage image = view.grab().toImage();
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < SettingsView::sidebarWidth; ++x)
            {
                const QColor c = image.pixelColor(x, y);
                n += std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) + std::abs(c.blue() - accent.blue()) < 12;
            }
        return n;
    };
    const QColor kiv = Theme::theme(ThemeID::kiv).accent.resolve(true);
    const QColor forest = Theme::theme(ThemeID::forest).accent.resolve(true);
    // The test expects the fresh defaults file to leave the kiv theme selected.
    EXPECT_GT(accentPixels(kiv), 0);
    themes.setSelected(ThemeID::forest);
    // No events are processed between setSelected and grab, so the repaint must follow from
    // setSelected's own call chain.
    EXPECT_EQ(accentPixels(kiv), 0);
    EXPECT_GT(accentPixels(forest), 0);
    EXPECT_EQ(highlighted(view), QStringList{"Logs"});
}

TEST_F(SettingsViewTest, WindowHidesOnCloseAndKeepsTheSection)
{
    SettingsWindow window(themes, true);
    EXPECT_EQ(window.windowTitle(), "Kiv Settings");
    EXPECT_EQ(window.size(), QSize(880, 600));
    window.show();
    QTest::mouseClick(row(window, "Logs"), Qt::LeftButton);
    // Either close() is refused or it succeeds with the window hidden; both leave it invisible,
    // and the Logs page survives a second show.
    EXPECT_TRUE(window.close() == false || !window.isVisible());
    EXPECT_FALSE(window.isVisible());
    window.show();
    EXPECT_EQ(highlighted(window), QStringList{"Logs"});
    EXPECT_EQ(title(window), "Logs");
}
}  // namespace
