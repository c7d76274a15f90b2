/*
 * Feeds made-up 16-bit, 48 kHz sound into a named pipe from a worker thread, so that a sound
 * server reading the pipe hears it as a microphone. play() first joins any earlier writer. It then
 * clears the problem and the flags and starts a thread that runs write(). That thread opens the
 * pipe without blocking and writes the samples, paced or all at once, followed by 0.3 s of
 * silence. It then waits until the pipe holds nothing unread, and only then sets m_heard. fail()
 * records the first failure under m_mutex. m_stop, set by finish() and by the destructor, makes
 * each loop in write() return within one poll or sleep. waitUntilHeard() waits on m_done and then
 * reports m_heard.
 */
#include "Microphone.h"

#include "EndToEndSupport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace EndToEnd {

namespace {
constexpr int rate = 48000;
// Mono 16-bit audio takes 48000 * 2 = 96000 bytes per second; this turns a written byte count into
// the time it covers.
constexpr std::size_t bytesPerSecond = rate * sizeof(qint16);
// 10 ms, as a microphone delivers its samples.
constexpr std::size_t pacedChunk = 480 * sizeof(qint16);
// 48000 * 3 / 10 = 14400 zero samples, which is 0.3 s of silence.
constexpr std::size_t pauseSamples = rate * 3 / 10;
}  // namespace

std::vector<qint16> speechLikeSound(double seconds, int sampleRate)
{
    std::vector<qint16> pcm(std::size_t(seconds * sampleRate));
    double phase = 0;
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double t = double(i) / sampleRate;
        // The pitch swings between 110 and 170 Hz at 0.7 Hz, and the envelope swings between 0 and
        // 1 four times a second.
        const double pitch = 140 + 30 * std::sin(2 * M_PI * 0.7 * t);
        // The phase adds up each sample's own frequency, not pitch * t, so the glide never jumps
        // in phase.
        phase += 2 * M_PI * pitch / sampleRate;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        const double v = envelope * (0.5 * std::sin(phase) + 0.3 * std::sin(2 * phase) + 0.2 * std::sin(3 * phase));
        // The harmonic weights add up to 1, so after the 0.4 scale a sample stays within about
        // ±13107. Example: 1.5 s gives 72000 samples.
        pcm[i] = qint16(std::lround(std::clamp(0.4 * v, -1.0, 1.0) * 32767));
    }
    return pcm;
}

