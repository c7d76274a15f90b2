#pragma once

#include "ui/settings/GeneralSettingsView.h"

class SettingsView;

// What the settings window's pages ask of the application.
struct SettingsActions {
    GeneralSettingsActions general;
};

// Gives the settings window its pages: each section's view, built afresh in the window's theme
// and appearance every time the section is shown.
void installSettingsSections(SettingsView& view, SettingsActions actions);
