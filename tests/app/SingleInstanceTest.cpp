#include "TestSupport.h"
#include "app/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A command line's side of the socket, on its own thread like a later start.
SingleInstance::CommandResult sendOnAnotherThread(const QString& folder, DictationCommand command, int timeoutMs = 10000)
{
    SingleInstance::CommandResult result;
    QThread* thread = QThread::create([&result, folder, command, timeoutMs] {
        result = SingleInstance(folder).sendCommand(command, timeoutMs);
    });
    QSignalSpy finished(thread, &QThread::finished);
    thread->start();
    EXPECT_TRUE(finished.wait(30000));
    thread->wait();
    delete thread;
    return result;
}

using Status = SingleInstance::CommandResult::Status;
using Kind = DictationCommandAnswer::Kind;

TEST_F(SingleInstanceTest, DictationCommandsReachTheHandlerAndCarryItsAnswerBack)
{
    SingleInstance first(dir.path());
    QSignalSpy activation(&first, &SingleInstance::activationRequested);
    ASSERT_TRUE(first.claim());
    QList<DictationCommand> received;
    DictationCommandAnswer next;
    bool later = false;
    first.setCommandHandler([&](DictationCommand command, SingleInstance::Reply reply) {
        received << command;
        // A stop's answer waits for its dictation to end: it comes after the handler returned.
        if (later)
            QTimer::singleShot(0, [reply, answer = next] { reply(answer); });
        else
            reply(next);
    });
    struct Case {
        DictationCommand command;
        DictationCommandAnswer answer;
    };
    const Case cases[] = {
        {DictationCommand::toggle, {Kind::started, {}}},
        {DictationCommand::toggle, {Kind::stoppedTyped, {}}},
        {DictationCommand::stop, {Kind::stoppedNothing, QStringLiteral("Didn't catch that")}},
        {DictationCommand::start, {Kind::alreadyListening, {}}},
        {DictationCommand::stop, {Kind::notListening, {}}},
        // The card's own words, with a line break that must not end the answer early.
        {DictationCommand::start, {Kind::failed, QStringLiteral("Setting up your model —\ntry again in a moment.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(DictationCommandWire::option(c.command).toStdString());
        received.clear();
        next = c.answer;
        later = c.answer.kind == Kind::stoppedTyped || c.answer.kind == Kind::stoppedNothing;
        const SingleInstance::CommandResult result = sendOnAnotherThread(dir.path(), c.command);
        ASSERT_EQ(result.status, Status::answered);
        EXPECT_EQ(received, QList<DictationCommand>{c.command});
        EXPECT_EQ(result.answer.kind, c.answer.kind);
        EXPECT_EQ(result.answer.message, QString(c.answer.message).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    }
    EXPECT_EQ(activation.count(), 0) << "a command is no request to come forward";
    // And a later start still comes forward.
    EXPECT_FALSE(claimOnAnotherThread(dir.path()));
    EXPECT_EQ(activation.count(), 1);
}

TEST_F(SingleInstanceTest, ACommandBeforeTheHandlerIsSetHearsThatKivIsStillStarting)
{
    SingleInstance first(dir.path());
    ASSERT_TRUE(first.claim());
    const SingleInstance::CommandResult result = sendOnAnotherThread(dir.path(), DictationCommand::toggle);
    ASSERT_EQ(result.status, Status::answered);
    EXPECT_EQ(result.answer.kind, Kind::unavailable);
    EXPECT_EQ(DictationCommandWire::describe(result.answer), QStringLiteral("Kiv is still starting."));
}

// A Kiv that is ending runs no event loop that takes anything in: a later start and every command
// hear that it is ending, at once and without the event loop, and no command reaches the handler.
TEST_F(SingleInstanceTest, AnEndingKivSaysSoToLaterStartsAndCommands)
{
    SingleInstance first(dir.path());
    QSignalSpy activation(&first, &SingleInstance::activationRequested);
    ASSERT_TRUE(first.claim());
    bool handled = false;
    first.setCommandHandler([&handled](DictationCommand, SingleInstance::Reply reply) {
        handled = true;
        reply({Kind::started, {}});
    });
    first.beginEnding();

    // This thread's event loop never runs from here on: the answers come without it.
    for (const DictationCommand command : {DictationCommand::toggle, DictationCommand::stop}) {
        const SingleInstance::CommandResult result = SingleInstance(dir.path()).sendCommand(command, 10000);
        ASSERT_EQ(result.status, Status::answered);
        EXPECT_EQ(result.answer.kind, Kind::unavailable);
        EXPECT_EQ(result.answer.message, QStringLiteral("Kiv is ending"));
        // A stop is no start: the command line says what is so.
        EXPECT_EQ(DictationCommandWire::describe(result.answer), QStringLiteral("Kiv is ending."));
    }
    TestSupport::LogCapture log;
    SingleInstance later(dir.path());
    EXPECT_FALSE(later.claim());
    EXPECT_TRUE(log.contains("[KIV] Kiv is ending; start it again once it has ended")) << log.lines().join('\n').toStdString();
    QCoreApplication::processEvents();
    EXPECT_FALSE(handled);
    EXPECT_EQ(activation.count(), 0);
}

// With no Kiv running the command says so at once and leaves nothing behind: no lock, no socket,
// no Kiv started. A lock and socket left by a Kiv that died count as no Kiv.
TEST_F(SingleInstanceTest, ACommandWithNoKivRunningReportsItAndTakesNothing)
{
    QDeadlineTimer quick(5000);
    EXPECT_EQ(sendOnAnotherThread(dir.path(), DictationCommand::toggle).status, Status::notRunning);
    EXPECT_FALSE(quick.hasExpired()) << "it did not wait for a Kiv that is not there";
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    // A dead process's lock file (an owner that cannot exist) and a socket file nobody listens on.
    QFile lock(dir.path() + "/kiv.lock");
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.write("2147483646\nkiv\nhost\n");
    lock.close();
    QFile socketFile(dir.path() + "/kiv.socket");
    ASSERT_TRUE(socketFile.open(QIODevice::WriteOnly));
    socketFile.close();
    EXPECT_EQ(sendOnAnotherThread(dir.path(), DictationCommand::stop).status, Status::notRunning);
    EXPECT_EQ(lock.size(), qint64(strlen("2147483646\nkiv\nhost\n"))) << "the lock was left as it was";
}

// A Kiv that holds the lock but does not listen yet is waited for, up to the time given; one that
// drops the request (a Kiv of an older version) is no answer either.
TEST_F(SingleInstanceTest, ACommandToAKivThatDoesNotAnswerEndsAtItsDeadline)
{
    QLockFile held(dir.path() + "/kiv.lock");
    ASSERT_TRUE(held.tryLock(0));
    EXPECT_EQ(sendOnAnotherThread(dir.path(), DictationCommand::toggle, 600).status, Status::noAnswer);

    QLocalServer old;
    ASSERT_TRUE(old.listen(dir.path() + "/kiv.socket"));
    QObject::connect(&old, &QLocalServer::newConnection, [&old] {
        while (QLocalSocket* peer = old.nextPendingConnection())
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer] {
                peer->abort();
                peer->deleteLater();
            });
    });
    EXPECT_EQ(sendOnAnotherThread(dir.path(), DictationCommand::start, 5000).status, Status::noAnswer);
}

// A Kiv whose main thread is busy past the command line's deadline: the command line reports no
// answer, and the Kiv, when it gets to the request, does not carry it out behind its back.
TEST_F(SingleInstanceTest, ACommandNotAnsweredInTimeIsNotCarriedOutLater)
{
    SingleInstance first(dir.path());
    ASSERT_TRUE(first.claim());
    int carriedOut = 0;
    first.setCommandHandler([&](DictationCommand, SingleInstance::Reply reply) {
        ++carriedOut;
        reply({Kind::started, {}});
    });
    TestSupport::LogCapture log;
    // This thread runs no events until the command line has ended: Kiv is frozen meanwhile.
    SingleInstance::CommandResult result;
    std::thread commandLine([&] { result = SingleInstance(dir.path()).sendCommand(DictationCommand::toggle, 500); });
    commandLine.join();
    EXPECT_EQ(result.status, Status::noAnswer);
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.contains("[KIV] --toggle came after its sender had stopped waiting; not carried out"); }, 10000))
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(carriedOut, 0);

    // One that is waited for is carried out and answered as before.
    EXPECT_EQ(sendOnAnotherThread(dir.path(), DictationCommand::toggle).status, Status::answered);
    EXPECT_EQ(carriedOut, 1);
}

