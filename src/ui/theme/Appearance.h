#pragma once

#include "platform/DesktopAppearance.h"

#include <QObject>
#include <QString>
#include <optional>

class UserDefaults;

// Light or dark, and reduced motion, for every window that hosts views. The setting "appearance"
// decides: "light" is light, "auto" follows the desktop's colour scheme (light when it states
// none), anything else, an absent key included, is dark.
class Appearance : public QObject {
    Q_OBJECT
public:
    Appearance(UserDefaults& defaults, DesktopAppearance& desktop, QObject* parent = nullptr);

    // Over the standard store and the shared desktop appearance; created on first use.
    static Appearance& shared();

    bool isDark() const { return m_dark; }
    bool reduceMotion() const { return m_reduceMotion; }

    static bool resolveDark(const std::optional<QString>& setting, DesktopAppearance::ColorScheme desktop);

signals:
    void changed();

private:
    void update();

    UserDefaults& m_defaults;
    DesktopAppearance& m_desktop;
    bool m_dark = true;
    bool m_reduceMotion = false;
};
