#pragma once

#include <QJsonDocument>
#include <QString>
#include <optional>

namespace JsonFile {

// Writes the document compactly, whole and atomically (temporary file and rename), mode 0600.
bool write(const QString& path, const QJsonDocument& document);

// The parsed file; none when it is missing, unreadable or not valid JSON.
std::optional<QJsonDocument> read(const QString& path);

// Writes bytes whole and atomically with mode 0600.
bool writeBytes(const QString& path, const QByteArray& bytes);

}  // namespace JsonFile
