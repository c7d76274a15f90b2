#pragma once

#include "system/SoundCue.h"

#include <QList>
#include <QString>
#include <optional>

// A set of feedback sounds, stored by raw value under "soundTheme".
class SoundTheme {
public:
    enum Value { bubble, beep, warm, none };
    constexpr SoundTheme(Value value = bubble)
        : m_value(value)
    {
    }
    constexpr operator Value() const { return m_value; }

    QString rawValue() const;  // "bubble", "beep", "hum", "none"

    static std::optional<SoundTheme> fromRawValue(const QString& raw);
    static QList<SoundTheme> allCases();
    // The setting "soundTheme", read afresh; absent or unknown is bubble.
    static SoundTheme selected();

    // The file holding this theme's sound for a cue; none for `none` and when the file is missing.
    std::optional<QString> fileURL(SoundCue cue) const;

    // The desktop sound-theme file that stands for a named system sound ("Tink", "Glass", ...),
    // searched in $XDG_DATA_DIRS; none when unknown or not installed.
    static std::optional<QString> systemSoundFile(const QString& name);

private:
    Value m_value;
};
