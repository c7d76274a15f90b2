// The clipboard through data control on the headless sway: snapshots of other applications'
// contents within the read limits, and our contents as others paste them.
#include "platform/linux/WaylandConnection.h"
#include "platform/linux/WaylandDataControlPasteboard.h"
#include "SlowPaste.h"
#include "TestSupport.h"
#include "WaylandTestSupport.h"

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QTemporaryFile>

#include <csignal>
#include <cstring>

using WaylandTest::Client;
using WaylandTest::run;
using WaylandTest::swaySocket;

namespace {

using Shortfall = Pasteboard::Shortfall;

WaylandDataControlPasteboard::Limits limits()
{
    WaylandDataControlPasteboard::Limits l;
    l.stall = std::chrono::milliseconds(300);
    l.maxBytes = 1 << 20;
    return l;
}

// Time enough for any answer on a busy machine, for tests about what is read rather than when.
WaylandDataControlPasteboard::Limits roomy()
{
    WaylandDataControlPasteboard::Limits l = limits();
    l.stall = std::chrono::milliseconds(20000);
    l.total = std::chrono::milliseconds(60000);
    return l;
}

std::shared_ptr<WaylandDataControlPasteboard> pasteboard(WaylandDataControlPasteboard::Limits l = limits())
{
    auto connection = WaylandConnection::connectTo(swaySocket());
    return connection ? WaylandDataControlPasteboard::create(connection, l) : nullptr;
}

QStringList formatsOf(const PasteboardItem& item)
{
    QStringList formats;
    for (const auto& [format, data] : item.formats)
        formats << format;
    return formats;
}

std::optional<QByteArray> paste(const QString& type = {}, int limitMs = 10000)
{
    QStringList arguments{QStringLiteral("--no-newline")};
    if (!type.isEmpty())
        arguments << QStringLiteral("--type") << type;
    return run(QStringLiteral("wl-paste"), arguments, limitMs);
}

class WaylandDataControlPasteboardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(swaySocket().isEmpty()) << "run under tools/with-test-services.sh";
    }
};

}  // namespace

// An owner that names its formats and then never answers, or stops part-way through one: the
// snapshot gives up once the owner has been silent for the stall limit and says so, instead of
// freezing the dictation; the owner still has the clipboard, its contents as they were.
TEST_F(WaylandDataControlPasteboardTest, AHungOrStalledOwnerIsGivenUpAndKeepsItsClipboard)
{
    for (const char* manner : {"silent", "stall"}) {
        SCOPED_TRACE(manner);
        Client owner(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER), {QString::fromLatin1(manner), QString::number(512 << 10)});
        ASSERT_EQ(owner.line(), "ready");
        WaylandDataControlPasteboard::Limits stalls = roomy();
        stalls.stall = std::chrono::milliseconds(300);
        // The silent owner never begins: only the whole wait ends that one.
        stalls.total = std::chrono::milliseconds(2000);
        auto clipboard = pasteboard(stalls);
        ASSERT_TRUE(clipboard);
        // Far above the stall limit: tells a snapshot that gives up from one that waits on the owner.
        const QDeadlineTimer limit(20000);
        const QList<PasteboardItem> items = clipboard->items();
        EXPECT_FALSE(limit.hasExpired()) << "the snapshot waited on the owner";
        EXPECT_EQ(clipboard->lastItemsShortfall(), Shortfall::ownerStalled);
        for (const PasteboardItem& item : items)
            EXPECT_FALSE(item.hasFormat(QStringLiteral("application/x-large"))) << "kept a format read in part";
        if (std::strcmp(manner, "stall") == 0) {
            EXPECT_EQ(paste(QStringLiteral("text/plain")), QByteArray("kept text"));
        }
    }
}

