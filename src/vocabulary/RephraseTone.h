#pragma once

#include "vocabulary/Medium.h"

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

// A rewriting tone. Raw values equal the case names.
class RephraseTone {
public:
    enum Value { professional, casual, imaginative };
    constexpr RephraseTone(Value value = professional)
        : m_value(value)
    {
    }
    constexpr operator Value() const { return m_value; }

    QString rawValue() const;     // "professional", "casual", "imaginative"
    QString displayName() const;  // "Formal", "Casual", "Vivid"

    static std::optional<RephraseTone> fromRawValue(const QString& raw);
    static QList<RephraseTone> allCases();
    // The setting "rephraseTone"; anything unknown or absent is professional.
    static RephraseTone selected();

    // The rewriting instruction of this tone for a kind of destination.
    QString body(Medium medium) const;
    // A sampling temperature drawn uniformly from the tone's closed range, anew on every call.
    float temperature() const;
    // The value for one draw of 0...temperatureSteps: 0 is the low end, temperatureSteps the high.
    float temperature(std::uint32_t draw) const;
    static constexpr std::uint32_t temperatureSteps = 1u << 24;

private:
    Value m_value;
};
