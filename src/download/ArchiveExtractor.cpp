/*
 * Unpacks ZIP archives through libarchive's reader and disk writer, one entry at a time.
 * extractZip creates and resolves the destination. unpackInto checks each entry's name, type and
 * size, writes it below that resolved root with owner-only permissions, and counts the bytes
 * actually written against the limit. It also records the first missing path component of each
 * entry, so that on any failure extractZip removes exactly what this run added, or the whole
 * destination when it was new.
 */
#include "download/ArchiveExtractor.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace {

// Deleters for unique_ptr, so that every early return frees the libarchive handles.
struct ReadCloser {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteCloser {
    void operator()(archive* handle) const { archive_write_free(handle); }
};

// Falls back when libarchive gives no text, or only blanks.
QString archiveError(archive* handle, const char* fallback)
{
    const char* text = archive_error_string(handle);
    const QString message = QString::fromUtf8(text ? text : fallback).trimmed();
    return message.isEmpty() ? QString::fromUtf8(fallback) : message;
}

// Prefers the UTF-8 name, else decodes the raw bytes in the local 8-bit encoding. When neither
// exists the name is empty, which isSafeEntryName rejects.
QString entryName(archive_entry* entry)
{
    if (const char* utf8 = archive_entry_pathname_utf8(entry))
        return QString::fromUtf8(utf8);
    if (const char* raw = archive_entry_pathname(entry))
        return QString::fromLocal8Bit(raw);
    return {};
}

// Removes "." and empty parts ("./a//b" is "a/b"); assumes isSafeEntryName.
QString normalisedName(const QString& name)
{
    QStringList parts;
    for (const QString& part : name.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (part != QLatin1String("."))
            parts.append(part);
    return parts.join(QLatin1Char('/'));
}

}  // namespace

bool ArchiveExtractor::isSafeEntryName(const QString& name)
{
    // Rejects empty, absolute and NUL-bearing names before checking each part; "a/../b" fails even
    // though it would stay inside.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QChar(u'\0')))
        return false;
    for (const QString& part : name.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (part == QLatin1String(".."))
            return false;
    // Names made only of "." and slashes, such as "./" or "//", normalise to nothing and would
    // name the root itself.
    return !normalisedName(name).isEmpty();
}

namespace {

// Unpacks into root, which exists; collects in created the paths it made that were not there.
std::optional<QString> unpackInto(const QString& archivePath, const QString& root,
                                  const ArchiveExtractor::Limits& limits, QSet<QString>& created)
{
    std::unique_ptr<archive, ReadCloser> reader(archive_read_new());
    std::unique_ptr<archive, WriteCloser> writer(archive_write_disk_new());
    if (!reader || !writer)
        return QStringLiteral("out of memory");
    archive_read_support_format_zip(reader.get());
    // Times are kept from the archive. The SECURE flags make the writer refuse ".." and writing
    // through symbolic links, in addition to the name checks below.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT
                                                     | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), 64 * 1024)
        != ARCHIVE_OK)
        return archiveError(reader.get(), "cannot open the archive");

    qint64 total = 0;
    int entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // Codes below ARCHIVE_WARN are failures; a header warning is let through.
        if (status < ARCHIVE_WARN)
            return archiveError(reader.get(), "damaged archive");
        // Counted before any other check, so with the default limit the 10001st entry fails.
        if (++entries > limits.maxEntries)
            return QStringLiteral("archive holds more than %1 entries").arg(limits.maxEntries);

        const QString name = entryName(entry);
        if (!ArchiveExtractor::isSafeEntryName(name))
            return QStringLiteral("unsafe path in archive: %1").arg(name);
        const auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
            return QStringLiteral("archive entry is not a plain file or folder: %1").arg(name);
        const bool sizeKnown = archive_entry_size_is_set(entry);
        const qint64 declared = sizeKnown ? qint64(archive_entry_size(entry)) : -1;
        // Written as a subtraction so that total + declared cannot overflow. With 6 GiB allowed
        // and 5 GiB already unpacked, an entry declaring 2 GiB is refused before any of it is
        // written.
        if (sizeKnown && (declared < 0 || declared > limits.maxTotalBytes - total))
            return QStringLiteral("archive unpacks to more than %1 bytes").arg(limits.maxTotalBytes);

