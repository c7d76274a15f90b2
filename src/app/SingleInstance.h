#pragma once

#include "app/DictationCommand.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <thread>

class QLocalServer;
class QLocalSocket;
class QLockFile;

// One Kiv per user session. Two processes would each rewrite the settings and vocabulary files
// from memory and lose each other's changes, so a later start only asks the running one to come
// forward and ends. A lock file decides which process runs; a local socket beside it carries the
// request. Both live in a folder only the user can reach. The same socket carries the dictation
// commands of `kiv --toggle`, `--start` and `--stop`.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // folder holds "kiv.lock" and "kiv.socket"; empty means defaultFolder().
    explicit SingleInstance(const QString& folder = QString(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR, or the private folder "Kiv" in the cache folder when it is unset or
    // another user could put a socket of theirs in it.
    static QString defaultFolder();
    // Whether a folder with this owner and mode is ours alone to create files in.
    static bool folderIsPrivate(uint ownerId, uint mode, uint userId);
    // Whether the process at the other end of a local socket runs as this user.
    static bool peerIsThisUser(int socketDescriptor);

    // Takes the lock and listens for later starts: true, this process runs. When another live
    // process holds the lock, asks it to come forward and answers false: this process should end.
    // A lock left by a process that died is taken over, and so is its socket.
    bool claim();

    bool isPrimary() const { return m_primary; }

    // Answers the dictation commands that reach this instance, at once or later (a stop answers
    // once its dictation has ended) through reply, on the main thread. Until one is set, a command
    // is answered as failed.
    using Reply = std::function<void(const DictationCommandAnswer&)>;
    using CommandHandler = std::function<void(DictationCommand, Reply reply)>;
    void setCommandHandler(CommandHandler handler) { m_commandHandler = std::move(handler); }
    // For a process that is ending, whose event loop takes nothing in any more: from now on a
    // later start and every command are answered "Kiv is ending", off the event loop, until
    // this object goes. Commands no longer reach the handler.
    void beginEnding();

    // What a command line got from the running Kiv.
    struct CommandResult {
        enum class Status {
            answered,
            notRunning,  // no Kiv holds the lock: nothing was sent
            noAnswer,    // a Kiv holds the lock but did not answer within the time
        };
        Status status = Status::notRunning;
        DictationCommandAnswer answer;
    };
    // Sends one command to the Kiv that runs with this folder; never takes the lock or starts
    // anything. A Kiv that is starting (lock held, not yet listening) is waited for up to
    // timeoutMs, and so is an answer that waits for a dictation to end (the running Kiv bounds
    // that wait well within it).
    CommandResult sendCommand(DictationCommand command, int timeoutMs = 15000) const;
    QString lockPath() const;
    QString socketPath() const;

signals:
    // A later start asked this instance to come forward.
    void activationRequested();

private:
    enum class HandOver { cameForward, ending, noAnswer };
    HandOver handOver();
    bool lockOwnerIsAlive() const;
    void listen();
    void serve(QLocalSocket* socket);

    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
    bool m_primary = false;
    CommandHandler m_commandHandler;
    // While ending: the listening socket, the pipe that stops its thread, and the thread.
    int m_endingSocket = -1;
    int m_endingStop[2] = {-1, -1};
    std::thread m_endingThread;
};
