#pragma once

#include "platform/DesktopShortcut.h"

// A desktop that assigns the dictation key; the test sets the trigger it reports.
class FakeDesktopShortcut : public DesktopShortcut {
public:
    bool isDesktopAssigned() const override { return true; }
    QString triggerDescription() const override { return trigger; }

    void assign(const QString& newTrigger)
    {
        trigger = newTrigger;
        emit changed();
    }

    QString trigger;
};
