#pragma once

#include "core/CancelToken.h"
#include "speech/whisper/WhisperInstance.h"

#include <QString>
#include <memory>
#include <optional>
#include <vector>

// The Whisper speech-recognition facility as the program uses it: create an instance from a
// configuration, its optional tokenizer, its maximum token context, and transcription of 16 kHz
// mono float samples with decoding options. Calls block; callers run them off the main thread.
//
// An implementation never logs recognised or decoded text: recordings may come from secure fields.

struct WhisperConfiguration {
    QString modelName;                  // the variant, e.g. "tiny.en"
    QString downloadBase;               // the "hub" folder
    std::optional<QString> modelFolder; // absent: obtain the variant from the hub into downloadBase
    bool verbose = true;
    QString logLevel = QStringLiteral("info");
    bool prewarm = false;
    bool load = false;
    bool download = true;
};

class WhisperRuntime {
public:
    virtual ~WhisperRuntime() = default;
    // Throws WhisperError. With no model folder and download allowed, fetches the variant first.
    // With load false (a prefetch) it only makes sure the files are there and returns null.
    virtual std::shared_ptr<WhisperInstance> create(const WhisperConfiguration& configuration,
                                                    const CancelToken& cancel) = 0;

    // Kiv's own engine (LocalWhisperRuntime) unless replaced; tests install a fake. After
    // setShared(nullptr), create() throws WhisperError("The speech engine is not available.").
    static WhisperRuntime& shared();
    // The same runtime, held for work that may outlive a later setShared().
    static std::shared_ptr<WhisperRuntime> sharedPointer();
    static std::shared_ptr<WhisperRuntime> setShared(std::shared_ptr<WhisperRuntime> runtime);
};
