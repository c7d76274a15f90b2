// Connections of our own to the X server that go with it: the clipboard reader's, the keeper's
// owner watch and the key layer's. Each ends the process as Qt's own connection does, saying why in the log, not
// through Xlib's exit(1), which runs the static destructors under threads still at work.
#include "core/Log.h"
#include "platform/linux/X11KeyEvents.h"
#include "platform/linux/X11SelectionOwnerWatch.h"
#include "platform/linux/X11SelectionReader.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <functional>

namespace {

// A display of its own, started and ended by the test; the test desktop's stays.
class PrivateDisplay {
public:
    PrivateDisplay()
    {
        m_server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                   QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!m_server.waitForStarted(10000))
            return;
        const QDeadlineTimer deadline(20000);
        while (!m_server.canReadLine() && !deadline.hasExpired() && m_server.state() == QProcess::Running)
            m_server.waitForReadyRead(200);
        if (m_server.canReadLine())
            m_name = QStringLiteral(":") + QString::fromLatin1(m_server.readLine().trimmed());
    }
    ~PrivateDisplay() { end(); }

    QString name() const { return m_name; }
    void end()
    {
        if (m_server.state() == QProcess::NotRunning)
            return;
        m_server.terminate();
        if (!m_server.waitForFinished(10000)) {
            m_server.kill();
            m_server.waitForFinished(5000);
        }
    }

private:
    QProcess m_server;
    QString m_name;
};

// Connects on a display of its own, lets the display go, and then uses the connection: the
// process must end there. Runs in the death test's child.
void loseTheDisplayUnder(const std::function<void()>& connect, const std::function<void()>& use)
{
    Log::setStandardError(true);
    PrivateDisplay display;
    if (display.name().isEmpty()) {
        std::fputs("no private display\n", stderr);
        std::_Exit(3);
    }
    qputenv("DISPLAY", display.name().toLocal8Bit());
    connect();
    display.end();
    use();
    std::fputs("went on without its display\n", stderr);
    std::_Exit(4);
}

class X11DisplayLossTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            GTEST_SKIP() << "no Xvfb";
        // The child starts afresh rather than as a copy of this process and its threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(X11DisplayLossTest, AClipboardReaderThatLosesItsDisplayEndsTheProcessSayingWhy)
{
    std::unique_ptr<X11SelectionReader> reader;
    EXPECT_EXIT(loseTheDisplayUnder(
                    [&] {
                        reader = std::make_unique<X11SelectionReader>(X11SelectionReader::Limits{});
                        if (!reader->isAvailable())
                            std::_Exit(5);
                    },
                    [&] { reader->read(); }),
        ::testing::ExitedWithCode(1), "the X display went away");
}

TEST_F(X11DisplayLossTest, AnOwnerWatchThatLosesItsDisplayEndsTheProcessSayingWhy)
{
    std::unique_ptr<X11SelectionOwnerWatch> watch;
    EXPECT_EXIT(loseTheDisplayUnder(
                    [&] {
                        watch = std::make_unique<X11SelectionOwnerWatch>();
                        if (!watch->isAvailable())
                            std::_Exit(5);
                    },
                    [&] {
                        // Found by the watch's own event reading as the event loop runs, or at the
                        // next question asked of the server.
                        const QDeadlineTimer deadline(5000);
                        while (!deadline.hasExpired())
                            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
                        watch->owner();
                    }),
        ::testing::ExitedWithCode(1), "the X display went away");
}

// The key layer is one policy with the rest: its lost display ends the process too, whichever
// connection set Xlib's process-wide handler last.
TEST_F(X11DisplayLossTest, AKeyLayerThatLosesItsDisplayEndsTheProcessSayingWhy)
{
    std::unique_ptr<X11KeyEvents> keys;
    EXPECT_EXIT(loseTheDisplayUnder(
                    [&] {
                        keys = std::make_unique<X11KeyEvents>();
                        if (!keys->isAvailable())
                            std::_Exit(5);
                    },
                    [&] {
                        const QDeadlineTimer deadline(5000);
                        while (!deadline.hasExpired())
                            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
                        keys->processEvents();
                    }),
        ::testing::ExitedWithCode(1), "the X display went away");
}

}  // namespace
