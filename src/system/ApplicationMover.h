#pragma once

#include <QString>
#include <optional>

// Offers once, at launch, to move Kiv into the applications folder when it runs from anywhere
// else, moves it and starts the moved copy. On Linux the installed program is not a movable
// bundle, so there is nothing to move and the offer never appears.
namespace ApplicationMover {

inline const QString destinationPath = QStringLiteral("/Applications/Kiv.app");
inline const QString declineKey = QStringLiteral("didDeclineMoveToApplications");

// True only when the app was copied and its new copy has started; the caller must then stop its
// own start-up. False in every other case, including a copy that could not be started.
bool offerMoveToApplicationsIfNeeded();

// Exposed for tests.
bool isOnReadOnlyVolume(const QString& bundlePath);
// Copies under a temporary name first, then replaces the old copy, so that a failed copy never
// costs the user the copy already installed. Returns the error's description, none on success.
std::optional<QString> install(const QString& from, const QString& to, bool sourceIsReadOnly);

}  // namespace ApplicationMover
