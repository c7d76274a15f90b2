#pragma once

#include <memory>

class DesktopShortcut;
class KeyEvents;
class Pasteboard;
class WaylandConnection;

// The platform layers of a Wayland session, each through the first route this desktop offers.
// A null member means no route works here; the caller installs the null layer, which says why.
struct WaylandRoutes {
    std::shared_ptr<WaylandConnection> connection;  // ours, for the compositor's own protocols
    std::shared_ptr<KeyEvents> keyWatch;            // the dictation key, held or tapped
    std::shared_ptr<DesktopShortcut> desktopShortcut;  // the key, where the desktop assigns it
    std::shared_ptr<KeyEvents> keyPost;             // paste and delete into the focused application
    std::shared_ptr<Pasteboard> pasteboard;         // the snapshot and restore around a paste

    static WaylandRoutes choose();

private:
    static void chooseKeyWatchPortal(WaylandRoutes& routes);
    static void chooseWlroots(WaylandRoutes& routes);
    static void choosePortalRoutes(WaylandRoutes& routes);
};