        // The first part of the path that is not there yet is ours, with all below it.
        const QString relative = normalisedName(name);
        // Example: if root holds "model" but not "model/new", the entry "model/new/a.bin" records
        // root/model/new, and removing that takes a.bin with it. An entry whose full path already
        // exists records nothing.
        QString path = root;
        for (const QString& part : relative.split(QLatin1Char('/'))) {
            path += QLatin1Char('/') + part;
            if (!QFileInfo::exists(path)) {
                created.insert(path);
                break;
            }
        }
        // The entry is rewritten to an absolute path under the resolved root, and its archive
        // permissions are replaced by owner-only ones.
        const QByteArray target = QFile::encodeName(root + QLatin1Char('/') + relative);
        archive_entry_set_pathname(entry, target.constData());
        archive_entry_set_perm(entry, type == AE_IFDIR ? 0700 : 0600);
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
            return archiveError(writer.get(), "cannot create an unpacked file");
        // Folders have no data blocks.
        if (type != AE_IFREG)
            continue;

        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        qint64 written = 0;
        for (;;) {
            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF)
                break;
            // A warning here is a checksum that does not match: the bytes are damaged.
            if (read < ARCHIVE_OK)
                return archiveError(reader.get(), "damaged archive");
            // Count what is really unpacked: a declared size may lie.
            total += qint64(size);
            if (total > limits.maxTotalBytes)
                return QStringLiteral("archive unpacks to more than %1 bytes").arg(limits.maxTotalBytes);
            // libarchive reports a failed or short write (a full disk) as a mere warning.
            const la_ssize_t result = archive_write_data_block(writer.get(), block, size, offset);
            if (result < ARCHIVE_OK)
                return archiveError(writer.get(), "cannot write an unpacked file");
            written += qint64(size);
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_OK)
            return archiveError(writer.get(), "cannot finish an unpacked file");
        // The declared size must match what was really written.
        if (sizeKnown && written != declared)
            return QStringLiteral("unpacked %1 bytes of %2 for %3").arg(written).arg(declared).arg(name);
        // Checks the file on disk as well, which catches a short write that the writer let
        // through.
        if (QFileInfo(QFile::decodeName(target)).size() != written)
            return QStringLiteral("cannot write an unpacked file: %1").arg(name);
    }
    if (archive_write_close(writer.get()) < ARCHIVE_OK)
        return archiveError(writer.get(), "cannot finish unpacking");
    return std::nullopt;
}

}  // namespace

std::optional<QString> ArchiveExtractor::extractZip(const QString& archivePath, const QString& destination,
                                                    const Limits& limits)
{
    // Decides the cleanup: a destination made here is removed whole on failure.
    const bool existed = QFileInfo::exists(destination);
    if (!QDir().mkpath(destination))
        return QStringLiteral("cannot create the folder %1").arg(destination);
    // libarchive checks every component it creates for links and "..". It joins names onto the
    // destination as absolute paths, so the destination is resolved first (a link in the user's
    // own folders is fine) and the archive's names are checked by isSafeEntryName.
    const QString root = QFileInfo(destination).canonicalFilePath();
    // canonicalFilePath gives an empty string when the path cannot be resolved.
    if (root.isEmpty())
        return QStringLiteral("cannot resolve the folder %1").arg(destination);

    QSet<QString> created;
    const std::optional<QString> failure = unpackInto(archivePath, root, limits, created);
    if (failure) {
        // A refused archive may have written gigabytes already: none of it stays.
        if (!existed) {
            // Removes the whole new destination, including files from entries that were unpacked
            // successfully.
            QDir(root).removeRecursively();
        } else {
            for (const QString& path : std::as_const(created)) {
                const QFileInfo info(path);
                // A link is removed as a link and is never followed into what it points at.
                if (info.isDir() && !info.isSymLink())
                    QDir(path).removeRecursively();
                else
                    QFile::remove(path);
            }
        }
    }
    return failure;
}
