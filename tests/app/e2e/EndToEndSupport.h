#pragma once

#include "Microphone.h"
#include "SpeakingCheckpoint.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDeadlineTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QThread>

#include <algorithm>
#include <signal.h>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

// What the end-to-end tests share: waiting while the event loop runs, the test desktop's output,
// Kiv's profile and the processes a test starts.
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

// Accessibility switched off on the test desktop's accessibility bus while it lives, as the user
// may have it when Kiv starts; turnOn flips it as a screen reader starting does. Back on (as the
// test desktop has it) after.
class AccessibilityOff {
public:
    AccessibilityOff() { m_off = set(QStringLiteral("ScreenReaderEnabled"), false) && set(QStringLiteral("IsEnabled"), false); }
    ~AccessibilityOff()
    {
        set(QStringLiteral("ScreenReaderEnabled"), false);
        set(QStringLiteral("IsEnabled"), true);
    }
    AccessibilityOff(const AccessibilityOff&) = delete;
    AccessibilityOff& operator=(const AccessibilityOff&) = delete;
    bool isOff() const { return m_off; }
    bool turnOn() { return set(QStringLiteral("IsEnabled"), true) && set(QStringLiteral("ScreenReaderEnabled"), true); }
    // The desktop's switch as it reads now; none when the accessibility bus does not answer.
    static std::optional<bool> isEnabled()
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return std::nullopt;
        return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
    }

private:
    static bool set(const QString& property, bool on)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
        call << QStringLiteral("org.a11y.Status") << property << QVariant::fromValue(QDBusVariant(on));
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
    }
    bool m_off = false;
};

// A client of the test desktop's sway (no XWayland there): its socket and its IPC.
inline QProcessEnvironment swayEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_SWAY_SOCKET"));
    env.insert(QStringLiteral("SWAYSOCK"), qEnvironmentVariable("KIV_TEST_SWAYSOCK"));
    return env;
}

// The test desktop's sway output as grim reads it into `file`; null when it could not.
inline QImage swayScreenshot(const QString& file)
{
    QProcess grim;
    grim.setProcessEnvironment(swayEnvironment());
    grim.start(QStringLiteral("grim"), {file});
    if (!grim.waitForFinished(20000) || grim.exitCode() != 0)
        return {};
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

// The test X server's screen as `import` reads it into `file`; null when it could not.
inline QImage xScreenshot(const QString& file)
{
    QProcess import;
    import.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file});
    if (!import.waitForFinished(20000) || import.exitCode() != 0)
        return {};
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

// A picture of a screen once it is still: two taken one after the other are the same (a fade or a
// page change is over). Null when it did not settle within `milliseconds`.
inline QImage settledPicture(const std::function<QImage()>& take, int milliseconds = 20000)
{
    QImage last = take();
    QImage settled;
    waitUntil([&] {
        const QImage now = take();
        if (!now.isNull() && now == last)
            settled = now;
        last = now;
        return !settled.isNull();
    }, milliseconds);
    return settled;
}

// sway's tree of outputs, workspaces and windows (swaymsg -t get_tree); empty when it did not answer.
inline QJsonObject swayTree()
{
    QProcess swaymsg;
    swaymsg.setProcessEnvironment(swayEnvironment());
    swaymsg.start(QStringLiteral("swaymsg"), {QStringLiteral("-t"), QStringLiteral("get_tree")});
    if (!swaymsg.waitForFinished(10000))
        return {};
    return QJsonDocument::fromJson(swaymsg.readAllStandardOutput()).object();
}

// Each node of sway's tree and whether it floats, until `visit` says to stop.
inline void visitSwayTree(const std::function<bool(const QJsonObject&, bool floating)>& visit)
{
    QList<std::pair<QJsonObject, bool>> nodes{{swayTree(), false}};
    while (!nodes.isEmpty()) {
        const auto [node, floating] = nodes.takeLast();
        if (visit(node, floating))
            return;
        for (const QJsonValue child : node.value(QStringLiteral("nodes")).toArray())
            nodes.append({child.toObject(), floating});
        for (const QJsonValue child : node.value(QStringLiteral("floating_nodes")).toArray())
            nodes.append({child.toObject(), true});
    }
}

