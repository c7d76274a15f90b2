#pragma once

#include "platform/SystemSettings.h"

#include <QList>
#include <QSet>

// Records the panes asked for; install with SystemSettings::setShared.
class FakeSystemSettings : public SystemSettings {
public:
    bool open(SettingsPane pane) override
    {
        opened.append(pane);
        return !missing.contains(pane);
    }
    bool canOpen(SettingsPane pane) const override { return !missing.contains(pane); }
    QList<SettingsPane> opened;
    // Pages this desktop has no settings application for.
    QSet<SettingsPane> missing;
};
