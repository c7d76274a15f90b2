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
// take the user's clipboard with it. Bounded: at most maxEnds at once (the oldest goes for a new
// one), each kept at most maxAge and for at most maxBytes more. Main thread only.
class GivenUpPipes {
public:
    static constexpr int maxEnds = 16;
    static constexpr std::chrono::minutes maxAge{10};

    explicit GivenUpPipes(qint64 maxBytes = ClipboardReadLimits().maxBytes);
    ~GivenUpPipes();
    GivenUpPipes(const GivenUpPipes&) = delete;
    GivenUpPipes& operator=(const GivenUpPipes&) = delete;

    // Takes the read end over.
    void keep(int fd);
    // How many are still open.
    int count() const { return int(m_ends.size()); }

private:
    struct End;
    void drain(End* end);
    void close(End* end);
    void closeExpired();

    qint64 m_maxBytes;
    std::vector<std::unique_ptr<End>> m_ends;
    std::unique_ptr<QTimer> m_expiry;
};
