#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// Unpacks a ZIP archive in process with libarchive. Only plain files and folders are accepted:
// links, devices and any entry whose name is absolute or climbs out with ".." fail the whole
// archive, and the unpacked bytes are capped so that a crafted archive cannot fill the disk.
class ArchiveExtractor {
public:
    struct Limits {
        qint64 maxTotalBytes = qint64(6) << 30;  // the largest published model is about 1 GB
        int maxEntries = 10000;
    };

    // Unpacks archivePath into destination (created with its parents). Returns none on success,
    // otherwise a readable reason; a failure removes what it wrote (the destination itself when
    // it did not exist before). A write that fails or falls short fails the archive. Blocks; run
    // it off the main thread.
    static std::optional<QString> extractZip(const QString& archivePath, const QString& destination,
                                             const Limits& limits);
    static std::optional<QString> extractZip(const QString& archivePath, const QString& destination)
    {
        return extractZip(archivePath, destination, Limits());
    }

    // True for a relative name without "..", whose parts are safe to join below a folder.
    static bool isSafeEntryName(const QString& name);
};