// An owner that is slow to begin a format (it makes it only when asked, or the machine is busy)
// is no stalled owner: it has the whole wait before its first byte, and is read whole.
TEST_F(WaylandDataControlPasteboardTest, AnOwnerSlowToBeginIsReadWholeWithinTheWholeWait)
{
    const qsizetype size = 1 << 20;
    Client owner(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER), {QStringLiteral("late"), QString::number(size)});
    ASSERT_EQ(owner.line(), "ready");
    // The owner waits a second before its first byte, more than three times the stall limit.
    WaylandDataControlPasteboard::Limits patient = roomy();
    patient.maxBytes = 4 << 20;
    patient.stall = std::chrono::milliseconds(300);
    auto clipboard = pasteboard(patient);
    ASSERT_TRUE(clipboard);
    const QList<PasteboardItem> items = clipboard->items();
    EXPECT_EQ(clipboard->lastItemsShortfall(), Shortfall::none)
        << Pasteboard::describe(clipboard->lastItemsShortfall()).toStdString();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.first().data(QStringLiteral("application/x-large")), QByteArray(size, 'x'));
}

// An owner paused (stopped, swapped out) while snapshots read it, one dictation after another, is
// given up each time, and goes on when it is resumed: the pipe it was asked to write into is still
// open for it, so it writes its answer instead of dying of SIGPIPE, and the clipboard is still its
// own, byte for byte. It is not asked again while it has not answered, so it is not left more
// pipes than are kept. wl-copy writes a text given on its command line itself.
TEST_F(WaylandDataControlPasteboardTest, AnOwnerPausedAcrossSnapshotsLivesOnAndKeepsItsClipboard)
{
    // More than a pipe holds: the owner is still writing when it is read.
    QByteArray copied;
    for (int i = 0; copied.size() < 100000; ++i)
        copied += "the user's copy, line " + QByteArray::number(i) + "; ";
    Client owner(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), QString::fromLatin1(copied)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return paste() == copied; }, 10000)) << "wl-copy never took the clipboard";
    const pid_t pid = pid_t(owner.process().processId());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    auto resume = qScopeGuard([pid] { ::kill(pid, SIGCONT); });

    WaylandDataControlPasteboard::Limits brief = limits();
    brief.total = std::chrono::milliseconds(1000);
    auto clipboard = pasteboard(brief);
    ASSERT_TRUE(clipboard);
    // More snapshots than given-up ends are kept.
    for (int snapshot = 1; snapshot <= 20; ++snapshot) {
        SCOPED_TRACE(snapshot);
        EXPECT_TRUE(clipboard->items().isEmpty());
        EXPECT_EQ(clipboard->lastItemsShortfall(), Shortfall::ownerStalled);
    }

    resume.dismiss();
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    // It answers in the order it was asked: the snapshots' requests before this one.
    const std::optional<QByteArray> pasted = paste();
    EXPECT_EQ(owner.process().state(), QProcess::Running) << "the owner ended: " << owner.process().exitCode();
    ASSERT_TRUE(pasted) << "the clipboard is gone";
    EXPECT_TRUE(*pasted == copied) << pasted->size() << " bytes";

    // Once it has answered it is asked again, and read whole.
    QList<PasteboardItem> items;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            items = clipboard->items();
            return clipboard->lastItemsShortfall() == Shortfall::none;
        },
        10000))
        << Pasteboard::describe(clipboard->lastItemsShortfall()).toStdString();
    ASSERT_EQ(items.size(), 1);
    EXPECT_TRUE(items.first().data(QStringLiteral("text/plain")) == copied);
}

