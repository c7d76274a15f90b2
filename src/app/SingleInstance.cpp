#include "app/SingleInstance.h"

#include "core/LockFileOwner.h"
#include "core/Log.h"
#include "core/Paths.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
const QByteArray activateMessage = QByteArrayLiteral("activate\n");
const QByteArray acknowledgement = QByteArrayLiteral("ok\n");
// What a later start hears from an instance that is ending: nothing will come forward.
const QByteArray endingMessage = QByteArrayLiteral("ending\n");
// A request is one short line; anything longer is not ours.
constexpr qint64 maximumRequest = 64;
// An answer carries at most a sentence of the card's.
constexpr qint64 maximumAnswer = 1024;
constexpr int answerTimeoutMs = 3000;
constexpr int connectAttempts = 20;
constexpr int connectRetryMs = 100;
// After its deadline a command line calls the command off, then waits this long for an answer
// the running Kiv may have sent before it heard.
constexpr int withdrawalGraceMs = 1000;

// Whether the other end has stopped sending: a command line that gave up on its answer.
bool peerHasHungUp(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Answers each connection to `listening` with what an ending instance says, until `stop` is
// readable.
void answerWhileEnding(int listening, int stop)
{
    for (;;) {
        pollfd fds[2] = {{listening, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        const int peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            continue;
        QByteArray request;
        if (SingleInstance::peerIsThisUser(peer)) {
            char buffer[maximumRequest + 1];
            pollfd readable{peer, POLLIN, 0};
            while (!request.contains('\n') && request.size() <= maximumRequest && ::poll(&readable, 1, answerTimeoutMs) > 0) {
                const ssize_t got = ::read(peer, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, got);
            }
        }
        QByteArray answer;
        if (request == activateMessage)
            answer = endingMessage;
        else if (DictationCommandWire::parseRequest(request))
            answer = DictationCommandWire::answer({DictationCommandAnswer::Kind::unavailable, QStringLiteral("Kiv is ending")});
        if (!answer.isEmpty())
            ::send(peer, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
        ::close(peer);
    }
}
}  // namespace

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent)
    , m_folder(folder.isEmpty() ? defaultFolder() : folder)
{
}

SingleInstance::~SingleInstance()
{
    // The server removes its socket file when it closes; the lock file goes with the lock.
    if (m_server)
        m_server->close();
    if (m_endingThread.joinable()) {
        const char stop = 0;
        [[maybe_unused]] const ssize_t written = ::write(m_endingStop[1], &stop, 1);
        m_endingThread.join();
        ::unlink(QFile::encodeName(socketPath()).constData());
    }
    for (const int fd : {m_endingSocket, m_endingStop[0], m_endingStop[1]})
        if (fd >= 0)
            ::close(fd);
}

void SingleInstance::beginEnding()
{
    m_commandHandler = {};
    if (!m_server || m_endingThread.joinable())
        return;
    // The event loop serves no socket any more: a socket of our own, answered on a thread, takes
    // the server's place. Until it listens, a later start retries, since we still hold the lock.
    delete m_server;
    m_server = nullptr;
    const QByteArray path = QFile::encodeName(socketPath());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    m_endingSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.constData());
    if (m_endingSocket < 0 || ::bind(m_endingSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::chmod(path.constData(), S_IRUSR | S_IWUSR) != 0 || ::listen(m_endingSocket, 8) != 0
        || ::pipe2(m_endingStop, O_CLOEXEC) != 0)
        return;
    m_endingThread = std::thread(answerWhileEnding, m_endingSocket, m_endingStop[0]);
}

bool SingleInstance::folderIsPrivate(uint ownerId, uint mode, uint userId)
{
    // Nobody else may add or replace a file in it; a sticky bit does not keep out new ones.
    return ownerId == userId && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool SingleInstance::peerIsThisUser(int socketDescriptor)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return false;
    return peer.uid == ::getuid();
}

QString SingleInstance::defaultFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat info {};
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && ::stat(QFile::encodeName(runtime).constData(), &info) == 0
        && S_ISDIR(info.st_mode)) {
        if (folderIsPrivate(info.st_uid, info.st_mode, ::getuid()))
            return QDir::cleanPath(runtime);
        static bool logged = false;
        if (!logged)
            Log::line(QStringLiteral("[KIV] %1 is not this user's alone; the single-instance socket goes elsewhere").arg(runtime));
        logged = true;
    }
    const QString folder = Paths::caches() + QStringLiteral("/Kiv");
    Paths::ensurePrivateFolder(folder);
    return folder;
}

