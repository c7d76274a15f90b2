#include "app/ClipboardPaste.h"

#include "core/Log.h"
#include "platform/KeyEvents.h"
#include "text/TextKit.h"

namespace {
QString lastCharacters(const QString& text, int count)
{
    const auto clusters = TextKit::graphemes(text);
    if (clusters.size() <= count)
        return text;
    return text.mid(clusters[clusters.size() - count].start);
}

void logLine(const char* line) { Log::line(QStringLiteral("[KIV-PASTE] ") + QString::fromUtf8(line)); }
}  // namespace

ClipboardPaste::ClipboardPaste(Environment environment)
    : m_env(std::move(environment))
{
}

ClipboardPaste::~ClipboardPaste()
{
    cancelTimers();
    if (m_step != Step::settled)
        putBack();
}

const char* ClipboardPaste::name(Step step)
{
    switch (step) {
    case Step::settled:
        return "settled";
    case Step::waitingForOwnership:
        return "waiting for ownership";
    case Step::keysBeforeV:
        return "keys before V";
    case Step::keysAfterV:
        return "keys after V";
    case Step::judgingArrival:
        return "judging arrival";
    case Step::waitingForWriteAnswer:
        return "waiting for our write's answer";
    case Step::givenUpPuttingBack:
        return "given up, putting back";
    }
    return "?";
}

bool ClipboardPaste::pendingRestore() const
{
    switch (m_step) {
    case Step::waitingForOwnership:
    case Step::keysBeforeV:
    case Step::keysAfterV:
    case Step::judgingArrival:
    case Step::waitingForWriteAnswer:
        return true;
    default:
        return false;
    }
}

bool ClipboardPaste::keysInFlight() const
{
    return m_step == Step::waitingForOwnership || m_step == Step::keysBeforeV || m_step == Step::keysAfterV;
}

void ClipboardPaste::enter(Step step) { m_step = step; }

void ClipboardPaste::cancelTimers()
{
    MainQueue& queue = *m_env.queue;
    for (MainQueue::Token* timer : {&m_ownershipTimer, &m_deliveryTimer, &m_checkTimer, &m_writeTimer}) {
        if (*timer)
            queue.cancel(*timer);
        *timer = 0;
    }
}

Pasteboard::Reader ClipboardPaste::reader() { return m_env.pasteboard->contentsReader(); }

bool ClipboardPaste::arrived(bool taken, bool secure, const std::optional<QString>& caretTextBefore,
    const std::optional<QString>& caretTextAfter, Pasteboard::Reader reader)
{
    // Nobody read the clipboard: whatever the target did, it was not our paste.
    if (!taken)
        return false;
    // A field that reads as before got nothing. A password field reads as empty whatever it holds.
    if (!secure && caretTextBefore && caretTextAfter)
        return *caretTextAfter != *caretTextBefore;
    // The field gives no verdict: a read since the V by the focused window's client is the paste,
    // one only by other clients (a clipboard manager) is not. Where the clipboard cannot name its
    // readers (Wayland), a read since the V stands for the paste: a manager reads each new copy
    // as soon as it is set, before the V.
    return reader == Pasteboard::Reader::focused || reader == Pasteboard::Reader::unknown;
}

