#pragma once

#include <QString>
#include <optional>

// A whole transcript that spells out one e-mail address ("john dot smith at example dot com")
// turned into its written form, or nothing.
namespace SpokenAddress {

std::optional<QString> parse(const QString& text);

}  // namespace SpokenAddress
