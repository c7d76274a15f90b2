#pragma once

#include "platform/SystemInfo.h"

// Reports the facts the test set; install with SystemInfo::setShared.
class FakeSystemInfo : public SystemInfo {
public:
    explicit FakeSystemInfo(SystemFacts facts = {})
        : reported(std::move(facts))
    {
    }
    SystemFacts facts() const override { return reported; }
    SystemFacts reported;
};
