#pragma once

#include <functional>

// Time as seconds since 2001-01-01 00:00:00 UTC, the form stored in settings and JSON files.
namespace ReferenceClock {

inline constexpr double unixOffset = 978307200.0;

double now();
double fromUnix(double unixSeconds);
double toUnix(double referenceSeconds);

// Replaces the clock until called again with an empty function; returns the one it replaces.
std::function<double()> setNowForTesting(std::function<double()> now);

}  // namespace ReferenceClock
