#pragma once

#include <optional>

// When a preview that moves plays: for a while each time the user looks at it (it is shown, or the
// pointer comes over it), then it rests on a still frame until the next look. A page the user reads
// for long must not cost the processor a frame every tick. Times are seconds on one clock (the
// main queue's); whole milliseconds decide, so a play ends on the step that runs at its end.
class PreviewPlay {
public:
    explicit PreviewPlay(double seconds)
        : m_seconds(seconds)
    {
    }

    double seconds() const { return m_seconds; }
    // A look at `now`: starts a play where none is under way, and says whether it did. A look
    // during a play leaves it as it is.
    bool look(double now);
    // Hidden: the play is over, and the next look starts one.
    void stop() { m_start.reset(); }
    // Whether a play is under way at `now`.
    bool plays(double now) const;
    // Seconds from `now` until the play under way ends; 0 without one.
    double untilRest(double now) const;

private:
    double m_seconds;
    std::optional<double> m_start;
};
