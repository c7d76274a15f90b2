#pragma once

#include <QString>
#include <QStringList>

// Where Kiv's files are, relative to its binary, so that an installed copy works from any prefix:
// <prefix>/bin/kiv beside <prefix>/share/kiv/resources and <prefix>/share/applications/<id>.desktop.
// A build tree keeps its resources at the same place relative to its binaries, and has no
// desktop entry there.
namespace Installation {

// The desktop entry's name, the icons' and the AppStream component's.
inline constexpr char applicationId[] = "com.kiv.Kiv";

// The folder of the running binary (canonical); empty when it cannot be read.
QString binaryFolder();
// The resources folder for a binary in binaryFolder.
QString resourcesFolder(const QString& binaryFolder);
// The desktop entry an installation puts beside a binary in binaryFolder.
QString desktopEntry(const QString& binaryFolder);
// Whether a binary in binaryFolder is an installed Kiv (its desktop entry is there), not a build.
bool isInstalled(const QString& binaryFolder);
// The first installed kiv in the given folders (a search path's entries); empty when none.
QString installedProgram(const QStringList& searchPath);

}  // namespace Installation
