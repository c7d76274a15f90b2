#pragma once

#include <QString>
#include <functional>

// Plain log lines on unbuffered standard output (standard error in the benchmarks and tools,
// whose standard output carries their results). Each line carries its own bracketed tag
// ("[KIV-STT] ..."); there are no levels.
namespace Log {

void line(const QString& text);

// Where lines without a sink go: standard output (the default) or standard error.
void setStandardError(bool toStandardError);

// Shortest decimal form that reads back to the same double, with ".0" on whole values
// ("48000.0", "0.0", "0.25").
QString number(double value);
// The same for a 32-bit float: the shortest text that reads back as the same float ("0.1", not
// "0.10000000149011612").
QString floatNumber(float value);

// Text from another program, fit for a log line: control characters (a terminal's escape
// sequences, line breaks) and line separators become \xNN or \uNNNN, and a backslash is doubled so
// that what was escaped can be told from what was written.
QString escaped(const QString& text);

// Tests capture lines instead of printing them; an empty function restores stdout. Returns the
// sink it replaces.
std::function<void(const QString&)> setSinkForTesting(std::function<void(const QString&)> sink);

}  // namespace Log
