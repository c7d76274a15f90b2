#include "platform/linux/PipeWriter.h"

#include "core/Log.h"

#include <QList>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {
// The transfers under way (main thread only).
QList<PipeWriter*>& pending()
{
    static QList<PipeWriter*> writers;
    return writers;
}
}  // namespace

PipeWriter::PipeWriter(int fd, QByteArray data, QObject* parent, std::chrono::milliseconds limit, Done done)
    : QObject(parent)
    , m_fd(fd)
    , m_data(std::move(data))
    , m_notifier(fd, QSocketNotifier::Write, this)
    , m_done(std::move(done))
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    connect(&m_notifier, &QSocketNotifier::activated, this, &PipeWriter::writeSome);
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this, [this] {
        // A main thread held up past the limit sees the timer before the reader's room: a reader
        // that read meanwhile is not cut off.
        const qsizetype before = m_written;
        writeSome();
        if (m_fd >= 0 && m_written == before)
            giveUp();
    });
    m_limit.setInterval(limit);
    m_limit.start();
    m_stalledAt.setRemainingTime(limit);
    pending().append(this);
    writeSome();
}

PipeWriter::~PipeWriter()
{
    pending().removeOne(this);
    if (m_fd >= 0)
        ::close(m_fd);
}

void PipeWriter::finishPending()
{
    // Our own time since the event loop last wrote (handing on to a keeper) was no reader's pause.
    for (PipeWriter* writer : pending())
        writer->m_stalledAt.setRemainingTime(writer->m_limit.interval());
    for (;;) {
        const QList<PipeWriter*> writers = pending();
        if (writers.isEmpty())
            return;
        std::vector<pollfd> fds;
        std::vector<PipeWriter*> waiting;
        qint64 wait = -1;
        for (PipeWriter* writer : writers) {
            if (writer->m_stalledAt.hasExpired()) {
                writer->giveUp();
                continue;
            }
            fds.push_back({writer->m_fd, POLLOUT, 0});
            waiting.push_back(writer);
            const qint64 left = writer->m_stalledAt.remainingTime();
            wait = wait < 0 ? left : std::min(wait, left);
        }
        if (fds.empty())
            continue;
        if (::poll(fds.data(), nfds_t(fds.size()), int(wait)) < 0 && errno != EINTR)
            return;
        for (size_t i = 0; i < fds.size(); ++i) {
            // A reader that went away shows as an error, which the write then finds.
            if (fds[i].revents != 0)
                waiting[i]->writeSome();
        }
    }
}

void PipeWriter::giveUp()
{
    Log::line(QStringLiteral("[KIV-PASTE] an application stopped reading our clipboard; gave up after %1 of %2 bytes")
                  .arg(m_written)
                  .arg(m_data.size()));
    finish(false);
}

// SIGPIPE is held back around the write and a pending one taken away unseen. Ignoring it for the
// whole process instead would hand the ignoring on to every program we start.
ssize_t PipeWriter::writeWithoutSigpipe(int fd, const char* data, size_t size)
{
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t written = ::write(fd, data, size);
    const int error = errno;
    if (written < 0 && error == EPIPE) {
        const timespec now{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

void PipeWriter::writeSome()
{
    if (m_fd < 0)
        return;
    const qsizetype before = m_written;
    while (m_written < m_data.size()) {
        const ssize_t n = writeWithoutSigpipe(m_fd, m_data.constData() + m_written, size_t(m_data.size() - m_written));
        if (n > 0) {
            m_written += n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The limit is for a reader that stopped, not a slow one: it counts from the last
            // progress.
            if (m_written > before) {
                m_limit.start();
                m_stalledAt.setRemainingTime(m_limit.interval());
            }
            return;  // the notifier calls again when the pipe has room
        }
        finish(false);  // the reader went away
        return;
    }
    finish(true);
}

void PipeWriter::finish(bool written)
{
    if (m_fd < 0)
        return;
    pending().removeOne(this);
    m_notifier.setEnabled(false);
    m_limit.stop();
    // Closed before the caller hears of it: the reader sees the end of the data.
    ::close(m_fd);
    m_fd = -1;
    if (m_done)
        m_done(written);
    deleteLater();
}
