#include "app/ClipboardPaste.h"

#include "FakeFocusedElement.h"
#include "FakeKeyEvents.h"
#include "FakeMainQueue.h"
#include "FakePasteboard.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using Step = ClipboardPaste::Step;
using Reader = Pasteboard::Reader;

namespace {

PasteboardItem usersCopy()
{
    PasteboardItem item;
    item.setData(QStringLiteral("text/plain"), QByteArray("copied earlier"));
    item.setData(QStringLiteral("image/png"), QByteArray("\x89PNG", 4));
    return item;
}

// A clipboard whose write of ours can be kept unanswered after the paste keys went out, as a
// portal's re-announced selection is.
class LatePasteboard : public FakePasteboard {
public:
    bool writePending() override { return pendingAfterKeys || FakePasteboard::writePending(); }
    bool pendingAfterKeys = false;
};

// Keys into a field: a paste puts the clipboard's text at its end when the field takes it.
class FieldKeys : public FakeKeyEvents {
public:
    FieldKeys(FakePasteboard& pasteboard, std::optional<QString>& field)
        : m_pasteboard(pasteboard)
        , m_field(field)
    {
    }
    void postPaste() override
    {
        FakeKeyEvents::postPaste();
        if (takes && m_field)
            *m_field += m_pasteboard.text();
    }
    bool takes = true;

private:
    FakePasteboard& m_pasteboard;
    std::optional<QString>& m_field;
};

struct PasteTable : testing::Test {
    PasteTable()
    {
        pasteboard.contents = {usersCopy()};
        target->identity = 1;
        focused = target;
    }

    ClipboardPaste& make()
    {
        ClipboardPaste::Environment env;
        env.queue = &queue;
        env.keys = &keys;
        env.pasteboard = &pasteboard;
        env.focusMark = [this] { return ContextService::FocusMark{focused, 0}; };
        env.textBeforeCaret = [this](const ContextService::FocusMark&) { return field; };
        paste = std::make_unique<ClipboardPaste>(env);
        paste->onVerdict = [this](const ClipboardPaste::Verdict& v) { verdicts.append(v); };
        return *paste;
    }
    void start(int round = 1, const QString& text = QStringLiteral("Kiv works."))
    {
        paste->start({round, text, false, 0, field});
    }

    // Brings a paste to the step, with keys a route types later and answers later.
    void reach(Step step)
    {
        make();
        keys.typesLater = true;
        keys.holdDelivery = true;
        switch (step) {
        case Step::waitingForOwnership:
            pasteboard.ownsAfterChecks = 1000000;
            start();
            break;
        case Step::keysBeforeV:
            start();
            break;
        case Step::keysAfterV:
            start();
            ASSERT_TRUE(keys.typeHeldPaste());
            break;
        case Step::judgingArrival:
            start();
            ASSERT_TRUE(keys.typeHeldPaste());
            keys.answerDelivery(true);
            break;
        case Step::waitingForWriteAnswer:
            keys.takes = true;
            start();
            ASSERT_TRUE(keys.typeHeldPaste());
            pasteboard.pendingAfterKeys = true;
            keys.answerDelivery(true);
            queue.advance(ClipboardPaste::restoreCheckInterval);
            break;
        case Step::givenUpPuttingBack:
            pasteboard.answersLate = true;
            start();
            queue.advance(ClipboardPaste::ownershipWaitLimit + 0.05);
            break;
        case Step::settled:
            keys.typesLater = false;
            keys.holdDelivery = false;
            start();
            queue.advance(ClipboardPaste::restoreCheckInterval);
            break;
        case Step::puttingBack:
            break;
        }
        ASSERT_EQ(paste->step(), step) << ClipboardPaste::name(paste->step());
        verdicts.clear();
    }

