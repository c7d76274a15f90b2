#pragma once

#include <QObject>
#include <QString>
#include <memory>

// The desktop's own appearance preferences: its colour scheme and whether it animates.
class DesktopAppearance : public QObject {
    Q_OBJECT
public:
    enum class ColorScheme { noPreference, dark, light };

    virtual ColorScheme colorScheme() const = 0;
    // False when the user turned the desktop's animations off (reduced motion).
    virtual bool animationsEnabled() const = 0;

    // The implementation chosen at start-up; a null one until then.
    static DesktopAppearance& shared();
    static std::shared_ptr<DesktopAppearance> setShared(std::shared_ptr<DesktopAppearance> implementation);

signals:
    void colorSchemeChanged();
    void animationsEnabledChanged();
};

// Used where the session has no settings portal: no colour preference, animations on.
class NullDesktopAppearance : public DesktopAppearance {
    Q_OBJECT
public:
    ColorScheme colorScheme() const override { return ColorScheme::noPreference; }
    bool animationsEnabled() const override { return true; }
};
