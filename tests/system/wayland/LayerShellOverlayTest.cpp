// The card's layer on the headless sway of the test desktop: shown where asked, above windows,
// clicks only inside its input region, gone when withdrawn. What the compositor shows is read back
// with grim (screencopy), as a user would see it.
#include "platform/linux/LayerShellOverlay.h"
#include "platform/linux/WaylandConnection.h"
#include "platform/linux/WaylandDataControlPasteboard.h"
#include "TestSupport.h"
#include "WaylandTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include "SwayVirtualPointer.h"

namespace {

bool waitFor(const std::function<bool()>& condition, int milliseconds = 10000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

QProcessEnvironment compositorEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_SWAY_SOCKET"));
    env.insert(QStringLiteral("SWAYSOCK"), qEnvironmentVariable("KIV_TEST_SWAYSOCK"));
    return env;
}

// What the output shows now; a null image when grim could not read it.
QImage screenshot(const QTemporaryDir& dir)
{
    const QString file = dir.filePath(QStringLiteral("shot.png"));
    QProcess grim;
    grim.setProcessEnvironment(compositorEnvironment());
    grim.start(QStringLiteral("grim"), {file});
    if (!grim.waitForFinished(20000) || grim.exitCode() != 0)
        return {};
    return QImage(file);
}

class LayerShellOverlayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KIV_TEST_SWAY_SOCKET"))
            GTEST_SKIP() << "run under tools/with-test-services.sh";
        connection = WaylandConnection::connectTo(qEnvironmentVariable("KIV_TEST_SWAY_SOCKET"));
        ASSERT_TRUE(connection);
        overlay = LayerShellOverlay::create(connection);
        ASSERT_TRUE(overlay) << "sway offers the layer shell";
        ASSERT_TRUE(dir.isValid());
    }

    // The colour grim reads at a point of the output, once the compositor shows what is asked.
    bool outputShows(QPoint at, QRgb colour)
    {
        return waitFor([&] {
            const QImage shot = screenshot(dir);
            return !shot.isNull() && shot.pixel(at) == colour;
        });
    }

    std::shared_ptr<WaylandConnection> connection;
    std::shared_ptr<LayerShellOverlay> overlay;
    QTemporaryDir dir;
};

constexpr QRgb cardColour = qRgb(0x20, 0x60, 0xc0);
const QRect output(0, 0, 1280, 800);

QImage solid(QSize size, QRgb colour)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

TEST_F(LayerShellOverlayTest, ShowsTheImageWhereAskedAndWithdrawsIt)
{
    const QImage before = screenshot(dir);
    ASSERT_FALSE(before.isNull()) << "grim could not read the output";
    ASSERT_EQ(before.size(), output.size());

    // Centred, its bottom 96 pixels above the output's bottom.
    const QRect area(540, 800 - 96 - 80, 200, 80);
    overlay->present(solid(area.size(), cardColour), area, output, QRegion(0, 0, 200, 80));
    ASSERT_TRUE(outputShows(area.center(), cardColour)) << "the card never appeared at its place";
    const QImage shown = screenshot(dir);
    EXPECT_EQ(shown.pixel(area.topLeft() + QPoint(1, 1)), cardColour);
    EXPECT_EQ(shown.pixel(area.bottomRight() - QPoint(1, 1)), cardColour);
    EXPECT_NE(shown.pixel(area.topLeft() - QPoint(2, 2)), cardColour);
    EXPECT_NE(shown.pixel(area.bottomRight() + QPoint(2, 2)), cardColour);
    EXPECT_TRUE(overlay->isPresented());

    // Moved aside by the user: anchored at its new place.
    const QRect moved(40, 100, 200, 80);
    overlay->present(solid(moved.size(), cardColour), moved, output, QRegion(0, 0, 200, 80));
    ASSERT_TRUE(outputShows(moved.center(), cardColour));
    EXPECT_NE(screenshot(dir).pixel(area.center()), cardColour);

    overlay->withdraw();
    EXPECT_FALSE(overlay->isPresented());
    ASSERT_TRUE(waitFor([&] {
        const QImage shot = screenshot(dir);
        return !shot.isNull() && shot.pixel(moved.center()) != cardColour;
    })) << "the card stayed after it was withdrawn";

    // Shown again after a withdrawal: a new surface, configured afresh.
    overlay->present(solid(area.size(), cardColour), area, output, QRegion(0, 0, 200, 80));
    EXPECT_TRUE(outputShows(area.center(), cardColour));
}

