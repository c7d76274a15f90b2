/*
 * Checks that HardwareScan::from turns SystemFacts (processor brand, memory in bytes, Arm flag)
 * into a chip name, whole gigabytes and a recommended model. It also checks that HardwareScan::run
 * reads through whichever SystemInfo is installed as the shared one on every call, and that the
 * Apple Silicon test override can be set and lifted. Finally it checks how LinuxSystemInfo picks
 * the processor brand out of cpuinfo text.
 */
#include "FakeSystemInfo.h"
#include "QtPrinters.h"
#include "ScopedHook.h"
#include "app/HardwareScan.h"
#include "platform/linux/LinuxSystemInfo.h"

#include <gtest/gtest.h>

namespace {

// Bytes in one GiB, 2^30.
constexpr double GiB = 1073741824.0;

// The product is truncated to whole bytes: gib(7.6) is 8160437862, which the scan must still round
// to 8.
quint64 gib(double amount) { return static_cast<quint64>(amount * GiB); }

TEST(HardwareScan, RoundsMemoryAndRecommendsByProcessorKind)
{
    struct Case {
        const char* name;
        const char* brand;  // nullptr: unreadable
        double memory;      // GiB
        bool arm;
        QString chip;
        int memoryGB;
        TranscriptionModel recommended;
    };
    // The table pins the rules. Memory rounds half away from zero, so 7.5 becomes 8. On Arm, 8
    // gives small and 7 gives tiny; otherwise 16 gives base while 15, 8 and 0 give tiny. A missing
    // or empty brand falls back to "Apple Silicon" or "Intel" by the Arm flag.
    const Case cases[] = {
        {"Arm 7.6 GiB rounds up to 8", nullptr, 7.6, true, "Apple Silicon", 8, TranscriptionModel::small},
        {"Arm 7.4 GiB stays below 8", nullptr, 7.4, true, "Apple Silicon", 7, TranscriptionModel::tiny},
        {"Arm half rounds away from zero", nullptr, 7.5, true, "Apple Silicon", 8, TranscriptionModel::small},
        {"Intel 15.5 GiB rounds up to 16", nullptr, 15.5, false, "Intel", 16, TranscriptionModel::base},
        {"Intel 15.4 GiB", nullptr, 15.4, false, "Intel", 15, TranscriptionModel::tiny},
        {"Intel 8 GiB", "Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz", 8, false,
            "Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz", 8, TranscriptionModel::tiny},
        {"Arm with a brand keeps it", "Cortex-A76", 32, true, "Cortex-A76", 32, TranscriptionModel::small},
        {"empty brand falls back", "", 64, false, "Intel", 64, TranscriptionModel::base},
        {"unknown memory", nullptr, 0, false, "Intel", 0, TranscriptionModel::tiny},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // processorBrand is set only when the case has a brand, so a null brand (unset) and ""
        // (set but empty) are tested separately.
        SystemFacts facts;
        if (c.brand)
            facts.processorBrand = QString::fromUtf8(c.brand);
        facts.physicalMemory = gib(c.memory);
        facts.isArm64 = c.arm;
        const HardwareScan scan = HardwareScan::from(facts);
        EXPECT_EQ(scan.chip, c.chip);
        EXPECT_EQ(scan.memoryGB, c.memoryGB);
        EXPECT_EQ(scan.appleSilicon, c.arm);
        EXPECT_EQ(scan.recommended, c.recommended);
    }
}

TEST(HardwareScan, RunMeasuresThroughTheSharedReaderEachTime)
{
    auto info = std::make_shared<FakeSystemInfo>(SystemFacts{QStringLiteral("Test CPU"), gib(16), false});
    // Installs the fake reader as the shared SystemInfo for as long as this object lives.
    const TestSupport::ScopedShared<SystemInfo> sharedSystemInfo{info};
    EXPECT_EQ(HardwareScan::run().recommended, TranscriptionModel::base);
    // The facts change between two calls to run, so the second result proves the scan is measured
    // again rather than kept.
    info->reported = SystemFacts{std::nullopt, gib(8), true};
    const HardwareScan again = HardwareScan::run();
    EXPECT_EQ(again.chip, QStringLiteral("Apple Silicon"));
    EXPECT_EQ(again.recommended, TranscriptionModel::small);
}

TEST(HardwareScan, AppleSiliconOverrideForTestsCanBeLifted)
{
    HardwareScan::setAppleSiliconForTesting(true);
    EXPECT_TRUE(HardwareScan::isAppleSilicon());
    HardwareScan::setAppleSiliconForTesting(false);
    EXPECT_FALSE(HardwareScan::isAppleSilicon());
    // nullopt lifts the override; the next two calls must agree, whatever this machine reports.
    HardwareScan::setAppleSiliconForTesting(std::nullopt);
    const bool measured = HardwareScan::isAppleSilicon();
    EXPECT_EQ(HardwareScan::isAppleSilicon(), measured) << "kept once measured";
}

TEST(LinuxSystemInfo, ProcessorBrandIsTheFirstModelName)
{
    // The first model name wins over later ones. A line with no model name, a blank value, or
    // empty text gives nullopt. Spaces around the value are trimmed even without a tab or newline,
    // and an invalid UTF-8 byte becomes U+FFFD.
    const std::pair<QByteArray, std::optional<QString>> cases[] = {
        {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
         "\nprocessor\t: 1\nmodel name\t: Other\n",
            QStringLiteral("Intel(R) Xeon(R) CPU @ 2.20GHz")},
        // Arm kernels list no model name.
        {"processor\t: 0\nBogoMIPS\t: 48.00\nFeatures\t: fp asimd\nCPU implementer\t: 0x41\n", std::nullopt},
        {"model name\t:   \n", std::nullopt},
        {"model name: AMD Ryzen 7 5800X 8-Core Processor   ", QStringLiteral("AMD Ryzen 7 5800X 8-Core Processor")},
        {"model name\t: Caf\xc3\xa9 \xff CPU\n", QStringLiteral(u"Café \uFFFD CPU")},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(LinuxSystemInfo::processorBrandFromCpuInfo(text), expected);
    }
}

TEST(LinuxSystemInfo, ReadsThisMachine)
{
    const SystemFacts facts = LinuxSystemInfo().facts();
    // Any real machine reports more than 64 MiB (64 << 20 bytes).
    EXPECT_GT(facts.physicalMemory, quint64(64) << 20);
    // The brand can be absent on this machine, for example on Arm; it is checked only when
    // present.
    if (facts.processorBrand) {
        EXPECT_FALSE(facts.processorBrand->isEmpty());
    }
}

}  // namespace