// The process whose window has the keyboard focus in sway; 0 when none.
inline qint64 swayFocusedPid()
{
    qint64 pid = 0;
    visitSwayTree([&](const QJsonObject& node, bool) {
        if (node.value(QStringLiteral("focused")).toBool() && node.contains(QStringLiteral("pid")))
            pid = node.value(QStringLiteral("pid")).toInteger();
        return pid != 0;
    });
    return pid;
}

// What the test desktop's sway clipboard gives for a format (no format: the list of its formats);
// none when it has nothing.
inline std::optional<QByteArray> swayClipboard(const QString& type)
{
    QProcess reader;
    reader.setProcessEnvironment(swayEnvironment());
    reader.start(QStringLiteral("wl-paste"),
        type.isEmpty() ? QStringList{QStringLiteral("--list-types")}
                       : QStringList{QStringLiteral("--no-newline"), QStringLiteral("--type"), type});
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

// The process an ended Kiv left the user's clipboard with, as its output names it; 0 for none.
inline qint64 clipboardKeeper(const QString& kivOutput)
{
    const QString mark = QStringLiteral("the clipboard stays with a keeper process (pid ");
    const qsizetype at = kivOutput.lastIndexOf(mark);
    if (at < 0)
        return 0;
    const qsizetype from = at + mark.size();
    return kivOutput.mid(from, kivOutput.indexOf(QLatin1Char(')'), from) - from).toLongLong();
}

// Whether a process that is not ours to wait for has ended (one nobody reaped yet has ended too).
inline bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype state = line.lastIndexOf(')') + 2;
    return state < 2 || state >= line.size() || line.at(state) == 'Z';
}

// What the process's open file descriptors point at, as /proc shows them.
inline QStringList openFiles(qint64 pid)
{
    QStringList targets;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(folder).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        targets << QFile::symLinkTarget(folder + QLatin1Char('/') + fd);
    return targets;
}

// Ends what a test left running that a process of the test started in turn: asked, not killed.
inline void endLeftover(qint64 pid)
{
    if (pid > 0 && !processGone(pid)) {
        ::kill(pid_t(pid), SIGTERM);
        waitUntil([pid] { return processGone(pid); }, 5000);
    }
}

// Another program, talked to line by line while our event loop runs; ended with the test.
class Program {
public:
    Program(const QString& path, const QStringList& arguments, const QProcessEnvironment& environment,
        QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(channels);
        m_process.start(path, arguments);
        m_started = m_process.waitForStarted(10000);
    }
    ~Program()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        m_process.terminate();
        if (!waitUntil([this] { return m_process.state() == QProcess::NotRunning; }, 5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return m_started; }
    qint64 pid() const { return m_process.processId(); }
    // Asks it to end, as the session's end asks Kiv; whether it ended normally within the bound.
    bool stop()
    {
        m_process.terminate();
        return waitUntil([this] { return m_process.state() == QProcess::NotRunning; }, 15000)
            && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    // Its next line; empty when none came within 10 s.
    QByteArray line()
    {
        if (!waitUntil([&] { return m_process.canReadLine(); }, 10000))
            return QByteArray();
        return m_process.readLine().trimmed();
    }
    QByteArray ask(const QByteArray& command)
    {
        m_process.write(command + '\n');
        return line();
    }
    // Everything it printed so far (a program started with merged channels).
    QString output()
    {
        m_output += m_process.readAll();
        return QString::fromUtf8(m_output);
    }
    bool waitForOutput(const QString& fragment, int milliseconds = 30000)
    {
        return waitUntil([&] { return output().contains(fragment); }, milliseconds);
    }

private:
    QProcess m_process;
    QByteArray m_output;
    bool m_started = false;
};

// The window of another program with text fields (tests/helpers/DictationTarget.cpp, built at
// `program`) on the test X server and the accessibility bus, once it said it is ready; null when
// it did not.
inline std::unique_ptr<Program> startX11DictationTarget(const QString& program)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    env.remove(QStringLiteral("KIV_TEST_KEEP_DISPLAY"));
    auto target = std::make_unique<Program>(program, QStringList(), env);
    if (!target->started() || target->line() != "ready")
        return nullptr;
    return target;
}

// Ends a process a test started: asked first, killed when it does not go within `milliseconds`.
inline void stopProcess(QProcess& process, int milliseconds = 5000)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(milliseconds))
        process.kill();
    process.waitForFinished(10000);
}

}  // namespace EndToEnd
