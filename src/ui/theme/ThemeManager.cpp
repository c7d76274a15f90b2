/*
 * Keeps the selected theme in memory, stores its raw value under selectedThemeKey, and emits
 * selectedChanged when the selection changes.
 */
#include "ui/theme/ThemeManager.h"

#include "core/UserDefaults.h"

namespace {
const QString selectedThemeKey = QStringLiteral("selectedTheme");
}

ThemeManager::ThemeManager(UserDefaults& defaults, QObject* parent)
    : QObject(parent)
    , m_defaults(&defaults)
{
    // value_or on both optionals folds a missing key and an unrecognised string into kiv.
    m_selected = ThemeIDs::fromRawValue(defaults.stringValue(selectedThemeKey).value_or(QString())).value_or(ThemeID::kiv);
}

ThemeManager::ThemeManager(QObject* parent)
    : ThemeManager(UserDefaults::standard(), parent)
{
    // The selection was read from the store that was standard at construction; clearing the
    // pointer sends later writes to whichever store is standard at that time.
    m_defaults = nullptr;
}

UserDefaults& ThemeManager::defaults() const { return m_defaults ? *m_defaults : UserDefaults::standard(); }

ThemeManager& ThemeManager::shared()
{
    static auto* instance = new ThemeManager();
    return *instance;
}

void ThemeManager::setSelected(ThemeID id)
{
    const bool changed = id != m_selected;
    m_selected = id;
    // Written before the change check, so setting the current theme still stores it.
    defaults().setString(selectedThemeKey, ThemeIDs::rawValue(id));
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
