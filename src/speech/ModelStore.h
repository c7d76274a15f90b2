#pragma once

#include "core/CancelToken.h"
#include "vocabulary/TranscriptionModel.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// The one observable store of Whisper model installations, on the main thread: a display phase
// per model and the user's three model actions (select, cancel, delete). Every field is keyed by
// the model's Whisper variant ("tiny.en", ...). A selection acts only while its token is the one
// stored for its variant, so late results of a superseded or cancelled selection are dropped.
class ModelStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QHash<QString, double> fraction READ fraction NOTIFY fractionChanged)
    Q_PROPERTY(QHash<QString, double> startedAt READ startedAt NOTIFY startedAtChanged)
    Q_PROPERTY(QSet<QString> preparingIDs READ preparingIDs NOTIFY preparingIDsChanged)
    Q_PROPERTY(QHash<QString, QString> failed READ failed NOTIFY failedChanged)

public:
    // What a model row shows.
    struct Phase {
        enum class Kind { notInstalled, downloading, preparing, installed, failed };
        Kind kind = Kind::notInstalled;
        double fraction = 0.0;        // downloading
        std::optional<qint64> eta;    // downloading: whole seconds, at least 1
        QString message;              // failed

        static Phase notInstalled() { return {}; }
        static Phase downloading(double fraction, std::optional<qint64> eta) { return {Kind::downloading, fraction, eta, {}}; }
        static Phase preparing() { return {Kind::preparing, 0.0, std::nullopt, {}}; }
        static Phase installed() { return {Kind::installed, 0.0, std::nullopt, {}}; }
        static Phase failed(const QString& message) { return {Kind::failed, 0.0, std::nullopt, message}; }
        bool operator==(const Phase&) const = default;
    };

    // Makes sure the model is on disk; true when it is afterwards.
    using Prefetch = std::function<QCoro::Task<bool>(TranscriptionModel, CancelToken)>;
    // Reloads the recogniser with the model stored in "transcriptionModel" and returns when done.
    using Reload = std::function<QCoro::Task<>()>;

    static inline const QString downloadFailedMessage =
        QStringLiteral("Download failed — check your connection, then retry.");

    // The process-wide store, created on first use and never released.
    static ModelStore& shared();
    // Tests make their own stores; each new store takes over the download relay's callbacks.
    explicit ModelStore(QObject* parent = nullptr);
    ~ModelStore() override;

    Phase phase(TranscriptionModel model) const;
    // Returns at once; does nothing while a selection of this model runs.
    void select(TranscriptionModel model);
    void cancel(TranscriptionModel model);
    // "delete": never for tiny; selects tiny when the deleted model was the selected one.
    void deleteModel(TranscriptionModel model);
    bool isInstalled(TranscriptionModel model) const;

    // The prefetch defaults to WhisperEngine::prefetch.
    void setPrefetch(Prefetch prefetch);
    // The application delegate's reloadTranscriptionModelAndWait(); unset until one registers.
    void setReloadTranscriptionModel(Reload reload);

    QHash<QString, double> fraction() const { return m_fraction; }
    QHash<QString, double> startedAt() const { return m_startedAt; }
    QSet<QString> preparingIDs() const { return m_preparingIDs; }
    QHash<QString, QString> failed() const { return m_failed; }
    bool isSelecting(TranscriptionModel model) const { return m_selectTasks.contains(model.whisperVariant()); }

signals:
    void fractionChanged();
    void startedAtChanged();
    void preparingIDsChanged();
    void failedChanged();

private:
    static QCoro::Task<> runSelection(QPointer<ModelStore> store, TranscriptionModel model, QUuid token,
                                      CancelToken cancel);

    void beginDownload(const QString& variant);
    void beginPreparing(const QString& variant);
    void markFailed(const QString& variant, const QString& message);
    void finish(const QString& variant);
    void abortInstalls(const std::optional<QString>& keep);
    // The installer's model folder and the engine's own download of the variant.
    static void removeDownloads(const QString& variant);
    void endSelect(const QString& variant, const QUuid& token);

    void setFraction(QHash<QString, double> value);
    void setStartedAt(QHash<QString, double> value);
    void setPreparingIDs(QSet<QString> value);
    void setFailed(QHash<QString, QString> value);

    QHash<QString, double> m_fraction;
    QHash<QString, double> m_startedAt;  // ReferenceClock seconds
    QSet<QString> m_preparingIDs;
    QHash<QString, QString> m_failed;
    QHash<QString, CancelToken> m_selectTasks;
    QHash<QString, QUuid> m_installTokens;
    QSet<QString> m_claimed;
    // Cancelled downloads whose transfer has not announced its end: their late reports are stale.
    QSet<QString> m_cancelled;

    Prefetch m_prefetch;
    Reload m_reload;
};
