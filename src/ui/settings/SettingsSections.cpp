/*
 * Hooks the settings view to its pages: a factory builds each section's page on demand in the
 * view's current theme and appearance, and a route change rebuilds the General page while it is
 * shown. Both closures hold a QPointer to the view, so once the view is destroyed they build and
 * refresh nothing.
 */
#include "ui/settings/SettingsSections.h"

#include "platform/RouteChanges.h"
#include "ui/settings/LogsSection.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/TranscriptionSection.h"
#include "ui/settings/VocabularySection.h"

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
            return makeTranscriptionSection(guard->currentTheme(), guard->isDark());
        case SettingsSection::vocabulary:
            return makeVocabularySection(guard->currentTheme(), guard->isDark());
        case SettingsSection::logs:
            return makeLogsSection(guard->currentTheme(), guard->isDark());
        }
        // Reached only for a section value outside the four cases; the view then shows an empty
        // page in its place.
        return nullptr;
    });
    // General says how the dictation key reaches Kiv, which a route that came late changes.
    QObject::connect(&RouteChanges::shared(), &RouteChanges::changed, &view, [guard] {
        if (guard && guard->shownSection() == SettingsSection::general)
            guard->refreshDetail();
    });
}
