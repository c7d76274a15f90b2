#pragma once

#include <QString>
#include <optional>

// The facts about the focused field read when a dictation starts.
struct FieldContext {
    bool isSecure = false;            // a password field
    bool isTextField = false;         // a single-line field (a multi-line area is not one)
    std::optional<QString> label;     // placeholder, description or title; none when all are empty

    friend bool operator==(const FieldContext&, const FieldContext&) = default;
};
