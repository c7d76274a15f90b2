#pragma once

#include <QJsonDocument>
#include <QString>
#include <optional>

namespace JsonFile {

// Writes the document compactly, whole and atomically (temporary file and rename), mode 0600.
// On failure the file is left as it was and error (when given) says why.
bool write(const QString& path, const QJsonDocument& document, QString* error = nullptr);

// The parsed file; none when it is missing, unreadable or not valid JSON.
std::optional<QJsonDocument> read(const QString& path);

// Writes bytes whole and atomically with mode 0600. Nothing replaces the old file unless every
// byte reached the new one (a full disk shows only when the buffered bytes are flushed).
bool writeBytes(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// The file's bytes; none when it is missing or cannot be read.
std::optional<QByteArray> readBytes(const QString& path);

// A short fingerprint of a file's bytes, to notice that another process rewrote it.
QByteArray digest(const QByteArray& bytes);

// More numbered copies than any user keeps; past it a store stops writing rather than lose one.
inline constexpr int maximumAsideCopies = 100;

// Moves path to asidePath, or to asidePath.1, asidePath.2 ... when that name is taken; an existing
// file is never replaced. The new path, or empty when the file could not be moved.
QString keepAside(const QString& path, const QString& asidePath);

}  // namespace JsonFile