// An owner that answers: the formats worth restoring in its order, without the legacy text names
// it offers beside text/plain. A format past the size limit is no format to leave out: the
// snapshot says it is short.
TEST_F(WaylandDataControlPasteboardTest, KeepsTheFormatsWorthRestoringWithinTheSizeLimit)
{
    Client owner(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER), {QStringLiteral("serve"), QString::number(2 << 20)});
    ASSERT_EQ(owner.line(), "ready");
    WaylandDataControlPasteboard::Limits larger = roomy();
    larger.maxBytes = 4 << 20;
    auto clipboard = pasteboard(larger);
    ASSERT_TRUE(clipboard);
    const QList<PasteboardItem> items = clipboard->items();
    EXPECT_EQ(clipboard->lastItemsShortfall(), Shortfall::none);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(formatsOf(items.first()),
        (QStringList{QStringLiteral("text/plain"), QStringLiteral("image/png"), QStringLiteral("application/x-large")}));
    EXPECT_EQ(items.first().data(QStringLiteral("text/plain")), "kept text");
    EXPECT_EQ(items.first().data(QStringLiteral("image/png")), "\x89PNG not really");
    EXPECT_EQ(items.first().data(QStringLiteral("application/x-large")), QByteArray(2 << 20, 'x'));

    auto smaller = pasteboard(roomy());
    ASSERT_TRUE(smaller);
    smaller->items();
    EXPECT_EQ(smaller->lastItemsShortfall(), Shortfall::tooLarge);
}

// An owner that sends slowly but steadily is read whole, though the whole transfer takes far
// longer than it may stay silent; one that takes longer than the whole wait allowed is given up
// then, and the snapshot says why.
TEST_F(WaylandDataControlPasteboardTest, ASlowButSteadyOwnerIsReadWholeWithinTheWholeWait)
{
    // Forty pieces, 50 ms apart: two seconds at the least.
    const qsizetype size = 40 << 16;
    Client owner(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER), {QStringLiteral("slow"), QString::number(size)});
    ASSERT_EQ(owner.line(), "ready");
    WaylandDataControlPasteboard::Limits steady = roomy();
    steady.maxBytes = 4 << 20;
    steady.stall = std::chrono::milliseconds(1000);
    auto clipboard = pasteboard(steady);
    ASSERT_TRUE(clipboard);
    const QList<PasteboardItem> items = clipboard->items();
    EXPECT_EQ(clipboard->lastItemsShortfall(), Shortfall::none);
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.first().data(QStringLiteral("application/x-large")), QByteArray(size, 'x'));

    // The owner never goes silent for long: only the whole wait can end this one.
    WaylandDataControlPasteboard::Limits bounded = steady;
    bounded.stall = std::chrono::milliseconds(20000);
    bounded.total = std::chrono::milliseconds(500);
    auto hurried = pasteboard(bounded);
    ASSERT_TRUE(hurried);
    const QList<PasteboardItem> cut = hurried->items();
    EXPECT_EQ(hurried->lastItemsShortfall(), Shortfall::tooSlow);
    for (const PasteboardItem& item : cut)
        EXPECT_FALSE(item.hasFormat(QStringLiteral("application/x-large"))) << "kept a format read in part";
}

