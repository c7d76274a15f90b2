// What a Wayland session decides for Kiv's windows: the Qt platform, and where the card's layer
// is asked to sit.
#include "platform/linux/LayerShellOverlay.h"
#include "platform/linux/QtPlatformChoice.h"

#include <gtest/gtest.h>

#include "platform/linux/LayerShellProtocol.h"

namespace {

TEST(QtPlatformChoiceTest, XWaylandWhenReachableAndTheUsersChoiceAlways)
{
    using QtPlatformChoice::Session;
    struct Case {
        Session session;
        QByteArray platform;
    };
    const Case cases[] = {
        {{false, false, true}, ""},           // X11 session: Qt's own choice
        {{false, false, false}, ""},
        {{true, false, true}, "xcb"},         // Wayland with XWayland
        {{true, false, false}, "wayland"},    // Wayland without an X server
        {{true, true, true}, ""},             // the user named one
        {{true, true, false}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QtPlatformChoice::choose(c.session), c.platform)
            << c.session.wayland << c.session.userChose << c.session.xServer;
        EXPECT_EQ(QtPlatformChoice::logLine(c.session).isEmpty(), !c.session.wayland);
    }
}

TEST(QtPlatformChoiceTest, FindsAPlatformNamedOnTheCommandLine)
{
    struct Case {
        std::vector<const char*> arguments;
        bool names;
    };
    const Case cases[] = {
        {{"kiv"}, false},
        {{"kiv", "-platform", "wayland"}, true},
        {{"kiv", "--platform", "xcb"}, true},
        {{"kiv", "-display", ":1"}, false},
        {{"kiv", "--", "-platform"}, false},
        {{"kiv", "-platformtheme", "gtk3"}, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.arguments)
            argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(QtPlatformChoice::commandLineNamesPlatform(int(argv.size()), argv.data()), c.names)
            << c.arguments.size();
    }
}

TEST(LayerShellPlacementTest, BottomAnchoredCentredUnlessMoved)
{
    constexpr uint32_t bottom = ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM;
    constexpr uint32_t left = ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT;
    const QRect screen(0, 0, 1280, 800);
    struct Case {
        QRect area;
        QRect screen;
        LayerShellOverlay::Placement placement;
    };
    const Case cases[] = {
        // Centred at the bottom: the compositor centres it; only the distance from the bottom.
        {QRect(440, 600, 400, 104), screen, {bottom, 96, 0}},
        // An odd difference of widths still counts as centred.
        {QRect(440, 600, 401, 104), screen, {bottom, 96, 0}},
        // Dragged aside: anchored left too, at its distance from the left edge.
        {QRect(20, 30, 400, 104), screen, {bottom | left, 666, 20}},
        // A second screen to the right: margins are within that screen.
        {QRect(1280 + 100, 500, 300, 100), QRect(1280, 0, 1920, 1080), {bottom | left, 480, 100}},
        // Partly off the screen: no negative margins.
        {QRect(-50, 760, 400, 104), screen, {bottom | left, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LayerShellOverlay::placement(c.area, c.screen), c.placement) << c.area.x() << "," << c.area.y();
}

}  // namespace
