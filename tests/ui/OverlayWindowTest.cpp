/*
 * Checks the overlay window that carries the dictation card: where it sits on the primary screen,
 * how resizes and drags move it, how fades end, where Escape goes, how clicks reach or pass the
 * window with and without a compositor, and how theme and appearance settings reach the card. Each
 * test builds its window through make(), which joins a fake window surface, the theme manager and
 * appearance built in SetUp, and a fake voice session. Changing that session's state or
 * transcription changes the card's content and so the window's size. The fake surface records the
 * input regions and workspace requests the window sends, so tests can read them afterwards.
 * Animations stay off unless a test turns them back on, so geometry and visibility can be checked
 * straight after each call.
 */
#include "core/UserDefaults.h"
#include "FakeDesktopAppearance.h"
#include "FakeVoiceSession.h"
#include "FakeWindowSurface.h"
#include "TestSupport.h"
#include "ui/overlay/OverlayView.h"
#include "ui/overlay/OverlayWindow.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/ThemeManager.h"

#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace {
using S = VoiceSession::State;

class OverlayWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store is a file in a fresh temporary directory, so each test starts from empty
        // settings. A light appearance makes isDark() start false, which the theme test relies on.
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("d.json")));
        defaults->setString(QStringLiteral("appearance"), QStringLiteral("light"));
        // The theme manager and appearance both read the same store, and appearance also follows
        // the fake desktop. A test can therefore switch the desktop scheme or motion setting and
        // see the card follow.
        themes = std::make_unique<ThemeManager>(*defaults);
        appearance = std::make_unique<Appearance>(*defaults, desktop);
    }
    // With compositing false the window draws opaque and clips itself with a widget mask instead
    // of an input region. The surface is kept in the fixture so tests can inspect it. A second
    // make() destroys the previous fake surface, which is why the input-region test closes its
    // first window's scope before building the second.
    std::unique_ptr<OverlayWindow> make(bool compositing)
    {
        surface = std::make_unique<FakeWindowSurface>(compositing);
        auto window = std::make_unique<OverlayWindow>(surface.get(), themes.get(), appearance.get());
        window->setAnimationsEnabled(false);
        // The fake session is the card's source: tests drive the card only through it.
        window->setCoordinator(&session);
        // The view reads its overlay options from this store, such as which parts show and the
        // loading animation, so tests change them through defaults.
        window->view()->setDefaults(defaults.get());
        return window;
    }
    // Available geometry leaves out desktop panels, so the horizontal centre is measured where
    // windows can sit.
    QRect screenAvailable() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    FakeDesktopAppearance desktop;
    std::unique_ptr<ThemeManager> themes;
    std::unique_ptr<Appearance> appearance;
    std::unique_ptr<FakeWindowSurface> surface;
    FakeVoiceSession session;
};

// The card's bottom is pinned above the screen bottom and stays there as content grows; the panel
// widens around a fixed centre.
TEST_F(OverlayWindowTest, SitsAtTheBottomCentreAndKeepsItsBottomEdgeWhileResizing)
{
    TestSupport::LogCapture log;
    auto window = make(true);
    session.setState(S::makeListening());
    window->show();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect panel = window->panel()->geometry();
    const QRectF card = window->view()->cardRect().translated(window->view()->pos());
    // Card bottom 96 pixels above the screen's bottom (no bottom panel), centred.
    EXPECT_DOUBLE_EQ(panel.y() + card.bottom(), screen.bottom() + 1 - 96);
    // The integer centre of a QRect rounds toward the left, so half a pixel is added, and one
    // pixel of slack covers the rounding of the fractional card rect.
    EXPECT_NEAR(panel.x() + card.center().x(), screenAvailable().center().x() + 0.5, 1.0);
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-OVERLAY] anchor vfMinY=")));

    const int bottom = panel.bottom();
    const int centre = panel.center().x();
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setTranscription(QStringLiteral("A longer text that makes the card taller and wider than before."));
    // The new, longer transcription makes the card grow, but the panel's bottom edge must not
    // move.
    EXPECT_EQ(window->panel()->geometry().bottom(), bottom);
    EXPECT_NEAR(window->panel()->geometry().center().x(), centre, 1);
    EXPECT_GT(window->panel()->width(), panel.width());
}

