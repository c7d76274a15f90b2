#pragma once

#include <QString>
#include <QStringList>

// Terminal emulators take Control+V as input for the program they run; they paste with
// Control+Shift+V.
namespace TerminalApps {

// appId: the desktop-file id or window class of the application; categories: its desktop entry's
// Categories, when one was found.
bool isTerminal(const QString& appId, const QStringList& categories);

// The same for the application in front now.
bool frontmostIsTerminal();

}  // namespace TerminalApps
