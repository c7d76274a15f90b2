#pragma once

#include <QMetaType>

// A page of the settings window, as the application asks for one (posted with
// NotificationName::settingsOpenSection); the settings view maps each to its page.
enum class SettingsSection { general, transcription, vocabulary, logs };
Q_DECLARE_METATYPE(SettingsSection)
