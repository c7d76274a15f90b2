#include "core/LockFileOwner.h"

#include <QFile>
#include <QLockFile>

#include <sys/file.h>

#include <cerrno>

bool LockFileOwner::isUnowned(const QLockFile& lock)
{
    qint64 pid = 0;
    QString host, application;
    if (lock.getLockInfo(&pid, &host, &application))
        return false;
    QFile file(lock.fileName());
    if (!file.open(QIODevice::ReadOnly))
        return false;  // gone meanwhile: the next attempt takes it the usual way
    // A live owner holds this; the probe lets go at once when it gets it.
    const int fd = file.handle();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    ::flock(fd, LOCK_UN);
    return true;
}
