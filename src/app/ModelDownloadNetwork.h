#pragma once

#include <QUrl>

class TranscriptCleaner;

// Which model downloads the network holds back. The language models (about 2.9 GB) wait while
// the network is offline or metered, until it turns good or the user allows metered downloads;
// the speech model is fetched whenever it is chosen, since dictation cannot start without it.
namespace ModelDownloadNetwork {

// Puts the network gate on the cleaner's downloads, retries them through NetworkStatus when the
// network turns good, and installs the Whisper runtime (its hub at whisperHub; empty: the
// default) with no gate.
void install(TranscriptCleaner& cleaner, const QUrl& whisperHub = QUrl());

}  // namespace ModelDownloadNetwork
