// The clipboard snapshot against real owners on the test X server (run under
// tools/with-test-services.sh): one that never answers, one that names its formats and then
// hangs, one that answers with more than the snapshot keeps, and ones that send a large format
// in pieces (INCR), whole, slowly, or stalling part-way. And our own clipboard, served by
// QtPasteboard or by the keeper after Kiv, against what other clients ask of it.
#include "platform/linux/ClipboardKeeper.h"
#include "platform/linux/QtPasteboard.h"
#include "platform/linux/X11SelectionServer.h"
#include "OwnerProcess.h"
#include "ScopedHook.h"
#include "SelectionRequestor.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <csignal>

namespace {

using Shortfall = Pasteboard::Shortfall;

X11SelectionReader::Limits limits()
{
    X11SelectionReader::Limits l;
    l.stall = std::chrono::milliseconds(300);
    l.maxBytes = 1 << 20;
    return l;
}

// Time enough for any answer on a busy machine, for tests about what is read rather than when.
X11SelectionReader::Limits roomy()
{
    X11SelectionReader::Limits l = limits();
    l.stall = std::chrono::milliseconds(20000);
    l.total = std::chrono::milliseconds(60000);
    return l;
}

QStringList formatsOf(const PasteboardItem& item)
{
    QStringList formats;
    for (const auto& [format, data] : item.formats)
        formats << format;
    return formats;
}

// A snapshot read on a thread of its own, left behind if it hangs, so that a reader that waits on
// fails the test instead of holding it; none when it took longer than `patience`.
std::optional<X11SelectionReader::Snapshot> readWithin(std::chrono::seconds patience, X11SelectionReader::Limits l)
{
    std::packaged_task<X11SelectionReader::Snapshot()> task([l] {
        X11SelectionReader reader(l);
        return reader.read();
    });
    std::future<X11SelectionReader::Snapshot> reading = task.get_future();
    std::thread(std::move(task)).detach();
    if (reading.wait_for(patience) != std::future_status::ready)
        return std::nullopt;
    return reading.get();
}

}  // namespace

// An owner that never answers, or answers only with its list of formats, gives a snapshot that
// says it stalled: the clipboard is not pasted over.
TEST(QtPasteboardIntegration, AHungOwnerTimesOutInsteadOfFreezing)
{
    for (const QString& manner : {QStringLiteral("silent"), QStringLiteral("targets")}) {
        SCOPED_TRACE(manner.toStdString());
        Owner owner({manner});
        ASSERT_TRUE(owner.ready());
        QtPasteboard pasteboard(limits());
        const QList<PasteboardItem> items = pasteboard.items();
        EXPECT_EQ(pasteboard.lastItemsShortfall(), Shortfall::ownerStalled);
        for (const PasteboardItem& item : items)
            EXPECT_FALSE(item.hasFormat(QStringLiteral("image/png"))) << "read past the first unanswered format";
    }
}

// An owner slow to begin a format (it makes it when asked, or the machine is busy) is no stalled
// owner: it has the whole wait before its first byte, and is read whole.
TEST(QtPasteboardIntegration, AnOwnerSlowToBeginIsReadWholeWithinTheWholeWait)
{
    const qsizetype size = 64 << 10;
    Owner owner({QStringLiteral("late"), QString::number(size)});
    ASSERT_TRUE(owner.ready());
    // Each format begins 1.5 s after it was asked for, five times the stall limit.
    X11SelectionReader::Limits patient = roomy();
    patient.stall = std::chrono::milliseconds(300);
    const std::optional<X11SelectionReader::Snapshot> snapshot = readWithin(std::chrono::seconds(60), patient);
    ASSERT_TRUE(snapshot) << "the reader waited on";
    EXPECT_EQ(snapshot->shortfall, Shortfall::none) << Pasteboard::describe(snapshot->shortfall).toStdString();
    EXPECT_EQ(formatsOf(snapshot->item),
        (QStringList{QStringLiteral("text/plain"), QStringLiteral("image/png"), QStringLiteral("application/x-large")}));
    EXPECT_EQ(snapshot->item.data(QStringLiteral("application/x-large")), QByteArray(size, 'x'));
}

// Taking a piece of a transfer in pieces is Kiv's own work, however long it takes on a busy
// machine (a Qt program sends a large image in pieces of up to 16 MB): only the owner's silence
// after we asked for the next piece counts as a stall. Here each piece is taken twice the stall
// limit late: a Qt program's 30 MB image is read whole, and an item past the size limit whose
// owner does not announce its size is said to be too large, not stalled.
TEST(QtPasteboardIntegration, KivsOwnSlowReadingOfPiecesIsNoStallOfTheOwner)
{
    const qsizetype thirty = qsizetype(30) << 20;
    const struct {
        const char* name;
        QString program;
        QStringList arguments;
        qint64 maxBytes;
        Shortfall shortfall;
        QString format;
        qsizetype size;
    } cases[] = {
        {"a Qt program's 30 MB image", QStringLiteral(KIV_PASTEBOARD_OWNER),
            {QStringLiteral("qt-image"), QString::number(thirty)}, X11SelectionReader::Limits().maxBytes, Shortfall::none,
            QStringLiteral("image/png"), thirty},
        {"an item past the size limit, its size not announced", QStringLiteral(KIV_CLIPBOARD_OWNER),
            {QStringLiteral("incr-understated"), QString::number(512 << 10)}, 256 << 10, Shortfall::tooLarge,
            QStringLiteral("application/x-large"), 512 << 10},
    };
    const auto pieces = std::make_shared<std::atomic<int>>(0);
    const TestSupport::ScopedHook<std::function<void()>> slowly(&X11SelectionReader::setAfterPiece, [pieces] {
        ++*pieces;
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Owner owner(c.arguments, c.program);
        ASSERT_TRUE(owner.ready());
        *pieces = 0;
        X11SelectionReader::Limits l = roomy();
        // Long enough for an owner on a busy machine to put a piece of 16 MB on the display.
        l.stall = std::chrono::milliseconds(1000);
        l.maxBytes = c.maxBytes;
        const std::optional<X11SelectionReader::Snapshot> snapshot = readWithin(std::chrono::seconds(120), l);
        ASSERT_TRUE(snapshot) << "the reader waited on";
        EXPECT_EQ(snapshot->shortfall, c.shortfall) << Pasteboard::describe(snapshot->shortfall).toStdString();
        EXPECT_GE(pieces->load(), 2) << "it did not come in pieces";
        if (c.shortfall == Shortfall::none)
            EXPECT_TRUE(snapshot->item.data(c.format) == piecewisePattern(c.size)) << "not read whole";
        else
            EXPECT_FALSE(snapshot->item.hasFormat(c.format)) << "kept a format read in part";
    }
}

// An owner paused (stopped, swapped out) while snapshots keep asking it leaves every request
// unanswered, and each keeps the window it was given. Once as many are kept as may be, the owner
// is not asked again (the snapshot says it stopped sending) rather than a window it may still
// answer to going: once it goes on, it answers every request and keeps the user's clipboard.
// xclip, like many owners, ends on an error from a request whose window is gone.
TEST(QtPasteboardIntegration, AnOwnerPausedAcrossManySnapshotsKeepsItsClipboard)
{
    const QByteArray copied("the user's copy");
    QProcess owner;
    owner.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                             QStringLiteral("clipboard"), QStringLiteral("-t"), QStringLiteral("text/plain")});
    ASSERT_TRUE(owner.waitForStarted(10000)) << "xclip is missing (tools/setup-debian.sh installs it)";
    owner.write(copied);
    owner.closeWriteChannel();
    const auto served = [&] {
        const std::optional<X11SelectionReader::Snapshot> snapshot = readWithin(std::chrono::seconds(30), roomy());
        return snapshot && snapshot->item.data(QStringLiteral("text/plain")) == copied;
    };
    ASSERT_TRUE(QTest::qWaitFor(served, 10000)) << "xclip never served the clipboard";

    const pid_t pid = pid_t(owner.processId());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    auto resume = qScopeGuard([pid] { ::kill(pid, SIGCONT); });
    X11SelectionReader::Limits brief = limits();
    brief.stall = std::chrono::milliseconds(100);
    brief.total = std::chrono::milliseconds(200);
    X11SelectionReader reader(brief);
    for (int round = 0; round < 20; ++round)
        ASSERT_EQ(reader.read().shortfall, Shortfall::ownerStalled) << round;
    resume.dismiss();
    ASSERT_EQ(::kill(pid, SIGCONT), 0);

    // Our event loop takes the answers that come for the windows kept.
    EXPECT_TRUE(QTest::qWaitFor(served, 20000)) << "the clipboard is gone";
    EXPECT_EQ(owner.state(), QProcess::Running) << owner.readAllStandardError().constData();
    owner.kill();
    owner.waitForFinished(10000);
}

