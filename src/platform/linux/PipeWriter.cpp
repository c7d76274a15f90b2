#include "platform/linux/PipeWriter.h"

#include "core/Log.h"
#include "platform/linux/OwnProgram.h"

#include <QList>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// What a writer process is given on its standard input, a file in memory: the number of readers,
// then for each (its pipe is the writer's descriptor 3 and on, in that order) where its rest
// begins and ends in the file, then the bytes. Readers of the same bytes share one copy of them.
struct Span {
    quint64 from = 0;
    quint64 to = 0;
};

// Our own program as one writer process for all the transfers given: its standard input the file
// above, the readers' pipes its descriptors from 3 on, in a session of its own (the end of Kiv's
// terminal or process group is not its end) and with no other descriptor of ours. Its process id;
// -1 when it could not be started.
pid_t startWriter(const QList<std::pair<int, QByteArray>>& transfers, const QList<qsizetype>& written)
{
    // The bytes each reader still needs, each kept once, from the first byte any reader of them
    // still needs.
    struct Bytes {
        QByteArray data;
        qsizetype from;
        quint64 at = 0;
    };
    QList<Bytes> kept;
    QList<qsizetype> keptAs;
    for (qsizetype i = 0; i < transfers.size(); ++i) {
        const QByteArray& data = transfers[i].second;
        qsizetype found = 0;
        while (found < kept.size()
            && !(kept[found].data.size() == data.size()
                && (kept[found].data.constData() == data.constData()
                    || std::memcmp(kept[found].data.constData(), data.constData(), size_t(data.size())) == 0)))
            ++found;
        if (found == kept.size())
            kept.append({data, written[i]});
        kept[found].from = std::min(kept[found].from, written[i]);
        keptAs.append(found);
    }
    quint64 at = sizeof(quint64) + sizeof(Span) * quint64(transfers.size());
    for (Bytes& bytes : kept) {
        bytes.at = at;
        at += quint64(bytes.data.size() - bytes.from);
    }
    QByteArray head;
    const quint64 readers = quint64(transfers.size());
    head.append(reinterpret_cast<const char*>(&readers), sizeof readers);
    for (qsizetype i = 0; i < transfers.size(); ++i) {
        const Bytes& bytes = kept[keptAs[i]];
        const Span span{bytes.at + quint64(written[i] - bytes.from), bytes.at + quint64(bytes.data.size() - bytes.from)};
        head.append(reinterpret_cast<const char*>(&span), sizeof span);
    }
    const int file = ::memfd_create("kiv-clipboard-transfer", MFD_CLOEXEC);
    if (file < 0)
        return -1;
    bool whole = writeAll(file, head.constData(), size_t(head.size()));
    for (const Bytes& bytes : kept)
        whole = whole && writeAll(file, bytes.data.constData() + bytes.from, size_t(bytes.data.size() - bytes.from));
    if (!whole || ::lseek(file, 0, SEEK_SET) != 0) {
        ::close(file);
        return -1;
    }
    std::vector<int> pipes;
    for (const auto& [fd, data] : transfers)
        pipes.push_back(fd);
    const pid_t pid = OwnProgram::start(PipeWriter::writerOption(), file, -1, pipes);
    ::close(file);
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
    handOn({this});
    ::close(m_fd);
}

void PipeWriter::handOnPending()
{
    QList<PipeWriter*> left;
    for (PipeWriter* writer : QList<PipeWriter*>(pending())) {
        if (!pending().contains(writer))
            continue;
        // What the pipe takes now first: there may be nothing left to hand on.
        writer->writeSome();
        if (writer->m_fd >= 0)
            left.append(writer);
    }
    if (left.isEmpty())
        return;
    const bool handed = handOn(left);
    for (PipeWriter* writer : std::as_const(left))
        writer->finish(handed);
}

bool PipeWriter::handOn(const QList<PipeWriter*>& writers)
{
    QList<std::pair<int, QByteArray>> transfers;
    QList<qsizetype> written;
    for (const PipeWriter* writer : writers) {
        transfers.append({writer->m_fd, writer->m_data});
        written.append(writer->m_written);
    }
    const pid_t process = startWriter(transfers, written);
    for (const PipeWriter* writer : writers) {
        if (process > 0) {
            Log::line(QStringLiteral("[KIV-PASTE] a paste under way goes on in a writer process (pid %1): %2 of %3 "
                                     "bytes written, the rest as the application reads it")
                          .arg(process)
                          .arg(writer->m_written)
                          .arg(writer->m_data.size()));
        } else {
            Log::line(QStringLiteral("[KIV-PASTE] a paste under way was cut off after %1 of %2 bytes: no writer "
                                     "process could take it over")
                          .arg(writer->m_written)
                          .arg(writer->m_data.size()));
        }
    }
    return process > 0;
}

int PipeWriter::runWriter()
{
    // Started through /proc/self/exe, the process would show as "exe" in ps and top.
    ::prctl(PR_SET_NAME, "kiv", 0, 0, 0);
    // A reader that closes its end ends its transfer with a failure, not us with a signal.
    ::signal(SIGPIPE, SIG_IGN);
    struct stat file = {};
    if (::fstat(STDIN_FILENO, &file) != 0 || file.st_size < off_t(sizeof(quint64)))
        return 1;
    const quint64 size = quint64(file.st_size);
    // Mapped, not read: the bytes stay the one copy in the file, however many readers share them.
    void* mapped = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, STDIN_FILENO, 0);
    if (mapped == MAP_FAILED)
        return 1;
    ::close(STDIN_FILENO);
    const char* bytes = static_cast<const char*>(mapped);
    quint64 count = 0;
    std::memcpy(&count, bytes, sizeof count);
    if (count > (size - sizeof count) / sizeof(Span))
        return 1;
    struct Reader {
        int fd;
        Span span;
    };
    std::vector<Reader> readers;
    bool whole = true;
    for (quint64 i = 0; i < count; ++i) {
        Reader reader{int(STDERR_FILENO + 1 + i), {}};
        std::memcpy(&reader.span, bytes + sizeof count + i * sizeof(Span), sizeof(Span));
        if (reader.span.from > reader.span.to || reader.span.to > size) {
            ::close(reader.fd);
            whole = false;
            continue;
        }
        // Each reader at its own pace: none waits on another.
        ::fcntl(reader.fd, F_SETFL, ::fcntl(reader.fd, F_GETFL) | O_NONBLOCK);
        readers.push_back(reader);
    }
    std::vector<pollfd> ready;
    while (!readers.empty()) {
        for (auto reader = readers.begin(); reader != readers.end();) {
            // As much as its pipe takes now; the end is closed once it has it all, or when it
            // closed its own end.
            bool gone = false;
            while (reader->span.from < reader->span.to) {
                const ssize_t n = ::write(reader->fd, bytes + reader->span.from, size_t(reader->span.to - reader->span.from));
                if (n > 0) {
                    reader->span.from += quint64(n);
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && errno == EAGAIN)
                    break;
                whole = false;
                gone = true;
                break;
            }
            if (gone || reader->span.from == reader->span.to) {
                ::close(reader->fd);
                reader = readers.erase(reader);
            } else {
                ++reader;
            }
        }
        ready.clear();
        for (const Reader& reader : readers)
            ready.push_back({reader.fd, POLLOUT, 0});
        // However long a reader lets its pipe lie full: only the closing of its end ends it.
        if (!ready.empty() && ::poll(ready.data(), nfds_t(ready.size()), -1) < 0 && errno != EINTR)
            return 1;
    }
    return whole ? 0 : 1;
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
