#pragma once

#include "speech/WhisperRuntime.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

// A scripted Whisper engine for tests; install it with WhisperRuntime::setShared. Every call is
// recorded. Calls arrive on the thread pool, so the script and the records are locked.
//
// create(): fails with the queued messages in order, then succeeds; while creates are held it
// waits for releaseCreates() or its cancel token. A prefetch (load false) returns null.
// transcribe(): answers with the queued answers in order, then with no results; while
// recognitions are held it waits for releaseRecognitions() or its cancel token, and a cancelled
// recognition throws.
class FakeWhisperRuntime : public WhisperRuntime {
public:
    struct Recognition {
        QString modelName;                  // of the instance that recognised
        std::optional<QString> modelFolder; // of that instance
        std::vector<float> audio;           // as the engine received it
        WhisperDecodingOptions options;
    };

    FakeWhisperRuntime();
    ~FakeWhisperRuntime() override;

    // Script.
    void failNextCreate(const QString& message);
    void holdCreates();
    void releaseCreates();
    void queueResults(std::vector<WhisperResult> results);
    void queueFailure(const QString& message);
    void holdRecognitions();
    void releaseRecognitions();
    // Instances created from now on come with (default) or without a tokenizer.
    void setProvidesTokenizer(bool provides);

    // Records.
    QList<WhisperConfiguration> configurations() const;
    QList<Recognition> recognitions() const;
    // Texts handed to the tokenizer.
    QStringList encodedTexts() const;

    std::shared_ptr<WhisperInstance> create(const WhisperConfiguration& configuration,
                                            const CancelToken& cancel) override;

    // Building answers.
    static WhisperSegment segment(float avgLogprob, float compressionRatio = 1.0f, float noSpeechProb = 0.0f);
    static WhisperResult result(const QString& text, std::vector<WhisperSegment> segments = {segment(-0.2f)});

    struct Script;

private:
    std::shared_ptr<Script> m_script;
};
