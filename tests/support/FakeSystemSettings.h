#pragma once

#include "platform/SystemSettings.h"

#include <QList>

// Records the panes asked for; install with SystemSettings::setShared.
class FakeSystemSettings : public SystemSettings {
public:
    bool open(SettingsPane pane) override
    {
        opened.append(pane);
        return true;
    }
    QList<SettingsPane> opened;
};
