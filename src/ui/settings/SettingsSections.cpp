#include "ui/settings/SettingsSections.h"

#include "ui/settings/SettingsView.h"

#include <QPointer>

void installSettingsSections(SettingsView& view, SettingsActions actions)
{
    QPointer<SettingsView> guard(&view);
    view.setDetailFactory([guard, actions = std::move(actions)](SettingsSection section) -> QWidget* {
        if (!guard)
            return nullptr;
        switch (section) {
        case SettingsSection::general:
            return new GeneralSettingsView(guard->currentTheme(), guard->isDark(), actions.general);
        case SettingsSection::transcription:
        case SettingsSection::vocabulary:
        case SettingsSection::logs:
            break;
        }
        return nullptr;
    });
}
