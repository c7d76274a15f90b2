#include "text/LocalVocabularyStore.h"

#include "core/JsonFile.h"
#include "core/Paths.h"
#include "core/ReferenceClock.h"
#include "text/TextKit.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QUuid>

#include <algorithm>

namespace {
const QString fileName = QStringLiteral("vocabulary.json");
const QString dismissedFileName = QStringLiteral("vocab-dismissed.json");
const QString asideSuffix = QStringLiteral(".bad");
}  // namespace

LocalVocabularyStore& LocalVocabularyStore::shared()
{
    // Lives for the whole process; never released.
    static LocalVocabularyStore* const store = new LocalVocabularyStore(Paths::applicationSupport());
    return *store;
}

LocalVocabularyStore::LocalVocabularyStore(const QString& folder, QObject* parent)
    : QObject(parent)
    , m_fileURL(folder + QLatin1Char('/') + fileName)
    , m_dismissedURL(folder + QLatin1Char('/') + dismissedFileName)
{
    Paths::ensurePrivateFolder(folder);
    load();
}

void LocalVocabularyStore::load()
{
    if (QFileInfo::exists(m_fileURL)) {
        QList<VocabularyEntry> loaded;
        bool readable = false;
        if (const auto document = JsonFile::read(m_fileURL); document && document->isArray()) {
            readable = true;
            const QJsonArray array = document->array();
            loaded.reserve(array.size());
            for (const QJsonValue& value : array) {
                auto entry = VocabularyEntry::fromJson(value);
                if (!entry) {
                    readable = false;
                    break;
                }
                loaded.append(std::move(*entry));
            }
        }
        // One bad entry makes the whole file unreadable; the file itself is kept for the user.
        if (readable)
            m_entries = std::move(loaded);
        else
            m_unreadableFileOnDisk = true;
    }

    if (const auto document = JsonFile::read(m_dismissedURL); document && document->isArray()) {
        QSet<QString> seeds;
        bool allStrings = true;
        for (const QJsonValue& value : document->array()) {
            if (!value.isString()) {
                allStrings = false;
                break;
            }
            seeds.insert(value.toString());
        }
        if (allStrings)
            m_dismissedSeeds = std::move(seeds);
    }
}

bool LocalVocabularyStore::keepUnreadableFileAside()
{
    if (!QFileInfo::exists(m_fileURL))
        return true;
    const QString aside = m_fileURL + asideSuffix;
    QFile::remove(aside);
    return QFile::rename(m_fileURL, aside);
}

void LocalVocabularyStore::save()
{
    // Never write over words that could not be read: keep the old file as "vocabulary.json.bad"
    // first, and leave it alone (trying again at the next save) when that is not possible.
    if (m_unreadableFileOnDisk) {
        if (!keepUnreadableFileAside())
            return;
        m_unreadableFileOnDisk = false;
    }
    QJsonArray array;
    for (const VocabularyEntry& entry : std::as_const(m_entries))
        array.append(entry.toJson());
    // A failed write leaves the file as it was; the entries in memory keep the change.
    JsonFile::write(m_fileURL, QJsonDocument(array));
}

int LocalVocabularyStore::indexOfCorrected(const QString& lowercasedWord) const
{
    for (int i = 0; i < m_entries.size(); ++i) {
        if (TextKit::toLower(m_entries[i].corrected) == lowercasedWord)
            return i;
    }
    return -1;
}

VocabularyEntry LocalVocabularyStore::savePreferred(const QString& word, const QString& replacing)
{
    const double now = ReferenceClock::now();
    const int index = indexOfCorrected(TextKit::toLower(word));
    if (index >= 0) {
        VocabularyEntry& entry = m_entries[index];
        entry.confidence = std::max(1.0, entry.confidence + 1.0);
        entry.timesApplied += 1;
        entry.updatedAt = now;
        const VocabularyEntry result = entry;
        save();
        emit entriesChanged();
        return result;
    }

    VocabularyEntry entry;
    entry.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    entry.original = word;
    entry.corrected = word;
    if (!replacing.isEmpty()) {
        entry.context = QStringLiteral("instead of ") + replacing;
        entry.misheard = replacing;
    }
    entry.confidence = 1.0;
    entry.timesApplied = 0;
    entry.createdAt = now;
    entry.updatedAt = now;
    entry.source = VocabularyEntry::learnedSource;
    m_entries.prepend(entry);
    save();
    emit entriesChanged();
    return entry;
}

void LocalVocabularyStore::deleteEntry(const QString& id)
{
    const qsizetype removed = m_entries.removeIf([&id](const VocabularyEntry& entry) { return entry.id == id; });
    save();
    if (removed > 0)
        emit entriesChanged();
}

QHash<QString, QString> LocalVocabularyStore::confidentHints() const
{
    QHash<QString, QString> hints;
    for (const VocabularyEntry& entry : m_entries) {
        if (entry.confidence >= 1.0)
            hints.insert(TextKit::toLower(entry.original), entry.corrected);
    }
    return hints;
}

QHash<QString, QString> LocalVocabularyStore::replacements(const QList<VocabularyEntry>& entries, double threshold)
{
    QHash<QString, QString> map;
    for (const VocabularyEntry& entry : entries) {
        if (!(entry.confidence >= threshold) || !entry.misheard)
            continue;
        const QString misheard = TextKit::trimmed(*entry.misheard, TextKit::isSpaceOrTab);
        if (misheard.isEmpty())
            continue;
        const QString key = TextKit::toLower(misheard);
        if (key == TextKit::toLower(entry.corrected))
            continue;
        map.insert(key, entry.corrected);
    }
    return map;
}

void LocalVocabularyStore::promote(const QString& term)
{
    const QString lowercasedTerm = TextKit::toLower(term);
    for (VocabularyEntry& entry : m_entries) {
        if (entry.isLearned() || !(entry.confidence < 1.0) || TextKit::toLower(entry.corrected) != lowercasedTerm)
            continue;
        entry.confidence = 1.0;
        entry.timesApplied += 1;
        entry.updatedAt = ReferenceClock::now();
        save();
        emit entriesChanged();
        return;
    }
}
