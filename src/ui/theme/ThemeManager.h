#pragma once

#include "ui/theme/Theme.h"

#include <QList>
#include <QObject>

class UserDefaults;

// The user's colour theme, stored under "selectedTheme". Windows that host views follow
// selectedChanged and redraw with the new theme.
class ThemeManager : public QObject {
    Q_OBJECT
public:
    // Reads the stored selection (Kiv when absent or unknown) without writing anything back.
    explicit ThemeManager(UserDefaults& defaults, QObject* parent = nullptr);
    // Over whatever the standard store is at each use.
    explicit ThemeManager(QObject* parent = nullptr);

    // Over the standard store, created on first use and never released.
    static ThemeManager& shared();

    ThemeID selected() const { return m_selected; }
    // Always writes the raw value; notifies only on a change.
    void setSelected(ThemeID id);

    static QList<Theme> allThemes();

signals:
    void selectedChanged();

private:
    UserDefaults& defaults() const;

    // None: the standard store, looked up at each use (tests replace it).
    UserDefaults* m_defaults = nullptr;
    ThemeID m_selected = ThemeID::kiv;
};
