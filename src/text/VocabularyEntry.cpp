#include "text/VocabularyEntry.h"

#include <cmath>

namespace {

bool readString(const QJsonObject& object, const QString& key, QString& out)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

bool readNumber(const QJsonObject& object, const QString& key, double& out)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return false;
    out = value.toDouble();
    return true;
}

// Absent or null is no value; any other type makes the entry unreadable.
bool readOptionalString(const QJsonObject& object, const QString& key, std::optional<QString>& out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) {
        out.reset();
        return true;
    }
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

// A whole number that fits a signed 64-bit integer ("3" or "3.0", not "3.5").
bool readInteger(const QJsonObject& object, const QString& key, qint64& out)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0
        || number >= 9223372036854775808.0)
        return false;
    out = value.toInteger(static_cast<qint64>(number));
    return true;
}

}  // namespace

QJsonObject VocabularyEntry::toJson() const
{
    QJsonObject object{
        {QStringLiteral("id"), id},
        {QStringLiteral("original"), original},
        {QStringLiteral("corrected"), corrected},
        {QStringLiteral("confidence"), confidence},
        {QStringLiteral("timesApplied"), timesApplied},
        {QStringLiteral("createdAt"), createdAt},
        {QStringLiteral("updatedAt"), updatedAt},
        {QStringLiteral("source"), source},
    };
    if (context)
        object.insert(QStringLiteral("context"), *context);
    if (misheard)
        object.insert(QStringLiteral("misheard"), *misheard);
    return object;
}

std::optional<VocabularyEntry> VocabularyEntry::fromJson(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    VocabularyEntry entry;
    std::optional<QString> source;
    const bool ok = readString(object, QStringLiteral("id"), entry.id)
        && readString(object, QStringLiteral("original"), entry.original)
        && readString(object, QStringLiteral("corrected"), entry.corrected)
        && readOptionalString(object, QStringLiteral("context"), entry.context)
        && readOptionalString(object, QStringLiteral("misheard"), entry.misheard)
        && readNumber(object, QStringLiteral("confidence"), entry.confidence)
        && readInteger(object, QStringLiteral("timesApplied"), entry.timesApplied)
        && readNumber(object, QStringLiteral("createdAt"), entry.createdAt)
        && readNumber(object, QStringLiteral("updatedAt"), entry.updatedAt)
        && readOptionalString(object, QStringLiteral("source"), source);
    if (!ok)
        return std::nullopt;
    entry.source = source.value_or(learnedSource);
    return entry;
}
