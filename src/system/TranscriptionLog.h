#pragma once

#include "system/TranscriptionLogEntry.h"

#include <QList>
#include <QString>

// The history of the last dictations, newest first, kept in "transcription-log.json" in the app's
// data folder. Main thread only. Nothing in it leaves the machine.
class TranscriptionLog {
public:
    static constexpr int capacity = 200;
    static constexpr const char* fileName = "transcription-log.json";

    // The process-wide log; its first use loads the file.
    static TranscriptionLog& shared();

    // A log kept in the given file (loaded now).
    explicit TranscriptionLog(const QString& filePath);

    const QList<TranscriptionLogEntry>& entries() const { return m_entries; }
    // Puts the entry first, keeps the newest `capacity`, saves.
    void append(const TranscriptionLogEntry& entry);
    // What a finished dictation calls: one into a secure field is never logged. True when logged.
    bool logDictation(const TranscriptionLogEntry& entry, bool intoSecureField);
    void clear();

    const QString& filePath() const { return m_filePath; }

private:
    void load();
    void save();

    QString m_filePath;
    QList<TranscriptionLogEntry> m_entries;
    // A file that exists but could not be read is moved aside before our first write replaces it.
    bool m_unreadableFileOnDisk = false;
};
