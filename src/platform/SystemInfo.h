#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

// What the machine reports about itself; the rules that use these facts live in HardwareScan.
struct SystemFacts {
    std::optional<QString> processorBrand;  // none when it cannot be read
    quint64 physicalMemory = 0;             // bytes
    bool isArm64 = false;                   // 64-bit Arm processor
};

class SystemInfo {
public:
    virtual ~SystemInfo() = default;

    virtual SystemFacts facts() const = 0;

    // The implementation chosen at start-up; a null one until then.
    static SystemInfo& shared();
    static void setShared(std::shared_ptr<SystemInfo> implementation);
};

// Reports nothing known (no brand, no memory, not Arm), and says why once.
class NullSystemInfo : public SystemInfo {
public:
    explicit NullSystemInfo(QString reason = QStringLiteral("no system information reader"));
    SystemFacts facts() const override;

private:
    QString m_reason;
    mutable bool m_logged = false;
};