Pasteboard::Shortfall ClipboardPaste::start(const Request& request)
{
    Pasteboard& pasteboard = *m_env.pasteboard;
    // Marked before the snapshot, which waits on the clipboard's owner: a focus that moves
    // meanwhile must not receive the paste.
    const ContextService::FocusMark target = m_env.focusMark();
    QList<PasteboardItem> snapshot;
    if (m_step != Step::settled) {
        // A paste not yet put back: what the clipboard holds now is that dictation, so the user's
        // contents are its snapshot, taken over here.
        snapshot = std::move(m_snapshot);
        takeOver();
    } else {
        snapshot = pasteboard.items();
        // Nothing goes over the user's clipboard that cannot be put back whole; not even the
        // bridge's deletions reach the field.
        if (const Pasteboard::Shortfall shortfall = pasteboard.lastItemsShortfall();
            shortfall != Pasteboard::Shortfall::none)
            return shortfall;
    }
    ++m_generation;
    m_request = request;
    m_snapshot = std::move(snapshot);
    m_target = target;
    m_tail = lastCharacters(request.text, 24);
    m_caretTextAfter.reset();
    m_watchRound.reset();
    m_vSent = false;
    if (request.backspaces >= 1 && request.backspaces <= ContextService::maximumBridgeBackspaces)
        m_env.keys->postDelete(request.backspaces);
    // Written over the user's contents, never cleared first: a clipboard without an owner for a
    // moment is the end of a keeper's or manager's watch.
    if (request.secure) {
        PasteboardItem item;
        item.setData(QString::fromLatin1(Pasteboard::plainTextType), request.text.toUtf8());
        item.setData(QString::fromLatin1(Pasteboard::concealedType), QByteArray(Pasteboard::concealedMarker));
        pasteboard.writeItems({item});
    } else {
        pasteboard.setString(request.text);
    }
    enter(Step::waitingForOwnership);
    m_ownershipSince = m_env.queue->now();
    pollOwnership();
    return Pasteboard::Shortfall::none;
}

void ClipboardPaste::takeOver()
{
    const Step was = m_step;
    cancelTimers();
    m_step = Step::settled;
    ++m_generation;
    m_watchRound.reset();
    m_snapshot.clear();
    // Given up, it has had its verdict and its card: only its clipboard was still to go back.
    if (was == Step::givenUpPuttingBack || was == Step::settled)
        return;
    if (was == Step::waitingForWriteAnswer)
        return;  // arrived, and judged so
    const bool delivered = was == Step::judgingArrival;
    const bool taken = m_env.pasteboard->contentsTaken();
    if (delivered
        && arrived(taken, m_request.secure, m_request.caretTextBefore, m_caretTextAfter, taken ? reader() : Pasteboard::Reader::none)) {
        if (onVerdict)
            onVerdict({m_request.round, true, m_request.text, m_request.secure, true});
        return;
    }
    logLine("an earlier paste was not seen to arrive before the next one; offering its text to copy");
    if (onVerdict)
        onVerdict({m_request.round, false, m_request.text, m_request.secure, true});
}

void ClipboardPaste::notifyWhenTargetFree(int round)
{
    if (m_step != Step::settled && !m_env.pasteboard->contentsTaken())
        m_watchRound = round;
    else if (onTargetFree)
        onTargetFree(round);
}

// --- a text held for the card ---

void ClipboardPaste::holdUndelivered(const QString& text, int blockingRound)
{
    if (m_held)
        giveUpHeld(QStringLiteral("another paste that did not arrive is held in its place"));
    m_held = Held{text, blockingRound};
}

std::optional<QString> ClipboardPaste::blockingRoundEnded(int round, bool cardFree)
{
    if (!m_held || m_held->blockingRound != round)
        return std::nullopt;
    if (!cardFree) {
        giveUpHeld(QStringLiteral("the round after it ended on a card of its own"));
        return std::nullopt;
    }
    return std::exchange(m_held, std::nullopt)->text;
}

void ClipboardPaste::giveUpHeld(const QString& why)
{
    if (!m_held)
        return;
    m_held.reset();
    Log::line(QStringLiteral("[KIV-PASTE] the text of an earlier paste that did not arrive is no longer offered to "
                             "copy: ")
        + why);
}

// --- waiting for ownership ---

void ClipboardPaste::pollOwnership()
{
    m_ownershipTimer = 0;
    MainQueue& queue = *m_env.queue;
    if (!m_env.pasteboard->holdsOurContents()) {
        if (queue.now() - m_ownershipSince < ownershipWaitLimit) {
            const int generation = m_generation;
            m_ownershipTimer = queue.schedule(ownershipPollInterval, [this, generation] {
                if (generation == m_generation && m_step == Step::waitingForOwnership)
                    pollOwnership();
            });
            return;
        }
        // Ctrl+V now would paste whatever the clipboard holds: the user's own contents.
        logLine("the clipboard did not become ours in time; not pasting");
        giveUp();
        return;
    }
    if (!ContextService::isSameFocus(m_target, m_env.focusMark())) {
        // Ctrl+V now would land wherever the user went; the text is offered to copy instead.
        logLine("the focus moved before the paste; not pasting");
        giveUp();
        return;
    }
    sendKeys();
}

