#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <sys/types.h>

// Hands our clipboard contents to a reader through its pipe from the event loop, as fast as the
// reader takes them: a slow reader never blocks the main thread and is served however long it
// pauses, as long as its end is open; one that closes its end ends the transfer, not our process.
// A transfer that outlives its writer (the process ends, the owner goes) goes on in a writer
// process of its own, as command-line clipboard tools serve each reader.
class PipeWriter : public QObject {
public:
    // Whether every byte was written, or handed to a writer process that writes the rest.
    using Done = std::function<void(bool written)>;

    // Takes fd over (it is closed when the transfer ends) and calls done once, unless the parent
    // goes first.
    PipeWriter(int fd, QByteArray data, QObject* parent, Done done = {});
    // A transfer still under way is handed on (without calling done: its caller is going).
    ~PipeWriter() override;

    // write(2) that fails with EPIPE instead of raising SIGPIPE.
    static ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size);

    // For a process that is ending: the transfers under way go on in one writer process that
    // outlives it, so that no reader is cut off (it would see an end of the data that looks like
    // the whole) and the end is not held by a slow reader. Readers of the same bytes share one
    // copy of them there.
    static void handOnPending();

    // The option our program runs a writer process under; not for users.
    static const char* writerOption() { return "--finish-clipboard-transfer"; }
    // The writer process: serves each reader handed to it its rest, at its own pace, and ends
    // when every one has it all or has closed its end. Its exit status: 0 when every reader was
    // served whole.
    static int runWriter();

private:
    void writeSome();
    // Hands the rest of each on to one writer process; whether one took them.
    static bool handOn(const QList<PipeWriter*>& writers);
    void finish(bool written);

    int m_fd;
    QByteArray m_data;
    qsizetype m_written = 0;
    QSocketNotifier m_notifier;
    Done m_done;
};
