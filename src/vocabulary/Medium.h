#pragma once

#include <QString>
#include <optional>

// The kind of destination a rewrite or a layout is shaped for.
class Medium {
public:
    enum Value { email, message, chat, notes, docs, browser, unknown };
    constexpr Medium(Value value = unknown)
        : m_value(value)
    {
    }
    constexpr operator Value() const { return m_value; }

    QString rawValue() const;
    static Medium from(const std::optional<QString>& tag);

private:
    Value m_value;
};
