#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <functional>
#include <sys/types.h>

// Hands our clipboard contents to a reader through its pipe from the event loop, as fast as the
// reader takes them: a slow reader never blocks the main thread, one that stops reading is given
// up after a time without progress, and one that closes its end early ends the transfer, not our process.
class PipeWriter : public QObject {
public:
    using Done = std::function<void(bool written)>;
    static constexpr std::chrono::milliseconds defaultLimit{5000};

    // Takes fd over (it is closed when the transfer ends) and calls done once with whether every
    // byte was written, unless the parent goes first.
    PipeWriter(int fd, QByteArray data, QObject* parent, std::chrono::milliseconds limit = defaultLimit,
        Done done = {});
    ~PipeWriter() override;

    // write(2) that fails with EPIPE instead of raising SIGPIPE.
    static ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size);

    // For a process that is ending: serves every transfer under way to its end, or until its reader
    // has made no progress for its limit, without the event loop. A reader that was cut off would
    // see an end of the data that looks like the whole of it.
    static void finishPending();

private:
    void writeSome();
    void giveUp();
    void finish(bool written);

    int m_fd;
    QByteArray m_data;
    qsizetype m_written = 0;
    QSocketNotifier m_notifier;
    QTimer m_limit;
    QDeadlineTimer m_stalledAt;  // the same limit, for finishPending
    Done m_done;
};
