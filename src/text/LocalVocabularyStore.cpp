/*
 * Keeps the learned vocabulary entries in memory and mirrors them to a JSON file that save
 * rewrites whole after each change. Each changing method records the ids it touched in
 * m_changedIds or m_deletedIds and then calls save. save compares a digest of the file with
 * m_diskDigest to notice writes by another process, and merges them through takeEntriesFromDisk
 * before writing. A file that fails to decode is never written over: save first moves it aside,
 * and when that fails it gives up until the next call. The dismissed-seeds file is only read, at
 * construction.
 */
#include "text/LocalVocabularyStore.h"

#include "core/JsonFile.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/ReferenceClock.h"
#include "text/TextKit.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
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
    // The folder is prepared before load and before any later write, and the entries are read at
    // once, so they are ready when the constructor returns.
    Paths::ensurePrivateFolder(folder);
    load();
}

std::optional<QList<VocabularyEntry>> LocalVocabularyStore::decode(const QByteArray& bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Malformed JSON or any top-level value other than an array gives nullopt, which callers treat
    // as unreadable rather than as an empty list.
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    const QJsonArray array = document.array();
    QList<VocabularyEntry> entries;
    entries.reserve(array.size());
    // One bad entry makes the whole file unreadable.
    for (const QJsonValue& value : array) {
        auto entry = VocabularyEntry::fromJson(value);
        if (!entry)
            return std::nullopt;
        entries.append(std::move(*entry));
    }
    return entries;
}

void LocalVocabularyStore::load()
{
    if (QFileInfo::exists(m_fileURL)) {
        const std::optional<QByteArray> bytes = JsonFile::readBytes(m_fileURL);
        // The digest is taken even when decoding fails, so save can tell whether the bad file was
        // later replaced or is still the same one.
        if (bytes)
            m_diskDigest = JsonFile::digest(*bytes);
        // The file itself is kept for the user when it cannot be read.
        if (auto loaded = bytes ? decode(*bytes) : std::nullopt)
            m_entries = std::move(*loaded);
        else
            m_unreadableFileOnDisk = true;
    }

    // The seed list is all or nothing: a missing file, a non-array, or one non-string element
    // leaves m_dismissedSeeds empty.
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
    // QFileInfo::exists follows links, so a dangling symbolic link is not taken as gone and is
    // still moved aside. An empty path back from keepAside means the move failed.
    if (!QFileInfo::exists(m_fileURL) && !QFileInfo(m_fileURL).isSymLink())
        return true;
    // Numbered copies: a second unreadable file must not replace the first one's words.
    return !JsonFile::keepAside(m_fileURL, m_fileURL + asideSuffix).isEmpty();
}

// Another process wrote the file since this store last read or wrote it. The rule: the file's
// entries, in its order, are the base; entries deleted here are dropped from it; entries changed
// here replace the file's entry with the same id; entries changed here that the file lacks go to
// the front, except that a spelling the file already has (ignoring case) stays the file's entry
// and takes the higher confidence and count. Entries not changed here follow the file, so a
// deletion there sticks.
bool LocalVocabularyStore::takeEntriesFromDisk(const QByteArray& bytes)
{
    // An undecodable file leaves m_entries untouched and sets the flag, so save moves the file
    // aside before it writes.
    std::optional<QList<VocabularyEntry>> disk = decode(bytes);
    if (!disk) {
        m_unreadableFileOnDisk = true;
        return false;
    }
    m_unreadableFileOnDisk = false;
    // The local version of each changed entry, taken from m_entries; when an id repeats, its first
    // occurrence wins.
    QHash<QString, VocabularyEntry> changedHere;
    for (const VocabularyEntry& entry : std::as_const(m_entries)) {
        if (m_changedIds.contains(entry.id) && !changedHere.contains(entry.id))
            changedHere.insert(entry.id, entry);
    }
    QList<VocabularyEntry> merged;
    merged.reserve(disk->size() + changedHere.size());
    QSet<QString> placed;
    // Example: the file has [A, B, C], and here B was changed, C deleted and D added. This loop
    // gives [A, B (local)], and the loop below puts D in front: [D, A, B (local)].
    for (VocabularyEntry& entry : *disk) {
        if (m_deletedIds.contains(entry.id))
            continue;
        if (const auto it = changedHere.constFind(entry.id); it != changedHere.constEnd()) {
            // An id repeated in the file keeps only its first position once the local version
            // replaces it.
            if (placed.contains(entry.id))
                continue;
            placed.insert(entry.id);
            merged.append(*it);
        } else {
            merged.append(std::move(entry));
        }
    }
    QList<VocabularyEntry> front;
    // Changed entries not placed above are missing from the file. They are kept in m_entries order
    // unless the file already has their spelling.
    for (const VocabularyEntry& entry : std::as_const(m_entries)) {
        if (!changedHere.contains(entry.id) || placed.contains(entry.id))
            continue;
        placed.insert(entry.id);
        const QString spelling = TextKit::toLower(entry.corrected);
        const auto same = std::find_if(merged.begin(), merged.end(), [&](const VocabularyEntry& other) {
            return TextKit::toLower(other.corrected) == spelling;
        });
        // Example: a new local 'Foo' with confidence 1 against the file's 'foo' with confidence 2.
        // The file's entry stays with confidence 2, takes the larger count and time, and the local
        // id is dropped.
        if (same == merged.end()) {
            front.append(entry);
            continue;
        }
        same->confidence = std::max(same->confidence, entry.confidence);
        same->timesApplied = std::max(same->timesApplied, entry.timesApplied);
        same->updatedAt = std::max(same->updatedAt, entry.updatedAt);
    }
    merged = front + merged;
    // false here lets callers skip entriesChanged when the merge changed nothing.
    if (merged == m_entries)
        return false;
    m_entries = std::move(merged);
    return true;
}

