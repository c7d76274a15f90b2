/*
 * Holds a color scheme and an animations flag that a test sets. Each setter emits its change
 * signal only when the value differs, so a test can count notifications.
 */
#pragma once

#include "platform/DesktopAppearance.h"

// A desktop whose preferences a test sets.
class FakeDesktopAppearance : public DesktopAppearance {
    Q_OBJECT
public:
    ColorScheme colorScheme() const override { return m_scheme; }
    bool animationsEnabled() const override { return m_animations; }

    void setColorScheme(ColorScheme scheme)
    {
        if (scheme == m_scheme)
            return;
        m_scheme = scheme;
        emit colorSchemeChanged();
    }
    void setAnimationsEnabled(bool enabled)
    {
        if (enabled == m_animations)
            return;
        m_animations = enabled;
        emit animationsEnabledChanged();
    }

private:
    // Starts with no preference and animations on until a test changes them.
    ColorScheme m_scheme = ColorScheme::noPreference;
    bool m_animations = true;
};
