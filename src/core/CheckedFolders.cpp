#include "core/CheckedFolders.h"

#include "core/Log.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <mutex>

namespace {

qint64 nanoseconds(const timespec& t)
{
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Every file of the folder with its identity, size and times; a rewrite, a replacement or a new
// file changes it, unless it happens within the file system's clock tick of the last one.
struct Stamp {
    QString text;
    // Each file's status change time, in ns: every write sets it from the clock, while a
    // modification time is whatever the writer chose (an archive keeps its own, in the future too).
    QList<qint64> changed;

    bool operator==(const Stamp&) const = default;
};

Stamp stamp(const QString& folder)
{
    Stamp out;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& name : names) {
        struct stat info {};
        if (::stat(QFile::encodeName(folder + QLatin1Char('/') + name).constData(), &info) != 0)
            continue;
        out.text += name + QLatin1Char('\t') + QString::number(info.st_ino) + QLatin1Char('\t')
            + QString::number(info.st_size) + QLatin1Char('\t') + QString::number(nanoseconds(info.st_mtim))
            + QLatin1Char('\t') + QString::number(nanoseconds(info.st_ctim)) + QLatin1Char('\n');
        out.changed.append(nanoseconds(info.st_ctim));
    }
    return out;
}

// File times come from a coarse clock (a scheduler tick, several ms): a file rewritten in place
// with the same size within one tick of an earlier write keeps its stamp. A verdict on files that
// changed that close to the check is not kept for them: the next asker checks again.
constexpr qint64 clockTick = 100'000'000;

qint64 wallClockNow()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

// Whether a write after a check made at checkedAt would give some file a new stamp. A change time
// ahead of the clock (the clock was set back since) cannot come again from a write made now.
bool settledAt(const Stamp& stamp, qint64 checkedAt)
{
    return std::all_of(stamp.changed.cbegin(), stamp.changed.cend(), [&](qint64 changed) {
        return changed < checkedAt - clockTick || changed > checkedAt + clockTick;
    });
}

struct Verdict {
    Stamp stamp;
    std::optional<QString> problem;
    bool settled = false;  // no file changed within a tick of the check
};

std::mutex& lock()
{
    static std::mutex m;
    return m;
}

QHash<QString, Verdict>& verdicts()
{
    static QHash<QString, Verdict> v;
    return v;
}

}  // namespace

namespace CheckedFolders {

std::optional<QString> problem(const QString& who, const QString& folder, const Check& check)
{
    // Held through the check: two askers of one folder share one run and one log line. The
    // files are stamped under it too: an asker that stamped them before waiting for another's
    // check would file its verdict, on the files as they are, under a stamp they no longer have.
    std::lock_guard guard(lock());
    const Stamp now = stamp(folder);
    const auto found = verdicts().constFind(folder);
    const bool sameFiles = found != verdicts().constEnd() && found->stamp == now;
    if (sameFiles && found->settled)
        return found->problem;
    const qint64 checkedAt = wallClockNow();
    Verdict verdict{now, check(folder), settledAt(now, checkedAt)};
    if (verdict.problem && !(sameFiles && found->problem == verdict.problem))
        Log::line(QStringLiteral("%1: the model in %2 cannot be loaded (%3); it does not count as installed")
                      .arg(who, QDir::toNativeSeparators(folder), *verdict.problem));
    verdicts().insert(folder, verdict);
    return verdict.problem;
}

std::optional<std::optional<QString>> known(const QString& folder)
{
    const Stamp now = stamp(folder);
    std::unique_lock guard(lock(), std::try_to_lock);
    if (!guard.owns_lock())
        return std::nullopt;
    const auto found = verdicts().constFind(folder);
    if (found == verdicts().constEnd() || found->stamp != now)
        return std::nullopt;
    return found->problem;
}

void forget()
{
    std::lock_guard guard(lock());
    verdicts().clear();
}

}  // namespace CheckedFolders
