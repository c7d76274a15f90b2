#pragma once

#include <QString>

// A short dictation into a search box loses the sentence punctuation speech recognition adds.
namespace SearchQuery {

QString strip(const QString& text);

}  // namespace SearchQuery
