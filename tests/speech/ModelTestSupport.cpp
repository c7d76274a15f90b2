/*
 * Builds zip archives in memory with libarchive and reads and writes the fixture Whisper
 * checkpoint for the model download tests. makeZip writes each entry's header, then its bytes,
 * into one fixed buffer and trims it to the bytes used. modelFiles reads the three checkpoint
 * files through readFile, and writeModelFolder writes them out through writeFile, which creates
 * missing parent folders.
 */
#include "ModelTestSupport.h"

#include <QFile>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace ModelTest {

QByteArray makeZip(const QList<ZipEntry>& entries)
{
    // Pairing the writer with archive_write_free releases it on every early return.
    std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
    archive_write_set_format_zip(writer.get());
    // Large enough for the test archives; libarchive reports the used size.
    QByteArray buffer(4 * 1024 * 1024, '\0');
    size_t used = 0;
    // libarchive keeps used updated with the number of bytes written into buffer so far.
    if (archive_write_open_memory(writer.get(), buffer.data(), size_t(buffer.size()), &used) != ARCHIVE_OK)
        return {};
    for (const ZipEntry& item : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.name.toUtf8().constData());
        switch (item.kind) {
        case ZipEntry::Kind::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_size(entry.get(), item.data.size());
            break;
        case ZipEntry::Kind::folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
            break;
        case ZipEntry::Kind::symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_set_symlink(entry.get(), item.linkTarget.toUtf8().constData());
            break;
        case ZipEntry::Kind::hardlink:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_hardlink(entry.get(), item.linkTarget.toUtf8().constData());
            break;
        }
        // A header that only raises ARCHIVE_WARN is accepted; anything worse abandons the archive
        // and returns an empty array.
        if (archive_write_header(writer.get(), entry.get()) < ARCHIVE_WARN)
            return {};
        // Only regular files get contents; a hardlink is typed AE_IFREG but never gets a size or
        // data.
        if (item.kind == ZipEntry::Kind::file && !item.data.isEmpty())
            archive_write_data(writer.get(), item.data.constData(), size_t(item.data.size()));
    }
    // Closing writes the zip's central directory, so used is final only after this call.
    archive_write_close(writer.get());
    buffer.truncate(qsizetype(used));
    return buffer;
}

QString checkpointFolder()
{
    return QStringLiteral(KIV_TESTS_DIR "/whisper/fixtures/tiny-en-f16");
}

QList<ZipEntry> modelFiles(const QString& prefix)
{
    QList<ZipEntry> files;
    for (const QString& name : {QStringLiteral("config.json"), QStringLiteral("model.safetensors"),
                                QStringLiteral("tokenizer.json")})
        files.append({prefix + name, readFile(checkpointFolder() + QLatin1Char('/') + name)});
    return files;
}

void writeModelFolder(const QString& folder)
{
    // With the default empty prefix the files land directly in folder.
    for (const ZipEntry& entry : modelFiles())
        writeFile(folder + QLatin1Char('/') + entry.name, entry.data);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    // mkpath's result is ignored; a failure shows up as open failing below.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QStringList tempFilesStartingWith(const QString& prefix)
{
    // Hidden and System are included so dot-prefixed leftovers are counted; only bare names come
    // back.
    return QDir(QDir::tempPath()).entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System);
}

}  // namespace ModelTest
