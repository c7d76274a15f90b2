#include "platform/linux/PipeWriter.h"

#include "core/Log.h"
#include "platform/linux/OwnProgram.h"

#include <QList>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
// The transfers under way (main thread only).
QList<PipeWriter*>& pending()
{
    static QList<PipeWriter*> writers;
    return writers;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Our own program as a writer process: its standard input a file in memory with the bytes still
// to write, its standard output the reader's pipe, in a session of its own (the end of Kiv's
// terminal or process group is not its end) and with no other descriptor of ours. Its process id;
// -1 when it could not be started.
pid_t startWriter(int fd, const char* data, size_t size)
{
    const int rest = ::memfd_create("kiv-clipboard-transfer", MFD_CLOEXEC);
    if (rest < 0)
        return -1;
    // Above the standard descriptors, which the writer's own replace.
    const int out = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (out < 0 || !writeAll(rest, data, size) || ::lseek(rest, 0, SEEK_SET) != 0) {
        ::close(rest);
        if (out >= 0)
            ::close(out);
        return -1;
    }
    const pid_t pid = OwnProgram::start(PipeWriter::writerOption(), rest, out);
    ::close(rest);
    ::close(out);
    return pid;
}
}  // namespace

PipeWriter::PipeWriter(int fd, QByteArray data, QObject* parent, Done done)
    : QObject(parent)
    , m_fd(fd)
    , m_data(std::move(data))
    , m_notifier(fd, QSocketNotifier::Write, this)
    , m_done(std::move(done))
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    connect(&m_notifier, &QSocketNotifier::activated, this, &PipeWriter::writeSome);
    pending().append(this);
    writeSome();
}

PipeWriter::~PipeWriter()
{
    pending().removeOne(this);
    if (m_fd < 0)
        return;
    handOn();
    ::close(m_fd);
}

void PipeWriter::handOnPending()
{
    for (PipeWriter* writer : QList<PipeWriter*>(pending())) {
        if (!pending().contains(writer))
            continue;
        // What the pipe takes now first: there may be nothing left to hand on.
        writer->writeSome();
        if (writer->m_fd >= 0)
            writer->finish(writer->handOn());
    }
}

bool PipeWriter::handOn()
{
    const pid_t writer = startWriter(m_fd, m_data.constData() + m_written, size_t(m_data.size() - m_written));
    if (writer > 0) {
        Log::line(QStringLiteral("[KIV-PASTE] a paste under way goes on in a writer process (pid %1): %2 of %3 bytes "
                                 "written, the rest as the application reads it")
                      .arg(writer)
                      .arg(m_written)
                      .arg(m_data.size()));
        return true;
    }
    Log::line(QStringLiteral("[KIV-PASTE] a paste under way was cut off after %1 of %2 bytes: no writer process could "
                             "take it over")
                  .arg(m_written)
                  .arg(m_data.size()));
    return false;
}

int PipeWriter::runWriter()
{
    // Started through /proc/self/exe, the process would show as "exe" in ps and top.
    ::prctl(PR_SET_NAME, "kiv", 0, 0, 0);
    // A reader that closes its end ends us with a failure, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    // The process that handed the pipe on wrote it without blocking; here a blocked write is the
    // reader's pace.
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) & ~O_NONBLOCK);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 1;
        if (n == 0)
            return 0;
        if (!writeAll(STDOUT_FILENO, buffer, size_t(n)))
            return 1;
    }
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
    while (m_written < m_data.size()) {
        const ssize_t n = writeWithoutSigpipe(m_fd, m_data.constData() + m_written, size_t(m_data.size() - m_written));
        if (n > 0) {
            m_written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full pipe is a reader that has not read yet, however long ago it last did: only
        // the closing of its end ends the transfer.
        if (n < 0 && errno == EAGAIN)
            return;  // the notifier calls again when the pipe has room
        finish(false);  // the reader closed its end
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
    // Closed before the caller hears of it: the reader sees the end of the data.
    ::close(m_fd);
    m_fd = -1;
    if (m_done)
        m_done(written);
    deleteLater();
}
