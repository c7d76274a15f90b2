/*
 * Puts a network gate on the cleaner's model downloads, sends NetworkStatus retries to the
 * cleaner, and installs the local Whisper runtime as the shared one without a gate.
 */
#include "app/ModelDownloadNetwork.h"

#include "speech/LocalWhisperRuntime.h"
#include "system/NetworkStatus.h"
#include "text/TranscriptCleaner.h"

#include <QPointer>

void ModelDownloadNetwork::install(TranscriptCleaner& cleaner, const QUrl& whisperHub)
{
    cleaner.setNetworkGate([] { return NetworkStatus::allowsDownloads(); },
                           [] { return NetworkStatus::shared().whenKnown(); });
    // The QPointer turns a retry that arrives after the cleaner is destroyed into nothing.
    NetworkStatus::setRetryHandler([target = QPointer<TranscriptCleaner>(&cleaner)] {
        if (target)
            target->retryBlockedDownloads();
    });
    WhisperRuntime::setShared(std::make_shared<LocalWhisperRuntime>(whisperHub));
}