QString SingleInstance::lockPath() const { return m_folder + QStringLiteral("/kiv.lock"); }

QString SingleInstance::socketPath() const { return m_folder + QStringLiteral("/kiv.socket"); }

bool SingleInstance::claim()
{
    if (m_primary)
        return true;
    const bool leftBehind = QFileInfo::exists(lockPath());
    m_lock = std::make_unique<QLockFile>(lockPath());
    // Kiv runs for days: only a dead owner makes the lock stale, never its age.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0)) {
        if (leftBehind)
            Log::line(QStringLiteral("[KIV] took over the lock of a Kiv that is no longer running"));
        m_primary = true;
        listen();
        return true;
    }
    // An empty or garbled lock file names no owner, so QLockFile never calls it stale: it is
    // taken over when no running process holds it.
    if (m_lock->error() == QLockFile::LockFailedError && LockFileOwner::isUnowned(*m_lock)
        && m_lock->removeStaleLockFile() && m_lock->tryLock(0)) {
        Log::line(QStringLiteral("[KIV] took over the lock %1, which names no owner and no running Kiv holds")
                      .arg(lockPath()));
        m_primary = true;
        listen();
        return true;
    }
    if (m_lock->error() != QLockFile::LockFailedError) {
        // Without a usable lock there is no way to tell; running beats refusing to start.
        Log::line(QStringLiteral("[KIV] could not take the single-instance lock %1; starting anyway").arg(lockPath()));
        m_lock.reset();
        m_primary = true;
        return true;
    }
    m_lock.reset();
    switch (handOver()) {
    case HandOver::cameForward:
        Log::line(QStringLiteral("[KIV] Kiv is already running; asked it to come forward"));
        break;
    case HandOver::ending:
        Log::line(QStringLiteral("[KIV] Kiv is ending; start it again once it has ended"));
        break;
    case HandOver::noAnswer:
        Log::line(QStringLiteral("[KIV] Kiv is already running but did not answer"));
        break;
    }
    return false;
}

SingleInstance::HandOver SingleInstance::handOver()
{
    QLocalSocket socket;
    // The running instance may hold the lock a moment before it listens.
    for (int attempt = 0; attempt < connectAttempts; ++attempt) {
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(answerTimeoutMs))
            break;
        QThread::msleep(connectRetryMs);
    }
    if (socket.state() != QLocalSocket::ConnectedState)
        return HandOver::noAnswer;
    if (!peerIsThisUser(int(socket.socketDescriptor()))) {
        Log::line(QStringLiteral("[KIV] the socket %1 belongs to another user; not asked").arg(socketPath()));
        return HandOver::noAnswer;
    }
    socket.write(activateMessage);
    if (!socket.waitForBytesWritten(answerTimeoutMs))
        return HandOver::noAnswer;
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() < maximumRequest && socket.waitForReadyRead(answerTimeoutMs))
        answer += socket.readAll();
    socket.disconnectFromServer();
    if (answer == acknowledgement)
        return HandOver::cameForward;
    return answer == endingMessage ? HandOver::ending : HandOver::noAnswer;
}

void SingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file here is a dead instance's.
    QLocalServer::removeServer(socketPath());
    if (!m_server->listen(socketPath())) {
        Log::line(QStringLiteral("[KIV] later starts cannot reach this instance — %1").arg(m_server->errorString()));
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection())
            serve(socket);
    });
}

