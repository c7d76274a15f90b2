#pragma once

#include "platform/WindowSurface.h"

#include <QByteArray>

struct _XDisplay;

// X11: a compositing manager owns the selection _NET_WM_CM_S<screen>; input regions are the
// SHAPE extension's input shape, which leaves the drawing untouched.
class X11WindowSurface : public WindowSurface {
public:
    explicit X11WindowSurface(const QByteArray& displayName = QByteArray());
    ~X11WindowSurface() override;
    X11WindowSurface(const X11WindowSurface&) = delete;
    X11WindowSurface& operator=(const X11WindowSurface&) = delete;

    bool isConnected() const { return m_display != nullptr; }
    bool hasCompositingManager() override;
    void setInputRegion(QWindow* window, const QRegion& region) override;
    // EWMH: _NET_WM_DESKTOP 0xFFFFFFFF before the window is mapped.
    void setOnAllWorkspaces(QWindow* window) override;

private:
    _XDisplay* m_display = nullptr;
    bool m_hasShape = false;
};
