// Another owner's clipboard format read through a pipe, as data control and the portal hand it
// over: read within the clocks, with the true reason when it is not read whole; and the ends
// given up on, kept open for owners still writing.
#include "platform/linux/ClipboardPipe.h"

#include <QScopeGuard>
#include <QTest>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Shortfall = Pasteboard::Shortfall;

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
            ::fcntl(read, F_SETFL, ::fcntl(read, F_GETFL) | O_NONBLOCK);
        }
    }
};

// One step of an owner writing: after a pause, some bytes.
struct Step {
    std::chrono::milliseconds after;
    qsizetype bytes;
};

// Writes the steps into fd on a thread of its own, then closes it or, when `holds`, keeps it open
// until the test ends.
class Owner {
public:
    Owner(int fd, std::vector<Step> steps, bool holds)
        : m_fd(fd)
        , m_thread([this, steps = std::move(steps), holds] {
            for (const Step& step : steps) {
                std::this_thread::sleep_for(step.after);
                const QByteArray data(step.bytes, 'k');
                for (qsizetype at = 0; at < data.size();) {
                    const ssize_t n = ::write(m_fd, data.constData() + at, size_t(data.size() - at));
                    if (n <= 0)
                        return;
                    at += n;
                }
            }
            if (!holds) {
                ::close(m_fd);
                m_fd = -1;
            }
        })
    {
    }
    ~Owner()
    {
        m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    int m_fd;
    std::thread m_thread;
};

// Whether the reader's end of the pipe that `write` belongs to has been closed.
bool readerGone(int write)
{
    pollfd p{write, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

}  // namespace

// What the owner does decides what the read says: its end closed is the whole format; before its
// first byte it has the whole wait; silent part-way for the stall limit, or silent from the start
// for the whole wait, it stopped sending; more than may be kept is too large, however it arrives;
// still sending when the whole wait is over is too slow.
TEST(ClipboardPipe, ReadsWithinTheClocksAndSaysTrulyWhyNot)
{
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool holds;
        std::chrono::milliseconds stall;
        std::chrono::milliseconds total;
        qint64 maxBytes;
        Shortfall shortfall;
    } cases[] = {
        {"whole at once", {{0ms, 300000}}, false, 5000ms, 30000ms, 1 << 20, Shortfall::none},
        {"slow to begin", {{600ms, 1000}, {0ms, 300000}}, false, 150ms, 30000ms, 1 << 20, Shortfall::none},
        {"silent part-way", {{0ms, 1000}}, true, 150ms, 30000ms, 1 << 20, Shortfall::ownerStalled},
        {"silent from the start", {}, true, 150ms, 600ms, 1 << 20, Shortfall::ownerStalled},
        {"past the size limit at once", {{0ms, 2 << 20}}, false, 5000ms, 30000ms, 1 << 20, Shortfall::tooLarge},
        {"past the size limit slowly",
            std::vector<Step>(40, Step{20ms, 64 << 10}), false, 5000ms, 30000ms, 1 << 20, Shortfall::tooLarge},
        {"steady past the whole wait", std::vector<Step>(100, Step{20ms, 100}), false, 5000ms, 300ms, 1 << 20,
            Shortfall::tooSlow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        ASSERT_GE(pipe.read, 0);
        Owner owner(pipe.write, c.steps, c.holds);
        ClipboardReadLimits limits;
        limits.stall = c.stall;
        limits.total = c.total;
        ClipboardReadLimits::Clock clock(limits);
        clock.asked();
        QByteArray data;
        EXPECT_EQ(ClipboardPipe::read(pipe.read, clock, c.maxBytes, &data), c.shortfall);
        if (c.shortfall == Shortfall::none) {
            qsizetype sent = 0;
            for (const Step& step : c.steps)
                sent += step.bytes;
            EXPECT_EQ(data.size(), sent);
        }
        GivenUpPipes givenUp;
        givenUp.keep(pipe.read);  // lets an owner still writing finish
        ASSERT_TRUE(QTest::qWaitFor([&] { return givenUp.count() == 0 || c.holds; }, 20000));
    }
}

// An end given up on stays open while its owner writes, however much, and is closed once the owner
// closes its own. The clipboard's owner is waited on while it has an end open, and none of its
// ends is ever closed, however many it was given; those of earlier owners are bounded in number
// and in what is read of them.
TEST(GivenUpPipes, KeepEndsOpenForTheirOwnersWithinBounds)
{
    // Writes that fail must not end the test.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    auto restore = qScopeGuard([&] { ::sigaction(SIGPIPE, &previous, nullptr); });
    {
        SCOPED_TRACE("an owner that goes on writing");
        Pipe pipe;
        GivenUpPipes givenUp;
        givenUp.keep(pipe.read);
        EXPECT_TRUE(givenUp.waitsOnOwner());
        Owner owner(pipe.write, {{100ms, 4 << 20}}, false);
        EXPECT_TRUE(QTest::qWaitFor([&] { return givenUp.count() == 0; }, 20000)) << "the end was never closed";
        EXPECT_FALSE(givenUp.waitsOnOwner());
    }
    for (const bool ownerChanges : {false, true}) {
        SCOPED_TRACE(ownerChanges ? "more ends than are kept, each of another owner"
                                  : "more ends than are kept, all of the owner that holds the clipboard");
        GivenUpPipes givenUp;
        std::vector<Pipe> pipes(GivenUpPipes::maxEnds + 1);
        for (const Pipe& pipe : pipes) {
            if (ownerChanges)
                givenUp.ownerChanged();
            givenUp.keep(pipe.read);
        }
        EXPECT_TRUE(givenUp.waitsOnOwner());
        EXPECT_EQ(givenUp.count(), ownerChanges ? GivenUpPipes::maxEnds : GivenUpPipes::maxEnds + 1);
        EXPECT_EQ(readerGone(pipes.front().write), ownerChanges) << "the oldest end";
        for (size_t i = 1; i < pipes.size(); ++i)
            EXPECT_FALSE(readerGone(pipes[i].write)) << i;
        givenUp.ownerChanged();
        EXPECT_FALSE(givenUp.waitsOnOwner());
        for (const Pipe& pipe : pipes)
            ::close(pipe.write);
        EXPECT_TRUE(QTest::qWaitFor([&] { return givenUp.count() == 0; }, 20000));
    }
    {
        SCOPED_TRACE("an owner that writes without end");
        Pipe pipe;
        ::fcntl(pipe.write, F_SETFL, O_NONBLOCK);
        GivenUpPipes givenUp(1 << 20);
        givenUp.keep(pipe.read);
        // Read up to the bound, then no more; the end stays open while the owner holds the
        // clipboard, and goes once it does not.
        const QByteArray some(64 << 10, 'k');
        qint64 taken = 0;
        const bool full = QTest::qWaitFor(
            [&] {
                const ssize_t n = ::write(pipe.write, some.constData(), size_t(some.size()));
                taken += qMax<ssize_t>(n, 0);
                return n < 0 && errno == EAGAIN && taken > (1 << 20);
            },
            20000);
        EXPECT_TRUE(full) << "drained without end";
        EXPECT_FALSE(readerGone(pipe.write)) << "closed on an owner that holds the clipboard";
        EXPECT_TRUE(givenUp.waitsOnOwner());
        givenUp.ownerChanged();
        EXPECT_TRUE(readerGone(pipe.write));
        EXPECT_EQ(givenUp.count(), 0);
        ::close(pipe.write);
    }
}
