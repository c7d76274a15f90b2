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

}  // namespace

// A reader that takes its time but keeps reading is never cut off, however long the whole
// transfer lasts: the limit counts time without progress.
TEST(PipeWriterTest, ASlowReaderThatKeepsReadingGetsEveryByte)
{
    Pipe pipe;
    ASSERT_GE(pipe.write, 0);
    const QByteArray data = contents(64 * 1024);
    std::optional<bool> outcome;
    QObject owner;
    // Sixteen pipefuls, each read a pause after the last: the transfer lasts several limits.
    new PipeWriter(pipe.write, data, &owner, 500ms, [&](bool written) { outcome = written; });
    auto reader = readOnItsOwnThread(pipe.read, 100ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value() && ready(reader); }, 120000))
        << "the transfer never ended";
    EXPECT_TRUE(*outcome);
    const std::optional<QByteArray> received = reader.get();
    ASSERT_TRUE(received) << "the reader never saw the end of the data";
    EXPECT_EQ(received->size(), data.size());
    EXPECT_TRUE(*received == data);
}

// The event loop may be held up past the limit (a busy moment, a loaded machine) while the reader
// goes on reading. When it runs again the limit's time is up, but the reader took what there was:
// it is not cut off.
TEST(PipeWriterTest, AReaderThatReadWhileTheWriterWasHeldUpIsNotCutOff)
{
    Pipe pipe;
    ASSERT_GE(pipe.write, 0);
    const QByteArray data = contents(64 * 1024);
    std::optional<bool> outcome;
    QObject owner;
    constexpr auto limit = 50ms;
    new PipeWriter(pipe.write, data, &owner, limit, [&](bool written) { outcome = written; });
    QDeadlineTimer heldUp(limit * 4);
    QByteArray received;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe.read, buffer, sizeof buffer)) > 0;)
        received.append(buffer, qsizetype(n));
    ASSERT_FALSE(received.isEmpty());
    // The fault itself: no event loop until well past the limit.
    std::this_thread::sleep_for(heldUp.remainingTimeAsDuration());
    auto reader = readOnItsOwnThread(pipe.read, 0ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value() && ready(reader); }, 120000))
        << "the transfer never ended";
    EXPECT_TRUE(*outcome) << "a reader that kept reading was given up on";
    const std::optional<QByteArray> rest = reader.get();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(received + *rest == data);
}

// A reader that stops reading is still given up on: its end of the data comes, short, and the
// writer says it did not write everything.
TEST(PipeWriterTest, AReaderThatStopsReadingIsGivenUpOn)
{
    Pipe pipe;
    ASSERT_GE(pipe.write, 0);
    const QByteArray data = contents(64 * 1024);
    std::optional<bool> outcome;
    QObject owner;
    new PipeWriter(pipe.write, data, &owner, 50ms, [&](bool written) { outcome = written; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 10000)) << "the writer never gave up";
    EXPECT_FALSE(*outcome);
    const std::optional<QByteArray> received = readAtPace(pipe.read, 0ms);
    ASSERT_TRUE(received) << "the pipe was never closed";
    EXPECT_LT(received->size(), data.size());
    EXPECT_EQ(*received, data.left(received->size()));
}

// A process that ends serves a transfer under way to its end, without its event loop, however
// slowly the reader reads; a reader that has stopped still ends the wait after the limit.
TEST(PipeWriterTest, AnEndingProcessFinishesATransferUnderWayUnlessItsReaderStopped)
{
    Pipe slow;
    ASSERT_GE(slow.write, 0);
    ::fcntl(slow.read, F_SETFL, ::fcntl(slow.read, F_GETFL) & ~O_NONBLOCK);
    const QByteArray data = contents(1 << 20);
    std::optional<bool> served;
    QObject owner;
    new PipeWriter(slow.write, data, &owner, 500ms, [&](bool written) { served = written; });
    // A few kilobytes at a time, with a pause after each: the whole takes far longer than the limit.
    QByteArray received;
    std::atomic<qint64> read{0};
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(slow.read, buffer, sizeof buffer)) > 0) {
            received.append(buffer, qsizetype(n));
            read += n;
            std::this_thread::sleep_for(1ms);
        }
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return read > 0; }, 10000));

    Pipe stopped;
    ASSERT_GE(stopped.write, 0);
    std::optional<bool> givenUp;
    new PipeWriter(stopped.write, data, &owner, 500ms, [&](bool written) { givenUp = written; });

    PipeWriter::finishPending();
    reader.join();
    ASSERT_TRUE(served);
    EXPECT_TRUE(*served);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
    ASSERT_TRUE(givenUp);
    EXPECT_FALSE(*givenUp);
}
