#pragma once

// A clipboard owner in another process for the X11 clipboard tests, and the bytes their large
// formats carry.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>

#include <chrono>

// A clipboard owner in another process, given `input` on its standard input; killed when the test ends.
class Owner {
public:
    explicit Owner(const QStringList& arguments, const QString& program = QStringLiteral(KIV_CLIPBOARD_OWNER),
        const QByteArray& input = {})
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, arguments);
        EXPECT_TRUE(m_process.waitForStarted(10000));
        if (!input.isEmpty()) {
            m_process.write(input);
            // No event loop runs here to write the rest later.
            while (m_process.bytesToWrite() > 0 && m_process.waitForBytesWritten(30000)) {
            }
        }
        m_process.closeWriteChannel();
        while (!m_process.canReadLine() && m_process.waitForReadyRead(10000)) {
        }
        m_ready = m_process.readLine().trimmed() == "ready";
    }
    ~Owner()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    bool ready() const { return m_ready; }
    QProcess& process() { return m_process; }
    bool running()
    {
        m_process.waitForFinished(0);
        return m_process.state() == QProcess::Running;
    }
    // The lines it printed since "ready" and before now.
    int linesSoFar()
    {
        while (m_process.waitForReadyRead(0)) {
        }
        int lines = 0;
        while (m_process.canReadLine()) {
            m_process.readLine();
            ++lines;
        }
        return lines;
    }
    // The next line it prints that begins with `prefix`, trimmed; empty when none came within `patience`.
    QByteArray nextLine(const QByteArray& prefix, std::chrono::milliseconds patience)
    {
        const QDeadlineTimer deadline(patience);
        do {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                if (line.startsWith(prefix))
                    return line;
            }
            m_process.waitForReadyRead(50);
        } while (!deadline.hasExpired() || m_process.canReadLine());
        return {};
    }

private:
    QProcess m_process;
    bool m_ready = false;
};

// `xclip -i` given `input` for `selection` ("clipboard", "primary"); killed when the test ends.
class XclipOwner {
public:
    explicit XclipOwner(const QByteArray& input, const QString& selection = QStringLiteral("clipboard"))
    {
        m_process.start(QStringLiteral("xclip"),
            {QStringLiteral("-quiet"), QStringLiteral("-selection"), selection, QStringLiteral("-i")});
        m_started = m_process.waitForStarted(10000);
        if (!m_started)
            return;
        m_process.write(input);
        // xclip takes the selection once it has read all of it; no event loop runs here.
        while (m_process.bytesToWrite() > 0 && m_process.waitForBytesWritten(30000)) {
        }
        m_process.closeWriteChannel();
    }
    ~XclipOwner()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    bool started() const { return m_started; }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    bool m_started = false;
};

// The large format's bytes as the owner sends them in pieces.
inline QByteArray piecewisePattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 65536) % 251);
    return bytes;
}
