#pragma once

#include "platform/SystemInfo.h"
#include "vocabulary/TranscriptionModel.h"

#include <QString>
#include <optional>

// What the machine is, and which Whisper model suits it.
struct HardwareScan {
    QString chip;                        // processor brand, or "Apple Silicon" / "Intel" when unreadable
    int memoryGB = 0;                    // GiB, rounded half away from zero
    bool appleSilicon = false;           // 64-bit Arm
    TranscriptionModel recommended = TranscriptionModel::tiny;

    // Measures afresh through SystemInfo::shared().
    static HardwareScan run();
    // The rules applied to a set of facts.
    static HardwareScan from(const SystemFacts& facts);

    // Worked out once per process and kept. (The language models have their own gate:
    // LanguageModelFactory::canRun.)
    static bool isAppleSilicon();
    // Replaces the answer of isAppleSilicon() until called again with none (tests only); returns
    // the replacement it replaces.
    static std::optional<bool> setAppleSiliconForTesting(std::optional<bool> value);
};
