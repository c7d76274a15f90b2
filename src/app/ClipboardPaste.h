#pragma once

#include "core/MainQueue.h"
#include "platform/Pasteboard.h"
#include "system/ContextService.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class KeyEvents;

// One dictation's paste through the user's clipboard, from the text written over the clipboard to
// the user's contents put back: the paste keys once the clipboard is ours, the verdict on whether
// the paste arrived, and the put-back, which waits for a write of ours still on its way. One paste
// at a time: a new one takes the user's contents over from the one before. Each step has a limit
// of its own, kept by one of four timers. Main thread only.
class ClipboardPaste {
public:
    enum class Step {
        settled,                // nothing under way: the clipboard is the user's again
        waitingForOwnership,    // our text written; the keys wait until the clipboard is ours
        keysBeforeV,            // the keys asked for; the route has not typed the V yet
        keysAfterV,             // the V went out; waiting for the route to answer the keys
        judgingArrival,         // keys delivered: the field is read until the paste shows, or the deadline
        waitingForWriteAnswer,  // arrived; the put-back waits for our write's answer
        givenUpPuttingBack,     // offered to copy; the put-back waits for our write's answer
    };

    // The limits of the steps, in seconds.
    static constexpr double ownershipPollInterval = 0.01;
    static constexpr double ownershipWaitLimit = 0.5;
    // How long the paste keys may take to reach the desktop before the text is offered to copy.
    static constexpr double pasteDeliveryLimit = 2.5;
    static constexpr double restoreCheckInterval = 0.05;
    static constexpr double restoreDeadline = 1.5;
    // How long a put-back waits for the clipboard to answer a write of ours still on its way.
    static constexpr double pendingWriteLimit = 2.5;

    struct Environment {
        MainQueue* queue = nullptr;
        KeyEvents* keys = nullptr;
        Pasteboard* pasteboard = nullptr;
        // What has the focus now; up to 64 characters before the caret of the paste's target
        // (none: unreadable), wherever the focus has gone since.
        std::function<ContextService::FocusMark()> focusMark;
        std::function<std::optional<QString>(const ContextService::FocusMark& target)> textBeforeCaret;
    };

    struct Request {
        int round = 0;
        QString text;
        bool secure = false;
        int backspaces = 0;
        // The text before the caret before anything was typed: a paste that leaves it so never arrived.
        std::optional<QString> caretTextBefore;
    };

    // What became of a paste. A paste taken over (by the next one, or the card's Copy) before its
    // arrival was judged is judged on what is known then.
    struct Verdict {
        int round = 0;
        bool arrived = false;
        QString text;
        bool secure = false;
        bool takenOver = false;
        bool operator==(const Verdict&) const = default;
    };

    explicit ClipboardPaste(Environment environment);
    // The user's clipboard is never left holding a dictation.
    ~ClipboardPaste();
    ClipboardPaste(const ClipboardPaste&) = delete;
    ClipboardPaste& operator=(const ClipboardPaste&) = delete;

    // Heard once per paste, at its verdict; may start or take over nothing from inside.
    std::function<void(const Verdict&)> onVerdict;
    // The paste keys of the round reached the desktop (the release-to-paste time is taken then).
    std::function<void(int round)> onKeysDelivered;
    // The round that asked for it may read the field now: the target has our text, or it is over.
    std::function<void(int round)> onTargetFree;

    // Writes the text over the user's clipboard and pastes it once the clipboard is ours. A
    // clipboard that cannot be kept aside whole is not touched: nothing goes out and its
    // shortfall is returned. A paste under way is taken over: its snapshot is the user's contents.
    Pasteboard::Shortfall start(const Request& request);
    // The card's Copy replaces the clipboard: a paste under way is judged now and puts nothing back.
    void takeOver();
    // The round that asked for the paste reads the field once the target has taken our text.
    void notifyWhenTargetFree(int round);

    // A text whose paste did not arrive while a later round (the blocking one) has the card. It
    // ends with that round: offered when the round leaves the card free, else given up, as it is
    // when another round begins first or a second text comes to be held.
    void holdUndelivered(const QString& text, int blockingRound);
    // The blocking round ended: the held text to offer when it left the card free.
    std::optional<QString> blockingRoundEnded(int round, bool cardFree);
    void giveUpHeld(const QString& why);
    bool holdsUndelivered() const { return m_held.has_value(); }

    Step step() const { return m_step; }
    // Whether the paste waits for its verdict or, having arrived, still holds the clipboard.
    bool pendingRestore() const;
    // Whether the keys are still on their way.
    bool keysInFlight() const;
    static const char* name(Step step);

    // Whether the paste arrived in the focused field: read by the target, and the field's text
    // changed where it can be read; where it cannot, a read by the focused window's client.
    static bool arrived(bool taken, bool secure, const std::optional<QString>& caretTextBefore,
        const std::optional<QString>& caretTextAfter, Pasteboard::Reader reader);

private:
    void pollOwnership();
    void sendKeys();
    void keysAnswered(bool delivered);
    void pasteKeyPassedOnLate(int generation);
    void deliveryLimitPassed();
    void checkArrival();
    void judge(bool arrived);
    void giveUp();
    void putBackWhenAnswered();
    void putBack();
    bool clipboardHoldsPaste();
    bool userCopyUnderPendingWrite();
    void enter(Step step);
    void cancelTimers();
    Pasteboard::Reader reader();

    Environment m_env;
    Step m_step = Step::settled;
    int m_generation = 0;  // moves on with every paste: callbacks of an earlier one are dropped

    Request m_request;
    QList<PasteboardItem> m_snapshot;
    ContextService::FocusMark m_target;
    QString m_tail;
    std::optional<QString> m_caretTextAfter;
    std::optional<int> m_watchRound;
    bool m_vSent = false;
    double m_ownershipSince = 0;
    double m_deadline = 0;
    double m_writeWaitSince = 0;

    struct Held {
        QString text;
        int blockingRound = 0;
    };
    std::optional<Held> m_held;

    MainQueue::Token m_ownershipTimer = 0;
    MainQueue::Token m_deliveryTimer = 0;
    MainQueue::Token m_checkTimer = 0;
    MainQueue::Token m_writeTimer = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);  // for the key route's late answers
};