// After reset the view collapses and reports a 1×1 size; the window must keep its last geometry
// instead of shrinking to that.
TEST_F(OverlayWindowTest, IgnoresTheEmptyCardsOnePixelReport)
{
    auto window = make(true);
    session.setState(S::makeListening());
    window->show();
    const QRect before = window->panel()->geometry();
    session.reset();
    EXPECT_EQ(window->view()->reportedSize(), QSize(1, 1));
    EXPECT_EQ(window->panel()->geometry(), before);
}

TEST_F(OverlayWindowTest, DraggingMovesTheAnchorUntilTheNextShow)
{
    auto window = make(true);
    session.setState(S::makeListening());
    window->show();
    const QRect home = window->panel()->geometry();
    // Emitting the view's drag signal directly stands in for a mouse drag.
    emit window->view()->dragMoved(QPoint(20, 30));
    EXPECT_TRUE(window->userMoved());
    EXPECT_EQ(window->panel()->pos(), QPoint(20, 30));
    const int bottom = window->panel()->geometry().bottom();
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setTranscription(QStringLiteral("grows around the dragged position"));
    // Growth after a drag keeps the dragged bottom edge, not the home anchor.
    EXPECT_EQ(window->panel()->geometry().bottom(), bottom);
    window->hideImmediately();
    session.setState(S::makeListening());
    window->show();
    // Hiding and showing again drops the drag and returns the window to its computed home
    // position.
    EXPECT_FALSE(window->userMoved());
    EXPECT_EQ(window->panel()->geometry(), home);
}

TEST_F(OverlayWindowTest, FadeOfAnEarlierHideNeverHidesACardShownAgain)
{
    auto window = make(true);
    // This is the one test with animations on, so hide() starts a fade-out.
    window->setAnimationsEnabled(true);
    session.setState(S::makeListening());
    window->show();
    window->hide();
    window->show();  // shown again while the fade-out runs
    // The wait outlasts the fade. The pending fade from the first hide must neither hide the card
    // nor leave it part-transparent.
    QTest::qWait(400);
    EXPECT_TRUE(window->isShown());
    EXPECT_NEAR(window->panel()->windowOpacity(), 1.0, 0.01);
    window->hide();
    QTest::qWait(400);
    EXPECT_FALSE(window->isShown());
}

// Qt's Wayland plugin cannot fade a window and warns at every attempt: there the card keeps its
// fade to itself; the X11 and offscreen platforms fade the window.
TEST(OverlayWindowFade, OnlyPlatformsThatCanFadeAWindowAreAskedTo)
{
    // The names are Qt platform plugin names. Every Wayland variant must answer false.
    const std::pair<const char*, bool> cases[] = {
        {"xcb", true}, {"offscreen", true}, {"wayland", false}, {"wayland-egl", false}, {"wayland-brcm", false},
    };
    for (const auto& [platform, fades] : cases)
        EXPECT_EQ(OverlayWindow::windowSystemFades(QString::fromLatin1(platform)), fades) << platform;
}

TEST_F(OverlayWindowTest, EscapeGoesToTheCallbackOnly)
{
    auto window = make(true);
    int escapes = 0;
    window->onEscape = [&] { ++escapes; };
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setTranscription(QStringLiteral("text"));
    window->show();
    // The field is found by object name; ASSERT ends the test before a null pointer is used.
    QWidget* field = window->view()->findChild<QWidget*>(QStringLiteral("transcriptionView"));
    ASSERT_NE(field, nullptr);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(field, &press);
    EXPECT_EQ(escapes, 1);
    // An accepted Escape event is not passed on to the field's parents.
    EXPECT_TRUE(press.isAccepted());
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(field, &other);
    // A non-Escape key leaves the count at one, so only Escape reaches the callback.
    EXPECT_EQ(escapes, 1);
}

