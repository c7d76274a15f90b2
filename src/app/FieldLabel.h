#pragma once

#include <QString>
#include <optional>

// What a field's label says about the text that goes into it.
class FieldLabel {
public:
    FieldLabel() = delete;

    // Lower-cased, trimmed, cut at the first "#", then stripped of " ", ":", "…" and "." at both ends.
    static QString normalize(const QString& label);
    // The label names a search, query, find or filter box.
    static bool isSearch(const std::optional<QString>& label);
    // "Email" for address and subject lines, "Message" for reply and comment boxes, else none.
    static std::optional<QString> tag(const std::optional<QString>& label);
};