// An owner that answers: the formats worth restoring, in its order, without the protocol's
// targets, the legacy text form or a format it refuses. One past the size limit is no format to
// leave out: the snapshot says it is short.
TEST(QtPasteboardIntegration, KeepsTheFormatsWorthRestoringWithinTheSizeLimit)
{
    Owner owner({QStringLiteral("serve"), QString::number(2 << 20)});
    ASSERT_TRUE(owner.ready());
    X11SelectionReader::Limits larger = roomy();
    larger.maxBytes = 4 << 20;
    QtPasteboard pasteboard(larger);
    const QList<PasteboardItem> items = pasteboard.items();
    EXPECT_EQ(pasteboard.lastItemsShortfall(), Shortfall::none);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(formatsOf(items.first()),
        (QStringList{QStringLiteral("text/plain"), QStringLiteral("image/png"), QStringLiteral("application/x-large")}));
    EXPECT_EQ(items.first().data(QStringLiteral("text/plain")), "kept text");
    EXPECT_EQ(items.first().data(QStringLiteral("image/png")), "\x89PNG not really");
    EXPECT_EQ(items.first().data(QStringLiteral("application/x-large")), QByteArray(2 << 20, 'x'));

    QtPasteboard smaller(roomy());
    smaller.items();
    EXPECT_EQ(smaller.lastItemsShortfall(), Shortfall::tooLarge);
}

// A large format sent in pieces is read whole, in order, when it fits the size limit, and makes
// the snapshot short when it does not, whether the owner announces its size or understates it;
// the format after it is read as usual, and an abandoned transfer leaks nothing into the next
// snapshot.
TEST(QtPasteboardIntegration, ReadsAFormatSentInPiecesWithinTheSizeLimit)
{
    const qsizetype size = 2 << 20;
    const QByteArray expected = piecewisePattern(size);
    const struct {
        const char* manner;
        qint64 maxBytes;
        bool kept;
    } cases[] = {
        {"incr", 4 << 20, true},
        {"incr", 1 << 20, false},
        {"incr-understated", 4 << 20, true},
        {"incr-understated", 1 << 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.manner) + " within " + std::to_string(c.maxBytes));
        Owner owner({QString::fromLatin1(c.manner), QString::number(size)});
        ASSERT_TRUE(owner.ready());
        X11SelectionReader::Limits l = roomy();
        l.maxBytes = c.maxBytes;
        QtPasteboard pasteboard(l);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first snapshot" : "second snapshot");
            const QList<PasteboardItem> items = pasteboard.items();
            EXPECT_EQ(pasteboard.lastItemsShortfall(), c.kept ? Shortfall::none : Shortfall::tooLarge);
            // An owner still sending the pieces of the copy given up is not asked again.
            if (!c.kept && round == 1 && items.isEmpty())
                continue;
            ASSERT_EQ(items.size(), 1);
            const PasteboardItem& item = items.first();
            EXPECT_EQ(formatsOf(item), c.kept ? (QStringList{QStringLiteral("text/plain"), QStringLiteral("application/x-large"),
                                                             QStringLiteral("text/html")})
                                              : (QStringList{QStringLiteral("text/plain")}));
            EXPECT_EQ(item.data(QStringLiteral("text/plain")), "kept text");
            if (c.kept) {
                EXPECT_EQ(item.data(QStringLiteral("text/html")), "<b>after</b>");
                const QByteArray data = item.data(QStringLiteral("application/x-large"));
                EXPECT_EQ(data.size(), size);
                EXPECT_TRUE(data == expected) << "the pieces did not arrive whole and in order";
            }
        }
    }
}

// An owner that stops sending pieces part-way is given up once it has been silent for the stall
// limit: the snapshot says it stalled and keeps nothing of the unfinished format nor of the ones
// after.
TEST(QtPasteboardIntegration, AnOwnerThatStallsPartWayThroughAPiecewiseTransferIsGivenUp)
{
    // Within the size limit, and no end to the whole wait, so only its silence ends the transfer.
    Owner owner({QStringLiteral("incr-stall"), QString::number(512 << 10)});
    ASSERT_TRUE(owner.ready());
    // Time for the first format on a busy machine.
    X11SelectionReader::Limits l = roomy();
    l.stall = std::chrono::milliseconds(3000);
    const std::optional<X11SelectionReader::Snapshot> snapshot = readWithin(std::chrono::seconds(30), l);
    ASSERT_TRUE(snapshot) << "the reader waited on";
    EXPECT_EQ(snapshot->shortfall, Shortfall::ownerStalled);
    EXPECT_EQ(formatsOf(snapshot->item), QStringList{QStringLiteral("text/plain")});
    EXPECT_EQ(snapshot->item.data(QStringLiteral("text/plain")), "kept text");
}