// The user's clipboard with a large image, read within Kiv's own size limit, survives a paste and
// its restore whole: a text with an image of 30 MB from another program, and an image of 40 MB that
// wl-copy holds. The clocks are roomy: how long a busy machine takes to copy 40 MB is not what this
// shows (the whole wait has tests of its own).
TEST_F(WaylandDataControlPasteboardTest, TextAndALargeImageSurviveAPasteAndItsRestore)
{
    const qsizetype thirty = qsizetype(30) << 20;
    QByteArray fortyMegabytes(qsizetype(40) << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < fortyMegabytes.size(); ++i)
        fortyMegabytes[i] = char((i * 7 + i / 65536) % 251);
    QTemporaryFile image;
    ASSERT_TRUE(image.open());
    ASSERT_EQ(image.write(fortyMegabytes), fortyMegabytes.size());
    image.close();

    struct Case {
        const char* name;
        QString program;
        QStringList arguments;
        QList<std::pair<QString, QByteArray>> expected;
    };
    const Case cases[] = {
        {"text and a 30 MB image", QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER),
            {QStringLiteral("serve"), QString::number(thirty)},
            {{QStringLiteral("text/plain"), "kept text"}, {QStringLiteral("image/png"), "\x89PNG not really"},
                {QStringLiteral("application/x-large"), QByteArray(thirty, 'x')}}},
        {"a 40 MB image of wl-copy", QStringLiteral("sh"),
            {QStringLiteral("-c"), QStringLiteral("exec wl-copy --foreground --type image/png < '%1'").arg(image.fileName())},
            {{QStringLiteral("image/png"), fortyMegabytes}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client owner(c.program, c.arguments);
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const std::optional<QByteArray> types = run(QStringLiteral("wl-paste"), {QStringLiteral("--list-types")});
            return types && types->contains(c.expected.constLast().first.toUtf8());
        }, 10000));
        WaylandDataControlPasteboard::Limits kivsSize = roomy();
        kivsSize.maxBytes = WaylandDataControlPasteboard::Limits().maxBytes;
        auto clipboard = pasteboard(kivsSize);
        ASSERT_TRUE(clipboard);
        const QList<PasteboardItem> snapshot = clipboard->items();
        ASSERT_EQ(clipboard->lastItemsShortfall(), Shortfall::none) << Pasteboard::describe(clipboard->lastItemsShortfall()).toStdString();
        ASSERT_EQ(snapshot.size(), 1);
        for (const auto& [format, data] : c.expected)
            EXPECT_TRUE(snapshot.first().data(format) == data) << format.toStdString();

        clipboard->clearContents();
        clipboard->setString(QStringLiteral("dictated words"));
        ASSERT_TRUE(clipboard->holdsOurContents());
        EXPECT_EQ(paste(), QByteArray("dictated words"));
        clipboard->clearContents();
        clipboard->writeItems(snapshot);
        ASSERT_TRUE(clipboard->holdsOurContents());
        for (const auto& [format, data] : c.expected) {
            // Tens of MB through two pipes and our event loop: far longer on a busy machine.
            const std::optional<QByteArray> pasted = paste(format, 120000);
            ASSERT_TRUE(pasted) << format.toStdString();
            EXPECT_TRUE(*pasted == data) << format.toStdString() << ": " << pasted->size() << " bytes";
        }
    }
}

// What we write is what another application pastes, once the compositor has made it the
// selection; "taken" turns true only when someone has read it; another owner ends our hold.
TEST_F(WaylandDataControlPasteboardTest, OurContentsAreWhatOthersPasteUntilAnotherOwnerTakesOver)
{
    auto clipboard = pasteboard();
    ASSERT_TRUE(clipboard);
    clipboard->setString(QStringLiteral("dictated words ✓"));
    EXPECT_TRUE(clipboard->holdsOurContents());
    EXPECT_FALSE(clipboard->contentsTaken());
    // Our own contents are read in place, at once.
    const QList<PasteboardItem> own = clipboard->items();
    ASSERT_EQ(own.size(), 1);
    EXPECT_EQ(own.first().data(QStringLiteral("text/plain")), QStringLiteral("dictated words ✓").toUtf8());
    EXPECT_EQ(clipboard->lastItemsShortfall(), Shortfall::none);
    EXPECT_FALSE(clipboard->contentsTaken());

    // Toolkits ask for the UTF-8 name first.
    EXPECT_EQ(paste(QStringLiteral("text/plain;charset=utf-8")), QStringLiteral("dictated words ✓").toUtf8());
    EXPECT_TRUE(clipboard->contentsTaken());

    Client other(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), QStringLiteral("someone else's")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !clipboard->holdsOurContents(); }, 5000));
    const QList<PasteboardItem> theirs = clipboard->items();
    ASSERT_EQ(theirs.size(), 1);
    EXPECT_EQ(theirs.first().data(QStringLiteral("text/plain")), "someone else's");
}