TEST_F(LayerShellOverlayTest, TranslucentPixelsShowWhatLiesBelow)
{
    const QImage before = screenshot(dir);
    ASSERT_FALSE(before.isNull());
    const QRect area(540, 300, 200, 80);
    QImage image = solid(area.size(), cardColour);
    // The left half fully transparent (the card's margin).
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < 100; ++x)
            image.setPixel(x, y, qRgba(0, 0, 0, 0));
    overlay->present(image, area, output, QRegion(100, 0, 100, 80));
    ASSERT_TRUE(outputShows(area.topLeft() + QPoint(150, 40), cardColour));
    EXPECT_EQ(screenshot(dir).pixel(area.topLeft() + QPoint(50, 40)), before.pixel(area.topLeft() + QPoint(50, 40)));
}

TEST_F(LayerShellOverlayTest, ThePointerReachesTheCardOnlyInsideItsInputRegion)
{
    VirtualPointer mouse(output);
    ASSERT_TRUE(mouse.isReady()) << "sway offers virtual pointers";
    // The seat has a pointer now; the overlay asks for it.
    ASSERT_TRUE(connection->roundtrip());
    const QRect area(540, 300, 200, 80);
    QSignalSpy moved(overlay.get(), &OverlayLayer::pointerMoved);
    QSignalSpy buttons(overlay.get(), &OverlayLayer::pointerButton);
    QSignalSpy left(overlay.get(), &OverlayLayer::pointerLeft);
    // Only the right half takes clicks: the left half is the card's margin.
    overlay->present(solid(area.size(), cardColour), area, output, QRegion(100, 0, 100, 80));
    ASSERT_TRUE(outputShows(area.center() + QPoint(50, 0), cardColour));

    mouse.moveTo(area.topLeft() + QPoint(30, 40));
    ASSERT_TRUE(connection->roundtrip());
    EXPECT_EQ(moved.count(), 0) << "the margin lets the pointer through to what lies below";
    mouse.button(true);
    mouse.button(false);
    ASSERT_TRUE(connection->roundtrip());
    EXPECT_EQ(buttons.count(), 0);

    mouse.moveTo(area.topLeft() + QPoint(150, 40));
    ASSERT_TRUE(waitFor([&] { return moved.count() > 0; }));
    // Reported on the screen, as the area was given.
    const QPointF at = moved.last().at(0).toPointF();
    EXPECT_NEAR(at.x(), area.x() + 150, 1);
    EXPECT_NEAR(at.y(), area.y() + 40, 1);
    mouse.button(true);
    mouse.button(false);
    ASSERT_TRUE(waitFor([&] { return buttons.count() == 2; }));
    EXPECT_EQ(buttons.at(0).at(0).value<Qt::MouseButton>(), Qt::LeftButton);
    EXPECT_TRUE(buttons.at(0).at(1).toBool());
    EXPECT_FALSE(buttons.at(1).at(1).toBool());
    EXPECT_NEAR(buttons.at(1).at(2).toPointF().x(), area.x() + 150, 1);

    // Moved while the pointer rests on it: positions follow the place the compositor shows.
    const QRect elsewhere(area.topLeft() + QPoint(-100, -50), area.size());
    overlay->present(solid(elsewhere.size(), cardColour), elsewhere, output, QRegion(100, 0, 100, 80));
    ASSERT_TRUE(outputShows(elsewhere.center() + QPoint(50, 0), cardColour));
    const QPoint onIt = elsewhere.topLeft() + QPoint(160, 30);
    mouse.moveTo(onIt);
    EXPECT_TRUE(waitFor([&] { return !moved.isEmpty() && moved.last().at(0).toPointF() == QPointF(onIt); }))
        << moved.last().at(0).toPointF().x() << "," << moved.last().at(0).toPointF().y();

    mouse.moveTo(QPoint(10, 10));
    EXPECT_TRUE(waitFor([&] { return left.count() > 0; }));
}

