#pragma once

#include <QString>
#include <optional>
#include <vector>

// A sound file (any format libsndfile knows) read as a recording to transcribe: mixed down to
// mono and converted to 16 kHz. The header is checked before anything is allocated for it.
class RecordingFile {
public:
    // Longest file read.
    static constexpr double maximumSeconds = 3600;

    // None, with error set, when the file cannot be read, holds no sound, or its header declares
    // a rate, a channel count or a length out of range.
    static std::optional<std::vector<float>> readMono16k(const QString& path, QString* error = nullptr);

    RecordingFile() = delete;
};
