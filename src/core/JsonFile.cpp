#include "core/JsonFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {
void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}
}  // namespace

bool JsonFile::writeBytes(const QString& path, const QByteArray& bytes, QString* error)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        setError(error, file.errorString());
        return false;
    }
    // Restrict before any byte is written; the rename keeps the mode.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // The bytes usually fit the write buffer, so a full disk fails only at the flush; commit()
    // would still rename the short file over the good one. Check before committing.
    if (file.write(bytes) != bytes.size() || !file.flush() || file.error() != QFileDevice::NoError) {
        setError(error, file.errorString());
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        setError(error, file.errorString());
        return false;
    }
    return true;
}

bool JsonFile::write(const QString& path, const QJsonDocument& document, QString* error)
{
    return writeBytes(path, document.toJson(QJsonDocument::Compact), error);
}

std::optional<QByteArray> JsonFile::readBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

std::optional<QJsonDocument> JsonFile::read(const QString& path)
{
    const auto bytes = readBytes(path);
    if (!bytes)
        return std::nullopt;
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return document;
}

QByteArray JsonFile::digest(const QByteArray& bytes)
{
    // Only compared with itself, never kept: a fast hash serves, and a store's save hashes its
    // whole file twice (SHA-256 took most of a large vocabulary's save).
    return QCryptographicHash::hash(bytes, QCryptographicHash::Blake2b_256);
}

QString JsonFile::keepAside(const QString& path, const QString& asidePath)
{
    for (int copy = 0; copy < maximumAsideCopies; ++copy) {
        const QString candidate = copy == 0 ? asidePath : asidePath + QLatin1Char('.') + QString::number(copy);
        // QFile::rename refuses an existing target, so a copy kept earlier is never replaced.
        const QFileInfo info(candidate);
        if (info.exists() || info.isSymLink())
            continue;
        if (QFile::rename(path, candidate))
            return candidate;
        if (!QFileInfo(candidate).exists() && !QFileInfo(candidate).isSymLink())
            return QString();
    }
    return QString();
}
