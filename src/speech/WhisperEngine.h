#pragma once

#include "speech/TranscriptionEngine.h"
#include "speech/WhisperRuntime.h"
#include "vocabulary/TranscriptionModel.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

class LocalVocabularyStore;

// Adapts the Whisper runtime to the engine interface: loads one variant at a time (from the model
// installer's folder, or from the engine's own download into "hub"), recognises with a vocabulary
// prompt and fixed decoding options, doubles very short clips, and gates and filters the result.
// Lives on the main thread; creation and recognition run on the thread pool.
class WhisperEngine final : public TranscriptionEngine {
public:
    // vocabulary: the store whose seed entries a recognition promotes; null means the shared store.
    explicit WhisperEngine(LocalVocabularyStore* vocabulary = nullptr);
    ~WhisperEngine() override;
    WhisperEngine(const WhisperEngine&) = delete;
    WhisperEngine& operator=(const WhisperEngine&) = delete;

    // The variant's folder in the application's resources, when it ships there.
    static std::optional<QString> bundledModelFolder(const QString& variant);
    // Where the engine's own downloads go: "hub" beside the model install directory.
    static QString hubFolder();

    // Loads run one after another in the order requested; a failed load keeps the previous
    // instance. Throws WhisperError.
    QCoro::Task<> load(QString variant);
    QCoro::Task<> ensureLoaded(QString model) override;
    bool hasLoadedEngine() const;

    QCoro::Task<std::optional<STTResult>> transcribe(std::vector<float> samples, QStringList hints, bool isSecure,
                                                     CancelToken cancel);
    QCoro::Task<std::optional<STTResult>> transcribe(std::vector<float> samples, QStringList hints,
                                                     CancelToken cancel) override;

    // Makes sure the model is on disk (installer first, then the engine's own download). True when
    // it is; false when both fail, or without trying the download when cancel is set by then.
    static QCoro::Task<bool> prefetch(TranscriptionModel model, CancelToken cancel = CancelToken());

    // Text filters.
    static bool isPromptSafe(const QString& term);
    static QString firstOfRepeated(const QString& text);
    static QString removeNonSpeechMarkers(const QString& text);
    static bool isLikelySilenceHallucination(const QString& text, float rawPeak);

private:
    struct Core;
    std::shared_ptr<Core> m_core;
};
