#pragma once

#include "app/DictationCommand.h"
#include "core/MainQueue.h"
#include "platform/KeyEvents.h"
#include "system/FnKeyService.h"

#include <QObject>
#include <functional>
#include <memory>

class DictationControl;
class HotkeyService;
class NotificationCenter;
class OverlayPresenter;

// Connects the user's keys to the session and the card: fn gestures, the custom hotkey, Shift
// cycling the mode while held, Escape, typing elsewhere, and the menu's start/stop entry.
class PushToTalk : public QObject {
    Q_OBJECT
public:
    // What the shell does around a press that needs no knowledge here.
    struct Hooks {
        std::function<void()> playActivationCue;
        std::function<void()> startShiftTap;
        std::function<void()> stopShiftTap;
    };

    // How long a press of the dictation key waits before it becomes a dictation: another key
    // pressed meanwhile makes it a shortcut (Right Ctrl + C, + arrows), which shows and plays
    // nothing. Shorter than a hold, so a hold never waits for it.
    static constexpr double chordWindow = FnKeyService::holdThreshold;

    PushToTalk(DictationControl& control, OverlayPresenter& overlay, Hooks hooks, KeyEvents& keys = KeyEvents::shared(),
        MainQueue& queue = MainQueue::shared(), QObject* parent = nullptr);
    ~PushToTalk() override;

    // (Re)creates the fn recogniser; at launch and whenever accessibility comes back.
    void registerFnKey();
    // A hold starts a dictation once chordWindow passed with no other key pressed.
    void handleFnGesture(FnKeyService::Gesture gesture);
    // A key went down while the dictation key is held: before the dictation began, the press
    // is a shortcut of the user's. The typing monitor hands every key-down here.
    void handleKeyDuringPress(const KeyEvent& event);
    void beginPushToTalk();
    // Stops the recording and presents the outcome once the recognition round is over.
    void endPushToTalk();
    // One Shift press while held: the next mode of the cycle, only while listening.
    void cycleMode();

    // Rebuilds the hotkey tap now and on every change of the stored hotkey.
    void registerHotkey(NotificationCenter& center);
    void reloadHotkey();
    // The event flags a hotkey tap matches for a hotkey's modifier flags: the four modifiers only.
    static quint64 hotkeyEventFlags(quint64 modifierFlags);

    // Installs the Escape and typing monitors on the keyboard (once, at launch).
    void registerKeyMonitors();
    // The handlers of those monitors; true when the event was used.
    bool handleEscapeKey(const KeyEvent& event);
    void handleTypingKey(const KeyEvent& event);

    void toggleMenuDictation();
    // `kiv --toggle`, `--start`, `--stop` from the desktop's own shortcut: start as a press of the
    // key does, stop as its release does, and answer what was done.
    DictationCommandAnswer performCommand(DictationCommand command);
    // Removes the Escape and typing monitors (shutdown).
    void releaseKeyMonitors();

    FnKeyService* fnKeyService() const { return m_fnKey.get(); }
    HotkeyService* hotkeyService() const { return m_hotkey.get(); }

private:
    // Where the current press of the dictation key stands.
    enum class FnPress { none, deciding, dictating, shortcut };

    void stopShiftTap();
    void decideHold();

    DictationControl& m_control;
    OverlayPresenter& m_overlay;
    Hooks m_hooks;
    KeyEvents& m_keys;
    MainQueue& m_queue;
    std::unique_ptr<FnKeyService> m_fnKey;
    FnPress m_fnPress = FnPress::none;
    // A key came with the dictation key's flag before its press was reported (both were read in
    // one go): that press is a shortcut from the start.
    bool m_keyBeforePress = false;
    MainQueue::Token m_holdDecision = 0;
    // The dictation going on was started by a command. The desktop shortcut that sends the next
    // one reaches the key watch first (Super+D, Ctrl+Alt+Space, F9): a key with Ctrl, Alt or
    // Super, or one that types no text, is that shortcut, not typing.
    bool m_startedByCommand = false;
    std::unique_ptr<HotkeyService> m_hotkey;
    KeyEvents::Handle m_escapeMonitor = 0;
    KeyEvents::Handle m_keyboardMonitor = 0;
    // Outlives this object so that a recognition round finishing late does nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
