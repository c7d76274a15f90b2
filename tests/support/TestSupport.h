#pragma once

#include <QString>
#include <QStringList>

// Helpers shared by the test binaries.
namespace TestSupport {

// Clears the standard settings store (file and memory) so a test starts from nothing.
void resetDefaults();

// Captures log lines for the lifetime of the object.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString& fragment) const;

private:
    struct State;
    State* m_state;
};

}  // namespace TestSupport