    FakeMainQueue queue;
    LatePasteboard pasteboard;
    std::optional<QString> field = QString();
    FieldKeys keys{pasteboard, field};
    std::shared_ptr<FakeAccessibleElement> target = std::make_shared<FakeAccessibleElement>();
    std::shared_ptr<AccessibleElement> focused;
    std::unique_ptr<ClipboardPaste> paste;
    QList<ClipboardPaste::Verdict> verdicts;
};

enum class Said { none, arrived, offered };

struct Transition {
    const char* name;
    Step from;
    std::function<void(PasteTable&)> event;
    Step to;
    Said verdict;
    QString clipboard;      // its text afterwards
    const char* logged = nullptr;  // a line the transition logs
    int pastes = -1;        // V keys typed in all; -1: not checked
};

const QString dictation = QStringLiteral("Kiv works.");
const QString users = QStringLiteral("copied earlier");

void advance(PasteTable& t, double seconds) { t.queue.advance(seconds); }

const Transition transitions[] = {
    // waiting for ownership
    {"owned: the keys go out", Step::waitingForOwnership,
        [](PasteTable& t) {
            t.pasteboard.ownsAfterChecks = 0;
            advance(t, ClipboardPaste::ownershipPollInterval);
        },
        Step::keysBeforeV, Said::none, dictation},
    {"never owned within the limit", Step::waitingForOwnership,
        [](PasteTable& t) { advance(t, ClipboardPaste::ownershipWaitLimit + 0.05); }, Step::settled, Said::offered, users,
        "the clipboard did not become ours in time", 0},
    {"owned after the focus moved", Step::waitingForOwnership,
        [](PasteTable& t) {
            auto elsewhere = std::make_shared<FakeAccessibleElement>();
            elsewhere->identity = 2;
            t.focused = elsewhere;
            t.pasteboard.ownsAfterChecks = 0;
            advance(t, ClipboardPaste::ownershipPollInterval);
        },
        Step::settled, Said::offered, users, "the focus moved before the paste", 0},
    // keys before the V
    {"the V goes out", Step::keysBeforeV, [](PasteTable& t) { t.keys.typeHeldPaste(); }, Step::keysAfterV, Said::none,
        dictation, nullptr, 1},
    {"keys refused before the V", Step::keysBeforeV, [](PasteTable& t) { t.keys.answerDelivery(false); },
        Step::settled, Said::offered, users, "the paste keys could not be typed"},
    {"keys late past their limit; their V is left out", Step::keysBeforeV,
        [](PasteTable& t) {
            advance(t, ClipboardPaste::pasteDeliveryLimit);
            t.keys.typeHeldPaste();
        },
        Step::settled, Said::offered, users, "the paste keys did not reach the desktop in time", 0},
    {"the user copies before the V: it is left out", Step::keysBeforeV,
        [](PasteTable& t) {
            t.pasteboard.otherAppCopies(QStringLiteral("USER-NEW-COPY"));
            t.keys.typeHeldPaste();
            t.keys.answerDelivery(false);
        },
        Step::settled, Said::offered, QStringLiteral("USER-NEW-COPY"), "the clipboard holds a newer copy", 0},
    // keys after the V
    {"the delivery limit passes after the V", Step::keysAfterV,
        [](PasteTable& t) { advance(t, ClipboardPaste::pasteDeliveryLimit); }, Step::keysAfterV, Said::none,
        dictation, "the paste keys are late, but the V went out"},
    {"keys after the V answered", Step::keysAfterV, [](PasteTable& t) { t.keys.answerDelivery(true); },
        Step::judgingArrival, Said::none, dictation},
    {"a key after the V refused", Step::keysAfterV, [](PasteTable& t) { t.keys.answerDelivery(false); },
        Step::judgingArrival, Said::none, dictation, "the keys from the V on were not all answered"},
    // judging arrival
    {"the paste shows before the caret", Step::judgingArrival,
        [](PasteTable& t) { advance(t, ClipboardPaste::restoreCheckInterval); }, Step::settled, Said::arrived, users},
    {"the field reads as before at the deadline", Step::judgingArrival,
        [](PasteTable& t) {
            *t.field = QString();  // as before the paste
            advance(t, ClipboardPaste::restoreDeadline + ClipboardPaste::restoreCheckInterval);
        },
        Step::settled, Said::offered, users, "the paste did not arrive"},
    {"nobody read the clipboard", Step::judgingArrival,
        [](PasteTable& t) {
            t.field.reset();
            t.pasteboard.taken = false;
            advance(t, ClipboardPaste::restoreDeadline + ClipboardPaste::restoreCheckInterval);
        },
        Step::settled, Said::offered, users},
    {"an unreadable field, read by the focused window's client", Step::judgingArrival,
        [](PasteTable& t) {
            t.field.reset();
            advance(t, ClipboardPaste::restoreDeadline + ClipboardPaste::restoreCheckInterval);
        },
        Step::settled, Said::arrived, users},
    {"an unreadable field, read only by a clipboard manager", Step::judgingArrival,
        [](PasteTable& t) {
            t.field.reset();
            t.pasteboard.reader = Reader::others;
            advance(t, ClipboardPaste::restoreDeadline + ClipboardPaste::restoreCheckInterval);
        },
        Step::settled, Said::offered, users, "the paste did not arrive"},
    {"an unreadable field, read since the V by a client nobody can name", Step::judgingArrival,
        [](PasteTable& t) {
            t.field.reset();
            t.pasteboard.reader = Reader::unknown;
            advance(t, ClipboardPaste::restoreDeadline + ClipboardPaste::restoreCheckInterval);
        },
        Step::settled, Said::arrived, users},
    {"the user copies while it is judged", Step::judgingArrival,
        [](PasteTable& t) {
            t.pasteboard.otherAppCopies(QStringLiteral("USER-NEW-COPY"));
            advance(t, ClipboardPaste::restoreCheckInterval);
        },
        Step::settled, Said::arrived, QStringLiteral("USER-NEW-COPY"), "the clipboard holds a newer copy"},
    {"a clipboard manager takes our text over as it was", Step::judgingArrival,
        [](PasteTable& t) {
            t.pasteboard.otherAppCopies(dictation);
            advance(t, ClipboardPaste::restoreCheckInterval);
        },
        Step::settled, Said::arrived, users},
    {"a new round starts before the verdict", Step::judgingArrival,
        [](PasteTable& t) {
            t.keys.typesLater = false;
            t.keys.holdDelivery = false;
            t.start(2, QStringLiteral("Second one."));
        },
        Step::judgingArrival, Said::arrived, QStringLiteral("Second one.")},
    {"the card's Copy before the verdict", Step::judgingArrival, [](PasteTable& t) { t.paste->takeOver(); },
        Step::settled, Said::arrived, dictation},
    // waiting for our write's answer
    {"our write answered", Step::waitingForWriteAnswer,
        [](PasteTable& t) {
            t.pasteboard.pendingAfterKeys = false;
            advance(t, ClipboardPaste::restoreCheckInterval);
        },
        Step::settled, Said::none, users},
    {"our write unanswered past its limit", Step::waitingForWriteAnswer,
        [](PasteTable& t) {
            advance(t, ClipboardPaste::pendingWriteLimit + ClipboardPaste::restoreCheckInterval);
            t.pasteboard.pendingAfterKeys = false;
        },
        Step::settled, Said::none, users, "the clipboard did not answer our write in time"},
    // given up, putting back
    {"given up: our write answered late", Step::givenUpPuttingBack,
        [](PasteTable& t) {
            advance(t, 1.0);
            t.pasteboard.answerWrite();
            advance(t, ClipboardPaste::restoreCheckInterval);
            t.pasteboard.answerWrite();  // the put-back's own write
        },
        Step::settled, Said::none, users},
    {"given up: a new round starts", Step::givenUpPuttingBack,
        [](PasteTable& t) {
            t.pasteboard.answerWrite();
            t.keys.typesLater = false;
            t.keys.holdDelivery = false;
            t.pasteboard.answersLate = false;
            t.start(2, QStringLiteral("Second one."));
        },
        Step::judgingArrival, Said::none, QStringLiteral("Second one.")},
    // settled
    {"the V passed on after the clipboard went back", Step::settled, [](PasteTable& t) { t.keys.passVOnLate(); },
        Step::settled, Said::none, users, "may have pasted the user's clipboard, not the dictation"},
};

}  // namespace

