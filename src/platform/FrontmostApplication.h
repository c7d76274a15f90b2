#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

// The application that has the user's focus. On Linux its identity ("bundle identifier") is the
// desktop-file id when one can be found, else the window's WM_CLASS class.
struct RunningApplication {
    std::optional<QString> bundleIdentifier;
    std::optional<QString> localizedName;
    qint64 processIdentifier = 0;  // 0: unknown

    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

class FrontmostApplication {
public:
    virtual ~FrontmostApplication() = default;

    // None when no application has the focus or the session cannot tell.
    virtual std::optional<RunningApplication> current() = 0;

    // The implementation chosen at start-up; a null one until then.
    static FrontmostApplication& shared();
    static std::shared_ptr<FrontmostApplication> setShared(std::shared_ptr<FrontmostApplication> implementation);
};

// Used where the session cannot tell which application is in front: always none, says why once.
class NullFrontmostApplication : public FrontmostApplication {
public:
    explicit NullFrontmostApplication(QString reason = QStringLiteral("no window-system backend"));
    std::optional<RunningApplication> current() override;

private:
    QString m_reason;
    bool m_logged = false;
};
