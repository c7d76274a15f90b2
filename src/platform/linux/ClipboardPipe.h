#pragma once

#include "platform/Pasteboard.h"
#include "platform/linux/ClipboardReadLimits.h"

#include <QByteArray>

#include <chrono>
#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;

// Another owner's clipboard format as data control and the portal hand it over: the read end of a
// pipe the owner writes into.
namespace ClipboardPipe {
// Reads the non-blocking `fd` to its end within the clock, keeping at most maxBytes; none when
// read whole, else why not. The clock was told asked() when the format was asked for.
Pasteboard::Shortfall read(int fd, ClipboardReadLimits::Clock& clock, qint64 maxBytes, QByteArray* out);
}  // namespace ClipboardPipe

// Read ends given up on, kept open and emptied from the event loop until their owners close them:
// an owner that goes on writing (one that was paused, or slow) would otherwise die of SIGPIPE and
// take the user's clipboard with it. An end whose owner still holds the clipboard is never closed;
// such an owner is not asked again while it has one (the caller checks waitsOnOwner), so that a
// paused owner is not handed one more pipe for every snapshot. Those of earlier owners are bounded:
// at most maxEnds in all (the oldest of them goes for a new one), each kept at most maxAge, and
// read for at most maxBytes more (an owner that holds the clipboard is then no longer read, its
// end left open). Main thread only.
class GivenUpPipes {
public:
    static constexpr int maxEnds = 16;
    static constexpr std::chrono::minutes maxAge{10};

    explicit GivenUpPipes(qint64 maxBytes = ClipboardReadLimits().maxBytes);
    ~GivenUpPipes();
    GivenUpPipes(const GivenUpPipes&) = delete;
    GivenUpPipes& operator=(const GivenUpPipes&) = delete;

    // Another owner holds the clipboard now: the ends kept so far are no longer its.
    void ownerChanged();
    // Whether the clipboard's owner has not yet finished writing into an end given up on.
    bool waitsOnOwner() const;
    // Takes over a read end given up on the clipboard's owner.
    void keep(int fd);
    // How many are still open.
    int count() const { return int(m_ends.size()); }

private:
    struct End;
    void drain(End* end);
    void close(End* end);
    void closeExpired();

    qint64 m_maxBytes;
    quint64 m_owner = 0;  // counts the owners seen
    std::vector<std::unique_ptr<End>> m_ends;
    std::unique_ptr<QTimer> m_expiry;
};