// --- keys before and after the V ---

void ClipboardPaste::sendKeys()
{
    enter(Step::keysBeforeV);
    const int generation = m_generation;
    // A route that types later asks again right before the V: by then the paste may have been
    // given up, or another application may own the clipboard.
    std::weak_ptr<bool> alive = m_alive;
    m_env.keys->postPasteIf([this, alive, generation] {
        if (alive.expired() || generation != m_generation || m_step != Step::keysBeforeV || !m_env.pasteboard->holdsOurContents())
            return false;
        m_vSent = true;
        m_env.pasteboard->readsStartNow();
        enter(Step::keysAfterV);
        return true;
    });
    if (generation != m_generation || m_step == Step::settled)
        return;
    // Some routes hand the keys on asynchronously: the clipboard must hold our text until they
    // have arrived, so the restore's deadline counts from then. Keys that take longer than the
    // limit would hold the user's clipboard for as long as the route waits.
    m_deliveryTimer = m_env.queue->schedule(pasteDeliveryLimit, [this, generation] {
        if (generation == m_generation)
            deliveryLimitPassed();
    });
    m_env.keys->whenPasteDelivered([this, alive, generation](bool delivered) {
        if (!alive.expired() && generation == m_generation)
            keysAnswered(delivered);
    });
    m_env.keys->whenPasteKeyPassedOnLate([this, alive, generation] {
        if (!alive.expired())
            pasteKeyPassedOnLate(generation);
    });
}

void ClipboardPaste::pasteKeyPassedOnLate(int generation)
{
    // The clipboard is bound to go back: holding it until every late V is known would be worse.
    // A V passed on after that pastes whatever the clipboard holds by then.
    if (generation == m_generation && m_step != Step::settled)
        return;
    Log::line(QStringLiteral("[KIV-PASTE] the paste's V reached the desktop only after the clipboard was put back: "
                             "the focused application may have pasted the user's clipboard, not the dictation"));
}

void ClipboardPaste::deliveryLimitPassed()
{
    m_deliveryTimer = 0;
    if (m_step == Step::keysAfterV) {
        // The target may be pasting now: a restore would hand it the user's older copy, and the
        // card would offer a text that arrived. Each key left is answered or refused in time.
        logLine("the paste keys are late, but the V went out; waiting for the rest");
        return;
    }
    if (m_step != Step::keysBeforeV)
        return;
    logLine("the paste keys did not reach the desktop in time");
    giveUp();
}

void ClipboardPaste::keysAnswered(bool delivered)
{
    if (m_step != Step::keysBeforeV && m_step != Step::keysAfterV)
        return;
    if (m_deliveryTimer)
        m_env.queue->cancel(std::exchange(m_deliveryTimer, 0));
    if (!delivered && !m_vSent) {
        logLine("the paste keys could not be typed");
        giveUp();
        return;
    }
    if (!delivered)
        logLine("the keys from the V on were not all answered; judging the paste by its arrival");
    enter(Step::judgingArrival);
    if (onKeysDelivered)
        onKeysDelivered(m_request.round);
    if (m_step != Step::judgingArrival)
        return;
    m_deadline = m_env.queue->now() + restoreDeadline;
    const int generation = m_generation;
    m_checkTimer = m_env.queue->schedule(restoreCheckInterval, [this, generation] {
        if (generation == m_generation)
            checkArrival();
    });
}

// --- judging arrival ---

void ClipboardPaste::checkArrival()
{
    m_checkTimer = 0;
    if (m_step != Step::judgingArrival)
        return;
    const int generation = m_generation;
    // Until the target has our text it may be waiting for us: asking it for its caret now would
    // block both sides until one gives up.
    const bool taken = m_env.pasteboard->contentsTaken();
    if (taken && m_watchRound && onTargetFree)
        onTargetFree(*std::exchange(m_watchRound, std::nullopt));
    if (generation != m_generation)
        return;
    const std::optional<QString> before = taken ? m_env.textBeforeCaret(m_target) : std::nullopt;
    if (before)
        m_caretTextAfter = before;
    if (before && before->endsWith(m_tail)) {
        judge(true);
    } else if (m_env.queue->now() >= m_deadline) {
        judge(arrived(taken, m_request.secure, m_request.caretTextBefore, m_caretTextAfter,
            taken ? reader() : Pasteboard::Reader::none));
    } else {
        m_checkTimer = m_env.queue->schedule(restoreCheckInterval, [this, generation] {
            if (generation == m_generation)
                checkArrival();
        });
    }
}

