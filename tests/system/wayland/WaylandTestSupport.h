#pragma once

// Helpers of the Wayland route tests (run under tools/with-test-services.sh): the headless sway's
// socket, and processes of other applications on it.
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <gtest/gtest.h>

namespace WaylandTest {

inline QString swaySocket() { return qEnvironmentVariable("KIV_TEST_SWAY_SOCKET"); }

// The environment of a client of the headless sway; a Qt client draws its windows there natively.
inline QProcessEnvironment clientEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WAYLAND_DISPLAY"), swaySocket());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    environment.remove(QStringLiteral("DISPLAY"));
    return environment;
}

// Another application on the compositor, talked to line by line. Our own event loop keeps running
// while it is waited for: it may be reading what we serve. Killed when the test ends.
class Client {
public:
    Client(const QString& program, const QStringList& arguments)
    {
        m_process.setProcessEnvironment(clientEnvironment());
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, arguments);
        EXPECT_TRUE(m_process.waitForStarted(10000)) << program.toStdString();
    }
    ~Client()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    // The next line it prints, or empty when none comes within the limit.
    QByteArray line(int limitMs = 10000)
    {
        const bool settled = QTest::qWaitFor(
            [this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; }, limitMs);
        return settled && m_process.canReadLine() ? m_process.readLine().trimmed() : QByteArray();
    }
    // The same without running our event loop: events the compositor sends us meanwhile pile up
    // unread, as for a client whose main thread is busy.
    QByteArray lineWithoutEvents(int limitMs = 10000)
    {
        QDeadlineTimer deadline(limitMs);
        while (!m_process.canReadLine() && m_process.waitForReadyRead(int(deadline.remainingTime()))) {
        }
        return m_process.canReadLine() ? m_process.readLine().trimmed() : QByteArray();
    }
    QByteArray ask(const QByteArray& command, int limitMs = 10000)
    {
        m_process.write(command + '\n');
        return line(limitMs);
    }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
};

// Runs a command-line client to its end with our event loop running; its standard output, or
// none when it failed or did not end within the limit.
inline std::optional<QByteArray> run(const QString& program, const QStringList& arguments, int limitMs = 10000)
{
    QProcess process;
    process.setProcessEnvironment(clientEnvironment());
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return std::nullopt;
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, limitMs)) {
        process.kill();
        process.waitForFinished(10000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

// A Qt field of another program (the key target) on the headless mutter's own Wayland socket,
// focused, with text of its own on the clipboard. It prints "READY", then "TEXT <text>" at every
// change. Killed when the test ends.
class MutterField {
public:
    ~MutterField() { stop(); }

    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    bool start(const QString& program, const QString& clipboardText, int deadlineMs, const QStringList& more = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_MUTTER_SOCKET"));
        env.remove(QStringLiteral("DISPLAY"));
        m_process.setProcessEnvironment(env);
        m_process.start(program, QStringList{QStringLiteral("--clipboard"), clipboardText} + more);
        return m_process.waitForStarted() && waitFor(QStringLiteral("READY"), deadlineMs);
    }
    // Everything it printed so far.
    QString output()
    {
        m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_output;
    }
    bool waitFor(const QString& line, int deadlineMs)
    {
        return QTest::qWaitFor([&] { return output().split(QLatin1Char('\n')).contains(line); }, deadlineMs);
    }
    // The field's text as it last said; empty before it said any.
    QString lastText()
    {
        const QStringList lines = output().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines.isEmpty() || !lines.last().startsWith(QStringLiteral("TEXT ")) ? QString() : lines.last().mid(5);
    }
    // Mutter adds a remote-desktop session's keyboard a moment after the session starts and drops
    // the keys that come before: type a letter until the field shows one (which also lets the
    // field take the clipboard). Returns the field's text then.
    template <class Session>
    QString primeKeyboard(Session& session)
    {
        for (int attempt = 0; attempt < 20 && lastText().isEmpty(); ++attempt) {
            session.notifyKeysym(0x61, true);
            session.notifyKeysym(0x61, false);
            // A key that is not dropped arrives well within this limit; a dropped one is sent again.
            if (QTest::qWaitFor([&] { return !lastText().isEmpty(); }, 2000))
                break;
        }
        EXPECT_FALSE(lastText().isEmpty()) << output().toStdString();
        return lastText();
    }

private:
    QProcess m_process;
    QString m_output;
};

}  // namespace WaylandTest
