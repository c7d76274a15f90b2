// Our clipboard contents written into a reader's pipe from the event loop: a reader is served
// whole however it paces itself, as long as its end is open, also after the process that served
// it ends; one that closes its end ends the transfer and nothing else.
#include "platform/linux/PipeWriter.h"
#include "TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <poll.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
            // A small pipe: the reader's pace decides when the writer may go on.
            ::fcntl(write, F_SETPIPE_SZ, 4096);
            ::fcntl(read, F_SETFL, ::fcntl(read, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Pipe() { closeRead(); }
    void closeRead()
    {
        if (read >= 0)
            ::close(read);
        read = -1;
    }
};

QByteArray contents(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char('a' + (i + i / 4096) % 26);
    return data;
}

// How a reader takes the data: `burst` bytes as they come, then a pause, and so on.
struct Pace {
    qsizetype burst = 4096;
    std::chrono::milliseconds pause{0};
};

// Reads as another program would, at its pace, until the end of the data. nullopt when the end
// never came within the bound.
std::optional<QByteArray> readAtPace(int fd, Pace pace)
{
    QByteArray received;
    QDeadlineTimer bound(120s);
    char buffer[4096];
    qsizetype inBurst = 0;
    while (!bound.hasExpired()) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, int(bound.remainingTime())) <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, size_t(std::min<qsizetype>(sizeof buffer, pace.burst - inBurst)));
        if (n == 0)
            return received;
        if (n < 0)
            continue;
        received.append(buffer, qsizetype(n));
        inBurst += n;
        if (inBurst >= pace.burst) {
            inBurst = 0;
            std::this_thread::sleep_for(pace.pause);
        }
    }
    return std::nullopt;
}

// The reader on a thread of its own, so that its pace and the writer's event loop are apart.
std::future<std::optional<QByteArray>> readOnItsOwnThread(int fd, Pace pace)
{
    return std::async(std::launch::async, [fd, pace] { return readAtPace(fd, pace); });
}

bool ready(const std::future<std::optional<QByteArray>>& reader) { return reader.wait_for(0s) == std::future_status::ready; }

// Our data written into a small pipe, and what the writer said at the end.
struct Transfer {
    Pipe pipe;
    QByteArray data;
    std::shared_ptr<std::optional<bool>> outcome = std::make_shared<std::optional<bool>>();  // whether it wrote everything
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();

    explicit Transfer(qsizetype size)
        : Transfer(contents(size))
    {
    }
    explicit Transfer(QByteArray bytes)
        : data(std::move(bytes))
    {
        if (pipe.write >= 0)
            new PipeWriter(pipe.write, data, owner.get(), [outcome = outcome](bool written) { *outcome = written; });
    }
};

// The writer process named in the log, waited for up to the bound: its exit status, or nullopt.
std::optional<int> writerExit(const TestSupport::LogCapture& log, int limitMs = 60000)
{
    static const QRegularExpression pidLine(QStringLiteral("writer process \\(pid (\\d+)\\)"));
    pid_t pid = -1;
    for (const QString& line : log.lines())
        if (const QRegularExpressionMatch match = pidLine.match(line); match.hasMatch())
            pid = pid_t(match.captured(1).toInt());
    if (pid <= 0)
        return std::nullopt;
    int status = 0;
    for (QDeadlineTimer bound(limitMs); !bound.hasExpired(); std::this_thread::sleep_for(20ms)) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::optional<int>(-1);
    }
    return std::nullopt;
}

// A point a reader waits at until the test opens it; open at the latest when it goes.
struct Gate {
    std::promise<void> promise;
    std::shared_future<void> opened = promise.get_future().share();
    bool isOpen = false;
    void open()
    {
        if (!std::exchange(isOpen, true))
            promise.set_value();
    }
    ~Gate() { open(); }
};

