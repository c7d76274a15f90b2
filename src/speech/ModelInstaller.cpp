#include "speech/ModelInstaller.h"

#include "core/JsonFile.h"
#include "core/Paths.h"
#include "download/ArchiveExtractor.h"
#include "download/DownloadError.h"
#include "download/FileDownload.h"
#include "download/HubClient.h"
#include "speech/ModelDownloadProgress.h"
#include "speech/ModelSource.h"
#include "speech/WhisperEngine.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace {

// Deletes whatever is at path (a folder with its contents, a file or a link); errors ignored.
void removeItem(const QString& path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

bool itemExists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The marker's byte count: decimal text with an optional sign, surrounding white space ignored.
std::optional<qint64> readMarker(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(file.readAll());
    if (decoder.hasError())
        return std::nullopt;
    const QString trimmed = text.trimmed();
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    if (!integer.match(trimmed).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

// Runs on scope exit, also when a coroutine ends by throwing.
template <typename Action>
class OnExit {
public:
    explicit OnExit(Action action)
        : m_action(std::move(action))
    {
    }
    ~OnExit() { m_action(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    Action m_action;
};

// Staging folders of the variant that no running install can own any more: the fixed name an
// earlier version used, and folders a crash left behind (unpacking takes seconds, not hours).
void removeStaleStaging(const QString& variant)
{
    const QString prefix = QFileInfo(ModelSource::stagingFolder(variant)).fileName();
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-3600);
    const QFileInfoList items = QDir(ModelSource::installDirectory())
                                    .entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& item : items) {
        const QString name = item.fileName();
        if (name == prefix || (name.startsWith(prefix + QLatin1Char('-')) && item.lastModified().toUTC() < cutoff))
            QDir(item.filePath()).removeRecursively();
    }
}

}  // namespace

// MARK: InstallError

ModelInstaller::InstallError::InstallError(Kind kind, int status, const QString& message, const QString& description)
    : std::runtime_error(description.toStdString())
    , m_kind(kind)
    , m_status(status)
    , m_message(message)
{
}

ModelInstaller::InstallError ModelInstaller::InstallError::download(int status)
{
    return InstallError(Kind::download, status, {},
                        QStringLiteral("Model download failed (HTTP %1).").arg(status));
}

ModelInstaller::InstallError ModelInstaller::InstallError::extract(const QString& message)
{
    return InstallError(Kind::extract, 0, message, QStringLiteral("Could not unpack model: %1.").arg(message));
}

// MARK: DownloadDelegate

ModelInstaller::DownloadDelegate::DownloadDelegate(QString whisperID)
    : m_whisperID(std::move(whisperID))
{
}

QCoro::Task<QString> ModelInstaller::DownloadDelegate::run(QUrl url, CancelToken cancel, qint64 maxBytes)
{
    const FileDownload::Manager manager = FileDownload::makeManager();
    QTemporaryFile part(QDir::tempPath() + QStringLiteral("/kiv-part-XXXXXX"));
    if (!part.open())
        throw DownloadError::file(QStringLiteral("Could not create a temporary file: %1").arg(part.errorString()));
    part.close();

    const QString variant = m_whisperID;
    const auto progress = [variant](qint64 written, qint64 expected) {
        // Without an announced length there is nothing to report.
        if (expected >= 1)
            ModelDownloadProgress::report(variant, double(written) / double(expected));
    };
    FileDownload::Limits limits;
    limits.maxFileSize = maxBytes;
    const FileDownload::Result result =
        co_await FileDownload::get(manager.get(), url, part.fileName(), 0, cancel, progress, limits);
    if (result.status < 200 || result.status > 299)
        throw InstallError::download(result.status);

    const QString destination = QDir::tempPath() + QStringLiteral("/kiv-dl-") + variant + QLatin1Char('-')
        + QFileInfo(part.fileName()).fileName() + QStringLiteral(".zip");
    removeItem(destination);
    if (!QFile::rename(part.fileName(), destination))
        throw DownloadError::file(QStringLiteral("Could not move the downloaded archive to %1.").arg(destination));
    part.setAutoRemove(false);
    co_return destination;
}

// MARK: Installer

const QStringList& ModelInstaller::requiredFiles()
{
    static const QStringList files{QStringLiteral("config.json"), QStringLiteral("model.safetensors"),
                                   QStringLiteral("tokenizer.json")};
    return files;
}

bool ModelInstaller::isComplete(const QString& folder)
{
    for (const QString& name : requiredFiles())
        if (!itemExists(folder + QLatin1Char('/') + name))
            return false;
    return true;
}

bool ModelInstaller::isInstalled(const QString& variant)
{
    if (WhisperEngine::bundledModelFolder(variant))
        return true;
    if (!ModelSource::isUsableVariant(variant))
        return false;
    const auto folder = ModelSource::installedFolder(variant);
    return folder && isComplete(*folder);
}

void ModelInstaller::remove(const QString& variant)
{
    if (ModelSource::isUsableVariant(variant))
        removeItem(ModelSource::localFolder(variant));
}

QCoro::Task<QString> ModelInstaller::ensureInstalled(QString variant, CancelToken cancel)
{
    if (const auto bundled = WhisperEngine::bundledModelFolder(variant))
        co_return *bundled;
    if (!ModelSource::isUsableVariant(variant))
        throw DownloadError(DownloadError::Kind::unsafeName, QStringLiteral("Unusable model name \"%1\".").arg(variant));

    if (const auto existing = ModelSource::installedFolder(variant)) {
        if (isComplete(*existing))
            co_return *existing;
        removeItem(*existing);
    }

    const QString marker = ModelSource::markerFile(variant);
    qint64 maxBytes = maxArchiveBytes;
    if (const auto recorded = readMarker(marker)) {
        const std::optional<qint64> remote = co_await remoteArchiveSize(variant);
        // The host still serves the archive that unpacked incomplete: let the caller fall back.
        if (remote && *remote == *recorded)
            throw InstallError::extract(QStringLiteral("known-corrupt hosted archive; using fallback"));
        // The size just announced is the most the archive may bring.
        if (remote)
            maxBytes = qMin(*remote, maxArchiveBytes);
    }
    removeItem(marker);

    co_return co_await download(variant, cancel, maxBytes);
}

QCoro::Task<std::optional<qint64>> ModelInstaller::remoteArchiveSize(QString variant)
{
    const FileDownload::Manager manager = FileDownload::makeManager();
    co_return co_await FileDownload::contentLength(manager.get(), ModelSource::archiveURL(variant));
}

QCoro::Task<QString> ModelInstaller::download(QString variant, CancelToken cancel, qint64 maxBytes)
{
    // The store clears progress it did not start itself when this arrives.
    const OnExit announceEnd([variant] { ModelDownloadProgress::finished(variant); });

    const QString installDirectory = ModelSource::installDirectory();
    if (!Paths::ensurePrivateFolder(installDirectory))
        throw DownloadError::file(QStringLiteral("Could not create the folder %1.").arg(installDirectory));

    DownloadDelegate delegate(variant);
    const QString archive = co_await delegate.run(ModelSource::archiveURL(variant), cancel, maxBytes);
    const OnExit removeArchive([archive] { QFile::remove(archive); });

    if (cancel.isCancelled())
        throw DownloadError::cancelled();

    removeStaleStaging(variant);
    // Each install has its own staging folder, removed however the install ends.
    QTemporaryDir stagingDir(ModelSource::stagingFolder(variant) + QStringLiteral("-XXXXXX"));
    if (!stagingDir.isValid())
        throw DownloadError::file(QStringLiteral("Could not create a staging folder in %1.").arg(installDirectory));
    const QString staging = stagingDir.path();
    co_await unzip(archive, staging);
    // Unpacking is not interrupted, but a selection cancelled meanwhile must not end installed.
    if (cancel.isCancelled())
        throw DownloadError::cancelled();

    const QString modelFolder = ModelSource::localFolder(variant);
    // Another install of the variant got there first: its folder stays as it is.
    if (isComplete(modelFolder))
        co_return modelFolder;
    // The archive holds either the model folder itself or the model's files at its top level.
    const QString nested = staging + QLatin1Char('/') + ModelSource::folderName(variant);
    const QString source = itemExists(nested) ? nested : staging;
    removeItem(modelFolder);
    if (!QDir().rename(source, modelFolder))
        throw DownloadError::file(QStringLiteral("Could not move the model into %1.").arg(modelFolder));
    // The folder moved away keeps the owner-only mode of a staging folder, as the others have.
    QFile::setPermissions(modelFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    if (isComplete(modelFolder))
        co_return modelFolder;

    removeItem(modelFolder);
    const qint64 size = QFileInfo(archive).size();
    if (size >= 1)
        JsonFile::writeBytes(ModelSource::markerFile(variant), QByteArray::number(size));
    throw InstallError::extract(QStringLiteral("archive is missing required model files (model.mil)"));
}

bool ModelInstaller::hasCheckedHubSnapshot(const QString& variant)
{
    if (!ModelSource::isUsableVariant(variant))
        return false;
    QStringList paths;
    for (const HubClient::RemoteFile& file : HubClient::whisperModelFiles())
        paths.append(file.path);
    return HubClient(WhisperEngine::hubFolder()).hasFiles(HubClient::whisperRepository(variant), paths);
}

void ModelInstaller::removeHubSnapshot(const QString& variant)
{
    if (!ModelSource::isUsableVariant(variant))
        return;
    const QString folder = HubClient(WhisperEngine::hubFolder()).snapshotFolder(HubClient::whisperRepository(variant));
    if (!folder.isEmpty())
        removeItem(folder);
}

QCoro::Task<> ModelInstaller::unzip(QString archive, QString destination)
{
    // The work is named first: g++ 12 destroys a capturing lambda written inside a co_await
    // expression twice.
    const auto work = [archive, destination] { return ArchiveExtractor::extractZip(archive, destination); };
    const std::optional<QString> failure = co_await QtConcurrent::run(work);
    if (failure) {
        const QString message = failure->trimmed();
        throw InstallError::extract(message.isEmpty() ? QStringLiteral("unknown error") : message);
    }
}
