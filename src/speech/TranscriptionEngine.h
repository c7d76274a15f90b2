#pragma once

#include "core/CancelToken.h"
#include "speech/STTResult.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

// The engine that served a recognition.
enum class STTEngineKind { appleAnalyzer, whisper };

// The case name, as log lines print it.
QString toString(STTEngineKind kind);

// The interface of the two recognition engines. Both run on the main thread and do their heavy
// work on the thread pool.
class TranscriptionEngine {
public:
    virtual ~TranscriptionEngine() = default;

    // Loads the model (Whisper) or installs the language asset (analyzer). Throws on failure
    // with a user-readable what().
    virtual QCoro::Task<> ensureLoaded(QString model) = 0;

    // 16 kHz mono samples in; never throws: every problem yields no result. A cancelled token
    // makes the engine stop as soon as it can and answer nothing.
    virtual QCoro::Task<std::optional<STTResult>> transcribe(std::vector<float> samples, QStringList hints,
                                                             CancelToken cancel) = 0;
};