// Reads `first` bytes, counts itself in `begun`, and unless it leaves there (not `stays`), waits for
// `go` and reads the rest to the end of the data. nullopt when the end never came within the bound.
std::optional<QByteArray> readInTwoGoes(
    int fd, qsizetype first, std::shared_future<void> go, std::atomic<int>& begun, bool stays = true)
{
    QByteArray received;
    char buffer[65536];
    bool waited = false;
    for (QDeadlineTimer bound(120s); !bound.hasExpired();) {
        if (!waited && received.size() >= first) {
            ++begun;
            if (!stays)
                return received;
            go.wait();
            waited = true;
        }
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0)
            continue;
        const qsizetype wanted = waited ? qsizetype(sizeof buffer) : std::min<qsizetype>(sizeof buffer, first - received.size());
        const ssize_t n = ::read(fd, buffer, size_t(wanted));
        if (n == 0)
            return received;
        if (n > 0)
            received.append(buffer, qsizetype(n));
    }
    return std::nullopt;
}

}  // namespace

// A reader is served whole at any pace while its end is open: one that keeps reading a little at a
// time, and one that drains in bursts with pauses of several seconds between them (a pipeline
// whose middle program writes on what it has before it reads again). Nothing of a pause is taken
// for a reader that has gone.
TEST(PipeWriterTest, AReaderIsServedWholeAtAnyPace)
{
    const struct {
        const char* name;
        qsizetype size;
        Pace pace;
    } cases[] = {
        {"slow and steady", 64 * 1024, {4096, 100ms}},
        {"bursts with long pauses", 16 * 1024, {10 * 1024, 6500ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer transfer(c.size);
        ASSERT_GE(transfer.pipe.write, 0);
        auto reader = readOnItsOwnThread(transfer.pipe.read, c.pace);
        ASSERT_TRUE(QTest::qWaitFor([&] { return transfer.outcome->has_value() && ready(reader); }, 120000))
            << "the transfer never ended";
        EXPECT_TRUE(**transfer.outcome);
        const std::optional<QByteArray> received = reader.get();
        ASSERT_TRUE(received) << "the reader never saw the end of the data";
        EXPECT_EQ(received->size(), transfer.data.size());
        EXPECT_TRUE(*received == transfer.data);
    }
}

// A reader that closes its end part-way ends its transfer as not written, and our process lives
// on (a write into its pipe raises SIGPIPE).
TEST(PipeWriterTest, AReaderThatClosesItsEndEndsTheTransferAndNothingElse)
{
    Transfer transfer(1 << 20);
    ASSERT_GE(transfer.pipe.write, 0);
    char buffer[4096];
    ASSERT_TRUE(QTest::qWaitFor([&] { return ::read(transfer.pipe.read, buffer, sizeof buffer) > 0; }, 10000));
    transfer.pipe.closeRead();
    ASSERT_TRUE(QTest::qWaitFor([&] { return transfer.outcome->has_value(); }, 20000)) << "the transfer went on";
    EXPECT_FALSE(**transfer.outcome);
}

// When the process that serves a transfer ends (it hands its transfers on), or the transfer's
// owner goes, the reader is still served every byte at its own pace, with pauses longer than any
// the ending could wait: a writer process takes the rest over, and ends once it has written it.
TEST(PipeWriterTest, ATransferUnderWayOutlivesItsProcessAndItsOwner)
{
    for (const bool processEnds : {true, false}) {
        SCOPED_TRACE(processEnds ? "the process ends" : "the owner goes");
        TestSupport::LogCapture log;
        Transfer transfer(40 * 1024);
        ASSERT_GE(transfer.pipe.write, 0);
        auto reader = readOnItsOwnThread(transfer.pipe.read, {24 * 1024, 6500ms});
        // Under way: the reader has taken its first burst and pauses.
        QTest::qWait(500);
        if (processEnds) {
            PipeWriter::handOnPending();
            ASSERT_TRUE(transfer.outcome->has_value());
            EXPECT_TRUE(**transfer.outcome) << "handed on whole";
        }
        // Without the event loop from here on, as a process that has ended.
        transfer.owner.reset();
        ASSERT_EQ(reader.wait_for(120s), std::future_status::ready) << "the reader never saw the end of the data";
        const std::optional<QByteArray> received = reader.get();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->size(), transfer.data.size());
        EXPECT_TRUE(*received == transfer.data);
        EXPECT_EQ(writerExit(log), 0);
    }
}

// A reader that stops reading keeps its writer process until it closes its end; then the writer
// ends too, and nothing is left behind.
TEST(PipeWriterTest, AHandedOnWriterEndsWhenItsReaderClosesItsEnd)
{
    TestSupport::LogCapture log;
    Transfer transfer(1 << 20);
    ASSERT_GE(transfer.pipe.write, 0);
    PipeWriter::handOnPending();
    transfer.owner.reset();
    ASSERT_TRUE(log.contains(QStringLiteral("goes on in a writer process"))) << log.lines().join('\n').toStdString();
    transfer.pipe.closeRead();
    const std::optional<int> status = writerExit(log);
    ASSERT_TRUE(status) << "the writer went on without its reader";
    EXPECT_NE(*status, 0);
}

// Ten readers of one large item, each part-way through it when the process ends: one writer
// process serves them all from one copy of the item, each from where it was and at its own pace
// (one that lags holds none of the others back, one that closes its end ends nothing else), and
// ends once every one has it all or is gone.
TEST(PipeWriterTest, ReadersOfOneItemUnderWayAtTheEndShareOneCopy)
{
    const qsizetype size = 8 << 20;
    const QByteArray item = contents(size);
    TestSupport::LogCapture log;
    std::vector<std::unique_ptr<Transfer>> transfers;
    std::vector<std::future<std::optional<QByteArray>>> readers;
    Gate others, last;
    std::atomic<int> begun{0};
    // This one leaves after its first part: its end is closed once the process has ended.
    const int leaves = 4;
    for (int i = 0; i < 10; ++i) {
        transfers.push_back(std::make_unique<Transfer>(item));
        ASSERT_GE(transfers.back()->pipe.write, 0);
        // Each has taken a different part when the end comes.
        readers.push_back(std::async(std::launch::async,
            [fd = transfers.back()->pipe.read, first = qsizetype(i + 1) * 4096, go = (i == 9 ? last : others).opened,
                &begun, stays = i != leaves] { return readInTwoGoes(fd, first, go, begun, stays); }));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return begun == 10; }, 20000)) << "the readers never began";

    PipeWriter::handOnPending();
    for (const auto& transfer : transfers) {
        ASSERT_TRUE(transfer->outcome->has_value());
        EXPECT_TRUE(**transfer->outcome) << "handed on whole";
        // Without the event loop from here on, as a process that has ended.
        transfer->owner.reset();
    }
    const QList<qint64> writers = TestSupport::writerProcesses(log);
    EXPECT_EQ(writers.size(), 1) << log.lines().join('\n').toStdString();
    qint64 held = 0;
    int files = 0;
    for (qint64 writer : writers)
        held += TestSupport::bytesInMemoryFiles(writer, &files);
    // Of ours it has the readers' pipes and nothing else. While it starts, the loader has a
    // library of its own open for a moment: only what stays open counts.
    for (qint64 writer : writers) {
        QStringList passed;
        const QString fds = QStringLiteral("/proc/%1/fd").arg(writer);
        QTest::qWaitFor([&] {
            passed.clear();
            for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
                char target[256] = {};
                if (fd.toInt() > STDERR_FILENO
                    && ::readlink((fds + QLatin1Char('/') + fd).toLocal8Bit().constData(), target, sizeof target - 1)
                           > 0)
                    passed << QString::fromLocal8Bit(target);
            }
            return passed.size() == 10;
        }, 10000);
        EXPECT_EQ(passed.size(), 10) << passed.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(passed.filter(QStringLiteral("pipe:")).size(), passed.size()) << passed.join(QLatin1Char(' ')).toStdString();
    }
    EXPECT_EQ(files, 1);
    EXPECT_LE(held, size + (1 << 20)) << "more than one copy of " << size << " bytes";

    ASSERT_EQ(readers[size_t(leaves)].wait_for(20s), std::future_status::ready);
    transfers[leaves]->pipe.closeRead();
    others.open();
    for (int i = 0; i < 9; ++i) {
        if (i == leaves)
            continue;
        SCOPED_TRACE(i);
        ASSERT_EQ(readers[size_t(i)].wait_for(120s), std::future_status::ready) << "the reader never saw the end of the data";
        const std::optional<QByteArray> received = readers[size_t(i)].get();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->size(), size);
        EXPECT_TRUE(*received == item);
    }
    last.open();
    const std::optional<QByteArray> received = readers.back().get();
    ASSERT_TRUE(received);
    EXPECT_TRUE(*received == item);
    // Done with all: it says one was not served whole.
    EXPECT_EQ(writerExit(log), 1);
}
