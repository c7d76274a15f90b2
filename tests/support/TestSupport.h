#pragma once

#include <QString>
#include <QStringList>

// Helpers shared by the test binaries.
namespace TestSupport {

// Clears the standard settings store (file and memory) so a test starts from nothing.
void resetDefaults();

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

}  // namespace TestSupport
