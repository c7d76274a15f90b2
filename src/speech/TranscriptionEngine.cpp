/*
 * Gives each engine kind the name log lines print; any value the switch does not match reads as
 * whisper.
 */
#include "speech/TranscriptionEngine.h"

QString toString(STTEngineKind kind)
{
    switch (kind) {
    case STTEngineKind::appleAnalyzer:
        return QStringLiteral("appleAnalyzer");
    case STTEngineKind::whisper:
        break;
    }
    return QStringLiteral("whisper");
}
