/*
 * Converts rewriting tones to and from their stored names and shown labels, and reads the selected
 * tone from settings. fromRawValue walks allCases comparing raw names. So selected accepts exactly
 * the three stored names and falls back to professional for anything else.
 */
#include "vocabulary/RephraseTone.h"

#include "core/UserDefaults.h"

QString RephraseTone::rawValue() const
{
    switch (m_value) {
    case professional: return QStringLiteral("professional");
    case casual: return QStringLiteral("casual");
    case imaginative: return QStringLiteral("imaginative");
    }
    // Reached only for a value outside the enumeration; displayName falls back the same way.
    return QStringLiteral("professional");
}

QString RephraseTone::displayName() const
{
    switch (m_value) {
    case professional: return QStringLiteral("Formal");
    case casual: return QStringLiteral("Casual");
    case imaginative: return QStringLiteral("Vivid");
    }
    return QStringLiteral("Formal");
}

std::optional<RephraseTone> RephraseTone::fromRawValue(const QString& raw)
{
    // A linear scan over the three tones with an exact, case-sensitive match, so "Casual" gives no
    // tone.
    for (RephraseTone tone : allCases())
        if (tone.rawValue() == raw)
            return tone;
    return std::nullopt;
}

QList<RephraseTone> RephraseTone::allCases() { return {professional, casual, imaginative}; }

RephraseTone RephraseTone::selected()
{
    const std::optional<QString> stored = UserDefaults::standard().stringForKey(QStringLiteral("rephraseTone"));
    if (!stored)
        return professional;
    return fromRawValue(*stored).value_or(professional);
}
