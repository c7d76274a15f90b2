/*
 * Decides at launch whether to offer moving the running bundle into the applications folder, and
 * does the move when the user accepts. offerMoveToApplicationsIfNeeded() skips the offer for
 * bundles already in the system or user applications folder, and after a recorded refusal.
 * Otherwise it asks with moveOffer, copies through install() and hands over to the new copy. All
 * file and process work goes through the shared ApplicationBundle, and failures are shown with
 * moveFailure rather than thrown.
 */
#include "system/ApplicationMover.h"

#include "core/Log.h"
#include "core/UserDefaults.h"
#include "platform/ApplicationBundle.h"


namespace {

// Only the explanation differs: for a read-only source it also mentions ejecting the disk image.
// Button 0 is the move; the caller treats any other answer as a refusal.
AlertSpec moveOffer(bool readOnly)
{
    AlertSpec alert;
    alert.style = AlertSpec::Style::informational;
    alert.message = QStringLiteral("Move Kiv to your Applications folder?");
    alert.informativeText = readOnly
        ? QStringLiteral("Kiv is running from a disk image. Moving it to Applications lets it update itself cleanly "
                         "and lets you eject the image.")
        : QStringLiteral("Keeping Kiv in your Applications folder lets it update itself cleanly and stay put.");
    alert.buttons = {QStringLiteral("Move to Applications Folder"), QStringLiteral("Don't Move")};
    return alert;
}

AlertSpec moveFailure(const QString& description)
{
    AlertSpec alert;
    alert.style = AlertSpec::Style::warning;
    alert.message = QStringLiteral("Couldn't move Kiv automatically");
    // The underlying error description is added in parentheses after a blank line.
    alert.informativeText =
        QStringLiteral("Please drag Kiv into your Applications folder yourself.\n\n(") + description + QLatin1Char(')');
    alert.buttons = {QStringLiteral("OK")};
    return alert;
}

}  // namespace

bool ApplicationMover::isOnReadOnlyVolume(const QString& bundlePath)
{
    // The volume's own read-only flag decides when it can be read. Only when it cannot does the
    // path decide, and anything under /Volumes/ then counts as read-only.
    if (const auto readOnly = ApplicationBundle::shared().volumeIsReadOnly(bundlePath))
        return *readOnly;
    return bundlePath.startsWith(QStringLiteral("/Volumes/"));
}

std::optional<QString> ApplicationMover::install(const QString& from, const QString& to, bool sourceIsReadOnly)
{
    ApplicationBundle& bundle = ApplicationBundle::shared();
    // The staging copy sits beside the destination. A leftover staging copy from an earlier
    // attempt is removed first.
    const QString staging = to + QStringLiteral(".kiv-moving");
    if (bundle.exists(staging))
        bundle.removeItem(staging);
    if (auto error = bundle.copyItem(from, staging)) {
        // A partial copy is not left behind; the installed copy at the destination is untouched at
        // this point.
        bundle.removeItem(staging);
        return error;
    }
    if (bundle.exists(to)) {
        // The old install is removed only once the staging copy is complete. If that removal
        // fails, the old install stays and the staging copy is discarded.
        if (auto error = bundle.removeItem(to)) {
            bundle.removeItem(staging);
            return error;
        }
    }
    // A failed move leaves the staging copy in place; the next attempt removes it before copying.
    if (auto error = bundle.moveItem(staging, to))
        return error;
    // The installed copy is complete; a source that cannot be removed only costs disk space.
    if (!sourceIsReadOnly)
        bundle.removeItem(from);
    return std::nullopt;
}

bool ApplicationMover::offerMoveToApplicationsIfNeeded()
{
    ApplicationBundle& bundle = ApplicationBundle::shared();
    const auto path = bundle.bundlePath();
    if (!path)
        return false;
    if (path->startsWith(QStringLiteral("/Applications/")))
        return false;
    // The user folder must be non-empty and is matched with a trailing slash. So
    // "/Users/x/Applications" matches "/Users/x/Applications/Kiv.app" but not
    // "/Users/x/ApplicationsOld/Kiv.app", and an empty folder would otherwise match every path
    // beginning with "/".
    if (const auto userFolder = bundle.userApplicationsFolder();
        userFolder && !userFolder->isEmpty() && path->startsWith(*userFolder + QLatin1Char('/')))
        return false;
    // Once the user has declined, the offer does not return until this setting is cleared.
    if (UserDefaults::standard().boolForKey(declineKey))
        return false;

    const bool readOnly = isOnReadOnlyVolume(*path);
    bundle.activate();
    // Any button other than the first one, the move, counts as a refusal and is remembered.
    if (bundle.runAlert(moveOffer(readOnly)) != 0) {
        UserDefaults::standard().setBool(declineKey, true);
        return false;
    }
    if (const auto error = install(*path, destinationPath, readOnly)) {
        bundle.runAlert(moveFailure(*error));
        return false;
    }
    // Start-up stops only once the new copy is known to be running; otherwise this copy carries on
    // so that the user is never left with no Kiv at all.
    if (!bundle.openAsNewInstance(destinationPath)) {
        Log::line(QStringLiteral("[KIV] could not start the moved copy at ") + destinationPath);
        return false;
    }
    // Reached only after the new instance reports that it started, so returning true tells the
    // caller to stop its own start-up.
    bundle.terminate();
    return true;
}