void ClipboardPaste::judge(bool arrived)
{
    if (!arrived) {
        logLine("the paste did not arrive in the focused field; offering the text to copy");
        giveUp();
        return;
    }
    const Verdict verdict{m_request.round, true, m_request.text, m_request.secure, false};
    enter(Step::waitingForWriteAnswer);
    m_writeWaitSince = m_env.queue->now();
    putBackWhenAnswered();
    if (onVerdict)
        onVerdict(verdict);
}

void ClipboardPaste::giveUp()
{
    if (m_deliveryTimer)
        m_env.queue->cancel(std::exchange(m_deliveryTimer, 0));
    if (m_checkTimer)
        m_env.queue->cancel(std::exchange(m_checkTimer, 0));
    const Verdict verdict{m_request.round, false, m_request.text, m_request.secure, false};
    m_watchRound.reset();  // nothing was inserted to watch
    enter(Step::givenUpPuttingBack);
    m_writeWaitSince = m_env.queue->now();
    putBackWhenAnswered();
    if (onVerdict)
        onVerdict(verdict);
}

// --- putting back ---

void ClipboardPaste::putBackWhenAnswered()
{
    m_writeTimer = 0;
    MainQueue& queue = *m_env.queue;
    // A write of ours still on its way may yet make the dictation the clipboard's contents, over
    // whoever holds it now: that holder is no newer copy. Its answer is awaited, within a limit.
    if (m_env.pasteboard->writePending()) {
        if (queue.now() - m_writeWaitSince < pendingWriteLimit) {
            const int generation = m_generation;
            m_writeTimer = queue.schedule(restoreCheckInterval, [this, generation] {
                if (generation == m_generation)
                    putBackWhenAnswered();
            });
            return;
        }
        logLine("the clipboard did not answer our write in time; restoring as it stands");
    }
    putBack();
}

void ClipboardPaste::putBack()
{
    Pasteboard& pasteboard = *m_env.pasteboard;
    cancelTimers();
    if (!clipboardHoldsPaste() && !userCopyUnderPendingWrite())
        logLine("the clipboard holds a newer copy; leaving it as it is");
    else if (m_snapshot.isEmpty())
        pasteboard.clearContents();
    else
        pasteboard.writeItems(m_snapshot);
    m_snapshot.clear();
    enter(Step::settled);
    if (const std::optional<int> round = std::exchange(m_watchRound, std::nullopt); round && onTargetFree)
        onTargetFree(*round);
}

bool ClipboardPaste::userCopyUnderPendingWrite()
{
    // Our write, answered late, would still be set over the user's copy the clipboard shows now:
    // that copy unchanged is no newer one, and is written again to be set after ours.
    Pasteboard& pasteboard = *m_env.pasteboard;
    if (!pasteboard.writePending())
        return false;
    const QList<PasteboardItem> now = pasteboard.items();
    const bool unchanged = pasteboard.lastItemsShortfall() == Pasteboard::Shortfall::none && now == m_snapshot;
    if (unchanged)
        logLine("our write is still on its way; the user's copy goes back after it");
    return unchanged;
}

bool ClipboardPaste::clipboardHoldsPaste()
{
    Pasteboard& pasteboard = *m_env.pasteboard;
    if (pasteboard.holdsOurContents())
        return true;
    // A clipboard manager may have taken our text over as it was: still the paste, not a copy.
    const QList<PasteboardItem> now = pasteboard.items();
    if (pasteboard.lastItemsShortfall() != Pasteboard::Shortfall::none || now.isEmpty())
        return false;
    const QByteArray text = m_request.text.toUtf8();
    for (const char* format : {Pasteboard::plainTextType, "text/plain;charset=utf-8"}) {
        const QByteArray data = now.constFirst().data(QString::fromLatin1(format));
        if (!data.isNull() && data == text)
            return true;
    }
    return false;
}
