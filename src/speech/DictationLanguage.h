#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

// Which locale the platform speech analyzer recognises: the user's choice ("dictationLanguage")
// resolved against the locales the analyzer supports, falling back to US English.
namespace DictationLanguage {

// The analyzer's supported locale identifiers in ascending order; empty without an analyzer.
QCoro::Task<QStringList> supportedIdentifiers();

// An element of supported (in its own spelling), or "en-US".
QString resolve(const std::optional<QString>& stored, const QStringList& supported);

}  // namespace DictationLanguage
