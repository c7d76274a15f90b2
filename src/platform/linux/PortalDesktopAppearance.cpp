/*
 * Follows the desktop's color scheme and its animation setting through the settings portal. The
 * constructor subscribes to SettingChanged first and then sends an asynchronous Read for each of
 * the two keys. Both the Read replies and later signals go through apply, which unwraps the value,
 * updates the matching field and emits a change signal only when the value really differs. Without
 * a connected bus nothing is subscribed or read, so the defaults stay for the object's whole life.
 */
#include "platform/linux/PortalDesktopAppearance.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString interface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString gnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString animationsKey = QStringLiteral("enable-animations");

// Read wraps the value in one more variant than SettingChanged does.
QVariant unwrap(QVariant value)
{
    // At most three layers are peeled, so a value nested deeper stops there; for example
    // QDBusVariant(QDBusVariant(1)) becomes 1, and a value with no variant layer comes back
    // unchanged.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth)
        value = value.value<QDBusVariant>().variant();
    return value;
}
}  // namespace

PortalDesktopAppearance::PortalDesktopAppearance(QDBusConnection bus)
    : m_bus(std::move(bus))
{
    if (!m_bus.isConnected())
        return;
    // The slot's types must be known by name before the connection, or it silently fails.
    qRegisterMetaType<QDBusVariant>();
    m_bus.connect(service, path, interface, QStringLiteral("SettingChanged"), this,
        SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    read(appearanceNamespace, colorSchemeKey);
    read(gnomeInterface, animationsKey);
}

DesktopAppearance::ColorScheme PortalDesktopAppearance::schemeFromPortal(const QVariant& value)
{
    bool ok = false;
    // A value that is not a number leaves ok false and counts as no preference, the same as 0 or
    // 3.
    const uint number = unwrap(value).toUInt(&ok);
    if (!ok)
        return ColorScheme::noPreference;
    if (number == 1)
        return ColorScheme::dark;
    if (number == 2)
        return ColorScheme::light;
    return ColorScheme::noPreference;
}

void PortalDesktopAppearance::read(const QString& nameSpace, const QString& key)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Read"));
    call << nameSpace << key;
    // The watcher is a child of this object and deletes itself once finished, so a reply that
    // never comes costs no more than one object, freed with us.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, nameSpace, key](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *w;
        if (reply.isError())
            return;  // no portal, or the key is unknown to it: keep the defaults
        // The reply's variant may itself hold another QDBusVariant; apply unwraps it again.
        apply(nameSpace, key, reply.value().variant());
    });
}

void PortalDesktopAppearance::onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value)
{
    apply(nameSpace, key, value.variant());
}

void PortalDesktopAppearance::apply(const QString& nameSpace, const QString& key, const QVariant& raw)
{
    const QVariant value = unwrap(raw);
    // Any other namespace or key is ignored, and an animations value that does not convert to bool
    // leaves the current setting as it is.
    if (nameSpace == appearanceNamespace && key == colorSchemeKey) {
        const ColorScheme scheme = schemeFromPortal(value);
        if (scheme != m_colorScheme) {
            m_colorScheme = scheme;
            emit colorSchemeChanged();
        }
    } else if (nameSpace == gnomeInterface && key == animationsKey && value.canConvert<bool>()) {
        const bool enabled = value.toBool();
        if (enabled != m_animationsEnabled) {
            m_animationsEnabled = enabled;
            emit animationsEnabledChanged();
        }
    }
}