// Asked right before a restore, whether the clipboard is still ours is the compositor's answer of
// now, not of the last time our event loop read its events: another owner's copy since ends it.
TEST_F(WaylandDataControlPasteboardTest, AnotherOwnersCopyEndsOurHoldEvenBeforeOurEventsAreRead)
{
    auto clipboard = pasteboard();
    ASSERT_TRUE(clipboard);
    clipboard->setString(QStringLiteral("dictated words"));
    ASSERT_TRUE(clipboard->holdsOurContents());
    Client other(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER), {QStringLiteral("serve"), QStringLiteral("16")});
    // Waited for without our event loop, which would read the compositor's events.
    QProcess& process = other.process();
    for (QDeadlineTimer limit(10000); !process.canReadLine() && !limit.hasExpired();)
        process.waitForReadyRead(int(qMax<qint64>(1, limit.remainingTime())));
    ASSERT_EQ(process.readLine().trimmed(), "ready");
    EXPECT_FALSE(clipboard->holdsOurContents());
}

// A restore puts back every format of the snapshot, and a concealed item keeps the hint that
// clipboard managers honour; clearing leaves nothing to paste.
TEST_F(WaylandDataControlPasteboardTest, RestoresEveryFormatAndKeepsTheConcealedHint)
{
    auto clipboard = pasteboard();
    ASSERT_TRUE(clipboard);
    PasteboardItem snapshot;
    snapshot.setData(QStringLiteral("text/plain"), "copied earlier");
    snapshot.setData(QStringLiteral("image/png"), QByteArray::fromHex("89504e470d0a1a0a0001020300ff"));
    PasteboardItem concealed;
    concealed.setData(QStringLiteral("text/plain"), "hunter2");
    concealed.setData(QString::fromLatin1(Pasteboard::concealedType), Pasteboard::concealedMarker);

    struct Case {
        const char* name;
        PasteboardItem item;
    };
    for (const Case& c : {Case{"restore", snapshot}, Case{"concealed", concealed}}) {
        SCOPED_TRACE(c.name);
        clipboard->writeItems({c.item});
        ASSERT_TRUE(clipboard->holdsOurContents());
        const std::optional<QByteArray> listed = run(QStringLiteral("wl-paste"), {QStringLiteral("--list-types")});
        ASSERT_TRUE(listed);
        const QStringList types = QString::fromUtf8(*listed).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const auto& [format, data] : c.item.formats) {
            EXPECT_TRUE(types.contains(format)) << format.toStdString();
            EXPECT_EQ(paste(format), data) << format.toStdString();
        }
    }

    clipboard->clearContents();
    EXPECT_FALSE(clipboard->holdsOurContents());
    EXPECT_EQ(paste(), std::nullopt);
}

// A reader that stops reading halfway must not take us down (a write into its closed pipe
// raises SIGPIPE) and the next reader still gets everything.
TEST_F(WaylandDataControlPasteboardTest, AReaderThatGoesAwayHalfwayDoesNotHurtUs)
{
    auto clipboard = pasteboard();
    ASSERT_TRUE(clipboard);
    PasteboardItem item;
    const QByteArray large(4 << 20, 'k');
    item.setData(QStringLiteral("application/x-large"), large);
    clipboard->writeItems({item});
    ASSERT_TRUE(clipboard->holdsOurContents());
    EXPECT_TRUE(run(QStringLiteral("sh"), {QStringLiteral("-c"),
        QStringLiteral("wl-paste --type application/x-large | head -c 16 >/dev/null")}));
    const std::optional<QByteArray> whole = paste(QStringLiteral("application/x-large"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), large.size());
}

