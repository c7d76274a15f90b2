/*
 * Runs a python-dbusmock template as a child process and talks to it over the connection it was
 * given. start launches the interpreter with the dbusmock module, then polls the bus until the
 * service name is owned or the process exits; stop terminates the process, kills it if needed, and
 * waits for the name to leave the bus. The scripting helpers methodCalls, clearCalls, emitSignal
 * and addMethod all go through call, which sends a blocking method call to the service's main
 * object. The destructor calls stop.
 */
#include "DbusMock.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFileInfo>
#include <QTest>

namespace {
const QString kMockInterface = QStringLiteral("org.freedesktop.DBus.Mock");
}

QString dbusmockPython()
{
    // Uses /usr/bin/python3 when that file exists; otherwise QProcess looks up the bare name
    // python3 on PATH.
    return QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                 : QStringLiteral("python3");
}

DbusMock::DbusMock(QDBusConnection bus, QString service, QString path, QString templateName, bool system,
                   QString parameters)
    : m_bus(std::move(bus))
    , m_service(std::move(service))
    , m_path(std::move(path))
    , m_template(std::move(templateName))
    , m_system(system)
    , m_parameters(std::move(parameters))
{
    // Merged channels let log() return the mock's stdout and stderr as one stream.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

DbusMock::~DbusMock() { stop(); }

bool DbusMock::start()
{
    // --system or --session picks the bus the mock claims, which is independent of the connection
    // in m_bus that the mock is reached on.
    QStringList arguments{QStringLiteral("-m"), QStringLiteral("dbusmock"), m_system ? QStringLiteral("--system")
                                                                                    : QStringLiteral("--session"),
                          QStringLiteral("--template"), m_template};
    if (!m_parameters.isEmpty())
        arguments << QStringLiteral("--parameters") << m_parameters;
    m_process.start(dbusmockPython(), arguments);
    if (!m_process.waitForStarted(10000))
        return false;
    // The wait also ends when the process exits. The state check after it turns a mock that died
    // into false, even if its name showed up for a moment.
    return QTest::qWaitFor(
        [this] {
            return m_process.state() != QProcess::Running
                || m_bus.interface()->isServiceRegistered(m_service).value();
        },
        20000)
        && m_process.state() == QProcess::Running;
}

void DbusMock::stop()
{
    // Returns at once when no process runs, so the destructor does nothing after an explicit stop.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // Gives the mock 5 s to exit on terminate, then kills it and waits another 5 s.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // The bus tells everyone that the name is gone; wait for that too.
    (void)QTest::qWaitFor([this] { return !m_bus.interface()->isServiceRegistered(m_service).value(); }, 5000);
}

QDBusMessage DbusMock::call(const QString& interface, const QString& method, const QVariantList& args)
{
    QDBusMessage message = QDBusMessage::createMethodCall(m_service, m_path, interface, method);
    message.setArguments(args);
    // Blocks up to 10 s. A timeout or a failed call comes back as an ErrorMessage, which callers
    // detect through type().
    return m_bus.call(message, QDBus::Block, 10000);
}

QList<QVariantList> DbusMock::methodCalls(const QString& method)
{
    const QDBusMessage reply = call(kMockInterface, QStringLiteral("GetMethodCalls"), {method});
    QList<QVariantList> calls;
    // An error or an empty reply gives an empty list, the same result as a method that was never
    // called.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return calls;
    // a(tav): a time stamp and the arguments of each call.
    const QDBusArgument rows = reply.arguments().constFirst().value<QDBusArgument>();
    // Walks the outer array of structures; the inner loop unwraps each variant argument of one
    // call into a plain QVariant.
    rows.beginArray();
    while (!rows.atEnd()) {
        qulonglong stamp = 0;
        QVariantList arguments;
        rows.beginStructure();
        rows >> stamp;
        rows.beginArray();
        while (!rows.atEnd()) {
            QDBusVariant value;
            rows >> value;
            arguments << value.variant();
        }
        rows.endArray();
        rows.endStructure();
        calls << arguments;
    }
    rows.endArray();
    return calls;
}

void DbusMock::clearCalls() { call(kMockInterface, QStringLiteral("ClearCalls")); }

bool DbusMock::emitSignal(const QString& interface, const QString& name, const QString& signature,
                          const QVariantList& args)
{
    // The arguments travel as a single variant list. True only means the mock replied without an
    // error.
    return call(kMockInterface, QStringLiteral("EmitSignal"), {interface, name, signature, QVariant::fromValue(args)}).type()
        == QDBusMessage::ReplyMessage;
}

bool DbusMock::addMethod(const QString& interface, const QString& name, const QString& inSignature,
                         const QString& outSignature, const QString& code)
{
    return call(kMockInterface, QStringLiteral("AddMethod"), {interface, name, inSignature, outSignature, code}).type()
        == QDBusMessage::ReplyMessage;
}

// The const_cast is needed because readAll consumes the buffer, so each call returns only the
// output written since the previous read.
QString DbusMock::log() const { return QString::fromUtf8(const_cast<QProcess&>(m_process).readAll()); }
