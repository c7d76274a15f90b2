#pragma once

#include "text/VocabularyEntry.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <optional>

// The learned spellings, in memory and in "vocabulary.json" in the app's data folder. Used on the
// main thread only. The file is read at creation and rewritten whole after every change; when
// another process rewrote it meanwhile, its entries are merged in first. No operation fails
// visibly: a failed write keeps the change in memory and logs one line.
class LocalVocabularyStore final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<VocabularyEntry> entries READ entries NOTIFY entriesChanged)

public:
    // The process-wide store over Paths::applicationSupport(), created on first use.
    static LocalVocabularyStore& shared();

    // A store over "vocabulary.json" and "vocab-dismissed.json" in folder (created when missing).
    explicit LocalVocabularyStore(const QString& folder, QObject* parent = nullptr);

    // Newest learned entry first.
    const QList<VocabularyEntry>& entries() const { return m_entries; }
    // Local file paths.
    QString fileURL() const { return m_fileURL; }
    QString dismissedURL() const { return m_dismissedURL; }
    // Loaded from "vocab-dismissed.json" at start; nothing else uses it yet.
    const QSet<QString>& dismissedSeeds() const { return m_dismissedSeeds; }

    // Learns a spelling. An entry with the same spelling (ignoring case) gains confidence and keeps
    // its place and spelling; otherwise a new entry goes to the front. Returns the resulting entry.
    VocabularyEntry savePreferred(const QString& word, const QString& replacing);
    // Removes every entry with this id; the file is rewritten even when none matched.
    void deleteEntry(const QString& id);
    // Lowercased original -> corrected, for entries with confidence of at least 1.
    QHash<QString, QString> confidentHints() const;
    // Lowercased, trimmed misheard word -> corrected, for entries at or above the threshold.
    static QHash<QString, QString> replacements(const QList<VocabularyEntry>& entries, double threshold);
    // Raises the first seed entry below full confidence whose spelling is term (ignoring case).
    void promote(const QString& term);

signals:
    void entriesChanged();

private:
    void load();
    // True when entries written by another process changed the list.
    bool save();
    bool keepUnreadableFileAside();
    bool takeEntriesFromDisk(const QByteArray& bytes);
    static std::optional<QList<VocabularyEntry>> decode(const QByteArray& bytes);
    int indexOfCorrected(const QString& lowercasedWord) const;

    QList<VocabularyEntry> m_entries;
    QString m_fileURL;
    QSet<QString> m_dismissedSeeds;
    QString m_dismissedURL;
    // The file existed but could not be decoded: it is moved aside before the first write.
    bool m_unreadableFileOnDisk = false;
    // Fingerprint of the file as last read or written; none when there was no file.
    std::optional<QByteArray> m_diskDigest;
    // Ids this store changed or deleted since its last successful write.
    QSet<QString> m_changedIds;
    QSet<QString> m_deletedIds;
};