// A transfer in pieces that the snapshot gives up for its size is still taken to its end, away from
// the next one: xclip serves one transfer at a time, and one left half-way would keep it from
// serving anybody else, a paste of the user's as much as our next snapshot.
TEST(QtPasteboardIntegration, APiecewiseTransferGivenUpIsTakenToItsEndSoItsOwnerServesOn)
{
    const QByteArray large = piecewisePattern(8 << 20);
    QProcess owner;
    owner.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                             QStringLiteral("clipboard"), QStringLiteral("-t"), QStringLiteral("text/plain")});
    ASSERT_TRUE(owner.waitForStarted(10000)) << "xclip is missing (tools/setup-debian.sh installs it)";
    owner.write(large);
    // xclip takes the clipboard once it has read all of it; a quick empty read lets no event loop
    // run to hand it on.
    while (owner.bytesToWrite() > 0 && owner.waitForBytesWritten(10000)) {
    }
    ASSERT_EQ(owner.bytesToWrite(), 0);
    owner.closeWriteChannel();
    // Read whole while nothing else is under way, once xclip holds the clipboard.
    const auto readAll = [] {
        std::optional<X11SelectionReader::Snapshot> snapshot;
        std::packaged_task<X11SelectionReader::Snapshot()> task([] {
            X11SelectionReader::Limits l = roomy();
            l.maxBytes = 64 << 20;
            return X11SelectionReader(l).read();
        });
        std::future<X11SelectionReader::Snapshot> reading = task.get_future();
        std::thread(std::move(task)).detach();
        // Our event loop runs meanwhile: it takes what comes for the reader that gave up.
        const QDeadlineTimer patience(std::chrono::seconds(60));
        while (reading.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready && !patience.hasExpired())
            QCoreApplication::processEvents();
        if (reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            snapshot = reading.get();
        return snapshot;
    };
    std::optional<X11SelectionReader::Snapshot> whole;
    const QDeadlineTimer owned(std::chrono::seconds(30));
    do {
        whole = readAll();
    } while (whole && whole->item.formats.isEmpty() && !owned.hasExpired());
    ASSERT_TRUE(whole && whole->item.data(QStringLiteral("text/plain")) == large) << "xclip never served the clipboard";

    // xclip says when it is ready for its next request, once done sending the last one's data.
    QByteArray said;
    const auto requestsServed = [&] {
        said += owner.readAllStandardError();
        return said.count("Waiting for selection request number") - 1;
    };
    X11SelectionReader small(roomy());
    ASSERT_EQ(small.read().shortfall, Shortfall::tooLarge);
    // The whole read's and the one given up.
    const QDeadlineTimer served(std::chrono::seconds(30));
    while (requestsServed() < 2 && !served.hasExpired()) {
        owner.waitForReadyRead(10);
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(requestsServed(), 2) << "xclip was left in the middle of the transfer given up";
    whole = readAll();
    ASSERT_TRUE(whole) << "the reader waited on";
    EXPECT_EQ(whole->shortfall, Shortfall::none);
    EXPECT_TRUE(whole->item.data(QStringLiteral("text/plain")) == large);
    EXPECT_EQ(owner.state(), QProcess::Running) << owner.readAllStandardError().constData();
    owner.kill();
    owner.waitForFinished(10000);
}

// An owner whose list of formats is swollen with repeats, an overlong name and thousands of
// formats costs a bounded snapshot: its real formats are read, and no more than the 256 names the
// snapshot keeps are asked for.
TEST(QtPasteboardIntegration, ASwollenListOfFormatsIsCutDownToTheRealOnes)
{
    Owner owner({QStringLiteral("flood")});
    ASSERT_TRUE(owner.ready());
    const std::optional<X11SelectionReader::Snapshot> snapshot = readWithin(std::chrono::seconds(60), roomy());
    ASSERT_TRUE(snapshot) << "the reader waited on";
    EXPECT_EQ(snapshot->shortfall, Shortfall::none);
    EXPECT_EQ(formatsOf(snapshot->item), (QStringList{QStringLiteral("text/plain"), QStringLiteral("image/png")}));
    EXPECT_EQ(snapshot->item.data(QStringLiteral("text/plain")), "kept text");
    const int asked = owner.linesSoFar();
    EXPECT_GE(asked, 2);
    EXPECT_LE(asked, 256) << "the snapshot asked for formats past the ones it keeps names of";
}

namespace {

// The owners of our clipboard: Kiv's QtPasteboard, and the keeper process serving it after Kiv.
struct OurOwner {
    const char* name;
    QString program;
    QStringList arguments;
    QByteArray input;
};

std::vector<OurOwner> ourOwners()
{
    const ClipboardKeeper::Formats formats = {{QStringLiteral("text/plain"), QByteArray("kept text")},
        {QStringLiteral("text/html"), QByteArray("<b>kept</b>")}};
    return {{"QtPasteboard", QStringLiteral(KIV_PASTEBOARD_OWNER), {}, {}},
        {"keeper", QStringLiteral(KIV_EXECUTABLE), {ClipboardKeeper::option(ClipboardKeeper::Display::x11)},
            ClipboardKeeper::encode(formats)}};
}

QList<quint32> atomsOf(const QByteArray& value)
{
    QList<quint32> atoms(value.size() / 4);
    memcpy(atoms.data(), value.constData(), size_t(atoms.size()) * 4);
    return atoms;
}

// Time enough for any answer on a busy machine; an owner that is gone or frozen gives none.
constexpr std::chrono::milliseconds patience(20000);

// Runs `check` against each owner of our clipboard in turn, with a requestor of its own.
void againstOurOwners(const std::function<void(Owner&, SelectionRequestor&)>& check)
{
    for (const OurOwner& kind : ourOwners()) {
        SCOPED_TRACE(kind.name);
        Owner owner(kind.arguments, kind.program, kind.input);
        ASSERT_TRUE(owner.ready());
        SelectionRequestor requestor;
        ASSERT_TRUE(requestor.isConnected());
        check(owner, requestor);
    }
}

}  // namespace

// Another application asks our clipboard for several formats at once (MULTIPLE) with a list that
// is not whole pairs of atoms, or far longer than any application asks: the request is refused,
// and the owner lives on to answer the next paste with the user's contents.
TEST(QtPasteboardIntegration, AMalformedOrOversizedRequestForSeveralFormatsIsRefusedAndOurOwnerServesOn)
{
    againstOurOwners([](Owner& owner, SelectionRequestor& requestor) {
        const quint32 unknown = requestor.atom("KIV_TEST_UNKNOWN");
        const int oversized = int(X11SelectionServer::maxPairs) * 2 + 2;
        for (const int count : {1, 3, 11, 25, oversized, 100000}) {
            SCOPED_TRACE(count);
            // Targets that are no format of ours: each costs Qt a round trip to the server.
            const QList<quint32> atoms(count, unknown);
            EXPECT_EQ(requestor.askMultiple(atoms, patience), SelectionRequestor::Answer::refused);
            EXPECT_EQ(requestor.read("UTF8_STRING", patience), QByteArray("kept text"));
            EXPECT_EQ(requestor.read("text/html", patience), QByteArray("<b>kept</b>"));
            ASSERT_TRUE(owner.running());
        }
    });
}

// A well-formed request for several formats, as applications make them, is answered in full:
// each pair's property holds its format, and none is marked refused.
TEST(QtPasteboardIntegration, AWellFormedRequestForSeveralFormatsIsAnswered)
{
    againstOurOwners([](Owner&, SelectionRequestor& requestor) {
        const quint32 utf8 = requestor.atom("UTF8_STRING");
        const quint32 targets = requestor.atom("TARGETS");
        const quint32 first = requestor.atom("KIV_TEST_FIRST");
        const quint32 second = requestor.atom("KIV_TEST_SECOND");
        const QList<quint32> pairs = {utf8, first, targets, second};
        ASSERT_EQ(requestor.askMultiple(pairs, patience), SelectionRequestor::Answer::answered);
        EXPECT_EQ(requestor.value(first), QByteArray("kept text"));
        EXPECT_TRUE(atomsOf(requestor.value(second)).contains(utf8));
        EXPECT_EQ(atomsOf(requestor.value(requestor.atom("KIV_TEST_MULTIPLE"))), pairs);

        // As many pairs as are served at once.
        QList<quint32> most;
        for (quint32 i = 0; i < X11SelectionServer::maxPairs; ++i)
            most << utf8 << first;
        EXPECT_EQ(requestor.askMultiple(most, patience), SelectionRequestor::Answer::answered);
    });
}
// Another client rewrites the list of a request for several formats at once while our owner
// answers it, with lists of every length: whole pairs, odd, empty, far too long. Each request is
// answered from one reading of the list, and the owner lives on, serving the user's contents.
TEST(QtPasteboardIntegration, ARequestForSeveralFormatsWhoseListIsRewrittenMeanwhileIsAnsweredFromOneReading)
{
    againstOurOwners([](Owner& owner, SelectionRequestor& requestor) {
        const quint32 utf8 = requestor.atom("UTF8_STRING");
        const quint32 first = requestor.atom("KIV_TEST_FIRST");
        PropertyChurn churn(requestor.window(), "KIV_TEST_MULTIPLE", PropertyChurn::listsOfEveryLength(utf8, first),
            std::chrono::milliseconds(0));
        for (int i = 0; i < 300; ++i) {
            ASSERT_NE(requestor.askMultiple({utf8, first}, patience), SelectionRequestor::Answer::none)
                << "request " << i << " was not answered";
            ASSERT_TRUE(owner.running()) << "the owner ended at request " << i;
        }
        EXPECT_GT(churn.rounds(), 10) << "the list was hardly rewritten";
        EXPECT_EQ(requestor.read("UTF8_STRING", patience), QByteArray("kept text"));
    });
}

namespace {

// Served in pieces (INCR), many of them.
constexpr qsizetype largeSize = (qsizetype(16) << 20) + (qsizetype(1) << 20);

bool waitFor(const std::function<bool()>& condition)
{
    const QDeadlineTimer deadline(patience);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Waits until the clipboard offers `target`.
bool offers(SelectionRequestor& requestor, const char* target)
{
    const quint32 atom = requestor.atom(target);
    const QDeadlineTimer deadline(patience);
    while (!deadline.hasExpired()) {
        if (const std::optional<QByteArray> targets = requestor.read("TARGETS", std::chrono::seconds(5));
            targets && atomsOf(*targets).contains(atom))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

// A reader that lets each piece of a large format lie for longer than Qt's own 5 s before it
// takes it is served whole, up to the empty piece that marks the end, as `xclip -i` serves it.
TEST(QtPasteboardIntegration, AReaderThatLetsEachPieceLiePastFiveSecondsIsServedWhole)
{
    const qsizetype itemSize = qsizetype(3) << 19;
    const ClipboardKeeper::Formats formats = {{QStringLiteral("text/plain"), QByteArray("kept text")},
        {QStringLiteral("application/x-large"), piecewisePattern(itemSize)}};
    struct Case {
        const char* name;
        QString program;
        QStringList arguments;
        QByteArray input;
        qsizetype size;
    };
    // Pieces of 1 MiB, ours as xclip's: two and the end.
    const Case cases[] = {
        {"xclip -i", QStringLiteral("xclip"),
            {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                QStringLiteral("application/x-large"), QStringLiteral("-i")},
            piecewisePattern(itemSize), itemSize},
        {"QtPasteboard", QStringLiteral(KIV_PASTEBOARD_OWNER), {QStringLiteral("large"), QString::number(itemSize)},
            {}, itemSize},
        {"keeper", QStringLiteral(KIV_EXECUTABLE), {ClipboardKeeper::option(ClipboardKeeper::Display::x11)},
            ClipboardKeeper::encode(formats), itemSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess owner;
        owner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        owner.start(c.program, c.arguments);
        ASSERT_TRUE(owner.waitForStarted(10000));
        const auto stop = qScopeGuard([&owner] {
            owner.kill();
            owner.waitForFinished(10000);
        });
        owner.write(c.input);
        // No event loop runs here to write the rest later.
        while (owner.bytesToWrite() > 0 && owner.waitForBytesWritten(30000)) {
        }
        owner.closeWriteChannel();
        SelectionRequestor reader;
        ASSERT_TRUE(reader.isConnected());
        ASSERT_TRUE(offers(reader, "application/x-large"));
        ASSERT_TRUE(reader.beginPieces("application/x-large", patience));
        QByteArray read;
        for (;;) {
            const std::optional<QByteArray> piece = reader.nextPiece(patience, std::chrono::milliseconds(5500));
            ASSERT_TRUE(piece) << "cut off after " << read.size() << " of " << c.size << " bytes";
            if (piece->isEmpty())
                break;
            read += *piece;
        }
        EXPECT_EQ(read.size(), c.size);
        EXPECT_TRUE(read == piecewisePattern(c.size)) << "the pieces did not arrive whole and in order";
    }
}

// Our owner ends (Kiv quits; the keeper loses the clipboard) while a large format is being served
// in pieces: to a request into the root window, whose properties every client changes, or to a
// reader that stopped taking pieces but goes on changing its window. Neither holds the end: the
// root is not waited for, and only a piece taken counts as the reader going on.
TEST(QtPasteboardIntegration, AnEndingIsHeldNeitherByTheRootWindowNorByAReaderThatStoppedTakingPieces)
{
    const ClipboardKeeper::Formats formats = {{QStringLiteral("text/plain"), QByteArray("kept text")},
        {QStringLiteral("application/x-large"), piecewisePattern(largeSize)}};
    const OurOwner owners[] = {
        {"QtPasteboard", QStringLiteral(KIV_PASTEBOARD_OWNER), {QStringLiteral("large"), QString::number(largeSize)}, {}},
        {"keeper", QStringLiteral(KIV_EXECUTABLE), {ClipboardKeeper::option(ClipboardKeeper::Display::x11)},
            ClipboardKeeper::encode(formats)},
    };
    for (const OurOwner& kind : owners) {
        for (const bool intoRoot : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + (intoRoot ? ", into the root window" : ", a reader that stopped"));
            Owner owner(kind.arguments, kind.program, kind.input);
            ASSERT_TRUE(owner.ready());
            SelectionRequestor requestor;
            ASSERT_TRUE(requestor.isConnected());
            std::optional<PropertyChurn> busy;
            if (intoRoot) {
                requestor.askIntoRoot("application/x-large");
                ASSERT_TRUE(waitFor([&] { return !requestor.value(requestor.atom("KIV_TEST_ROOT"), true).isEmpty(); }))
                    << "the owner did not answer into the root window";
                busy.emplace(requestor.rootWindow(), "KIV_TEST_BUSY", [](int round) { return QList<quint32>{quint32(round)}; },
                    std::chrono::milliseconds(500));
            } else {
                ASSERT_TRUE(requestor.beginPieces("application/x-large", patience));
                const std::optional<QByteArray> first = requestor.nextPiece(patience);
                ASSERT_TRUE(first && !first->isEmpty());
                busy.emplace(requestor.window(), "KIV_TEST_BUSY", [](int round) { return QList<quint32>{quint32(round)}; },
                    std::chrono::milliseconds(500));
            }
            if (kind.input.isEmpty())
                owner.process().terminate();
            else
                requestor.takeClipboard();
            // Past the 5 s a stopped reader is given and the 20 s an ending waits at the most.
            EXPECT_TRUE(owner.process().waitForFinished(30000)) << "the end was held";
            busy.reset();
            requestor.deleteRootProperty(requestor.atom("KIV_TEST_ROOT"));
        }
    }
}

// An owner that sends its pieces slowly but steadily is read whole, though the whole transfer
// takes far longer than the owner may stay silent; one that takes longer than the whole wait
// allowed is given up then, and the snapshot says why.
TEST(QtPasteboardIntegration, ASlowButSteadyOwnerIsReadWholeWithinTheWholeWait)
{
    // Forty pieces, 50 ms apart: two seconds at the least.
    const qsizetype size = 40 << 16;
    Owner owner({QStringLiteral("incr-slow"), QString::number(size)});
    ASSERT_TRUE(owner.ready());
    X11SelectionReader::Limits steady = roomy();
    steady.maxBytes = 4 << 20;
    steady.stall = std::chrono::milliseconds(1000);
    const std::optional<X11SelectionReader::Snapshot> whole = readWithin(std::chrono::seconds(60), steady);
    ASSERT_TRUE(whole) << "the reader waited on";
    EXPECT_EQ(whole->shortfall, Shortfall::none);
    EXPECT_TRUE(whole->item.data(QStringLiteral("application/x-large")) == piecewisePattern(size));
    EXPECT_EQ(whole->item.data(QStringLiteral("text/html")), "<b>after</b>");

    // The owner never goes silent for long: only the whole wait can end this one.
    X11SelectionReader::Limits bounded = steady;
    bounded.stall = std::chrono::milliseconds(20000);
    bounded.total = std::chrono::milliseconds(500);
    const std::optional<X11SelectionReader::Snapshot> cut = readWithin(std::chrono::seconds(30), bounded);
    ASSERT_TRUE(cut) << "the reader waited on";
    EXPECT_EQ(cut->shortfall, Shortfall::tooSlow);
    EXPECT_FALSE(cut->item.hasFormat(QStringLiteral("application/x-large")));
}

// An image of 200 MB: past the size limit it is refused at its announced size, without a piece
// read; within it, it is read whole, or the snapshot says why it is not. Never a copy that
// quietly lacks it.
TEST(QtPasteboardIntegration, AVeryLargeImageIsReadWholeOrSaidToBeShort)
{
    const qsizetype size = qsizetype(200) << 20;
    Owner owner({QStringLiteral("incr"), QString::number(size)});
    ASSERT_TRUE(owner.ready());
    X11SelectionReader::Limits small = roomy();
    small.maxBytes = qint64(100) << 20;
    const std::optional<X11SelectionReader::Snapshot> refused = readWithin(std::chrono::seconds(60), small);
    ASSERT_TRUE(refused) << "the reader waited on";
    EXPECT_EQ(refused->shortfall, Shortfall::tooLarge);

    // The limits Kiv reads with: well within the size limit, so only the whole wait may end it.
    const std::optional<X11SelectionReader::Snapshot> read = readWithin(std::chrono::seconds(60), {});
    ASSERT_TRUE(read) << "the reader waited on";
    if (read->shortfall == Shortfall::none) {
        const QByteArray image = read->item.data(QStringLiteral("application/x-large"));
        EXPECT_EQ(image.size(), size);
        EXPECT_TRUE(image == piecewisePattern(size)) << "the pieces did not arrive whole and in order";
    } else {
        // Cut short by the clock (the whole wait, or a piece late on a loaded machine), and said.
        EXPECT_NE(read->shortfall, Shortfall::tooLarge);
        EXPECT_FALSE(read->item.hasFormat(QStringLiteral("application/x-large"))) << "kept a format read in part";
    }
}

// Who read what we wrote: the client of the window with the focus (a paste there), or only
// another client, as a clipboard manager reads every new copy.
TEST(QtPasteboardIntegration, TellsAReadByTheFocusedWindowsClientFromAnotherClients)
{
    QProcess owner;
    owner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    owner.start(QStringLiteral(KIV_PASTEBOARD_OWNER), {QStringLiteral("readers")});
    QByteArray said;
    const auto says = [&](const QByteArray& line) {
        const QDeadlineTimer deadline(patience);
        while (!deadline.hasExpired()) {
            while (owner.canReadLine()) {
                said = owner.readLine().trimmed();
                if (said == line)
                    return true;
            }
            owner.waitForReadyRead(50);
        }
        return false;
    };
    ASSERT_TRUE(says("ready"));

    // The window being pasted into has the focus; first another client reads (xclip, as a
    // clipboard manager would).
    SelectionRequestor target;
    ASSERT_TRUE(target.isConnected());
    ASSERT_TRUE(target.takeFocus());
    QProcess manager;
    manager.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    ASSERT_TRUE(manager.waitForFinished(int(patience.count())));
    EXPECT_EQ(manager.readAllStandardOutput(), QByteArray("kept text"));
    EXPECT_TRUE(says("reader others taken")) << said.constData();

    // Then the focused window's client reads it: the paste.
    EXPECT_EQ(target.read("UTF8_STRING", patience), QByteArray("kept text"));
    EXPECT_TRUE(says("reader focused taken")) << said.constData();
    owner.kill();
    owner.waitForFinished(10000);
}

namespace {

// An owner of ours with a large format besides the text: Kiv's QtPasteboard, or the keeper.
std::vector<OurOwner> ourOwnersOfALargeItem(qsizetype size)
{
    const ClipboardKeeper::Formats formats = {{QStringLiteral("text/plain"), QByteArray("kept text")},
        {QStringLiteral("text/html"), QByteArray("<b>kept</b>")},
        {QStringLiteral("application/x-large"), piecewisePattern(size)}};
    return {{"QtPasteboard", QStringLiteral(KIV_PASTEBOARD_OWNER), {QStringLiteral("large"), QString::number(size)}, {}},
        {"keeper", QStringLiteral(KIV_EXECUTABLE), {ClipboardKeeper::option(ClipboardKeeper::Display::x11)},
            ClipboardKeeper::encode(formats)}};
}

// The rest of a transfer in pieces begun, to its empty end piece.
std::optional<QByteArray> restOfPieces(SelectionRequestor& reader, std::chrono::milliseconds takeAfter = {})
{
    QByteArray read;
    for (;;) {
        const std::optional<QByteArray> piece = reader.nextPiece(patience, takeAfter);
        if (!piece)
            return std::nullopt;
        if (piece->isEmpty())
            return read;
        read += *piece;
    }
}

// Begins reading our large format in pieces and takes the first; nullopt when that failed.
std::optional<QByteArray> firstPiece(SelectionRequestor& reader)
{
    if (!reader.isConnected() || !reader.beginPieces("application/x-large", patience))
        return std::nullopt;
    std::optional<QByteArray> first = reader.nextPiece(patience);
    return first && !first->isEmpty() ? first : std::nullopt;
}

qint64 statusKiB(qint64 pid, const char* field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

}  // namespace

// A reader stops part-way through a large format of ours (a clipboard manager over its size limit
// does) and keeps its window and its one property. Another program then takes the clipboard, and
// the same reader pastes from it into the same property: it gets that program's bytes whole,
// with nothing of ours in them, both from Kiv and from a keeper whose loss is its end.
TEST(QtPasteboardIntegration, AReaderThatStoppedPartWayGetsTheNextOwnersPasteWhole)
{
    const QByteArray next = piecewisePattern(qsizetype(4) << 20).replace('\0', 'x');
    for (const OurOwner& kind : ourOwnersOfALargeItem(qsizetype(20) << 20)) {
        SCOPED_TRACE(kind.name);
        Owner owner(kind.arguments, kind.program, kind.input);
        ASSERT_TRUE(owner.ready());
        SelectionRequestor reader;
        ASSERT_TRUE(firstPiece(reader));

        XclipOwner xclip(next);
        ASSERT_TRUE(xclip.started());
        // xclip holds it once the clipboard no longer offers our HTML.
        SelectionRequestor probe;
        const quint32 html = probe.atom("text/html");
        ASSERT_TRUE(waitFor([&] {
            const std::optional<QByteArray> targets = probe.read("TARGETS", std::chrono::seconds(5));
            return targets && !atomsOf(*targets).contains(html);
        })) << "xclip never took the clipboard";

        // A toolkit asks into the property it always uses, without clearing it first.
        ASSERT_TRUE(reader.beginPieces("UTF8_STRING", patience, false));
        const std::optional<QByteArray> pasted = restOfPieces(reader);
        ASSERT_TRUE(pasted) << "the paste from xclip never ended";
        EXPECT_EQ(pasted->size(), next.size());
        EXPECT_TRUE(*pasted == next) << "the paste from xclip did not arrive whole and alone";
        EXPECT_EQ(xclip.process().state(), QProcess::Running) << xclip.process().readAllStandardError().constData();
    }
}

// One client sends twenty thousand requests at once, for our large format, our text and our
// list of formats: each is answered or refused, and the user's clipboard is served right after.
TEST(QtPasteboardIntegration, ABurstOfRequestsIsAnsweredAndTheOwnerServesOn)
{
    for (const OurOwner& kind : ourOwnersOfALargeItem(qsizetype(3) << 20)) {
        SCOPED_TRACE(kind.name);
        Owner owner(kind.arguments, kind.program, kind.input);
        ASSERT_TRUE(owner.ready());
        SelectionRequestor requestor;
        ASSERT_TRUE(requestor.isConnected());
        const QList<quint32> targets
            = {requestor.atom("application/x-large"), requestor.atom("UTF8_STRING"), requestor.atom("TARGETS")};
        const int count = 20000;
        EXPECT_EQ(requestor.burst(targets, count, std::chrono::seconds(60)), count);
        ASSERT_TRUE(owner.running());
        SelectionRequestor next;
        EXPECT_EQ(next.read("UTF8_STRING", patience), QByteArray("kept text"));
        EXPECT_EQ(next.read("text/html", patience), QByteArray("<b>kept</b>"));
    }
}

// Sixty-four readers of a 20 MiB format at once, and one request for it sixty-four times over
// (MULTIPLE): all are served from the one copy the owner holds, which grows by no more than
// twice the item and 50 MB while they read; the format still arrives whole.
TEST(QtPasteboardIntegration, ManyReadersOfALargeFormatShareOneCopy)
{
    const qsizetype size = qsizetype(20) << 20;
    const qint64 boundKiB = (2 * size + (qint64(50) << 20)) / 1024;
    for (const OurOwner& kind : ourOwnersOfALargeItem(size)) {
        SCOPED_TRACE(kind.name);
        Owner owner(kind.arguments, kind.program, kind.input);
        ASSERT_TRUE(owner.ready());
        const qint64 pid = owner.process().processId();
        // The peak from here on.
        {
            QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
            ASSERT_TRUE(clear.open(QIODevice::WriteOnly));
            clear.write("5");
        }
        const qint64 before = statusKiB(pid, "VmRSS:");
        ASSERT_GT(before, 0);

        std::vector<std::unique_ptr<SelectionRequestor>> readers;
        QByteArray first;
        for (int i = 0; i < 64; ++i) {
            auto reader = std::make_unique<SelectionRequestor>();
            const std::optional<QByteArray> piece = firstPiece(*reader);
            ASSERT_TRUE(piece) << "reader " << i;
            if (i == 0)
                first = *piece;
            readers.push_back(std::move(reader));
        }
        SelectionRequestor multiple;
        const quint32 large = multiple.atom("application/x-large");
        QList<quint32> pairs;
        for (int i = 0; i < int(X11SelectionServer::maxPairs); ++i)
            pairs << large << multiple.atom(QByteArray("KIV_TEST_PAIR_" + QByteArray::number(i)).constData());
        EXPECT_EQ(multiple.askMultiple(pairs, patience), SelectionRequestor::Answer::answered);
        // Each pair is served in pieces, none refused.
        EXPECT_EQ(atomsOf(multiple.value(multiple.atom("KIV_TEST_MULTIPLE"))), pairs);

        // One of them reads on to the end.
        const std::optional<QByteArray> rest = restOfPieces(*readers.front());
        ASSERT_TRUE(rest);
        EXPECT_TRUE(first + *rest == piecewisePattern(size)) << "the format did not arrive whole";
        const qint64 peak = statusKiB(pid, "VmHWM:");
        EXPECT_LE(peak - before, boundKiB) << "grew from " << before << " KiB to " << peak << " KiB";
        ASSERT_TRUE(owner.running());
    }
}

// A client sends our owner requests of its own making (not the server's), naming another
// window as the owner. They are not answered, and they change nothing of who read our clipboard:
// a paste into the focused window afterwards counts as taken there.
TEST(QtPasteboardIntegration, ARequestNamingAnotherOwnerChangesNothingOfWhoRead)
{
    QProcess owner;
    owner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    owner.start(QStringLiteral(KIV_PASTEBOARD_OWNER), {QStringLiteral("readers")});
    const auto stop = qScopeGuard([&owner] {
        owner.kill();
        owner.waitForFinished(10000);
    });
    QByteArray said;
    const auto says = [&](const QByteArray& line, std::chrono::milliseconds within) {
        const QDeadlineTimer deadline(within);
        do {
            while (owner.canReadLine()) {
                said = owner.readLine().trimmed();
                if (said == line)
                    return true;
            }
            owner.waitForReadyRead(50);
        } while (!deadline.hasExpired());
        return false;
    };
    ASSERT_TRUE(says("ready", patience));
    SelectionRequestor target;
    ASSERT_TRUE(target.isConnected());
    ASSERT_TRUE(target.takeFocus());
    SelectionRequestor stranger;
    ASSERT_TRUE(stranger.isConnected());
    stranger.sendRequestNamingAnotherOwner("UTF8_STRING");
    EXPECT_FALSE(stranger.answered(std::chrono::milliseconds(1000)));
    EXPECT_FALSE(owner.canReadLine()) << owner.readLine().constData();

    // Such requests go on, once a second, while the focused window pastes.
    std::atomic<bool> pasting{true};
    std::thread again([&pasting] {
        SelectionRequestor sender;
        while (pasting) {
            sender.sendRequestNamingAnotherOwner("UTF8_STRING");
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
    });
    const auto join = qScopeGuard([&] {
        pasting = false;
        again.join();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(target.read("UTF8_STRING", patience), QByteArray("kept text"));
    EXPECT_TRUE(says("reader focused taken", std::chrono::seconds(5))) << said.constData();
}

// The keeper loses the clipboard while a reader takes its format in pieces, each piece left
// lying 6 s (longer than an ending allowed before): the reader is served whole, and the keeper
// ends after.
TEST(QtPasteboardIntegration, ASlowReaderAtTheKeepersEndIsServedWhole)
{
    const qsizetype size = qsizetype(3) << 20;
    const OurOwner keeper = ourOwnersOfALargeItem(size).back();
    Owner owner(keeper.arguments, keeper.program, keeper.input);
    ASSERT_TRUE(owner.ready());
    SelectionRequestor reader;
    const std::optional<QByteArray> first = firstPiece(reader);
    ASSERT_TRUE(first);
    SelectionRequestor other;
    other.takeClipboard();
    const std::optional<QByteArray> rest = restOfPieces(reader, std::chrono::milliseconds(6000));
    ASSERT_TRUE(rest) << "cut off";
    EXPECT_TRUE(*first + *rest == piecewisePattern(size)) << "the format did not arrive whole";
    EXPECT_TRUE(owner.process().waitForFinished(int(patience.count()))) << "the keeper went on after serving it";
}

// Readers that go away part-way through a large format (their windows destroyed with their
// connections) cost nothing after: the owner serves the next reader whole, and its end does not
// wait the time it gives a reader that merely stopped.
TEST(QtPasteboardIntegration, ReadersDestroyedPartWayAreForgotten)
{
    const qsizetype size = qsizetype(4) << 20;
    for (const OurOwner& kind : ourOwnersOfALargeItem(size)) {
        SCOPED_TRACE(kind.name);
        Owner owner(kind.arguments, kind.program, kind.input);
        ASSERT_TRUE(owner.ready());
        for (int i = 0; i < 10; ++i) {
            SelectionRequestor gone;
            ASSERT_TRUE(firstPiece(gone)) << "reader " << i;
        }
        SelectionRequestor reader;
        ASSERT_TRUE(reader.beginPieces("application/x-large", patience));
        const std::optional<QByteArray> whole = restOfPieces(reader);
        ASSERT_TRUE(whole);
        EXPECT_TRUE(*whole == piecewisePattern(size));
        if (kind.input.isEmpty())
            owner.process().terminate();
        else
            reader.takeClipboard();
        // Well within the 10 s an ending gives a reader that stopped taking pieces.
        EXPECT_TRUE(owner.process().waitForFinished(8000)) << "the end waited for readers that are gone";
    }
}

namespace {

// A reader on a connection of its own that says itself when it deletes and when it asks, as a
// toolkit's reader does: the steps the SelectionRequestor takes in one go, one at a time.
class StepReader {
public:
    StepReader()
        : m_display(XOpenDisplay(nullptr))
    {
        if (!m_display)
            return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(m_display, m_window, PropertyChangeMask);
        m_property = atom("KIV_TEST_STEPS");
        XFlush(m_display);
    }
    ~StepReader()
    {
        if (!m_display)
            return;
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    bool isConnected() const { return m_display != nullptr; }
    Atom atom(const char* name) { return XInternAtom(m_display, name, False); }
    // Shows our window and gives it the input focus, as the window being pasted into has it.
    bool takeFocus()
    {
        XResizeWindow(m_display, m_window, 40, 40);
        XMapRaised(m_display, m_window);
        XSync(m_display, False);
        const QDeadlineTimer deadline(5000);
        XWindowAttributes attributes;
        while (!(XGetWindowAttributes(m_display, m_window, &attributes) && attributes.map_state == IsViewable)) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(20);
        }
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
        Window focus = None;
        int revert = 0;
        XGetInputFocus(m_display, &focus, &revert);
        return focus == m_window;
    }
    void ask(const char* selection, const char* target)
    {
        XConvertSelection(m_display, atom(selection), atom(target), m_property, m_window, CurrentTime);
    }
    void deleteProperty() { XDeleteProperty(m_display, m_window, m_property); }
    void flush() { XFlush(m_display); }
    // Waits for the answer to a request: true when it came and named our property. What came
    // before it is passed over, as a reader waiting for its answer does.
    bool answered()
    {
        bool named = false;
        return next([&](const XEvent& event) {
            if (event.type != SelectionNotify)
                return false;
            named = event.xselection.property == m_property;
            return true;
        }) && named;
    }
    // Waits for a new value of our property.
    bool newValue()
    {
        return next([&](const XEvent& event) {
            return event.type == PropertyNotify && event.xproperty.atom == m_property
                   && event.xproperty.state == PropertyNewValue;
        });
    }
    // The property's value and type; taken (deleted) when `take`.
    QByteArray value(bool take, Atom& type)
    {
        unsigned char* data = nullptr;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        type = None;
        if (XGetWindowProperty(m_display, m_window, m_property, 0, 1 << 24, take ? True : False, AnyPropertyType,
                &type, &format, &items, &after, &data)
            != Success)
            return {};
        const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(items) * (format == 32 ? 4 : format / 8));
        XFree(data);
        return bytes;
    }
    // After the answer named our property: the format whole, read in pieces when it came so.
    std::optional<QByteArray> whole()
    {
        Atom type = None;
        const QByteArray first = value(true, type);
        if (type != atom("INCR"))
            return first;
        QByteArray all;
        for (;;) {
            if (!newValue())
                return std::nullopt;
            const QByteArray piece = value(true, type);
            if (piece.isEmpty())
                return all;
            all += piece;
        }
    }

private:
    // Takes our window's events in order until one is `wanted`.
    bool next(const std::function<bool(const XEvent&)>& wanted)
    {
        const QDeadlineTimer deadline(std::chrono::seconds(20));
        XFlush(m_display);
        while (!deadline.hasExpired()) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (wanted(event))
                    return true;
            }
            QThread::msleep(1);
        }
        return false;
    }

    Display* m_display = nullptr;
    Window m_window = 0;
    Atom m_property = None;
};

}  // namespace

// A reader that gives up a transfer part-way, deletes the piece and in the same breath asks again
// into the same property (as a Qt program's reader does) gets the whole format the second time:
// the piece of the transfer it gave up, still on its way, is no echo of the new one's marker.
TEST(QtPasteboardIntegration, AReaderThatAsksAgainAtOnceIsServedWhole)
{
    const qsizetype size = qsizetype(4) << 20;
    for (const OurOwner& kind : ourOwnersOfALargeItem(size)) {
        SCOPED_TRACE(kind.name);
        Owner owner(kind.arguments, kind.program, kind.input);
        ASSERT_TRUE(owner.ready());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            StepReader reader;
            ASSERT_TRUE(reader.isConnected());
            reader.ask("CLIPBOARD", "application/x-large");
            ASSERT_TRUE(reader.answered());
            Atom type = None;
            reader.value(true, type);
            ASSERT_EQ(type, reader.atom("INCR"));
            ASSERT_TRUE(reader.newValue()) << "no first piece";
            reader.deleteProperty();
            reader.ask("CLIPBOARD", "application/x-large");
            reader.flush();
            ASSERT_TRUE(reader.answered());
            const std::optional<QByteArray> again = reader.whole();
            ASSERT_TRUE(again) << "the second transfer stalled";
            EXPECT_TRUE(*again == piecewisePattern(size)) << "the second transfer came back with " << again->size();
        }
    }
}

// A reader that stops taking our pieces, deletes the piece it did not take and at once pastes
// another owner's copy (xclip's PRIMARY) into the same property gets that copy alone, every time:
// no piece of ours lands on it.
TEST(QtPasteboardIntegration, AReaderThatDeletesOurPieceAndPastesAnotherOwnersGetsItAlone)
{
    const QByteArray theirs("the other owner's words");
    XclipOwner xclip(theirs, QStringLiteral("primary"));
    ASSERT_TRUE(xclip.started());
    ASSERT_TRUE(waitFor([&] {
        StepReader primary;
        primary.ask("PRIMARY", "UTF8_STRING");
        std::optional<QByteArray> value;
        if (primary.answered())
            value = primary.whole();
        return value == theirs;
    })) << "xclip never took PRIMARY";

    const qsizetype size = qsizetype(8) << 20;
    for (const OurOwner& kind : ourOwnersOfALargeItem(size)) {
        SCOPED_TRACE(kind.name);
        Owner owner(kind.arguments, kind.program, kind.input);
        ASSERT_TRUE(owner.ready());
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(round);
            StepReader reader;
            reader.ask("CLIPBOARD", "application/x-large");
            ASSERT_TRUE(reader.answered());
            Atom type = None;
            reader.value(true, type);
            ASSERT_EQ(type, reader.atom("INCR"));
            ASSERT_TRUE(reader.newValue()) << "no first piece";
            // The first piece is left untaken: the reader tidies it and pastes PRIMARY.
            reader.deleteProperty();
            reader.ask("PRIMARY", "UTF8_STRING");
            reader.flush();
            ASSERT_TRUE(reader.answered());
            const QByteArray pasted = reader.value(true, type);
            EXPECT_EQ(type, reader.atom("UTF8_STRING"));
            EXPECT_EQ(pasted.size(), theirs.size());
            EXPECT_TRUE(pasted == theirs) << "the paste from xclip carried our bytes";
        }
    }
}

// Text selected in one of our windows is PRIMARY. The focused window reading it while what we
// wrote is on the CLIPBOARD is no paste of that: the first read that counts is another client's
// read of the CLIPBOARD.
TEST(QtPasteboardIntegration, AReadOfPrimaryIsNoPasteOfTheClipboard)
{
    QProcess owner;
    owner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    owner.start(QStringLiteral(KIV_PASTEBOARD_OWNER), {QStringLiteral("readers"), QStringLiteral("primary")});
    const auto stop = qScopeGuard([&owner] {
        owner.kill();
        owner.waitForFinished(10000);
    });
    const auto nextLine = [&owner]() -> QByteArray {
        const QDeadlineTimer deadline(patience);
        while (!owner.canReadLine() && !deadline.hasExpired())
            owner.waitForReadyRead(50);
        return owner.readLine().trimmed();
    };
    ASSERT_EQ(nextLine(), QByteArray("ready"));

    StepReader focused;
    ASSERT_TRUE(focused.isConnected());
    ASSERT_TRUE(focused.takeFocus());
    focused.ask("PRIMARY", "UTF8_STRING");
    ASSERT_TRUE(focused.answered());
    EXPECT_EQ(focused.whole(), QByteArray("selected text"));

    QProcess manager;
    manager.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    ASSERT_TRUE(manager.waitForFinished(int(patience.count())));
    EXPECT_EQ(manager.readAllStandardOutput(), QByteArray("kept text"));
    EXPECT_EQ(nextLine(), QByteArray("reader others taken")) << "a read of PRIMARY counted as the paste";
}