TEST_F(OverlayWindowTest, InputRegionIsTheCardWithAlphaAndAMaskWithout)
{
    {
        auto window = make(true);
        session.setState(S::makeListening());
        window->show();
        EXPECT_FALSE(window->drawsOpaque());
        // Exactly one request to show on all workspaces is expected per show.
        EXPECT_EQ(surface->allWorkspaces, 1);
        ASSERT_FALSE(surface->regions.isEmpty());
        const QRect bounds = surface->regions.last().boundingRect();
        const QRectF card = window->view()->cardRect().translated(window->view()->pos());
        // The card rect is fractional and the region is whole pixels, hence the 1.5-pixel
        // tolerance.
        EXPECT_NEAR(bounds.width(), card.width(), 1.5);
        EXPECT_NEAR(bounds.height(), card.height(), 1.5);
        EXPECT_FALSE(surface->regions.last().contains(QPoint(2, 2))) << "the margin lets clicks through";
        EXPECT_TRUE(window->panel()->mask().isEmpty());
        window->hideImmediately();
    }
    // The second window starts from a fresh session.
    session.reset();
    auto opaque = make(false);
    session.setState(S::makeListening());
    opaque->show();
    EXPECT_TRUE(opaque->drawsOpaque());
    EXPECT_TRUE(surface->regions.isEmpty());
    EXPECT_FALSE(opaque->panel()->mask().isEmpty());
    EXPECT_FALSE(opaque->panel()->testAttribute(Qt::WA_TranslucentBackground));
    // This property tells the view it has no translucent backdrop to draw over.
    EXPECT_EQ(opaque->view()->property("opaqueSurface").toBool(), true);
}

// The panel as the screen shows it without a compositor: its own palette under the card.
QImage shownPanel(OverlayWindow& window)
{
    // The image is first filled with the panel's Window colour, which is what shows outside the
    // mask when there is no compositor. Only the children are then drawn, at the mask's offset.
    QWidget& panel = *window.panel();
    QImage image(panel.size(), QImage::Format_RGB32);
    image.fill(panel.palette().color(QPalette::Window));
    QPainter p(&image);
    // A masked widget renders its mask's bounding box at the offset given.
    panel.render(&p, panel.mask().boundingRect().topLeft(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST_F(OverlayWindowTest, WithoutACompositorTheLevelAndTheLoaderShowInsideTheCard)
{
    // All three parts off: the rims are the only cue of the level and of the processing.
    for (const char* key : {"overlayShowsIndicator", "overlayShowsMode", "overlayShowsContext"})
        defaults->setBool(QString::fromLatin1(key), false);
    // The "card" loader draws on the card's rim, which is what this test reads at the edge pixel.
    defaults->setString(QStringLiteral("overlayLoadingAnimation"), QStringLiteral("card"));
    desktop.setAnimationsEnabled(false);  // the level is drawn at once
    auto window = make(false);
    session.setState(S::makeListening());
    session.setAudioLevel(0);
    window->show();
    // Just inside the left edge of the card, halfway down: inside the window's mask.
    const QRectF card = window->view()->cardRect().translated(window->view()->pos());
    // Two pixels inside the card's left edge, on its vertical middle, is a point on the rim.
    const QPoint edge(int(card.left()) + 2, int(card.center().y()));
    ASSERT_TRUE(window->panel()->mask().contains(edge));
    const QRgb silent = shownPanel(*window).pixel(edge);
    // The pixel at (2,2) lies in the margin, so it shows the palette colour, not the card.
    EXPECT_NE(silent, shownPanel(*window).pixel(QPoint(2, 2))) << "the card is drawn where it is measured";
    session.setAudioLevel(0.2f);
    // The card takes up the level on its next frame.
    QTRY_VERIFY_WITH_TIMEOUT(shownPanel(*window).pixel(edge) != silent, 2000);

    session.setState(S::makeTranscribing());
    const QRgb processing = shownPanel(*window).pixel(edge);
    defaults->setString(QStringLiteral("overlayLoadingAnimation"), QStringLiteral("dots"));
    // rebuild() makes the view read the new loader setting at once.
    window->view()->rebuild();
    const QRgb otherLoader = shownPanel(*window).pixel(edge);
    EXPECT_NE(processing, otherLoader) << "the card loader's rim is drawn where the mask keeps it";
}

// The selected theme, the dark mode, and reduced motion all follow their sources live, with no
// rebuild.
TEST_F(OverlayWindowTest, ThemeAndAppearanceReachTheCard)
{
    auto window = make(true);
    EXPECT_FALSE(window->view()->isDark());
    EXPECT_EQ(window->view()->theme().id, ThemeID::kiv);
    themes->setSelected(ThemeID::grape);
    EXPECT_EQ(window->view()->theme().id, ThemeID::grape);
    // "auto" makes the appearance follow the desktop's colour scheme.
    defaults->setString(QStringLiteral("appearance"), QStringLiteral("auto"));
    desktop.setColorScheme(DesktopAppearance::ColorScheme::dark);
    EXPECT_TRUE(window->view()->isDark());
    desktop.setAnimationsEnabled(false);
    EXPECT_TRUE(window->view()->reduceMotion());
}

}  // namespace
