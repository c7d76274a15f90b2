/*
 * Wraps an enum of feedback moments in a class that converts to and from its Value, so a cue
 * compares and switches like the plain enum.
 */
#pragma once

#include <QList>

// The moments a feedback sound marks.
class SoundCue {
public:
    enum Value { startup, activation, completion, noInput };
    constexpr SoundCue(Value value = startup)
        : m_value(value)
    {
    }
    constexpr operator Value() const { return m_value; }

    static QList<SoundCue> allCases() { return {startup, activation, completion, noInput}; }

private:
    Value m_value;
};
