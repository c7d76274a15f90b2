/*
 * Reads the machine's facts and derives from them the memory size, the chip name and a recommended
 * transcription model, with a process-wide override for the Arm check.
 */
#include "app/HardwareScan.h"

#include <atomic>
#include <cmath>

namespace {
// -1: no override.
std::atomic<int> appleSiliconOverride{-1};
}  // namespace

HardwareScan HardwareScan::run() { return from(SystemInfo::shared().facts()); }

HardwareScan HardwareScan::from(const SystemFacts& facts)
{
    HardwareScan scan;
    // Bytes over 2^30, rounded: 8589934592 bytes gives 8, and 7.5 GiB rounds up to 8.
    scan.memoryGB = static_cast<int>(std::lround(static_cast<double>(facts.physicalMemory) / 1073741824.0));
    scan.appleSilicon = facts.isArm64;
    if (facts.processorBrand && !facts.processorBrand->isEmpty())
        scan.chip = *facts.processorBrand;
    else
        scan.chip = scan.appleSilicon ? QStringLiteral("Apple Silicon") : QStringLiteral("Intel");
    // Arm needs at least 8 GiB for small, other chips at least 16 GiB for base; anything below
    // gets tiny.
    if (scan.appleSilicon)
        scan.recommended = scan.memoryGB >= 8 ? TranscriptionModel::small : TranscriptionModel::tiny;
    else
        scan.recommended = scan.memoryGB >= 16 ? TranscriptionModel::base : TranscriptionModel::tiny;
    return scan;
}

bool HardwareScan::isAppleSilicon()
{
    const int forced = appleSiliconOverride.load();
    if (forced >= 0)
        return forced == 1;
    // Measured once, on the first call made without an override, and kept even after an override
    // is later cleared.
    static const bool measured = SystemInfo::shared().facts().isArm64;
    return measured;
}

std::optional<bool> HardwareScan::setAppleSiliconForTesting(std::optional<bool> value)
{
    // Stored as 1, 0 or -1 so a single atomic holds the optional.
    const int previous = appleSiliconOverride.exchange(value ? (*value ? 1 : 0) : -1);
    return previous >= 0 ? std::optional<bool>(previous == 1) : std::nullopt;
}
