#include "core/CheckedFolders.h"

#include "core/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <mutex>

namespace {

// Every file of the folder with its size and times; a rewrite, a replacement or a new file
// changes it.
QString stamp(const QString& folder)
{
    QString out;
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo& file : files) {
        out += file.fileName() + QLatin1Char('\t') + QString::number(file.size()) + QLatin1Char('\t')
            + QString::number(file.lastModified().toMSecsSinceEpoch()) + QLatin1Char('\t')
            + QString::number(file.metadataChangeTime().toMSecsSinceEpoch()) + QLatin1Char('\n');
    }
    return out;
}

struct Verdict {
    QString stamp;
    std::optional<QString> problem;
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
    const QString now = stamp(folder);
    // Held through the check: two askers of one folder share one run and one log line.
    std::lock_guard guard(lock());
    const auto found = verdicts().constFind(folder);
    if (found != verdicts().constEnd() && found->stamp == now)
        return found->problem;
    Verdict verdict{now, check(folder)};
    if (verdict.problem)
        Log::line(QStringLiteral("%1: the model in %2 cannot be loaded (%3); it does not count as installed")
                      .arg(who, QDir::toNativeSeparators(folder), *verdict.problem));
    verdicts().insert(folder, verdict);
    return verdict.problem;
}

std::optional<std::optional<QString>> known(const QString& folder)
{
    const QString now = stamp(folder);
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
