#pragma once

#include <QList>
#include <QString>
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

private:
    Value m_value;
};
