// Our clipboard contents written into a reader's pipe from the event loop: a slow reader that
// keeps reading gets everything, one that stops is given up on.
#include "platform/linux/PipeWriter.h"

#include <QDeadlineTimer>
#include <QTest>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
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
    ~Pipe()
    {
        if (read >= 0)
            ::close(read);
    }
};

QByteArray contents(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char('a' + i % 26);
    return data;
}

// Reads what the pipe holds as another program would, `pause` after each read (the reader's own
// pace), until the end of the data. nullopt when the end never came within the bound.
std::optional<QByteArray> readAtPace(int fd, std::chrono::milliseconds pause)
{
    QByteArray received;
    QDeadlineTimer bound(60s);
    char buffer[4096];
    while (!bound.hasExpired()) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, int(bound.remainingTime())) <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return received;
        if (n > 0) {
            received.append(buffer, qsizetype(n));
            std::this_thread::sleep_for(pause);
        }
    }
    return std::nullopt;
}

// The reader on a thread of its own, so that its pace and the writer's event loop are apart.
std::future<std::optional<QByteArray>> readOnItsOwnThread(int fd, std::chrono::milliseconds pause)
{
    return std::async(std::launch::async, [fd, pause] { return readAtPace(fd, pause); });
}

bool ready(const std::future<std::optional<QByteArray>>& reader) { return reader.wait_for(0s) == std::future_status::ready; }

// Our data written into a small pipe under a limit, and what the writer said at the end.
struct Transfer {
    Pipe pipe;
    QByteArray data;
    std::optional<bool> outcome;  // whether it wrote everything
    QObject owner;

    Transfer(qsizetype size, std::chrono::milliseconds limit)
        : data(contents(size))
    {
        if (pipe.write >= 0)
            new PipeWriter(pipe.write, data, &owner, limit, [this](bool written) { outcome = written; });
    }
};

}  // namespace

// A reader that takes its time but keeps reading is never cut off, however long the whole
// transfer lasts: the limit counts time without progress.
TEST(PipeWriterTest, ASlowReaderThatKeepsReadingGetsEveryByte)
{
    // Sixteen pipefuls, each read a pause after the last: the transfer lasts several limits.
    Transfer transfer(64 * 1024, 500ms);
    ASSERT_GE(transfer.pipe.write, 0);
    auto reader = readOnItsOwnThread(transfer.pipe.read, 100ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return transfer.outcome.has_value() && ready(reader); }, 120000))
        << "the transfer never ended";
    EXPECT_TRUE(*transfer.outcome);
    const std::optional<QByteArray> received = reader.get();
    ASSERT_TRUE(received) << "the reader never saw the end of the data";
    EXPECT_EQ(received->size(), transfer.data.size());
    EXPECT_TRUE(*received == transfer.data);
}

// The event loop may be held up past the limit (a busy moment, a loaded machine) while the reader
// goes on reading. When it runs again the limit's time is up, but the reader took what there was:
// it is not cut off.
TEST(PipeWriterTest, AReaderThatReadWhileTheWriterWasHeldUpIsNotCutOff)
{
    constexpr auto limit = 50ms;
    Transfer transfer(64 * 1024, limit);
    ASSERT_GE(transfer.pipe.write, 0);
    QDeadlineTimer heldUp(limit * 4);
    QByteArray received;
    char buffer[4096];
    for (ssize_t n; (n = ::read(transfer.pipe.read, buffer, sizeof buffer)) > 0;)
        received.append(buffer, qsizetype(n));
    ASSERT_FALSE(received.isEmpty());
    // The fault itself: no event loop until well past the limit.
    std::this_thread::sleep_for(heldUp.remainingTimeAsDuration());
    auto reader = readOnItsOwnThread(transfer.pipe.read, 0ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return transfer.outcome.has_value() && ready(reader); }, 120000))
        << "the transfer never ended";
    EXPECT_TRUE(*transfer.outcome) << "a reader that kept reading was given up on";
    const std::optional<QByteArray> rest = reader.get();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(received + *rest == transfer.data);
}

// A reader that stops reading is still given up on: its end of the data comes, short, and the
// writer says it did not write everything.
TEST(PipeWriterTest, AReaderThatStopsReadingIsGivenUpOn)
{
    Transfer transfer(64 * 1024, 50ms);
    ASSERT_GE(transfer.pipe.write, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return transfer.outcome.has_value(); }, 10000)) << "the writer never gave up";
    EXPECT_FALSE(*transfer.outcome);
    const std::optional<QByteArray> received = readAtPace(transfer.pipe.read, 0ms);
    ASSERT_TRUE(received) << "the pipe was never closed";
    EXPECT_LT(received->size(), transfer.data.size());
    EXPECT_EQ(*received, transfer.data.left(received->size()));
}

// A process that ends serves a transfer under way to its end, without its event loop, however
// slowly the reader reads; a reader that has stopped still ends the wait after the limit.
TEST(PipeWriterTest, AnEndingProcessFinishesATransferUnderWayUnlessItsReaderStopped)
{
    Transfer slow(1 << 20, 500ms);
    ASSERT_GE(slow.pipe.write, 0);
    ::fcntl(slow.pipe.read, F_SETFL, ::fcntl(slow.pipe.read, F_GETFL) & ~O_NONBLOCK);
    // A few kilobytes at a time, with a pause after each: the whole takes far longer than the limit.
    QByteArray received;
    std::atomic<qint64> read{0};
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(slow.pipe.read, buffer, sizeof buffer)) > 0) {
            received.append(buffer, qsizetype(n));
            read += n;
            std::this_thread::sleep_for(1ms);
        }
    });
    // Not an ASSERT: leaving with the reader's thread still joinable would abort the whole binary.
    EXPECT_TRUE(QTest::qWaitFor([&] { return read > 0; }, 10000));

    Transfer stopped(1 << 20, 500ms);
    EXPECT_GE(stopped.pipe.write, 0);

    PipeWriter::finishPending();
    reader.join();
    ASSERT_TRUE(slow.outcome);
    EXPECT_TRUE(*slow.outcome);
    EXPECT_EQ(received.size(), slow.data.size());
    EXPECT_TRUE(received == slow.data);
    ASSERT_TRUE(stopped.outcome);
    EXPECT_FALSE(*stopped.outcome);
}
