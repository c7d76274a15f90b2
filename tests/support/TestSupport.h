#pragma once

#include <QString>
#include <QStringList>

// Helpers shared by the test binaries.
namespace TestSupport {

// Clears the standard settings store (file and memory) so a test starts from nothing.
void resetDefaults();

// The synthetic checkpoints in the repository (tools/make-whisper-fixtures.py and
// tools/make-lm-fixtures.py): "tiny-en-f16" and "tiny-multi-bf16" of Whisper, "qwen2-tiny" and
// "qwen3-tiny" of the language models. They load, as an installed model must.
QString whisperCheckpoint(const QString& name = QStringLiteral("tiny-en-f16"));
QString languageModelCheckpoint(const QString& name = QStringLiteral("qwen2-tiny"));
// Copies the files of folder `from` (not its subfolders) into `to`, made if missing.
bool copyFiles(const QString& from, const QString& to);

// Puts this binary's own windows and clipboard on the X server of DISPLAY instead of offscreen.
// Called before main by the binaries kiv_test builds ON_TEST_DISPLAY (cmake/KivTargets.cmake), so
// that they run alike from CTest and by hand under tools/with-test-services.sh. Returns true.
bool keepTestDisplay();

// Captures log lines for the lifetime of the object.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString& fragment) const;

private:
    struct State;
    State* m_state;
};

// The writer processes that clipboard transfers handed on went to, as the log names them, once
// each.
QList<qint64> writerProcesses(const LogCapture& log);
// The bytes of the files in memory (memfds) a process holds open or mapped, each counted once;
// adds how many there are to `files`.
qint64 bytesInMemoryFiles(qint64 pid, int* files = nullptr);

// Makes this process's file writes fail past limitBytes, as they do on a full disk, for the
// lifetime of the object (the kernel's file-size limit; the signal it raises is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(qint64 limitBytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct State;
    State* m_state;
};

// A folder of the process's own data that a test fills (installed models, a download cache):
// empty when the object is made and gone when it goes, so the next test, or the same one
// repeated, does not find what this one left there.
class ScopedEmptyFolder {
public:
    explicit ScopedEmptyFolder(QString path);
    ~ScopedEmptyFolder();
    ScopedEmptyFolder(const ScopedEmptyFolder&) = delete;
    ScopedEmptyFolder& operator=(const ScopedEmptyFolder&) = delete;

private:
    QString m_path;
};

}  // namespace TestSupport