// `wl-paste` into a program that reads 4 KiB a second: wl-paste's own copying moves our data on
// only in pieces of a pipe's worth, so our pipe does not drain for many seconds at a time while
// the reader reads on. It gets every byte.
TEST_F(WaylandDataControlPasteboardTest, AReaderThatDrainsOurPipeInRareBurstsIsServedWhole)
{
    QByteArray contents(256 << 10, Qt::Uninitialized);
    for (qsizetype i = 0; i < contents.size(); ++i)
        contents[i] = char('a' + (i * 7 + i / 4096) % 26);
    auto clipboard = pasteboard();
    ASSERT_TRUE(clipboard);
    ASSERT_TRUE(clipboard->setString(QString::fromLatin1(contents)));
    ASSERT_TRUE(clipboard->holdsOurContents());
    SlowPaste reader({QStringLiteral("wl-paste"), QStringLiteral("--no-newline"), QStringLiteral("--type"),
                         QStringLiteral("text/plain")},
        WaylandTest::clientEnvironment(), {4096, std::chrono::milliseconds(1000)});
    ASSERT_TRUE(reader.started());
    // Our event loop runs meanwhile, as Kiv's does.
    const std::optional<QByteArray> pasted = reader.result(150000);
    ASSERT_TRUE(pasted) << "the reader failed, or never saw the end: " << reader.bytesRead();
    EXPECT_EQ(pasted->size(), contents.size());
    EXPECT_TRUE(*pasted == contents);
}

// A paste that a slow reader has begun when we end is served whole, also when another owner has
// taken the clipboard meanwhile: the reader cut off would see an end of the data and take the
// part for the whole. A reader that pauses for seconds gets the rest from a writer process that
// outlives us; our end does not wait for it. Readers under way together share that one process
// and one copy of the bytes.
TEST_F(WaylandDataControlPasteboardTest, APasteUnderWayWhenWeEndIsServedWhole)
{
    const struct {
        const char* name;
        bool takenMeanwhile;
        qsizetype size;
        SlowPaste::Pace pace;
        int readers;
    } cases[] = {
        {"a reader pausing for seconds", false, 1 << 20, {256 << 10, std::chrono::milliseconds(6500)}, 1},
        {"another owner took the clipboard meanwhile", true, 8 << 20, {}, 1},
        {"ten readers pausing for seconds", false, 4 << 20, {1 << 20, std::chrono::milliseconds(3000)}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray large(c.size, Qt::Uninitialized);
        for (qsizetype i = 0; i < large.size(); ++i)
            large[i] = char('a' + (i * 7 + i / 4096) % 26);
        TestSupport::LogCapture log;
        auto clipboard = pasteboard();
        ASSERT_TRUE(clipboard);
        // A dictation: no keeper serves it on, so nothing but the paste under way is left to do.
        ASSERT_TRUE(clipboard->setString(QString::fromLatin1(large)));
        ASSERT_TRUE(clipboard->holdsOurContents());
        std::vector<std::unique_ptr<SlowPaste>> readers;
        for (int i = 0; i < c.readers; ++i) {
            readers.push_back(std::make_unique<SlowPaste>(QStringList{QStringLiteral("wl-paste"), QStringLiteral("--no-newline"),
                                                              QStringLiteral("--type"), QStringLiteral("text/plain")},
                WaylandTest::clientEnvironment(), c.pace));
            ASSERT_TRUE(readers.back()->started());
        }
        for (const auto& reader : readers)
            ASSERT_TRUE(reader->waitForBytes(64 * 1024)) << reader->bytesRead();
        std::optional<Client> other;
        if (c.takenMeanwhile) {
            other.emplace(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER), QStringList{QStringLiteral("serve"), QStringLiteral("3")});
            // Without our event loop, which would go on writing meanwhile.
            ASSERT_EQ(other->lineWithoutEvents(), "ready");
            ASSERT_FALSE(clipboard->holdsOurContents());
        }
        clipboard->handOnAtExit();
        clipboard.reset();
        const QList<qint64> writers = TestSupport::writerProcesses(log);
        EXPECT_EQ(writers.size(), 1) << log.lines().join('\n').toStdString();
        qint64 held = 0;
        for (qint64 writer : writers)
            held += TestSupport::bytesInMemoryFiles(writer);
        EXPECT_LE(held, large.size()) << "more than one copy of the bytes";
        for (const auto& reader : readers) {
            const std::optional<QByteArray> pasted = reader->result(120000);
            ASSERT_TRUE(pasted) << "the reader failed";
            EXPECT_EQ(pasted->size(), large.size());
            EXPECT_TRUE(*pasted == large);
        }
    }
}

