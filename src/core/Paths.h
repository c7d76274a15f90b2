#pragma once

#include <QString>

// The app's folders on a freedesktop system.
namespace Paths {

// "Application Support/Kiv": $XDG_DATA_HOME/Kiv, created with mode 0700.
QString applicationSupport();
// "Caches": $XDG_CACHE_HOME (created when missing).
QString caches();
// $XDG_CONFIG_HOME/Kiv, created with mode 0700.
QString configuration();

// Creates a folder and its parents; the last component gets mode 0700. False on failure.
bool ensurePrivateFolder(const QString& path);

}  // namespace Paths