TEST(DictationCommandWireTest, RequestsAndAnswersSurviveTheTripAndStrangersDoNot)
{
    for (DictationCommand command : {DictationCommand::toggle, DictationCommand::start, DictationCommand::stop}) {
        EXPECT_EQ(DictationCommandWire::parseRequest(DictationCommandWire::request(command)), command);
        EXPECT_EQ(DictationCommandWire::fromOption(DictationCommandWire::option(command)), command);
    }
    EXPECT_EQ(DictationCommandWire::option(DictationCommand::toggle), QStringLiteral("--toggle"));
    for (const QByteArray& stranger : {QByteArray("toggle"), QByteArray("toggle now\n"), QByteArray("TOGGLE\n"),
             QByteArray("activate\n"), QByteArray("\n")})
        EXPECT_FALSE(DictationCommandWire::parseRequest(stranger)) << stranger.constData();
    for (const char* option : {"-toggle", "--Toggle", "toggle", "--toggle=1"})
        EXPECT_FALSE(DictationCommandWire::fromOption(QString::fromLatin1(option))) << option;

    for (Kind kind : {Kind::started, Kind::stopped, Kind::stoppedTyped, Kind::stoppedToCard, Kind::stoppedNothing,
             Kind::alreadyListening, Kind::notListening, Kind::failed, Kind::unavailable}) {
        for (const QString& message : {QString(), QStringLiteral("Starting Kiv up — try again in a moment.")}) {
            const DictationCommandAnswer answer{kind, message};
            const QByteArray line = DictationCommandWire::answer(answer);
            EXPECT_EQ(line.count('\n'), 1);
            EXPECT_EQ(DictationCommandWire::parseAnswer(line), answer) << line.constData();
        }
    }
    for (const QByteArray& stranger : {QByteArray(), QByteArray("ok\n"), QByteArray("started"), QByteArray("begun\n")})
        EXPECT_FALSE(DictationCommandWire::parseAnswer(stranger)) << stranger.constData();
}

