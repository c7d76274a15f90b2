#pragma once

#include <QByteArray>
#include <QString>

// Which of Qt's platforms Kiv's own windows use, decided before the application object exists.
// In a Wayland session they are X11 windows on XWayland when an X server answers: there a window
// can be placed (the menu-bar window under the pointer, the card at its place) and kept above the
// others, which a Wayland client cannot ask for. Only without XWayland are they Wayland windows.
// The card itself goes through the compositor's layer shell wherever that is offered, whatever Qt
// runs on. A platform the user chose (QT_QPA_PLATFORM, -platform) is always kept.
namespace QtPlatformChoice {

struct Session {
    bool wayland = false;    // the session is a Wayland session
    bool userChose = false;  // QT_QPA_PLATFORM or -platform names one
    bool xServer = false;    // an X server (XWayland) answers on DISPLAY
};

// The platform to ask Qt for; empty to leave Qt's own choice.
QByteArray choose(const Session& session);
// The log line that says what was chosen and why; empty when nothing was chosen.
QString logLine(const Session& session);

// Whether the command line names a platform (-platform NAME, or --platform NAME as Qt also reads it).
bool commandLineNamesPlatform(int argc, char* argv[]);
// Whether an X server answers on DISPLAY.
bool xServerAnswers();

}  // namespace QtPlatformChoice