// The compositor drops a connection that falls behind its events: here a clipboard owner naming
// more formats than a socket holds overflows the clipboard control that shares the card's
// connection while the test reads nothing. A
// card shown then (one that waits for the user and asks for no new image) is made again at once,
// on a connection of its own, where the pointer reaches it as before; a card withdrawn stays away
// until the next image.
TEST_F(LayerShellOverlayTest, ALostConnectionIsMadeAgainAtOnceForTheCardShown)
{
    const QRect area(540, 800 - 96 - 80, 200, 80);
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "card shown" : "card withdrawn");
        // A connection of the clipboard's and the card's, as they were shared.
        auto shared = WaylandConnection::connectTo(qEnvironmentVariable("KIV_TEST_SWAY_SOCKET"));
        ASSERT_TRUE(shared);
        auto card = LayerShellOverlay::create(shared);
        ASSERT_TRUE(card);
        auto clipboard = WaylandDataControlPasteboard::create(shared);
        ASSERT_TRUE(clipboard);
        card->present(solid(area.size(), cardColour), area, output, QRegion(0, 0, 200, 80));
        ASSERT_TRUE(outputShows(area.center(), cardColour));
        if (!shown) {
            card->withdraw();
            ASSERT_TRUE(waitFor([&] {
                const QImage shot = screenshot(dir);
                return !shot.isNull() && shot.pixel(area.center()) != cardColour;
            }));
        }
        TestSupport::LogCapture log;
        {
            WaylandTest::Client flood(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER), {QStringLiteral("flood")});
            ASSERT_EQ(flood.lineWithoutEvents(30000), "ready");
            // Reading the flood is what breaks it, and a loaded machine reads slowly.
            ASSERT_TRUE(waitFor([&] { return shared->isBroken(); }, 60000)) << "the compositor kept the flooded connection";
        }
        EXPECT_TRUE(card->isAvailable()) << "a lost connection must not take the card's layer away for good";
        if (!shown) {
            // What the loss left to do is done in the next turns of the event loop.
            for (int turn = 0; turn < 5; ++turn)
                QCoreApplication::processEvents();
            EXPECT_FALSE(card->isPresented()) << "a withdrawn card came back";
            EXPECT_FALSE(log.contains(QStringLiteral("the card's layer made again")));
            card->present(solid(area.size(), cardColour), area, output, QRegion(0, 0, 200, 80));
        }
        // No new image is asked for a shown card: it is back by itself.
        EXPECT_TRUE(waitFor([&] { return card->isPresented(); })) << "the card was not made again";
        EXPECT_TRUE(outputShows(area.center(), cardColour)) << "the card is not on the output again";
        EXPECT_TRUE(log.contains(QStringLiteral("the card's layer made again on a new Wayland connection")));

        VirtualPointer mouse(output);
        ASSERT_TRUE(mouse.isReady());
        QSignalSpy moved(card.get(), &OverlayLayer::pointerMoved);
        mouse.moveTo(area.center());
        EXPECT_TRUE(waitFor([&] { return !moved.isEmpty() && moved.last().at(0).toPointF() == QPointF(area.center()); }))
            << "the pointer does not reach the card made again";
        mouse.moveTo(QPoint(10, 10));
        card->withdraw();
        ASSERT_TRUE(waitFor([&] {
            const QImage shot = screenshot(dir);
            return !shot.isNull() && shot.pixel(area.center()) != cardColour;
        }));
    }
}

}  // namespace