// Each rule of the paste is one transition: from a step, an event leads to the next step, a
// verdict (or none) and the clipboard as it is left.
TEST_F(PasteTable, EachStepAnswersItsEvents)
{
    for (const Transition& row : transitions) {
        SCOPED_TRACE(std::string(ClipboardPaste::name(row.from)) + " × " + row.name);
        pasteboard = LatePasteboard();
        pasteboard.contents = {usersCopy()};
        keys.pastes = 0;
        keys.heldPaste = {};
        keys.pendingDelivery = {};
        keys.latePassOn = {};
        field = QString();
        focused = target;
        ASSERT_NO_FATAL_FAILURE(reach(row.from));
        TestSupport::LogCapture lines;
        row.event(*this);
        EXPECT_EQ(paste->step(), row.to) << ClipboardPaste::name(paste->step());
        switch (row.verdict) {
        case Said::none:
            EXPECT_TRUE(verdicts.isEmpty());
            break;
        case Said::arrived:
        case Said::offered:
            ASSERT_EQ(verdicts.size(), 1);
            EXPECT_EQ(verdicts[0].arrived, row.verdict == Said::arrived);
            EXPECT_EQ(verdicts[0].round, 1);
            EXPECT_EQ(verdicts[0].text, dictation);
            break;
        }
        EXPECT_EQ(pasteboard.text(), row.clipboard);
        if (row.clipboard == users)
            EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{usersCopy()});
        if (row.logged)
            EXPECT_TRUE(lines.contains(QString::fromUtf8(row.logged))) << lines.lines().join('\n').toStdString();
        if (row.pastes >= 0)
            EXPECT_EQ(keys.pastes, row.pastes);
        paste.reset();
    }
}

