#pragma once

#include "platform/SoundOutput.h"

#include <QString>
#include <optional>

// Reads a sound file (any format libsndfile knows: AIFF, WAV, FLAC, Ogg Vorbis, ...).
class SoundFile {
public:
    // Longest sound decoded; feedback cues are a few seconds at most.
    static constexpr double maximumSeconds = 30;

    // None when the file is missing, unreadable, empty or longer than maximumSeconds.
    static std::optional<PcmSound> decode(const QString& path);

    SoundFile() = delete;
};
