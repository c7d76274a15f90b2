/*
 * Reads the overlay card's three on/off switches from UserDefaults and, once per store, derives
 * them from the older "displayMode" setting.
 */
#include "ui/overlay/OverlayComponents.h"

#include "core/UserDefaults.h"

namespace {
bool switchValue(const UserDefaults& defaults, const QString& key)
{
    const QJsonValue value = defaults.value(key);
    if (value.isBool())
        return value.toBool();
    if (value.isDouble())
        return value.toDouble() != 0;
    return true;
}
}  // namespace

OverlayComponents OverlayComponents::current(const UserDefaults& defaults)
{
    return {switchValue(defaults, QStringLiteral("overlayShowsIndicator")),
        switchValue(defaults, QStringLiteral("overlayShowsMode")),
        switchValue(defaults, QStringLiteral("overlayShowsContext"))};
}

void OverlayComponents::migrateIfNeeded(UserDefaults& defaults)
{
    if (defaults.boolForKey(QStringLiteral("overlayComponentsMigrated")))
        return;
    // A missing "displayMode" counts as "guided", so only exactly "minimal" turns off the mode and
    // context switches. The indicator is always set on, and the marker is written last.
    const QString mode = defaults.stringValue(QStringLiteral("displayMode")).value_or(QStringLiteral("guided"));
    const bool details = mode != QStringLiteral("minimal");
    defaults.setBool(QStringLiteral("overlayShowsMode"), details);
    defaults.setBool(QStringLiteral("overlayShowsContext"), details);
    defaults.setBool(QStringLiteral("overlayShowsIndicator"), true);
    defaults.setBool(QStringLiteral("overlayComponentsMigrated"), true);
}
