#include "ui/theme/ThemeManager.h"

#include "core/UserDefaults.h"

namespace {
const QString selectedThemeKey = QStringLiteral("selectedTheme");
}

ThemeManager::ThemeManager(UserDefaults& defaults, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
{
    m_selected = ThemeIDs::fromRawValue(m_defaults.stringValue(selectedThemeKey).value_or(QString()))
                     .value_or(ThemeID::kiv);
}

ThemeManager& ThemeManager::shared()
{
    static auto* instance = new ThemeManager(UserDefaults::standard());
    return *instance;
}

void ThemeManager::setSelected(ThemeID id)
{
    const bool changed = id != m_selected;
    m_selected = id;
    m_defaults.setString(selectedThemeKey, ThemeIDs::rawValue(id));
    if (changed)
        emit selectedChanged();
}

QList<Theme> ThemeManager::allThemes()
{
    QList<Theme> themes;
    for (ThemeID id : ThemeIDs::allCases())
        themes.append(Theme::theme(id));
    return themes;
}
