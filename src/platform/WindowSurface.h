#pragma once

#include <QRegion>
#include <QString>
#include <memory>

class QWindow;

// What the window system offers a floating, partly transparent window: whether a compositing
// manager draws alpha and shadows, and an input region so that clicks outside it fall through
// to the window below.
class WindowSurface {
public:
    virtual ~WindowSurface() = default;

    virtual bool hasCompositingManager() = 0;
    // region is in the window's own coordinates (device-independent pixels); an empty region
    // restores the whole window.
    virtual void setInputRegion(QWindow* window, const QRegion& region) = 0;
    // Keeps the window on every workspace; call before it is first shown.
    virtual void setOnAllWorkspaces(QWindow* window) = 0;

    static WindowSurface& shared();
    static std::shared_ptr<WindowSurface> setShared(std::shared_ptr<WindowSurface> implementation);
};

// Used without a window system backend: alpha is assumed, input regions are not set.
class NullWindowSurface : public WindowSurface {
public:
    explicit NullWindowSurface(QString reason = QStringLiteral("no X11 display"));
    bool hasCompositingManager() override { return true; }
    void setInputRegion(QWindow* window, const QRegion& region) override;
    void setOnAllWorkspaces(QWindow*) override {}

private:
    QString m_reason;
    bool m_logged = false;
};