QString Microphone::readerProblem() const
{
    // Opening for writing without O_NONBLOCK would wait for a reader. With it, the open fails with
    // ENXIO when no reader holds the pipe, so this checks without waiting.
    const int fd = ::open(m_pipe.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    // The sound server holds the pipe open while it runs, and removes it when it ends.
    return (errno == ENXIO || errno == ENOENT)
        ? QStringLiteral("nothing reads the pipe microphone %1: the sound server is gone").arg(m_pipe)
                          : QStringLiteral("cannot open the pipe microphone %1: %2")
                                .arg(m_pipe, QString::fromLocal8Bit(std::strerror(errno)));
}

Microphone::Microphone(QString pipe, int stallMilliseconds)
    : m_pipe(pipe.isEmpty() ? qEnvironmentVariable("KIV_TEST_MIC_FIFO") : std::move(pipe))
    , m_stallMilliseconds(stallMilliseconds)
{
}

Microphone::~Microphone() { finish(); }

void Microphone::play(std::vector<qint16> pcm, bool realTime)
{
    // Joining first leaves only one writer and an unjoinable m_thread; assigning to a joinable
    // std::thread would terminate the program.
    finish();
    {
        std::lock_guard lock(m_mutex);
        m_problem.clear();
    }
    // These are reset before the thread starts, so waitUntilHeard() cannot see the previous
    // sound's m_done.
    m_heard = false;
    m_done = false;
    m_thread = std::thread([this, pcm = std::move(pcm), realTime]() mutable {
        write(std::move(pcm), realTime);
        m_done = true;
    });
}

bool Microphone::waitUntilHeard(int milliseconds)
{
    // m_done is also set when write() gave up, so m_heard tells success from failure. On a timeout
    // the thread keeps writing until finish().
    if (!waitUntil([&] { return m_done.load(); }, milliseconds)) {
        fail(QStringLiteral("the sound server had not read it all after %1 ms").arg(milliseconds));
        return false;
    }
    return m_heard;
}

QString Microphone::problem() const
{
    std::lock_guard lock(m_mutex);
    return m_problem;
}

void Microphone::finish()
{
    // m_stop is cleared again after the join, so the next play()'s thread does not stop at once.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    m_stop = false;
}

void Microphone::fail(const QString& why)
{
    std::lock_guard lock(m_mutex);
    // Only the first reason is kept; later calls leave it unchanged.
    if (m_problem.isEmpty())
        m_problem = QStringLiteral("pipe microphone %1: %2").arg(m_pipe, why);
}

void Microphone::write(std::vector<qint16> pcm, bool realTime)
{
    // A pipe nobody reads any more must fail the write, not end the test binary.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // SIGPIPE is blocked for this thread only, so a write to a pipe whose reader left returns
    // EPIPE and is handled below.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    using Clock = std::chrono::steady_clock;
    // The stall clock starts at the first open, so the same limit covers waiting for a reader and
    // waiting for reads.
    auto lastProgress = Clock::now();
    const auto stalled = [&] { return Clock::now() - lastProgress > std::chrono::milliseconds(m_stallMilliseconds); };
    const auto seconds = [](int ms) { return QString::number(ms / 1000.0); };

    // Without a reader a non-blocking open fails at once instead of waiting for one.
    const QByteArray path = m_pipe.toLocal8Bit();
    int fd = -1;
    while ((fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        // ENXIO (no reader yet) and ENOENT (no pipe yet) are retried every 20 ms; any other error
        // ends the attempt.
        if (errno != ENXIO && errno != ENOENT)
            return fail(QStringLiteral("cannot open it: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        if (m_stop)
            return;
        if (stalled())
            return fail(QStringLiteral("nothing read it for %1 s (the sound server is gone)").arg(seconds(m_stallMilliseconds)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Pacing starts at this byte offset: 0 in real time, otherwise the end of the sound. Example:
    // 72000 samples give 144000 bytes, so only the 28800 bytes of silence go out 960 at a time.
    const std::size_t pacedFrom = realTime ? 0 : pcm.size() * sizeof(qint16);
    pcm.resize(pcm.size() + pauseSamples, 0);
    const char* data = reinterpret_cast<const char*>(pcm.data());
    const std::size_t total = pcm.size() * sizeof(qint16);
    std::size_t offset = 0;
    std::optional<Clock::time_point> next;
    const QString notReading = QStringLiteral("the sound server took nothing from it for %1 s (does anything record?)")
                                   .arg(seconds(m_stallMilliseconds));
    while (offset < total && !m_stop) {
        pollfd writable{fd, POLLOUT, 0};
        // The 50 ms timeout bounds how long m_stop can go unseen. After an EINTR, revents stays 0
        // and the loop falls into the stall check.
        if (::poll(&writable, 1, 50) < 0 && errno != EINTR)
            break;
        if (writable.revents & (POLLERR | POLLHUP)) {
            fail(QStringLiteral("the sound server stopped reading it"));
            break;
        }
        if (!(writable.revents & POLLOUT)) {
            if (stalled()) {
                fail(notReading);
                break;
            }
            continue;
        }
        const bool paced = offset >= pacedFrom;
        // An unpaced write asks for the whole rest of the sound; the non-blocking pipe takes what
        // fits and the loop goes on from offset.
        const ssize_t written = ::write(fd, data + offset, std::min(total - offset, paced ? pacedChunk : pacedFrom - offset));
        if (written < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            // The reader closed between the poll and the write.
            if (errno == EPIPE) {
                fail(QStringLiteral("the sound server stopped reading it"));
                break;
            }
            fail(QStringLiteral("writing failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
            break;
        }
        offset += std::size_t(written);
        lastProgress = Clock::now();
        if (paced) {
            // Each deadline builds on the previous one rather than on now, so time lost while
            // sleeping does not add up. Example: 960 bytes * 1000000 / 96000 = 10000 µs.
            next = next.value_or(lastProgress)
                + std::chrono::microseconds(std::size_t(written) * 1000000 / bytesPerSecond);
            std::this_thread::sleep_until(*next);
        }
    }

    // Heard once the server has read the pipe empty.
    int unread = -1;
    // This runs only when every byte was written. FIONREAD reports how many bytes the reader has
    // not yet taken, and the stall clock restarts whenever that count changes.
    while (offset == total && !m_stop) {
        int now = 0;
        if (::ioctl(fd, FIONREAD, &now) < 0) {
            fail(QStringLiteral("cannot tell what is left in it: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
            break;
        }
        if (now == 0) {
            m_heard = true;
            break;
        }
        if (now != unread) {
            unread = now;
            lastProgress = Clock::now();
        } else if (stalled()) {
            fail(notReading);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
}

}  // namespace EndToEnd
