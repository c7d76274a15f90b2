#pragma once

#include <QString>
#include <memory>

// The desktop settings pages Kiv sends the user to: a missing permission, the keyboard (the key
// that starts dictation), the programs started at login.
enum class SettingsPane { microphone, accessibility, notifications, sound, keyboard, loginItems };

// Opens a page of the desktop's own settings application.
class SystemSettings {
public:
    virtual ~SystemSettings() = default;

    // True when the settings application was started; false when this desktop has no known page.
    virtual bool open(SettingsPane pane) = 0;
    // Whether this desktop has a known page to open: a control that would open nothing is not shown.
    virtual bool canOpen(SettingsPane pane) const = 0;

    // The implementation chosen at start-up; a null one until then.
    static SystemSettings& shared();
    static std::shared_ptr<SystemSettings> setShared(std::shared_ptr<SystemSettings> implementation);
};

// Where the desktop's settings application is unknown: opens nothing, says why once.
class NullSystemSettings : public SystemSettings {
public:
    explicit NullSystemSettings(QString reason = QStringLiteral("no settings application for this desktop"));
    bool open(SettingsPane pane) override;
    bool canOpen(SettingsPane) const override { return false; }

private:
    QString m_reason;
    bool m_logged = false;
};
