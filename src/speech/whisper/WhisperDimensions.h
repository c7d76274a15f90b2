#pragma once

#include <QByteArray>
#include <QString>

// The sizes of a Whisper checkpoint, read from its config.json (Hugging Face names).
struct WhisperDimensions {
    int nMels = 80;
    int audioContext = 1500;  // max_source_positions
    int textContext = 448;    // max_target_positions
    int width = 384;          // d_model, shared by encoder and decoder
    int encoderLayers = 4;
    int encoderHeads = 6;
    int encoderFfn = 1536;
    int decoderLayers = 4;
    int decoderHeads = 6;
    int decoderFfn = 1536;
    int vocabularySize = 51864;

    // Throws WhisperError when a value is missing, out of range or inconsistent.
    static WhisperDimensions fromConfigJson(const QByteArray& json, const QString& path);

    // The published dimensions of a variant ("tiny", "base.en", "small", ...); used by the benchmark.
    static WhisperDimensions forVariant(const QString& variant);
};