void SingleInstance::serve(QLocalSocket* socket)
{
    if (!peerIsThisUser(int(socket->socketDescriptor()))) {
        Log::line(QStringLiteral("[KIV] refused a connection from another user"));
        socket->abort();
        socket->deleteLater();
        return;
    }
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A peer that says nothing is not left holding a connection.
    auto* silence = new QTimer(socket);
    silence->setSingleShot(true);
    connect(silence, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    silence->start(answerTimeoutMs);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, silence] {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > maximumRequest) {
                socket->abort();
                socket->deleteLater();
            }
            return;
        }
        const QByteArray request = socket->readLine(maximumRequest + 1);
        if (request == activateMessage) {
            socket->write(acknowledgement);
            socket->flush();
            socket->disconnectFromServer();
            emit activationRequested();
            return;
        }
        const std::optional<DictationCommand> command = DictationCommandWire::parseRequest(request);
        if (!command) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        // Its sender gave up waiting (this thread was busy) and said so: it reported that the
        // command was not carried out, so it is not.
        if (peerHasHungUp(int(socket->socketDescriptor())) || socket->state() != QLocalSocket::ConnectedState) {
            Log::line(QStringLiteral("[KIV] %1 came after its sender had stopped waiting; not carried out")
                          .arg(DictationCommandWire::option(*command)));
            socket->abort();
            socket->deleteLater();
            return;
        }
        // The answer may wait for the dictation to end; the command line bounds its own wait.
        silence->stop();
        disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
        QPointer<QLocalSocket> peer(socket);
        Reply reply = [peer](const DictationCommandAnswer& answer) {
            if (!peer || peer->state() != QLocalSocket::ConnectedState)
                return;
            peer->write(DictationCommandWire::answer(answer));
            peer->flush();
            peer->disconnectFromServer();
        };
        if (m_commandHandler)
            m_commandHandler(*command, std::move(reply));
        else
            reply({DictationCommandAnswer::Kind::unavailable, QStringLiteral("Kiv is still starting")});
    });
}

bool SingleInstance::lockOwnerIsAlive() const
{
    QLockFile lock(lockPath());
    qint64 pid = 0;
    QString host, application;
    if (!lock.getLockInfo(&pid, &host, &application) || pid <= 0)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

SingleInstance::CommandResult SingleInstance::sendCommand(DictationCommand command, int timeoutMs) const
{
    CommandResult result;
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(int(std::max<qint64>(1, deadline.remainingTime()))))
            break;
        // No socket, or nobody behind it: a Kiv that holds the lock is still on its way up.
        if (!lockOwnerIsAlive())
            return result;
        result.status = CommandResult::Status::noAnswer;
        if (deadline.hasExpired())
            return result;
        QThread::msleep(connectRetryMs);
    }
    result.status = CommandResult::Status::noAnswer;
    if (!peerIsThisUser(int(socket.socketDescriptor()))) {
        Log::line(QStringLiteral("[KIV] the socket %1 belongs to another user; not sent").arg(socketPath()));
        return result;
    }
    socket.write(DictationCommandWire::request(command));
    if (!socket.waitForBytesWritten(int(std::max<qint64>(1, deadline.remainingTime()))))
        return result;
    QByteArray line;
    auto readAnswer = [&](const QDeadlineTimer& until) {
        while (!line.contains('\n') && line.size() < maximumAnswer && !until.hasExpired()
            && socket.waitForReadyRead(int(std::max<qint64>(1, until.remainingTime()))))
            line += socket.readAll();
    };
    readAnswer(deadline);
    if (!line.contains('\n') && socket.state() == QLocalSocket::ConnectedState) {
        // Called off: the running Kiv does not carry out a command whose sender has stopped
        // sending. One it began before it heard is still answered, and reported as such.
        ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
        readAnswer(QDeadlineTimer(withdrawalGraceMs));
    }
    socket.disconnectFromServer();
    if (const std::optional<DictationCommandAnswer> answer = DictationCommandWire::parseAnswer(line)) {
        result.status = CommandResult::Status::answered;
        result.answer = *answer;
    }
    return result;
}
