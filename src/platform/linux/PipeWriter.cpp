#include "platform/linux/PipeWriter.h"

#include "core/Log.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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
        if (m_fd < 0 || m_written > before)
            return;
        Log::line(QStringLiteral("[KIV-PASTE] an application stopped reading our clipboard; gave up after %1 of %2 bytes")
                      .arg(m_written)
                      .arg(m_data.size()));
        finish(false);
    });
    m_limit.setInterval(limit);
    m_limit.start();
    writeSome();
}

PipeWriter::~PipeWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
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
            if (m_written > before)
                m_limit.start();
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
    m_notifier.setEnabled(false);
    m_limit.stop();
    // Closed before the caller hears of it: the reader sees the end of the data.
    ::close(m_fd);
    m_fd = -1;
    if (m_done)
        m_done(written);
    deleteLater();
}
