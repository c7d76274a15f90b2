#pragma once

#include <QRect>
#include <functional>
#include <memory>

class OverlayPanel;
class VoiceSessionCoordinator;

// The windows and the tray the application delegate drives. The real one builds Qt windows; the
// delegate's tests use a recording fake, so the launch order and the window rules run without a
// display.
class AppShell {
public:
    virtual ~AppShell() = default;

    // The floating card showing the coordinator; onEscape runs for Escape while the card has the
    // keyboard. Null where there is nothing to show it on. Called once.
    virtual std::unique_ptr<OverlayPanel> createOverlay(VoiceSessionCoordinator& coordinator,
        std::function<void()> onEscape) = 0;
    // Light or dark for every window and the card.
    virtual void applyAppearance(bool dark) = 0;

    // The warm-up window; it closes itself when preparation has ended.
    virtual void showWarmUpWindow() = 0;
    // A fresh onboarding window replacing any earlier one. onFinish: the user completed the last
    // step; onClosed: the user closed the window.
    virtual void showOnboardingWindow(std::function<void()> onFinish, std::function<void()> onClosed) = 0;
    virtual void closeOnboardingWindow() = 0;
    virtual bool hasOnboardingWindow() const = 0;
    // The one settings window, made on first use; onClosed runs each time the user closes it.
    virtual void showSettingsWindow(std::function<void()> onClosed) = 0;
    virtual bool settingsWindowIsOpen() const = 0;
    // Raises whichever of onboarding and settings is open; false when neither is.
    virtual bool raiseOpenWindow() = 0;

    // The status icon; false where the desktop has no tray.
    virtual bool installStatusItem() = 0;
    // The menu-bar window, at the tray icon when there is one, else at the pointer.
    virtual void showMenuBarWindow() = 0;
};
