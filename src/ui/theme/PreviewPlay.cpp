/*
 * Tracks one timed play of a preview, measured in whole milliseconds from when look starts it.
 */
#include "ui/theme/PreviewPlay.h"

#include <algorithm>
#include <cmath>

namespace {
long long milliseconds(double seconds) { return std::llround(seconds * 1000); }
}  // namespace

bool PreviewPlay::look(double now)
{
    if (plays(now))
        return false;
    m_start = now;
    return true;
}

bool PreviewPlay::plays(double now) const
{
    // With a 0.5 s play, a step 0.4996 s after the start rounds to 500 ms and already counts as
    // ended.
    return m_start && milliseconds(now - *m_start) < milliseconds(m_seconds);
}

double PreviewPlay::untilRest(double now) const
{
    if (!plays(now))
        return 0;
    return std::max(0.0, *m_start + m_seconds - now);
}
