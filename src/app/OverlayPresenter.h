#pragma once

#include "core/MainQueue.h"

class DictationControl;
class OverlayPanel;
class UserDefaults;

// When the dictation card is on screen: shown for a dictation or for what needs the user, hidden
// after an insertion, a read notice, Escape, an opening settings window, or when left idle.
class OverlayPresenter {
public:
    static constexpr double idleDismissDelay = 6.0;
    static constexpr double noticeDismissDelay = 2.5;
    static constexpr double tapHintDismissDelay = 2.0;

    // panel may be null (no display): then nothing is shown and the timers do nothing.
    OverlayPresenter(DictationControl& control, OverlayPanel* panel, UserDefaults& defaults,
        MainQueue& queue = MainQueue::shared());
    ~OverlayPresenter();
    OverlayPresenter(const OverlayPresenter&) = delete;
    OverlayPresenter& operator=(const OverlayPresenter&) = delete;

    void showOverlay();
    void hideOverlay(bool immediate);
    bool overlayIsIdle() const;
    bool panelIsVisible() const;
    void makePanelKey();

    void scheduleIdleDismissal(double seconds);
    void scheduleNoticeDismissal(double seconds);
    void scheduleTapHintDismissal(double seconds);
    void cancelIdleDismissal();
    void cancelNoticeDismissal();
    void cancelTapHintDismissal();

    // Ends any dictation and hides the card before a settings or onboarding window opens.
    void closeOverlayAndDim();
    // Clears the first of tap hint, copy prompt, notice (or cancels the session), then hides.
    void dismissOverlayViaEscape();

    bool hasIdleDismissal() const { return m_idleTask != 0; }
    bool hasNoticeDismissal() const { return m_noticeTask != 0; }
    bool hasTapHintDismissal() const { return m_tapHintTask != 0; }

private:
    void idleFired(double seconds);
    void noticeFired();
    void tapHintFired();

    DictationControl& m_control;
    OverlayPanel* m_panel;
    UserDefaults& m_defaults;
    MainQueue& m_queue;
    MainQueue::Token m_idleTask = 0;
    MainQueue::Token m_noticeTask = 0;
    MainQueue::Token m_tapHintTask = 0;
};
