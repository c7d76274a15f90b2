#pragma once

#include "platform/FnKeyUsage.h"

// A scripted fn-key usage; install with FnKeyUsage::setShared.
class FakeFnKeyUsage : public FnKeyUsage {
public:
    std::optional<qint64> usageType() override
    {
        ++reads;
        return value;
    }
    std::optional<qint64> value;
    int reads = 0;
};
