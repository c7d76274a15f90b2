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
    QList<TranscriptionLogEntry> decoded;
    bool ok = document && document->isArray();
    if (ok) {
        const QJsonArray array = document->array();
        decoded.reserve(array.size());
        for (const QJsonValue& value : array) {
            std::optional<TranscriptionLogEntry> entry =
                value.isObject() ? TranscriptionLogEntry::fromJson(value.toObject()) : std::nullopt;
            if (!entry) {
                ok = false;
                break;
            }
            decoded.append(std::move(*entry));
        }
    }
    if (ok)
        m_entries = std::move(decoded);
    else
        m_unreadableFileOnDisk = true;
}

void TranscriptionLog::save()
{
    if (m_unreadableFileOnDisk) {
        const QString aside = m_filePath + QStringLiteral(".bad");
        QFile::remove(aside);
        if (QFile::rename(m_filePath, aside) || !QFileInfo::exists(m_filePath)) {
            m_unreadableFileOnDisk = false;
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
