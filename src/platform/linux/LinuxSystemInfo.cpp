/*
 * Fills SystemFacts from three independent sources; any that fails leaves its field at its
 * default.
 */
#include "platform/linux/LinuxSystemInfo.h"

#include <QFile>

#include <cstring>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

SystemFacts LinuxSystemInfo::facts() const
{
    SystemFacts facts;

    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    // /proc files report size 0, so read to the end rather than by size.
    if (cpuinfo.open(QIODevice::ReadOnly))
        facts.processorBrand = processorBrandFromCpuInfo(cpuinfo.readAll());

    struct sysinfo info {};
    if (sysinfo(&info) == 0)
        facts.physicalMemory = static_cast<quint64>(info.totalram) * info.mem_unit;

    struct utsname name {};
    if (uname(&name) == 0)
        facts.isArm64 = std::strcmp(name.machine, "aarch64") == 0;

    return facts;
}

std::optional<QString> LinuxSystemInfo::processorBrandFromCpuInfo(const QByteArray& cpuinfo)
{
    for (const QByteArray& line : cpuinfo.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // Only the key before the first colon is compared, so a colon inside the brand stays in
        // the value; the first match decides, even when its value is empty.
        if (colon < 0 || line.left(colon).trimmed() != "model name")
            continue;
        // fromUtf8 repairs invalid sequences with the replacement character.
        const QString brand = QString::fromUtf8(line.mid(colon + 1)).trimmed();
        if (brand.isEmpty())
            return std::nullopt;
        return brand;
    }
    return std::nullopt;
}
