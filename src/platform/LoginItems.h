#pragma once

#include <QString>
#include <memory>
#include <stdexcept>

// Whether the app starts at login, as the platform reports it.
enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// A failed registration or unregistration; what() is the user-readable description.
class LoginItemError : public std::runtime_error {
public:
    explicit LoginItemError(const QString& description)
        : std::runtime_error(description.toStdString())
    {
    }
    QString localizedDescription() const { return QString::fromUtf8(what()); }
};

// The platform's record of the main application as a login item.
class LoginItems {
public:
    virtual ~LoginItems() = default;

    virtual LoginItemStatus status() = 0;
    // Both throw LoginItemError.
    virtual void registerApp() = 0;
    virtual void unregisterApp() = 0;

    // The implementation chosen at start-up; a null one until then.
    static LoginItems& shared();
    static std::shared_ptr<LoginItems> setShared(std::shared_ptr<LoginItems> implementation);
};

// Where there is no login-item service: never registered, and registering fails.
class NullLoginItems : public LoginItems {
public:
    LoginItemStatus status() override { return LoginItemStatus::notFound; }
    void registerApp() override;
    void unregisterApp() override {}
};
