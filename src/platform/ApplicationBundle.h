#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

// A modal question with buttons.
struct AlertSpec {
    enum class Style { informational, warning };
    Style style = Style::informational;
    QString message;
    QString informativeText;
    QStringList buttons;
};

// Where the running application is installed, and the few file, alert and launch operations
// needed to move it into the applications folder. Every operation runs on the main thread.
class ApplicationBundle {
public:
    virtual ~ApplicationBundle() = default;

    // The running application's own folder; none when it is not a self-contained, movable bundle.
    virtual std::optional<QString> bundlePath() = 0;
    // The applications folder in the user's home, when the system has one.
    virtual std::optional<QString> userApplicationsFolder() = 0;
    // Whether the volume holding path is read-only; none when that cannot be read.
    virtual std::optional<bool> volumeIsReadOnly(const QString& path) = 0;

    // File operations; each returns the error's description, none on success.
    virtual bool exists(const QString& path) = 0;
    virtual std::optional<QString> removeItem(const QString& path) = 0;
    virtual std::optional<QString> copyItem(const QString& from, const QString& to) = 0;
    virtual std::optional<QString> moveItem(const QString& from, const QString& to) = 0;

    // Brings the application to the front.
    virtual void activate() = 0;
    // Shows a modal alert and returns the index of the button pressed (0 is the first).
    virtual int runAlert(const AlertSpec& alert) = 0;
    // Starts a new instance from path even though this one runs; true when it started.
    virtual bool openAsNewInstance(const QString& path) = 0;
    // Ends this instance once control returns to the event loop.
    virtual void terminate() = 0;

    // The implementation chosen at start-up; a null one until then.
    static ApplicationBundle& shared();
    static std::shared_ptr<ApplicationBundle> setShared(std::shared_ptr<ApplicationBundle> implementation);
};

// A packaged Linux program is installed by the package manager and has no bundle to move:
// nothing to move, and nothing is ever touched.
class NullApplicationBundle : public ApplicationBundle {
public:
    std::optional<QString> bundlePath() override { return std::nullopt; }
    std::optional<QString> userApplicationsFolder() override { return std::nullopt; }
    std::optional<bool> volumeIsReadOnly(const QString&) override { return std::nullopt; }
    bool exists(const QString&) override { return false; }
    std::optional<QString> removeItem(const QString&) override { return unsupported(); }
    std::optional<QString> copyItem(const QString&, const QString&) override { return unsupported(); }
    std::optional<QString> moveItem(const QString&, const QString&) override { return unsupported(); }
    void activate() override {}
    int runAlert(const AlertSpec&) override { return -1; }
    bool openAsNewInstance(const QString&) override { return false; }
    void terminate() override {}

private:
    static QString unsupported() { return QStringLiteral("Moving the application is not supported here."); }
};
