// The pieces every end-to-end test leans on: the pipe microphone's writer, whose reader is a sound
// server that may stop reading or die, and the test main's watchdog, which names a test that does
// not end (both without the test desktop); and, on the test desktop, an application of our own on
// its X server.
#include "EndToEndSupport.h"
#include "platform/linux/QtPasteboard.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using EndToEnd::Microphone;
using EndToEnd::waitUntil;

// A named pipe as the sound server keeps it; the read end is opened (and not read) by the test.
class PipeMicrophone : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_EQ(::mkfifo(path().toLocal8Bit().constData(), 0600), 0);
    }
    void TearDown() override
    {
        if (reader >= 0)
            ::close(reader);
    }
    QString path() const { return folder.filePath(QStringLiteral("mic.fifo")); }
    void openReader()
    {
        reader = ::open(path().toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
    }
    // Reads what is in the pipe now; the bytes read.
    std::size_t drain()
    {
        std::size_t total = 0;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(reader, buffer, sizeof buffer)) > 0)
            total += std::size_t(n);
        return total;
    }

    QTemporaryDir folder;
    int reader = -1;
};

// The sound server reads the pipe only while something records: more than the pipe holds, played
// at once, waits on a reader that never comes. The test ends anyway and says why.
TEST_F(PipeMicrophone, AnUnreadPipeNeitherHoldsTheTestNorItsEnd)
{
    ASSERT_NO_FATAL_FAILURE(openReader());
    auto microphone = std::make_unique<Microphone>(path(), 300);
    microphone->play(1.5);
    EXPECT_FALSE(microphone->waitUntilHeard());
    EXPECT_TRUE(microphone->problem().contains(QStringLiteral("took nothing"))) << microphone->problem().toStdString();

    // Ended while it writes, as a test that failed ends it.
    microphone->play(1.5);
    std::atomic_bool ended{false};
    std::thread end([&] {
        microphone.reset();
        ended = true;
    });
    const bool endedInTime = waitUntil([&] { return ended.load(); }, 60000);
    // A writer that still waits is freed by a reader, so that this test can end either way.
    while (!ended)
        drain();
    end.join();
    EXPECT_TRUE(endedInTime) << "the end of the test waited for the writer";
}

// A sound server that dies while the sound is written, or before: the writer says so, and the
// write into a pipe with no reader ends neither the writer nor the test binary.
TEST_F(PipeMicrophone, ASoundServerThatDiesIsNamed)
{
    Microphone microphone(path(), 300);
    EXPECT_TRUE(microphone.readerProblem().contains(QStringLiteral("sound server is gone")))
        << microphone.readerProblem().toStdString();
    microphone.play(0.2);
    EXPECT_FALSE(microphone.waitUntilHeard());
    EXPECT_TRUE(microphone.problem().contains(QStringLiteral("sound server is gone"))) << microphone.problem().toStdString();

    ASSERT_NO_FATAL_FAILURE(openReader());
    EXPECT_EQ(microphone.readerProblem(), QString());
    microphone.play(1.5);
    ASSERT_TRUE(waitUntil([&] { return drain() > 0; }, 20000));
    ::close(reader);
    reader = -1;
    EXPECT_FALSE(microphone.waitUntilHeard());
    EXPECT_TRUE(microphone.problem().contains(QStringLiteral("stopped reading"))) << microphone.problem().toStdString();

    // A sound server that ended removed its pipe.
    ASSERT_EQ(::unlink(path().toLocal8Bit().constData()), 0);
    EXPECT_TRUE(microphone.readerProblem().contains(QStringLiteral("sound server is gone")))
        << microphone.readerProblem().toStdString();
}

// Heard means read: not before the sound server took the last byte of the pause after the sound.
TEST_F(PipeMicrophone, TheSoundIsHeardOnceThePipeIsReadEmpty)
{
    ASSERT_NO_FATAL_FAILURE(openReader());
    Microphone microphone(path());
    microphone.play(0.2);
    std::size_t read = 0;
    EXPECT_TRUE(waitUntil([&] {
        read += drain();
        return microphone.done();
    }, 30000)) << microphone.problem().toStdString();
    EXPECT_TRUE(microphone.waitUntilHeard()) << microphone.problem().toStdString();
    // 0.2 s of sound and the 0.3 s pause, 16-bit at 48 kHz.
    EXPECT_EQ(read + drain(), std::size_t(0.5 * 48000) * 2);
}

// Run only by the test below, in a process of its own with a 1 s watchdog.
TEST(TestWatchdogProbe, DISABLED_OutlivesTheLimit)
{
    EXPECT_TRUE(waitUntil([] { return false; }, 120000)) << "the watchdog let the test run on";
}

TEST(TestWatchdog, ATestThatDoesNotEndIsNamedAndEndsTheBinary)
{
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KIV_TEST_WATCHDOG_SECONDS"), QStringLiteral("1"));
    probe.setProcessEnvironment(env);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=TestWatchdogProbe.*")});
    ASSERT_TRUE(probe.waitForStarted(10000));
    const bool ended = waitUntil([&] { return probe.state() == QProcess::NotRunning; }, 100000);
    if (!ended) {
        probe.kill();
        probe.waitForFinished(10000);
    }
    const QString output = QString::fromUtf8(probe.readAll());
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_EQ(probe.exitStatus(), QProcess::CrashExit) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[ WATCHDOG ] TestWatchdogProbe.DISABLED_OutlivesTheLimit did not finish within 1 s")))
        << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("the watchdog let the test run on"))) << output.toStdString();
}

// The in-process tests write the X server's clipboard and show windows there, however the binary
// was started: by CTest or by hand under tools/with-test-services.sh.
TEST(TestDesktop, OurApplicationWritesTheXServersClipboard)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs the private test desktop";
    EXPECT_EQ(QGuiApplication::platformName().toStdString(), "xcb");
    QtPasteboard pasteboard;
    ASSERT_TRUE(pasteboard.setString(QStringLiteral("ours")));
    EXPECT_TRUE(pasteboard.holdsOurContents());
    pasteboard.clearContents();
}

}  // namespace
