#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// What the machine reports about itself; the rules that use these facts live in HardwareScan.
struct SystemFacts {
    std::optional<QString> processorBrand;  // none when it cannot be read
    quint64 physicalMemory = 0;             // bytes
    bool isArm64 = false;                   // 64-bit Arm processor
};

// The facts for code below the platform layer (the language models' memory gate). SystemInfo
// (src/platform) sets the reader when an implementation is chosen; until then nothing is known.
namespace SystemFactsSource {

SystemFacts current();
// Callable from any thread; so is the reader.
void setReader(SystemFacts (*reader)());

}  // namespace SystemFactsSource
