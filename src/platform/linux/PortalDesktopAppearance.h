#pragma once

#include "platform/DesktopAppearance.h"

#include <QDBusConnection>
#include <QDBusVariant>

// The freedesktop settings portal: org.freedesktop.appearance color-scheme, and GNOME's
// org.gnome.desktop.interface enable-animations, read once and followed through SettingChanged.
// Until the portal answers (or when there is none) it reports no preference and animations on.
class PortalDesktopAppearance : public DesktopAppearance {
    Q_OBJECT
public:
    explicit PortalDesktopAppearance(QDBusConnection bus = QDBusConnection::sessionBus());

    ColorScheme colorScheme() const override { return m_colorScheme; }
    bool animationsEnabled() const override { return m_animationsEnabled; }

    // The portal's color-scheme number: 1 dark, 2 light, anything else no preference.
    static ColorScheme schemeFromPortal(const QVariant& value);

private slots:
    void onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    void read(const QString& nameSpace, const QString& key);
    void apply(const QString& nameSpace, const QString& key, const QVariant& value);

    QDBusConnection m_bus;
    ColorScheme m_colorScheme = ColorScheme::noPreference;
    bool m_animationsEnabled = true;
};