// A concealed item (a password pasted) is never handed on at the end, not even marked as the
// user's copy: it goes with us, and the clipboard is left without it.
TEST_F(WaylandDataControlPasteboardTest, AConcealedItemIsNotHandedOnAtTheEnd)
{
    auto clipboard = pasteboard();
    ASSERT_TRUE(clipboard);
    PasteboardItem item;
    item.setData(QString::fromLatin1(Pasteboard::plainTextType), QByteArray("hunter2"));
    item.setData(QString::fromLatin1(Pasteboard::concealedType), QByteArray(Pasteboard::concealedMarker));
    clipboard->writeItems({item});
    clipboard->keepAfterExit();
    ASSERT_TRUE(clipboard->holdsOurContents());
    TestSupport::LogCapture log;
    clipboard->handOnAtExit();
    clipboard.reset();
    EXPECT_FALSE(log.contains(QStringLiteral("keeper"))) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_NE(paste(QStringLiteral("text/plain")), QByteArray("hunter2"));
}

// Another owner naming more formats than our socket holds, while we read nothing, overflows our
// connection and the compositor drops it. Nothing of ours is on the clipboard from then on, so no paste may count on it; the next
// paste makes the clipboard control again, and what we write is once more what others paste.
TEST_F(WaylandDataControlPasteboardTest, ALostConnectionHoldsNothingAndIsMadeAgain)
{
    auto connection = WaylandConnection::connectTo(swaySocket());
    ASSERT_TRUE(connection);
    auto clipboard = WaylandDataControlPasteboard::create(connection, limits());
    ASSERT_TRUE(clipboard);
    clipboard->setString(QStringLiteral("the user's words"));
    ASSERT_TRUE(clipboard->holdsOurContents());

    {
        Client flood(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER), {QStringLiteral("flood")});
        ASSERT_EQ(flood.lineWithoutEvents(30000), "ready");
        ASSERT_TRUE(QTest::qWaitFor([&] { return connection->isBroken(); }, 60000))
            << "the compositor kept the flooded connection";
        EXPECT_FALSE(clipboard->holdsOurContents());
    }
    connection.reset();  // the pasteboard keeps its own reference

    TestSupport::LogCapture log;
    ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard->canPaste(); }, 10000));
    EXPECT_TRUE(log.contains(QStringLiteral("clipboard control made again")));
    clipboard->setString(QStringLiteral("dictated again"));
    EXPECT_TRUE(clipboard->holdsOurContents());
    EXPECT_EQ(paste(), QByteArray("dictated again"));
}

// The card's Copy after the compositor dropped the connection: the write makes the clipboard
// control again itself, and says the text got there only when it did.
TEST_F(WaylandDataControlPasteboardTest, AWriteAfterALostConnectionMakesItAgainAndArrives)
{
    auto connection = WaylandConnection::connectTo(swaySocket());
    ASSERT_TRUE(connection);
    auto clipboard = WaylandDataControlPasteboard::create(connection, limits());
    ASSERT_TRUE(clipboard);
    {
        Client flood(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER), {QStringLiteral("flood")});
        ASSERT_EQ(flood.lineWithoutEvents(30000), "ready");
        ASSERT_TRUE(QTest::qWaitFor([&] { return connection->isBroken(); }, 60000))
            << "the compositor kept the flooded connection";
    }
    connection.reset();
    EXPECT_TRUE(clipboard->setString(QStringLiteral("copied from the card")));
    EXPECT_TRUE(clipboard->holdsOurContents());
    EXPECT_EQ(paste(), QByteArray("copied from the card"));
}
