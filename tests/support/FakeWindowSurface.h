#pragma once

#include "platform/SystemSettingsPanes.h"
#include "platform/WindowSurface.h"

#include <QList>

// A window system with or without a compositing manager; records the input regions set.
class FakeWindowSurface : public WindowSurface {
public:
    explicit FakeWindowSurface(bool compositing = true)
        : compositing(compositing)
    {
    }
    bool hasCompositingManager() override { return compositing; }
    void setInputRegion(QWindow*, const QRegion& region) override { regions.append(region); }
    void setOnAllWorkspaces(QWindow*) override { ++allWorkspaces; }
    int allWorkspaces = 0;

    bool compositing;
    QList<QRegion> regions;
};

// Records the settings pages asked for.
class FakeSystemSettingsPanes : public SystemSettingsPanes {
public:
    void open(Pane pane) override { opened.append(pane); }
    QList<Pane> opened;
};
