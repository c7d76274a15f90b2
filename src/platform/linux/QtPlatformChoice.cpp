/*
 * Decides which Qt platform plugin to ask for from a Session. The answer is nothing when the
 * session is not Wayland or the user named one; otherwise it is xcb when an X server answers, and
 * wayland if none does. logLine derives its text from choose(), and the two probes supply
 * userChose and xServer before the application object exists.
 */
#include "platform/linux/QtPlatformChoice.h"

#include <X11/Xlib.h>
#include <cstdlib>
#include <cstring>

namespace QtPlatformChoice {

QByteArray choose(const Session& session)
{
    if (!session.wayland || session.userChose)
        return {};
    return session.xServer ? QByteArrayLiteral("xcb") : QByteArrayLiteral("wayland");
}

QString logLine(const Session& session)
{
    const QByteArray platform = choose(session);
    if (platform == "xcb")
        return QStringLiteral("[KIV] Wayland session: Kiv's windows are X11 windows on XWayland, so that they can be placed and kept above others");
    if (platform == "wayland")
        return QStringLiteral("[KIV] Wayland session without XWayland: Kiv's windows are Wayland windows, placed by the compositor");
    if (session.wayland)
        return QStringLiteral("[KIV] Wayland session: Kiv's windows use the Qt platform the user chose");
    return {};
}

bool commandLineNamesPlatform(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // A bare "--" ends the scan, so a -platform after it is not counted.
        if (std::strcmp(argument, "--") == 0)
            break;
        // Dropping one dash makes --platform compare equal to -platform.
        if (std::strncmp(argument, "--", 2) == 0)
            ++argument;
        if (std::strcmp(argument, "-platform") == 0)
            return true;
    }
    return false;
}

bool xServerAnswers()
{
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name)
        return false;
    // Opening and then closing a connection is the whole test; nothing stays open.
    Display* display = XOpenDisplay(name);
    if (!display)
        return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace QtPlatformChoice
