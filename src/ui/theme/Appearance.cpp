/*
 * Keeps the light-or-dark choice and the reduced-motion flag current for the views. Both are read
 * once at construction, then recomputed whenever the stored "appearance" setting, the desktop's
 * colour scheme or its animation preference changes; changed is emitted only when a result
 * actually differs.
 */
#include "ui/theme/Appearance.h"

#include "core/UserDefaults.h"

namespace {
const QString appearanceKey = QStringLiteral("appearance");
}

Appearance::Appearance(UserDefaults& defaults, DesktopAppearance& desktop, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_desktop(desktop)
{
    // The defaults store reports every key it changes, so other settings are filtered out here and
    // never restyle the windows.
    connect(&m_defaults, &UserDefaults::changed, this, [this](const QString& key) {
        if (key == appearanceKey)
            update();
    });
    connect(&m_desktop, &DesktopAppearance::colorSchemeChanged, this, &Appearance::update);
    connect(&m_desktop, &DesktopAppearance::animationsEnabledChanged, this, &Appearance::update);
    m_dark = resolveDark(m_defaults.stringValue(appearanceKey), m_desktop.colorScheme());
    m_reduceMotion = !m_desktop.animationsEnabled();
}

Appearance& Appearance::shared()
{
    static auto* instance = new Appearance(UserDefaults::standard(), DesktopAppearance::shared());
    return *instance;
}

bool Appearance::resolveDark(const std::optional<QString>& setting, DesktopAppearance::ColorScheme desktop)
{
    if (setting == QStringLiteral("light"))
        return false;
    if (setting == QStringLiteral("auto"))
        return desktop == DesktopAppearance::ColorScheme::dark;
    return true;
}

void Appearance::update()
{
    const bool dark = resolveDark(m_defaults.stringValue(appearanceKey), m_desktop.colorScheme());
    const bool reduce = !m_desktop.animationsEnabled();
    // A desktop signal that alters nothing, such as a scheme switch while the setting is "light",
    // emits nothing and repaints no window.
    if (dark == m_dark && reduce == m_reduceMotion)
        return;
    m_dark = dark;
    m_reduceMotion = reduce;
    emit changed();
}
