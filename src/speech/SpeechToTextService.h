#pragma once

#include "core/CancelToken.h"
#include "speech/TranscriptionEngine.h"
#include "speech/WhisperEngine.h"
#include "text/TranscriptCleaner.h"
#include "vocabulary/Medium.h"
#include "vocabulary/RephraseTone.h"

#include <QFuture>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPromise>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class LocalVocabularyStore;

// The one way a recording becomes text: waits for a running model load, recognises with the
// platform analyzer (when there is one, falling back to Whisper) or Whisper, applies the learned
// vocabulary and brand spellings, catches a dictated e-mail address, runs the language-model
// cleanup, fixes search queries and launcher names, and prints one "[KIV-PERF]" line. It also
// owns model loading. Main thread only.
class SpeechToTextService final : public QObject {
    Q_OBJECT

public:
    class State {
    public:
        enum Kind { uninitialized, loading, ready, transcribing, error };

        State(Kind kind = uninitialized)
            : m_kind(kind)
        {
        }
        static State makeError(const QString& message)
        {
            State state(error);
            state.m_message = message;
            return state;
        }
        Kind kind() const { return m_kind; }
        // The error's message; empty for the other cases.
        QString message() const { return m_message; }
        // As log lines print it: the case name, or error("<message>").
        QString description() const;

        friend bool operator==(const State& a, const State& b)
        {
            return a.m_kind == b.m_kind && (a.m_kind != error || a.m_message == b.m_message);
        }

    private:
        Kind m_kind;
        QString m_message;
    };

    Q_PROPERTY(SpeechToTextService::State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString lastRawTranscript READ lastRawTranscript NOTIFY lastRawTranscriptChanged)
    Q_PROPERTY(float lastConfidence READ lastConfidence NOTIFY lastConfidenceChanged)
    Q_PROPERTY(QMap<QString, QString> vocabularyHints READ vocabularyHints NOTIFY vocabularyHintsChanged)
    Q_PROPERTY(QMap<QString, QString> vocabularyReplacements READ vocabularyReplacements NOTIFY
                   vocabularyReplacementsChanged)

    // The analyzer engine when the system has a speech analyzer, Whisper otherwise.
    explicit SpeechToTextService(QObject* parent = nullptr);
    // With an analyzer of the caller's choosing (null: none) and a vocabulary store (null: the
    // shared one). The analyzer must outlive the service.
    SpeechToTextService(TranscriptionEngine* analyzer, LocalVocabularyStore* vocabulary, QObject* parent = nullptr);
    ~SpeechToTextService() override;

    State state() const { return m_state; }
    QString lastRawTranscript() const { return m_lastRawTranscript; }
    float lastConfidence() const { return m_lastConfidence; }
    QMap<QString, QString> vocabularyHints() const { return m_vocabularyHints; }
    QMap<QString, QString> vocabularyReplacements() const { return m_vocabularyReplacements; }
    // The most recently started load; never cleared. Finishes when the load has finished.
    std::optional<QFuture<void>> loadTask() const { return m_loadTask; }

    WhisperEngine& whisperEngine() { return *m_whisperEngine; }
    TranscriptionEngine* appleAnalyzerEngine() const { return m_appleAnalyzerEngine; }

    // Loads the engine and returns when the load has finished; the outcome is in state(). The
    // Whisper variant loaded is always that of the selected model, read when the load runs.
    QCoro::Task<> startLoad(QString model);

    // The finished text, or none when nothing usable was recognised. Never throws. A cancelled
    // token stops the engine and answers none, and cuts the language-model step short.
    // `recognized` is called before the language-model step with the text the plain rules give
    // (what the answer is when that step cannot help). Nothing of a secure field's text is kept.
    QCoro::Task<std::optional<QString>> transcribe(std::vector<float> samples, int sampleRate,
                                                   std::optional<TranscriptCleaner::Mode> cleanupMode,
                                                   RephraseTone tone, Medium medium, bool allowsStructure,
                                                   bool isQuery, std::optional<QString> domainHint,
                                                   bool isLauncher, bool isSecure,
                                                   CancelToken cancel = CancelToken(),
                                                   std::function<void(const QString&)> recognized = {});

    // Takes the store's confident hints and its replacements at threshold 1.0.
    void refreshVocabulary();

    // The cleaner the language-model step uses; null: the shared one. Must outlive the service.
    void setCleaner(TranscriptCleaner* cleaner) { m_cleaner = cleaner; }

signals:
    void stateChanged();
    void lastRawTranscriptChanged();
    void lastConfidenceChanged();
    void vocabularyHintsChanged();
    void vocabularyReplacementsChanged();
    void loadTaskChanged();

private:
    QCoro::Task<> runLoad(QString model, QPromise<void> promise);
    QCoro::Task<> load(QString model);
    QString applyVocabularyCorrections(const QString& text) const;
    LocalVocabularyStore& vocabulary() const;

    void setState(const State& state);
    void setLastRawTranscript(const QString& text);
    void setLastConfidence(float confidence);

    State m_state;
    std::unique_ptr<WhisperEngine> m_whisperEngine;
    TranscriptionEngine* m_appleAnalyzerEngine = nullptr;
    LocalVocabularyStore* m_vocabulary = nullptr;
    TranscriptCleaner* m_cleaner = nullptr;
    QMap<QString, QString> m_vocabularyHints;
    QMap<QString, QString> m_vocabularyReplacements;
    QString m_lastRawTranscript;
    float m_lastConfidence = 0.0f;
    std::optional<QFuture<void>> m_loadTask;
};

Q_DECLARE_METATYPE(SpeechToTextService::State)
