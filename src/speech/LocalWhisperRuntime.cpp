/*
 * Turns a WhisperConfiguration into a loaded Whisper instance. The model comes either from a given
 * folder, checked for its files, or from the variant's hub snapshot under the download base,
 * fetched when it is absent and downloads are allowed. Bad names, missing files without download,
 * download failures and cancellation all surface as WhisperError. Cancellation is checked once the
 * folder is settled; then the folder is loaded and optionally warmed up, or null is returned when
 * loading is off.
 */
#include "speech/LocalWhisperRuntime.h"

#include "download/DownloadError.h"
#include "download/HubClient.h"
#include "speech/ModelDownloadProgress.h"
#include "speech/whisper/LocalWhisperInstance.h"

#include <QDir>

namespace {

// The repository paths a snapshot must hold, used both to test for an existing snapshot and as the
// list to fetch.
QStringList whisperFilePaths()
{
    QStringList paths;
    for (const HubClient::RemoteFile& f : HubClient::whisperModelFiles())
        paths << f.path;
    return paths;
}

// An invalid endpoint is treated like an empty one and falls back to the client's default hub.
HubClient hubClient(const QString& root, const QUrl& endpoint)
{
    return endpoint.isValid() && !endpoint.isEmpty() ? HubClient(root, endpoint) : HubClient(root);
}

}  // namespace

LocalWhisperRuntime::LocalWhisperRuntime(QUrl endpoint, std::function<bool()> networkAllowed)
    : m_endpoint(std::move(endpoint))
    , m_networkAllowed(std::move(networkAllowed))
{
}

QString LocalWhisperRuntime::hubFolder(const QString& downloadBase, const QString& variant)
{
    return HubClient(downloadBase).snapshotFolder(HubClient::whisperRepository(variant));
}

std::shared_ptr<WhisperInstance> LocalWhisperRuntime::create(const WhisperConfiguration& configuration,
                                                             const CancelToken& cancel)
{
    QString folder;
    // An empty modelFolder counts as absent and falls through to the hub path.
    if (configuration.modelFolder && !configuration.modelFolder->isEmpty()) {
        folder = *configuration.modelFolder;
        if (!LocalWhisperInstance::hasModelFiles(folder))
            throw WhisperError(QStringLiteral("The Whisper model folder %1 is incomplete.")
                                   .arg(QDir::toNativeSeparators(folder))
                                   .toStdString());
    } else {
        const QString repo = HubClient::whisperRepository(configuration.modelName);
        // Both the empty name and a name whose derived repository id is invalid are rejected
        // before any disk or network access.
        if (configuration.modelName.isEmpty() || !HubClient::isValidRepositoryId(repo))
            throw WhisperError(
                QStringLiteral("\"%1\" is not a Whisper model name.").arg(configuration.modelName).toStdString());
        if (configuration.downloadBase.isEmpty())
            throw WhisperError("No folder was given for Whisper model downloads.");
        HubClient hub = hubClient(configuration.downloadBase, m_endpoint);
        // Only a non-empty callback is installed, so the client keeps its own default when none
        // was given.
        if (m_networkAllowed)
            hub.setNetworkAllowed(m_networkAllowed);
        // A snapshot that already holds every file is used as is, without a network call.
        if (hub.hasFiles(repo, whisperFilePaths())) {
            folder = hub.snapshotFolder(repo);
        } else if (!configuration.download) {
            throw WhisperError(QStringLiteral("The Whisper model \"%1\" is not on this computer.")
                                   .arg(configuration.modelName)
                                   .toStdString());
        } else {
            // The fraction reaches the model store, which the preparing screen and Settings show.
            const QString variant = configuration.modelName;
            // Its destructor announces the end on every exit from this block, whether the fetch
            // returned or threw, so listeners can clear the variant's progress.
            struct AnnounceEnd {
                QString variant;
                ~AnnounceEnd() { ModelDownloadProgress::finished(variant); }
            } announceEnd{variant};
            try {
                // Sizes and checksums come from the hub's listing; a model counts only once its
                // files pass them.
                folder = hub.fetchBlocking(repo, whisperFilePaths(), QStringLiteral("main"), cancel,
                    [variant](double fraction) { ModelDownloadProgress::report(variant, fraction); });
            } catch (const DownloadError& e) {
                // Only DownloadError is converted; its message is kept so callers see a single
                // error type.
                throw WhisperError(e.what());
            }
        }
    }
    // Checked even when nothing was downloaded, so a cancelled request never loads a model.
    if (cancel.isCancelled())
        throw WhisperError("Loading the Whisper model was cancelled.");
    // With load off, the call only makes sure the files are present.
    if (!configuration.load)
        return nullptr;
    const std::shared_ptr<LocalWhisperInstance> instance = LocalWhisperInstance::load(folder);
    if (configuration.prewarm)
        instance->warmUp();
    return instance;
}
