#pragma once

#include <QtGlobal>
#include <memory>
#include <optional>

// What the desktop makes the dictation key do besides Kiv's own use of it, as a usage number
// where the desktop keeps one (0: nothing, which is what dictation needs). Read only.
class FnKeyUsage {
public:
    virtual ~FnKeyUsage() = default;

    // Read afresh; none when the desktop keeps no such setting or it is not a whole number.
    virtual std::optional<qint64> usageType() = 0;

    // The implementation chosen at start-up; a null one until then.
    static FnKeyUsage& shared();
    static std::shared_ptr<FnKeyUsage> setShared(std::shared_ptr<FnKeyUsage> implementation);
};

// Linux desktops keep no such setting for the key that stands for fn (Right Ctrl): always none.
class NullFnKeyUsage : public FnKeyUsage {
public:
    std::optional<qint64> usageType() override { return std::nullopt; }
};
