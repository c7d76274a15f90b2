#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace EndToEnd {

// A voice-like sound: a few harmonics of a gliding pitch, with a syllable rhythm.
std::vector<qint16> speechLikeSound(double seconds, int rate = 48000);

// Writes into the pipe microphone (KIV_TEST_MIC_FIFO, or the pipe given) from a thread of its own.
// The sound server reads that pipe only while something records, so the writer never blocks:
// it gives up, saying why, when the server takes nothing for a while or no longer reads at all,
// and it stops at once when the test ends.
class Microphone {
public:
    // stallMilliseconds: how long the sound server may take nothing from the pipe before the
    // writer gives up; the default is far beyond a loaded machine's pauses (Kiv starting to record
    // on a machine whose every core is busy twice over), well within a test's time.
    explicit Microphone(QString pipe = QString(), int stallMilliseconds = 60000);
    ~Microphone();
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    void play(double seconds) { play(speechLikeSound(seconds), false); }
    // 16-bit samples at 48 kHz, as the pipe microphone takes them; in real time (10 ms at a time,
    // as a microphone delivers them) or all at once (the pipe holds what nobody read yet). A
    // short silence follows in real time, as a speaker pauses before letting go of the key.
    void play(std::vector<qint16> pcm, bool realTime);
    // Waits, serving the event loop, until the sound server has read all of it, the silence
    // after it included; false when it did not, with problem() saying why.
    [[nodiscard]] bool waitUntilHeard(int milliseconds = 120000);
    // The user speaks for that long and pauses: true once the sound server read it all.
    [[nodiscard]] bool say(double seconds = 1.5)
    {
        play(seconds);
        return waitUntilHeard();
    }
    // Whether the writer ended: all was read, or it gave up.
    bool done() const { return m_done; }
    // Why the sound was not heard; empty while it plays and once it was.
    QString problem() const;
    // Why the sound server could not read the pipe now; empty when it can.
    QString readerProblem() const;
    // Stops the writer and waits for its thread (which returns within a poll's time).
    void finish();

private:
    void write(std::vector<qint16> pcm, bool realTime);
    void fail(const QString& why);

    QString m_pipe;
    int m_stallMilliseconds;
    std::thread m_thread;
    std::atomic_bool m_done{true};
    std::atomic_bool m_heard{false};
    std::atomic_bool m_stop{false};
    mutable std::mutex m_mutex;
    QString m_problem;
};

}  // namespace EndToEnd
