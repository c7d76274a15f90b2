/*
 * Helpers shared by the tests: settings reset, fixture paths and copies, log capture, and counting
 * a process's memfds from /proc. LogCapture and FileSizeLimit are scoped. Each constructor swaps
 * in a process-wide setting (the log sink, or the file-size limit and the SIGXFSZ handler) and
 * keeps the old one in a heap State. Its destructor puts the old one back, so nested objects
 * unwind in the reverse order they were made.
 */
#include "TestSupport.h"

#include "core/Log.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <csignal>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>
#include <memory>
#include <mutex>

void TestSupport::resetDefaults()
{
    QFile::remove(UserDefaults::standard().path());
    UserDefaults::resetStandardForTesting();
}

QString TestSupport::whisperCheckpoint(const QString& name)
{
    return QStringLiteral(KIV_TESTS_DIR "/whisper/fixtures/") + name;
}

QString TestSupport::languageModelCheckpoint(const QString& name)
{
    return QStringLiteral(KIV_TESTS_DIR "/lm/fixtures/") + name;
}

TestSupport::ScopedEmptyFolder::ScopedEmptyFolder(QString path)
    : m_path(std::move(path))
{
    // Clearing at construction removes what an earlier run left. A folder that does not exist yet
    // is simply nothing to remove.
    QDir(m_path).removeRecursively();
}

TestSupport::ScopedEmptyFolder::~ScopedEmptyFolder() { QDir(m_path).removeRecursively(); }

bool TestSupport::keepTestDisplay()
{
    // The test main goes offscreen all the same when there is no DISPLAY.
    qputenv("KIV_TEST_KEEP_DISPLAY", "1");
    qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}

bool TestSupport::copyFiles(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    const QFileInfoList files = QDir(from).entryInfoList(QDir::Files);
    // An empty or missing source folder counts as failure, so a wrong fixture path shows up
    // instead of copying nothing.
    if (files.isEmpty())
        return false;
    for (const QFileInfo& file : files) {
        const QString target = to + QLatin1Char('/') + file.fileName();
        // QFile::copy does not overwrite an existing file, so an earlier copy is removed first.
        QFile::remove(target);
        if (!QFile::copy(file.filePath(), target))
            return false;
        // Copies keep the fixture's read-only mode; tests damage and delete them.
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner);
    }
    return true;
}

struct TestSupport::LogCapture::State {
    mutable std::mutex mutex;
    QStringList lines;
    std::function<void(const QString&)> previous;
};

TestSupport::LogCapture::LogCapture()
    : m_state(new State)
{
    // The sink captures the State pointer rather than this; the State outlives the sink because
    // the destructor puts the previous sink back before deleting it.
    State* state = m_state;
    state->previous = Log::setSinkForTesting([state](const QString& line) {
        // Lines may come from other threads, so appending and reading share the mutex.
        std::lock_guard lock(state->mutex);
        state->lines.append(line);
    });
}

TestSupport::LogCapture::~LogCapture()
{
    // A capture made meanwhile has put this one back; an enclosing one captures again.
    Log::setSinkForTesting(std::move(m_state->previous));
    delete m_state;
}

QStringList TestSupport::LogCapture::lines() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->lines;
}

bool TestSupport::LogCapture::contains(const QString& fragment) const
{
    // Matches against a copy, so the lock is not held while searching.
    const QStringList all = lines();
    for (const QString& line : all)
        if (line.contains(fragment))
            return true;
    return false;
}

QList<qint64> TestSupport::writerProcesses(const LogCapture& log)
{
    // Matches a line holding, for example, "writer process (pid 4321)"; capture 1 is the pid.
    static const QRegularExpression pidLine(QStringLiteral("writer process \\(pid (\\d+)\\)"));
    QList<qint64> pids;
    for (const QString& line : log.lines()) {
        const QRegularExpressionMatch match = pidLine.match(line);
        // A pid logged more than once is listed once, in order of first appearance.
        if (match.hasMatch() && !pids.contains(match.captured(1).toLongLong()))
            pids.append(match.captured(1).toLongLong());
    }
    return pids;
}

qint64 TestSupport::bytesInMemoryFiles(qint64 pid, int* files)
{
    // By inode: a file both open and mapped is one.
    std::map<qulonglong, qint64> sizes;
    const QString process = QStringLiteral("/proc/%1").arg(pid);
    for (const QString& fd : QDir(process + QStringLiteral("/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QByteArray link = (process + QStringLiteral("/fd/") + fd).toLocal8Bit();
        // readlink does not end its result with a NUL; the zeroed buffer and sizeof - 1 keep it a
        // C string, cut at 255 bytes.
        char target[256] = {};
        struct stat file = {};
        // stat through the link gives the memfd's own inode and size.
        if (::readlink(link.constData(), target, sizeof target - 1) > 0 && std::strncmp(target, "/memfd:", 7) == 0
            && ::stat(link.constData(), &file) == 0)
            sizes[file.st_ino] = std::max<qint64>(sizes[file.st_ino], file.st_size);
    }
    QFile maps(process + QStringLiteral("/maps"));
    if (maps.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : maps.readAll().split('\n')) {
            // start-end perms offset device inode path
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 6 || !fields[5].startsWith("/memfd:"))
                continue;
            const QList<QByteArray> range = fields[0].split('-');
            // Size is end minus start, read in hex: 7f0000001000-7f0000003000 gives 0x2000, or
            // 8192 bytes.
            const qint64 size = qint64(range.value(1).toULongLong(nullptr, 16) - range.value(0).toULongLong(nullptr, 16));
            const qulonglong inode = fields[4].toULongLong();
            // Keeping the largest size per inode counts a memfd once, whether it is seen as a
            // descriptor, as a mapping or as several mappings.
            sizes[inode] = std::max<qint64>(sizes[inode], size);
        }
    }
    qint64 total = 0;
    for (const auto& [inode, size] : sizes)
        total += size;
    // Adds rather than sets, so a caller can sum over several processes.
    if (files)
        *files += int(sizes.size());
    return total;
}

struct TestSupport::FileSizeLimit::State {
    rlimit previousLimit{};
    void (*previousHandler)(int) = SIG_DFL;
};

TestSupport::FileSizeLimit::FileSizeLimit(qint64 limitBytes)
    : m_state(new State)
{
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process. The old handler is kept for the destructor.
    m_state->previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_state->previousLimit);
    rlimit limit = m_state->previousLimit;
    // Only the soft limit changes; the hard limit stays as it was.
    limit.rlim_cur = static_cast<rlim_t>(limitBytes);
    setrlimit(RLIMIT_FSIZE, &limit);
}

TestSupport::FileSizeLimit::~FileSizeLimit()
{
    // The limit comes back before the old handler, so the signal's default action cannot meet the
    // lowered limit.
    setrlimit(RLIMIT_FSIZE, &m_state->previousLimit);
    std::signal(SIGXFSZ, m_state->previousHandler);
    delete m_state;
}
