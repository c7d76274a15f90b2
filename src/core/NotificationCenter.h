/*
 * Broadcasts named notifications through one Qt signal: every post reaches every connected
 * listener, and each listener compares the name itself. The names below are plain text constants
 * shared by posters and listeners, so a notification matches only when the text is equal.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

// In-process notifications by name, each with an optional object.
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    static NotificationCenter& defaultCenter();

    void post(const QString& name, const QVariant& object = {});

signals:
    void posted(const QString& name, const QVariant& object);
};

namespace NotificationName {
inline const QString permissionsDidChange = QStringLiteral("KivPermissionsDidChange");
inline const QString activationHotkeyDidChange = QStringLiteral("ActivationHotkeyDidChange");
inline const QString activationHotkeyRegistrationFailed = QStringLiteral("ActivationHotkeyRegistrationFailed");
inline const QString settingsOpenSection = QStringLiteral("kiv.settings.openSection");
}  // namespace NotificationName
