#pragma once

#include <QString>

// What a recognition engine returns for one recording.
struct STTResult {
    QString text;             // cleaned by the engine
    QString rawText;          // the engine's own text before that cleaning
    float confidence = 0.0f;  // Whisper: mean average log-probability of the segments; analyzer: 0

    friend bool operator==(const STTResult&, const STTResult&) = default;
};
