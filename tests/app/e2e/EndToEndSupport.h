#pragma once

#include "SpeakingCheckpoint.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDeadlineTimer>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

// What the end-to-end tests share: waiting while the event loop runs, and the pipe microphone.
namespace EndToEnd {

inline bool waitUntil(const std::function<bool()>& condition, int milliseconds = 15000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// A voice-like sound: a few harmonics of a gliding pitch, with a syllable rhythm.
inline std::vector<qint16> speechLikeSound(double seconds, int rate = 48000)
{
    std::vector<qint16> pcm(std::size_t(seconds * rate));
    double phase = 0;
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double t = double(i) / rate;
        const double pitch = 140 + 30 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * pitch / rate;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        const double v = envelope * (0.5 * std::sin(phase) + 0.3 * std::sin(2 * phase) + 0.2 * std::sin(3 * phase));
        pcm[i] = qint16(std::lround(std::clamp(0.4 * v, -1.0, 1.0) * 32767));
    }
    return pcm;
}

// Writes into the pipe microphone from a thread of its own: the sound server reads it in real time.
class Microphone {
public:
    ~Microphone() { finish(); }
    void play(double seconds) { play(speechLikeSound(seconds), false); }
    // 16-bit samples at 48 kHz, as the pipe microphone takes them; in real time (10 ms at a time,
    // as a microphone delivers them) or all at once (the pipe holds what nobody read yet).
    void play(std::vector<qint16> pcm, bool realTime)
    {
        finish();
        m_done = false;
        m_thread = std::thread([this, pcm = std::move(pcm), realTime] {
            const int fd = ::open(qgetenv("KIV_TEST_MIC_FIFO").constData(), O_WRONLY);
            if (fd >= 0) {
                const char* data = reinterpret_cast<const char*>(pcm.data());
                std::size_t left = pcm.size() * sizeof(qint16);
                const std::size_t chunk = realTime ? 480 * sizeof(qint16) : left;
                auto next = std::chrono::steady_clock::now();
                while (left > 0) {
                    const ssize_t written = ::write(fd, data, std::min(left, chunk));
                    if (written <= 0)
                        break;
                    data += written;
                    left -= std::size_t(written);
                    if (realTime) {
                        next += std::chrono::microseconds(std::size_t(written) * 1000000 / (48000 * sizeof(qint16)));
                        std::this_thread::sleep_until(next);
                    }
                }
                ::close(fd);
            }
            m_done = true;
        });
    }
    bool done() const { return m_done; }
    void finish()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
    std::atomic_bool m_done{true};
};

// The test desktop's sway output as grim reads it into `file`; null when it could not.
inline QImage swayScreenshot(const QString& file)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_SWAY_SOCKET"));
    QProcess grim;
    grim.setProcessEnvironment(env);
    grim.start(QStringLiteral("grim"), {file});
    if (!grim.waitForFinished(20000) || grim.exitCode() != 0)
        return {};
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

// What the test desktop's sway clipboard gives for a format; none when it has nothing.
inline std::optional<QByteArray> swayClipboard(const QString& type)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_SWAY_SOCKET"));
    QProcess reader;
    reader.setProcessEnvironment(env);
    reader.start(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline"), QStringLiteral("--type"), type});
    if (!reader.waitForStarted(10000) || !waitUntil([&] { return reader.state() == QProcess::NotRunning; }, 10000))
        return std::nullopt;
    if (reader.exitStatus() != QProcess::NormalExit || reader.exitCode() != 0)
        return std::nullopt;
    return reader.readAllStandardOutput();
}

// The box of pixels that differ between two pictures inside `within`.
inline QRect changedBox(const QImage& before, const QImage& after, const QRect& within)
{
    QRect box;
    for (int y = within.top(); y <= within.bottom(); ++y)
        for (int x = within.left(); x <= within.right(); ++x)
            if (before.pixel(x, y) != after.pixel(x, y))
                box |= QRect(x, y, 1, 1);
    return box;
}

// Kiv with a profile of its own under home (its config, data, cache and runtime folders), its
// windows on the test X server, and nothing able to leave the machine.
inline QProcessEnvironment kivProfileEnvironment(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [variable, folder] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
             std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_RUNTIME_DIR", "runtime"}})
        env.insert(QLatin1String(variable), home + QLatin1Char('/') + QLatin1String(folder));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("KIV_MODEL_HOST"), QStringLiteral("http://127.0.0.1:1/models"));
    env.insert(QStringLiteral("HF_ENDPOINT"), QStringLiteral("http://127.0.0.1:1"));
    for (const char* name : {"KIV_TEST_KEEP_DISPLAY", "KIV_RESOURCES_DIR", "KIV_TEST_HOST"})
        env.remove(QLatin1String(name));
    return env;
}

// Replaces the profile's settings file with these settings.
inline bool writeSettings(const QString& home, const QJsonObject& settings)
{
    QFile file(home + QStringLiteral("/config/Kiv/defaults.json"));
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(settings).toJson()) > 0;
}

// Makes that profile one that has been through onboarding, with the speaking checkpoint as its
// tiny.en model (it says `spoken` whatever it hears) and cleanup off.
inline bool prepareReadyProfile(const QString& home, const QByteArray& spoken)
{
    for (const char* name : {"config", "data", "cache", "runtime"}) {
        const QString folder = home + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    if (!SpeakingCheckpoint::write(home + QStringLiteral("/data/Kiv/Models/openai_whisper-tiny.en"), spoken))
        return false;
    QDir().mkpath(home + QStringLiteral("/config/Kiv"));
    return writeSettings(home, QJsonObject{{QStringLiteral("onboardingCompleted"), true},
                                   {QStringLiteral("cleanupTranscriptions"), false}});
}

// Ends a process a test started: asked first, killed when it does not go within `milliseconds`.
inline void stopProcess(QProcess& process, int milliseconds = 5000)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(milliseconds))
        process.kill();
    process.waitForFinished();
}

}  // namespace EndToEnd
