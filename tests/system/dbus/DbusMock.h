#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QVariantList>

// A python-dbusmock template running on a bus for the length of a test: started by the test,
// stopped by the destructor. The mock's own interface (org.freedesktop.DBus.Mock) on the
// template's main object scripts it and reports the calls it received.
class DbusMock {
public:
    // bus: the connection the mock is reached on; system: whether the mock claims the system bus
    // (DBUS_SYSTEM_BUS_ADDRESS of this process). parameters: the template's JSON parameters.
    DbusMock(QDBusConnection bus, QString service, QString path, QString templateName, bool system = false,
             QString parameters = {});
    ~DbusMock();

    // Waits until the service name is owned; false when the mock did not come up.
    bool start();
    void stop();
    bool isRunning() const { return m_process.state() == QProcess::Running; }

    // The arguments of each received call of a method, oldest first.
    QList<QVariantList> methodCalls(const QString& method);
    void clearCalls();
    // Emits a signal from the main object, as the service itself.
    bool emitSignal(const QString& interface, const QString& name, const QString& signature, const QVariantList& args);
    // Replaces or adds a method; code is the mock's Python body.
    bool addMethod(const QString& interface, const QString& name, const QString& inSignature,
                   const QString& outSignature, const QString& code);
    // Calls a method of the mock's own interface (a template's extras) or any other interface.
    QDBusMessage call(const QString& interface, const QString& method, const QVariantList& args = {});

    QString log() const;

private:
    QDBusConnection m_bus;
    QString m_service;
    QString m_path;
    QString m_template;
    bool m_system;
    QString m_parameters;
    QProcess m_process;
};

// Where python-dbusmock's interpreter is: Debian's own python3, which the package serves.
QString dbusmockPython();