// A V passed on while the paste is still judged, or given up with the clipboard not yet back,
// pastes the dictation: no wrong paste to report.
TEST_F(PasteTable, AVPassedOnLateIsReportedOnlyOnceTheClipboardWentBack)
{
    for (const Step step : {Step::keysAfterV, Step::judgingArrival}) {
        SCOPED_TRACE(ClipboardPaste::name(step));
        keys.latePassOn = {};
        ASSERT_NO_FATAL_FAILURE(reach(step));
        TestSupport::LogCapture lines;
        keys.passVOnLate();
        EXPECT_FALSE(lines.contains(QStringLiteral("may have pasted")));
        paste.reset();
    }
}

// The user's clipboard never stays holding a dictation: a paste under way when its owner goes
// puts it back at once.
TEST_F(PasteTable, APasteUnderWayPutsTheClipboardBackWhenItGoes)
{
    for (const Step step : {Step::waitingForOwnership, Step::keysBeforeV, Step::judgingArrival}) {
        SCOPED_TRACE(ClipboardPaste::name(step));
        pasteboard = LatePasteboard();
        pasteboard.contents = {usersCopy()};
        ASSERT_NO_FATAL_FAILURE(reach(step));
        paste.reset();
        EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{usersCopy()});
        EXPECT_EQ(queue.pendingCount(), 0u) << "a timer of the paste outlived it";
    }
}

// A text held for a later round's card ends with that round: offered when it leaves the card free,
// given up (and said so) when it ends on a card of its own, when another round begins first, or
// when a second text comes to be held.
TEST_F(PasteTable, AHeldTextEndsWithItsBlockingRound)
{
    make();
    TestSupport::LogCapture lines;
    paste->holdUndelivered(QStringLiteral("First one."), 2);
    EXPECT_EQ(paste->blockingRoundEnded(1, true), std::nullopt) << "another round's end is not its";
    EXPECT_EQ(paste->blockingRoundEnded(2, true), std::optional(QStringLiteral("First one.")));
    EXPECT_FALSE(paste->holdsUndelivered());

    paste->holdUndelivered(QStringLiteral("First one."), 3);
    EXPECT_EQ(paste->blockingRoundEnded(3, false), std::nullopt);
    EXPECT_FALSE(paste->holdsUndelivered());
    EXPECT_TRUE(lines.contains(QStringLiteral("no longer offered to copy: the round after it ended on a card of its own")));

    paste->holdUndelivered(QStringLiteral("First one."), 4);
    paste->holdUndelivered(QStringLiteral("Second one."), 4);
    EXPECT_TRUE(lines.contains(QStringLiteral("no longer offered to copy: another paste that did not arrive is held")));
    paste->giveUpHeld(QStringLiteral("another dictation began"));
    EXPECT_FALSE(paste->holdsUndelivered());
    EXPECT_EQ(paste->blockingRoundEnded(4, true), std::nullopt);
    EXPECT_EQ(lines.lines().filter(QStringLiteral("no longer offered to copy")).size(), 3);
}
