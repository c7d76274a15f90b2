#pragma once

#include "platform/FrontmostApplication.h"

// Answers with whatever the test put in `app`; install with FrontmostApplication::setShared.
class FakeFrontmostApplication : public FrontmostApplication {
public:
    std::optional<RunningApplication> current() override
    {
        ++calls;
        return app;
    }
    std::optional<RunningApplication> app;
    int calls = 0;
};
