#include "platform/linux/ClipboardPipe.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <optional>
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
    quint64 owner = 0;
    qint64 drained = 0;
    bool readEnough = false;  // past maxBytes: left open, no longer read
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

void GivenUpPipes::ownerChanged()
{
    ++m_owner;
    // Those past their bounds were left open only for the owner that has just lost the clipboard.
    closeExpired();
}

bool GivenUpPipes::waitsOnOwner() const
{
    return std::any_of(m_ends.cbegin(), m_ends.cend(), [this](const auto& end) { return end->owner == m_owner; });
}

void GivenUpPipes::keep(int fd)
{
    if (fd < 0)
        return;
    // An owner that no longer holds the clipboard has nothing of the user's left to lose.
    while (int(m_ends.size()) >= maxEnds) {
        const auto earlier = std::find_if(m_ends.cbegin(), m_ends.cend(), [this](const auto& e) { return e->owner != m_owner; });
        if (earlier == m_ends.cend())
            break;
        close(earlier->get());
    }
    auto end = std::make_unique<End>();
    end->fd = fd;
    end->owner = m_owner;
    end->deadline.setRemainingTime(maxAge);
    end->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    End* kept = end.get();
    QObject::connect(kept->notifier.get(), &QSocketNotifier::activated, kept->notifier.get(), [this, kept] { drain(kept); });
    m_ends.push_back(std::move(end));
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
            // An owner that never ends its data is not followed for ever; while it holds the
            // clipboard its end stays, unread, and it waits on a full pipe instead of dying.
            if (end->drained > m_maxBytes) {
                if (end->owner != m_owner)
                    return close(end);
                end->readEnough = true;
                end->notifier->setEnabled(false);
                return;
            }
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
    for (size_t i = 0; i < m_ends.size();) {
        End* end = m_ends[i].get();
        if (end->owner != m_owner && (end->readEnough || end->deadline.hasExpired()))
            close(end);
        else
            ++i;
    }
    // The owner's own ends wait for its change, which looks again.
    std::optional<qint64> next;
    for (const auto& end : m_ends) {
        if (end->owner != m_owner)
            next = std::min(next.value_or(end->deadline.remainingTime()), end->deadline.remainingTime());
    }
    if (next)
        m_expiry->start(std::chrono::milliseconds(qMax<qint64>(1, *next)));
    else
        m_expiry->stop();
}
