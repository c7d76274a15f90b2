#pragma once

#include "core/CancelToken.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>

// Makes sure a Whisper variant is on disk: the copy in the application's resources, an earlier
// complete download, or a fresh download of the variant's archive from the model host, unpacked
// into a staging folder, moved into place and checked. Keeps no state in memory; everything it
// knows is on disk (see ModelSource). Two installs of the same variant may run at once: each
// unpacks into its own staging folder, and the first complete model folder stays.
class ModelInstaller {
public:
    // The installer's own failures, each with a user-readable description.
    class InstallError : public std::runtime_error {
    public:
        enum class Kind { download, extract };

        static InstallError download(int status);
        static InstallError extract(const QString& message);

        Kind kind() const { return m_kind; }
        int status() const { return m_status; }        // download
        QString message() const { return m_message; }  // extract
        // "Model download failed (HTTP <code>)." / "Could not unpack model: <message>."
        QString errorDescription() const { return QString::fromUtf8(what()); }

    private:
        InstallError(Kind kind, int status, const QString& message, const QString& description);
        Kind m_kind;
        int m_status;
        QString m_message;
    };

    // Moves one archive from the model host into the temporary directory, reporting progress for
    // the variant. Used for one transfer.
    class DownloadDelegate {
    public:
        explicit DownloadDelegate(QString whisperID);
        // The downloaded archive, "kiv-dl-<variant>-<name>.zip" in the temporary directory.
        // Throws InstallError::download for an answer outside 200..299, DownloadError otherwise
        // (transport, cancellation, file, an archive larger than maxBytes).
        QCoro::Task<QString> run(QUrl url, CancelToken cancel, qint64 maxBytes = maxArchiveBytes);
        QString whisperID() const { return m_whisperID; }

    private:
        const QString m_whisperID;
    };

    // The folder of a complete model of the variant. Throws InstallError, DownloadError
    // (transport, file, cancelled).
    static QCoro::Task<QString> ensureInstalled(QString variant, CancelToken cancel = {});
    // In the resources, or downloaded; complete either way. Never touches the network.
    static bool isInstalled(const QString& variant);
    // Deletes the downloaded model folder; failures, a missing folder included, are ignored.
    static void remove(const QString& variant);
    // The folder holds config.json, model.safetensors and tokenizer.json (tested in this order,
    // by path), and they load (LocalWhisperInstance::loadProblem; the verdict is kept while the
    // files stay unchanged, and a folder that fails is logged once).
    static bool isComplete(const QString& folder);
    static const QStringList& requiredFiles();

    // No archive is downloaded beyond this size (nor unpacked beyond it).
    static constexpr qint64 maxArchiveBytes = qint64(6) << 30;

    // The engine's own download of the variant into "hub": complete and checked, or removed.
    static bool hasCheckedHubSnapshot(const QString& variant);
    static void removeHubSnapshot(const QString& variant);

private:
    static QCoro::Task<QString> download(QString variant, CancelToken cancel, qint64 maxBytes);
    static QCoro::Task<> unzip(QString archive, QString destination);
    static QCoro::Task<std::optional<qint64>> remoteArchiveSize(QString variant);
};
