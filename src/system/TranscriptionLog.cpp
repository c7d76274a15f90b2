#include "system/TranscriptionLog.h"

#include "core/JsonFile.h"
#include "core/Log.h"
#include "core/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

TranscriptionLog& TranscriptionLog::shared()
{
    static TranscriptionLog* instance =
        new TranscriptionLog(Paths::applicationSupport() + QLatin1Char('/') + QLatin1String(fileName));
    return *instance;
}

TranscriptionLog::TranscriptionLog(const QString& filePath)
    : m_filePath(filePath)
{
    load();
}

void TranscriptionLog::load()
{
    Paths::ensurePrivateFolder(QFileInfo(m_filePath).absolutePath());
    if (!QFileInfo(m_filePath).isFile())
        return;
    const std::optional<QJsonDocument> document = JsonFile::read(m_filePath);
    if (!document || !document->isArray()) {
        m_unreadableFileOnDisk = true;
        return;
    }
    // One damaged entry costs that entry, not the other dictations; the file as it was is kept
    // aside before the first write so nothing unreadable is lost.
    const QJsonArray array = document->array();
    QList<TranscriptionLogEntry> decoded;
    decoded.reserve(array.size());
    int skipped = 0;
    for (const QJsonValue& value : array) {
        std::optional<TranscriptionLogEntry> entry =
            value.isObject() ? TranscriptionLogEntry::fromJson(value.toObject()) : std::nullopt;
        if (entry)
            decoded.append(std::move(*entry));
        else
            ++skipped;
    }
    m_entries = std::move(decoded);
    if (skipped > 0) {
        m_unreadableFileOnDisk = true;
        Log::line(QStringLiteral("[KIV] dictation log: %1 unreadable entries skipped").arg(skipped));
    }
}

void TranscriptionLog::save()
{
    if (m_unreadableFileOnDisk) {
        // Numbered copies: an earlier one is never replaced.
        const QString aside = JsonFile::keepAside(m_filePath, m_filePath + QStringLiteral(".bad"));
        if (!aside.isEmpty() || !QFileInfo::exists(m_filePath)) {
            m_unreadableFileOnDisk = false;
            if (!aside.isEmpty())
                Log::line(QStringLiteral("[KIV] dictation log could not be read; kept aside as ") + aside);
        } else {
            return;  // never overwrite what we could not keep
        }
    }
    QJsonArray array;
    for (const TranscriptionLogEntry& entry : m_entries)
        array.append(entry.toJson());
    // A failed write leaves the log working in memory for the rest of the run.
    JsonFile::write(m_filePath, QJsonDocument(array));
}

void TranscriptionLog::append(const TranscriptionLogEntry& entry)
{
    m_entries.prepend(entry);
    if (m_entries.size() > capacity)
        m_entries.resize(capacity);
    save();
}

bool TranscriptionLog::logDictation(const TranscriptionLogEntry& entry, bool intoSecureField)
{
    if (intoSecureField)
        return false;
    append(entry);
    return true;
}

void TranscriptionLog::clear()
{
    m_entries.clear();
    save();
}
