#pragma once

#include "speech/WhisperRuntime.h"

#include <QUrl>

#include <functional>

// Kiv's own Whisper engine behind the runtime interface. With a model folder it loads that
// folder; without one it uses the variant's snapshot under the download base ("hub"), fetching
// "openai/whisper-<variant>" from the model hub first when it is missing and downloads are allowed.
class LocalWhisperRuntime : public WhisperRuntime {
public:
    // endpoint: the hub to fetch from (empty: the hub client's default). networkAllowed: asked
    // before a download; empty allows it.
    explicit LocalWhisperRuntime(QUrl endpoint = QUrl(), std::function<bool()> networkAllowed = {});

    std::shared_ptr<WhisperInstance> create(const WhisperConfiguration& configuration,
                                            const CancelToken& cancel) override;

    // The folder a configuration without a model folder uses for its variant.
    static QString hubFolder(const QString& downloadBase, const QString& variant);

private:
    QUrl m_endpoint;
    std::function<bool()> m_networkAllowed;
};
