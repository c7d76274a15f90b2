#pragma once

#include "platform/SystemInfo.h"

#include <QByteArray>

// Processor brand from /proc/cpuinfo, memory from sysinfo(2), Arm from uname(2).
class LinuxSystemInfo : public SystemInfo {
public:
    SystemFacts facts() const override;

    // The first "model name" of a /proc/cpuinfo text; none when absent or empty.
    static std::optional<QString> processorBrandFromCpuInfo(const QByteArray& cpuinfo);
};
