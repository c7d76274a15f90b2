/*
 * Tests a live connection to the headless sway named by the test environment: it lists the
 * compositor's globals, binds one at a requested version, and breaks on a protocol error. A socket
 * path that no compositor serves gives no connection.
 */
#include "platform/linux/WaylandConnection.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <wayland-client.h>

#include "xdg-shell-client.h"

namespace {
// An empty value means the tests run outside the services script, so the tests that need sway stop
// at their first assertion.
QString swaySocket()
{
    return qEnvironmentVariable("KIV_TEST_SWAY_SOCKET");
}
}  // namespace

TEST(WaylandConnectionTest, ReadsTheCompositorsGlobalsAndBindsThem)
{
    ASSERT_FALSE(swaySocket().isEmpty()) << "run under tools/with-test-services.sh";
    auto connection = WaylandConnection::connectTo(swaySocket());
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->offers("wl_compositor"));
    EXPECT_TRUE(connection->offers("xdg_wm_base"));
    EXPECT_FALSE(connection->offers("no_such_protocol_v1"));

    auto* shell = connection->bind<xdg_wm_base>(&xdg_wm_base_interface, 2);
    ASSERT_NE(shell, nullptr);
    // The proxy carries the version it was bound at, here 2.
    EXPECT_EQ(xdg_wm_base_get_version(shell), 2u);
    EXPECT_TRUE(connection->roundtrip());
    xdg_wm_base_destroy(shell);
    EXPECT_FALSE(connection->isBroken());
}

TEST(WaylandConnectionTest, NoCompositorIsNoConnection)
{
    // A fresh temporary directory holds no socket, so the path names nothing to connect to.
    QTemporaryDir dir;
    EXPECT_FALSE(WaylandConnection::connectTo(dir.filePath(QStringLiteral("wayland-none"))));
}

TEST(WaylandConnectionTest, AProtocolErrorBreaksTheConnectionOnce)
{
    ASSERT_FALSE(swaySocket().isEmpty()) << "run under tools/with-test-services.sh";
    auto connection = WaylandConnection::connectTo(swaySocket());
    ASSERT_TRUE(connection);
    QSignalSpy broken(connection.get(), &WaylandConnection::broken);
    // Acknowledging a configure that was never sent is a protocol error, which the compositor
    // answers by closing the connection.
    auto* compositor = connection->bind<wl_compositor>(&wl_compositor_interface, 4);
    auto* shell = connection->bind<xdg_wm_base>(&xdg_wm_base_interface, 1);
    ASSERT_TRUE(compositor && shell);
    wl_surface* surface = wl_compositor_create_surface(compositor);
    xdg_surface* shellSurface = xdg_wm_base_get_xdg_surface(shell, surface);
    xdg_surface_ack_configure(shellSurface, 4711);
    EXPECT_FALSE(connection->roundtrip());
    EXPECT_TRUE(connection->isBroken());
    EXPECT_EQ(broken.count(), 1);
    // Once broken, further roundtrips fail without emitting broken again.
    EXPECT_FALSE(connection->roundtrip());
    EXPECT_EQ(broken.count(), 1);
}