TEST(SingleInstanceFolderTest, RuntimeFolderOrPrivateCacheFolder)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance::defaultFolder(), QString::fromUtf8(runtime));
    qunsetenv("XDG_RUNTIME_DIR");
    const QString fallback = SingleInstance::defaultFolder();
    // A runtime folder anyone can write to (where another user could put a socket of theirs).
    QTemporaryDir open;
    ASSERT_TRUE(QFile::setPermissions(open.path(), QFileDevice::Permissions(0x7777)));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(open.path()));
    const QString instead = SingleInstance::defaultFolder();
    qputenv("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(fallback, qEnvironmentVariable("XDG_CACHE_HOME") + "/Kiv");
    EXPECT_EQ(QFileInfo(fallback).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
    EXPECT_EQ(instead, fallback);
}

// Only a folder of this user that nobody else may write to holds the socket.
TEST(SingleInstanceFolderTest, OnlyAFolderOfOursThatNobodyElseWritesToIsPrivate)
{
    const uint us = 1000, other = 1001;
    const struct {
        uint owner;
        uint mode;
        bool isPrivate;
    } cases[] = {
        {us, 040700, true},
        {us, 040755, true},
        {us, 040500, true},
        {us, 040770, false},
        {us, 040777, false},
        {us, 041777, false},  // sticky, like /tmp: others still add their own files
        {us, 040702, false},
        {other, 040700, false},
        {0, 040700, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SingleInstance::folderIsPrivate(c.owner, c.mode, us), c.isPrivate) << c.owner << " " << std::oct << c.mode;
}

// The peer of a local socket is asked who it runs as; a descriptor that is no socket is nobody.
TEST(SingleInstanceFolderTest, APeerIsTrustedOnlyWhenItRunsAsThisUser)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(SingleInstance::peerIsThisUser(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    EXPECT_FALSE(SingleInstance::peerIsThisUser(pipeEnds[0]));
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    if (::getuid() != 0)
        return;
    // As root, a peer of another user can be made: a child that connects as nobody.
    QTemporaryDir dir(QStringLiteral("/tmp/kiv-peer-XXXXXX"));
    QLocalServer server;
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7755)));
    ASSERT_TRUE(server.listen(dir.path() + "/peer.socket"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(dir.path() + "/peer.socket");
    std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? (::pause(), 0) : 3);
    }
    ASSERT_GT(child, 0);
    const bool connected = server.waitForNewConnection(10000);
    QLocalSocket* peer = server.nextPendingConnection();
    const bool trusted = peer && SingleInstance::peerIsThisUser(int(peer->socketDescriptor()));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(connected);
    EXPECT_FALSE(trusted);
}

}  // namespace
