#include "TestSupport.h"
#include "app/SingleInstance.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace {

// A later start runs on its own thread: its hand-over waits for the answer of the running
// instance, which needs this thread's event loop.
bool claimOnAnotherThread(const QString& folder)
{
    std::atomic<bool> claimed{true};
    QThread* thread = QThread::create([&claimed, folder] {
        SingleInstance later(folder);
        claimed = later.claim();
    });
    QSignalSpy finished(thread, &QThread::finished);
    thread->start();
    EXPECT_TRUE(finished.wait(20000));
    thread->wait();
    delete thread;
    return claimed;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QTemporaryDir dir;
};

TEST_F(SingleInstanceTest, LaterStartHandsOverToTheRunningOne)
{
    SingleInstance first(dir.path());
    QSignalSpy activation(&first, &SingleInstance::activationRequested);
    TestSupport::LogCapture log;
    ASSERT_TRUE(first.claim());
    EXPECT_TRUE(first.isPrimary());
    EXPECT_TRUE(QFileInfo::exists(first.lockPath()));

    EXPECT_FALSE(claimOnAnotherThread(dir.path()));
    EXPECT_EQ(activation.count(), 1);
    EXPECT_TRUE(log.contains("[KIV] Kiv is already running; asked it to come forward")) << log.lines().join('\n').toStdString();

    EXPECT_FALSE(claimOnAnotherThread(dir.path())) << "and again";
    EXPECT_EQ(activation.count(), 2);
}

TEST_F(SingleInstanceTest, LockIsFreeAgainWhenTheRunningOneEnds)
{
    {
        SingleInstance first(dir.path());
        ASSERT_TRUE(first.claim());
    }
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/kiv.lock"));
    SingleInstance next(dir.path());
    EXPECT_TRUE(next.claim());
}

TEST_F(SingleInstanceTest, OnlyTheActivateLineIsHonoured)
{
    SingleInstance first(dir.path());
    QSignalSpy activation(&first, &SingleInstance::activationRequested);
    ASSERT_TRUE(first.claim());
    for (const QByteArray& message : {QByteArray("quit\n"), QByteArray(200, 'a'), QByteArray("activate now\n")}) {
        QLocalSocket socket;
        socket.connectToServer(first.socketPath());
        ASSERT_TRUE(socket.waitForConnected(5000));
        socket.write(message);
        socket.flush();
        QSignalSpy gone(&socket, &QLocalSocket::disconnected);
        EXPECT_TRUE(gone.wait(5000)) << "the instance drops a peer that says something else";
        EXPECT_TRUE(socket.readAll().isEmpty());
    }
    EXPECT_EQ(activation.count(), 0);
}

// The real executable as the later start: it must end at once with status 0 and a log line.
TEST_F(SingleInstanceTest, SecondKivProcessExitsAndActivatesTheFirst)
{
    SingleInstance first(dir.path());
    QSignalSpy activation(&first, &SingleInstance::activationRequested);
    ASSERT_TRUE(first.claim());

    QProcess kiv;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", dir.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    kiv.setProcessEnvironment(environment);
    kiv.setProcessChannelMode(QProcess::MergedChannels);
    kiv.start(QStringLiteral(KIV_EXECUTABLE), {});
    ASSERT_TRUE(kiv.waitForStarted(10000));
    // The running instance answers from this thread's event loop.
    QSignalSpy finished(&kiv, &QProcess::finished);
    ASSERT_TRUE(finished.wait(30000));
    const QByteArray output = kiv.readAll();
    EXPECT_EQ(kiv.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(kiv.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[KIV] Kiv is already running; asked it to come forward")) << output.toStdString();
    EXPECT_EQ(activation.count(), 1);
}

// A Kiv that was killed leaves its lock and socket behind; the next start takes both over.
TEST_F(SingleInstanceTest, LockAndSocketOfAKilledKivAreTakenOver)
{
    QProcess kiv;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", dir.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    kiv.setProcessEnvironment(environment);
    kiv.setProcessChannelMode(QProcess::MergedChannels);
    kiv.start(QStringLiteral(KIV_EXECUTABLE), {});
    ASSERT_TRUE(kiv.waitForStarted(10000));
    const QString socketPath = dir.path() + "/kiv.socket";
    // Wait until the child listens: only then are both files in place.
    bool listening = false;
    for (int attempt = 0; attempt < 300 && !listening; ++attempt) {
        QLocalSocket probe;
        probe.connectToServer(socketPath);
        listening = probe.waitForConnected(100);
        if (!listening)
            QThread::msleep(100);
    }
    ASSERT_TRUE(listening) << kiv.readAll().toStdString();
    ::kill(static_cast<pid_t>(kiv.processId()), SIGKILL);
    ASSERT_TRUE(kiv.waitForFinished(10000));
    ASSERT_TRUE(QFileInfo::exists(dir.path() + "/kiv.lock"));
    ASSERT_TRUE(QFileInfo::exists(socketPath));

    TestSupport::LogCapture log;
    SingleInstance next(dir.path());
    QSignalSpy activation(&next, &SingleInstance::activationRequested);
    ASSERT_TRUE(next.claim());
    EXPECT_TRUE(log.contains("[KIV] took over the lock of a Kiv that is no longer running"));
    EXPECT_FALSE(claimOnAnotherThread(dir.path())) << "the new instance answers on the old socket's name";
    EXPECT_EQ(activation.count(), 1);
}

// A lock file that names no owner (empty after a crash mid-write, or garbled) never goes stale by
// itself: it is taken over, and said so, unless a running process still holds it.
TEST_F(SingleInstanceTest, ALockFileNamingNoOwnerIsTakenOverUnlessItIsHeld)
{
    const QString lockPath = dir.path() + "/kiv.lock";
    for (const QByteArray& contents : {QByteArray(), QByteArray("garbled\n\n"), QByteArray("\xff\x00 12x\nhost\n")}) {
        SCOPED_TRACE(contents.toHex().toStdString());
        {
            QFile planted(lockPath);
            ASSERT_TRUE(planted.open(QIODevice::WriteOnly | QIODevice::Truncate));
            planted.write(contents);
        }
        TestSupport::LogCapture log;
        SingleInstance next(dir.path());
        ASSERT_TRUE(next.claim());
        EXPECT_TRUE(log.contains("[KIV] took over the lock"));
        EXPECT_FALSE(claimOnAnotherThread(dir.path())) << "the new owner's lock holds";
    }

    // Held by a live owner whose file reads garbled: still running, not taken over.
    QLockFile held(lockPath);
    ASSERT_TRUE(held.tryLock(0));
    {
        QFile garble(lockPath);
        ASSERT_TRUE(garble.open(QIODevice::WriteOnly | QIODevice::Truncate));
        garble.write("garbled\n");
    }
    SingleInstance later(dir.path());
    EXPECT_FALSE(later.claim());
    held.unlock();
}

TEST(SingleInstanceFolderTest, RuntimeFolderOrPrivateCacheFolder)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance::defaultFolder(), QString::fromUtf8(runtime));
    qunsetenv("XDG_RUNTIME_DIR");
    const QString fallback = SingleInstance::defaultFolder();
    qputenv("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(fallback, qEnvironmentVariable("XDG_CACHE_HOME") + "/Kiv");
    EXPECT_EQ(QFileInfo(fallback).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
}

}  // namespace
