#include "platform/linux/ClipboardPipe.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

Pasteboard::Shortfall ClipboardPipe::read(int fd, ClipboardReadLimits::Clock& clock, qint64 maxBytes, QByteArray* out)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (out->size() + n > maxBytes)
                return Pasteboard::Shortfall::tooLarge;
            out->append(buffer, qsizetype(n));
            clock.heard();
            // An owner that always has more ready never lets the pipe run dry: the whole wait is
            // counted here too.
            if (const Pasteboard::Shortfall expired = clock.expired(); expired != Pasteboard::Shortfall::none)
                return expired;
            continue;
        }
        if (n == 0)
            return Pasteboard::Shortfall::none;
        if (errno == EINTR)
            continue;
        // The owner's end is gone bad (it cannot be read on): it sent no more.
        if (errno != EAGAIN)
            return Pasteboard::Shortfall::ownerStalled;
        if (const Pasteboard::Shortfall expired = clock.expired(); expired != Pasteboard::Shortfall::none)
            return expired;
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, clock.waitMs(50));
    }
}

struct GivenUpPipes::End {
    int fd = -1;
    qint64 drained = 0;
    QDeadlineTimer deadline;
    std::unique_ptr<QSocketNotifier> notifier;
};

GivenUpPipes::GivenUpPipes(qint64 maxBytes)
    : m_maxBytes(maxBytes)
    , m_expiry(std::make_unique<QTimer>())
{
    m_expiry->setSingleShot(true);
    QObject::connect(m_expiry.get(), &QTimer::timeout, m_expiry.get(), [this] { closeExpired(); });
}

GivenUpPipes::~GivenUpPipes()
{
    for (const auto& end : m_ends) {
        end->notifier.reset();
        ::close(end->fd);
    }
}

void GivenUpPipes::keep(int fd)
{
    if (fd < 0)
        return;
    if (int(m_ends.size()) >= maxEnds)
        close(m_ends.front().get());
    auto end = std::make_unique<End>();
    end->fd = fd;
    end->deadline.setRemainingTime(maxAge);
    end->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    End* kept = end.get();
    QObject::connect(kept->notifier.get(), &QSocketNotifier::activated, kept->notifier.get(), [this, kept] { drain(kept); });
    m_ends.push_back(std::move(end));
    if (!m_expiry->isActive())
        m_expiry->start(std::chrono::duration_cast<std::chrono::milliseconds>(maxAge));
    // What came meanwhile, and an end already closed.
    drain(kept);
}

void GivenUpPipes::drain(End* end)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(end->fd, buffer, sizeof buffer);
        if (n > 0) {
            end->drained += n;
            // An owner that never ends its data is not followed for ever.
            if (end->drained > m_maxBytes)
                return close(end);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        return close(end);  // its owner closed it, or it went bad
    }
}

void GivenUpPipes::close(End* end)
{
    const auto found = std::find_if(m_ends.begin(), m_ends.end(), [end](const auto& e) { return e.get() == end; });
    if (found == m_ends.end())
        return;
    std::unique_ptr<End> gone = std::move(*found);
    m_ends.erase(found);
    gone->notifier->setEnabled(false);
    ::close(gone->fd);
    // A notifier may not be deleted from its own signal.
    gone->notifier.release()->deleteLater();
}

void GivenUpPipes::closeExpired()
{
    while (!m_ends.empty() && m_ends.front()->deadline.hasExpired())
        close(m_ends.front().get());
    if (!m_ends.empty())
        m_expiry->start(std::chrono::milliseconds(qMax<qint64>(1, m_ends.front()->deadline.remainingTime())));
}
