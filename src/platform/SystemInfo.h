#pragma once

#include "core/SystemFacts.h"

#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

class SystemInfo {
public:
    virtual ~SystemInfo() = default;

    virtual SystemFacts facts() const = 0;

    // The implementation chosen at start-up; a null one until then. setShared returns the one it
    // replaces (nullptr: none chosen).
    static SystemInfo& shared();
    static std::shared_ptr<SystemInfo> setShared(std::shared_ptr<SystemInfo> implementation);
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
