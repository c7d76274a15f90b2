#include "core/JsonFile.h"

#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QSaveFile>

bool JsonFile::writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Restrict before any byte is written; the rename keeps the mode.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool JsonFile::write(const QString& path, const QJsonDocument& document)
{
    return writeBytes(path, document.toJson(QJsonDocument::Compact));
}

std::optional<QJsonDocument> JsonFile::read(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return document;
}