bool LocalVocabularyStore::save()
{
    bool merged = false;
    const std::optional<QByteArray> onDisk = JsonFile::readBytes(m_fileURL);
    // present also covers a file that exists but could not be read; its digest is then nullopt.
    const bool present = onDisk || QFileInfo::exists(m_fileURL);
    const std::optional<QByteArray> digest = onDisk ? std::optional(JsonFile::digest(*onDisk)) : std::nullopt;
    // A file that appeared, vanished or was rewritten since the last read or write differs in
    // presence or digest. Example: no file at load (no digest) and none now means no merge.
    if (present != m_diskDigest.has_value() || digest != m_diskDigest) {
        m_diskDigest = digest;
        // A file that is present but unreadable cannot be merged and is handled like an
        // undecodable one. A vanished file clears the flag, since there is nothing to keep aside.
        if (onDisk)
            merged = takeEntriesFromDisk(*onDisk);
        else
            m_unreadableFileOnDisk = present;
    }
    // Never write over words that could not be read: keep the old file aside first, and leave it
    // alone (trying again at the next save) when that is not possible.
    if (m_unreadableFileOnDisk) {
        if (!keepUnreadableFileAside()) {
            Log::line(QStringLiteral("[KIV] vocabulary could not be saved — the unreadable vocabulary file could "
                                     "not be kept aside; changes are kept for this session"));
            return merged;
        }
        m_unreadableFileOnDisk = false;
        // After the move there is no file at the path, so the digest is cleared to match.
        m_diskDigest.reset();
    }
    const QByteArray bytes = VocabularyEntry::toJsonText(m_entries);
    QString error;
    // A failed write leaves the file as it was; the entries in memory keep the change.
    if (!JsonFile::writeBytes(m_fileURL, bytes, &error)) {
        Log::line(QStringLiteral("[KIV] vocabulary could not be saved — %1; changes are kept for this session")
                      .arg(error));
        return merged;
    }
    // Recording the digest of this write makes the next save see its own write as unchanged. The
    // pending ids are cleared only on success, so after a failed write a later merge still favours
    // them.
    m_diskDigest = JsonFile::digest(bytes);
    m_changedIds.clear();
    m_deletedIds.clear();
    return merged;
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
    // Matches the corrected spelling ignoring case; the first entry in list order wins.
    const int index = indexOfCorrected(TextKit::toLower(word));
    if (index >= 0) {
        VocabularyEntry& entry = m_entries[index];
        // Confidence rises by one and never ends below 1. Example: 0.3 becomes 1.3, and -2 becomes
        // 1.
        entry.confidence = std::max(1.0, entry.confidence + 1.0);
        entry.timesApplied += 1;
        entry.updatedAt = now;
        m_changedIds.insert(entry.id);
        // Copied before save, because a merge inside save may replace m_entries and leave the
        // reference dangling.
        const VocabularyEntry result = entry;
        save();
        emit entriesChanged();
        return result;
    }

    VocabularyEntry entry;
    // A fresh random id, in uppercase and without braces.
    entry.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    entry.original = word;
    entry.corrected = word;
    // An empty replacing leaves context and misheard as default-constructed.
    if (!replacing.isEmpty()) {
        entry.context = QStringLiteral("instead of ") + replacing;
        entry.misheard = replacing;
    }
    entry.confidence = 1.0;
    entry.timesApplied = 0;
    entry.createdAt = now;
    entry.updatedAt = now;
    entry.source = VocabularyEntry::learnedSource;
    // Prepended, so the newest learned entry comes first.
    m_entries.prepend(entry);
    m_changedIds.insert(entry.id);
    save();
    emit entriesChanged();
    return entry;
}

void LocalVocabularyStore::deleteEntry(const QString& id)
{
    // m_deletedIds makes a merge drop the file's copy too. Removing the id from m_changedIds keeps
    // an old local change from being counted.
    const qsizetype removed = m_entries.removeIf([&id](const VocabularyEntry& entry) { return entry.id == id; });
    m_changedIds.remove(id);
    m_deletedIds.insert(id);
    const bool merged = save();
    // Also emits when nothing matched here but the merge brought in changes from the file.
    if (removed > 0 || merged)
        emit entriesChanged();
}

QHash<QString, QString> LocalVocabularyStore::confidentHints() const
{
    QHash<QString, QString> hints;
    // A later entry with the same lowercased original replaces an earlier one, so among duplicates
    // the one nearest the end wins.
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
        // The negated comparison also skips a NaN confidence.
        if (!(entry.confidence >= threshold) || !entry.misheard)
            continue;
        const QString misheard = TextKit::trimmed(*entry.misheard, TextKit::isSpaceOrTab);
        if (misheard.isEmpty())
            continue;
        const QString key = TextKit::toLower(misheard);
        // A misheard word equal to its own spelling, ignoring case, would map a word to itself, so
        // it is left out.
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
        // Only seed entries (not learned) below confidence 1 qualify, and the negated test also
        // excludes NaN. Example: a seed 'Qt' at 0.5 becomes 1.0 with one more application. Only
        // the first match changes, and the method then returns.
        if (entry.isLearned() || !(entry.confidence < 1.0) || TextKit::toLower(entry.corrected) != lowercasedTerm)
            continue;
        entry.confidence = 1.0;
        entry.timesApplied += 1;
        entry.updatedAt = ReferenceClock::now();
        m_changedIds.insert(entry.id);
        save();
        emit entriesChanged();
        return;
    }
}
