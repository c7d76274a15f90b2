#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

// One Kiv per user session. Two processes would each rewrite the settings and vocabulary files
// from memory and lose each other's changes, so a later start only asks the running one to come
// forward and ends. A lock file decides which process runs; a local socket beside it carries the
// request. Both live in a folder only the user can reach.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // folder holds "kiv.lock" and "kiv.socket"; empty means defaultFolder().
    explicit SingleInstance(const QString& folder = QString(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR, or the private folder "Kiv" in the cache folder when it is unset.
    static QString defaultFolder();

    // Takes the lock and listens for later starts: true, this process runs. When another live
    // process holds the lock, asks it to come forward and answers false: this process should end.
    // A lock left by a process that died is taken over, and so is its socket.
    bool claim();

    bool isPrimary() const { return m_primary; }
    QString lockPath() const;
    QString socketPath() const;

signals:
    // A later start asked this instance to come forward.
    void activationRequested();

private:
    bool handOver();
    void listen();
    void serve(QLocalSocket* socket);

    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
    bool m_primary = false;
};
