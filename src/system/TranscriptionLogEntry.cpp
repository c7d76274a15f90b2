/*
 * Creates, serialises and parses one dictation-history record. make stamps a new record with a
 * random id and the current reference-clock time. toJson and fromJson use the same six keys, so a
 * record written by one is read back by the other.
 */
#include "system/TranscriptionLogEntry.h"

#include "core/ReferenceClock.h"

#include <QJsonValue>
#include <QUuid>

TranscriptionLogEntry TranscriptionLogEntry::make(
    const QString& mode, const QString& captured, const QString& output, double confidence)
{
    TranscriptionLogEntry entry;
    // QUuid text without braces, upper-cased so that every id has one letter case.
    entry.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    entry.createdAt = ReferenceClock::now();
    entry.mode = mode;
    entry.captured = captured;
    entry.output = output;
    entry.confidence = confidence;
    return entry;
}

QJsonObject TranscriptionLogEntry::toJson() const
{
    // createdAt and confidence are stored as JSON numbers, the other fields as strings.
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("createdAt"), createdAt},
        {QStringLiteral("mode"), mode},
        {QStringLiteral("captured"), captured},
        {QStringLiteral("output"), output},
        {QStringLiteral("confidence"), confidence},
    };
}

std::optional<TranscriptionLogEntry> TranscriptionLogEntry::fromJson(const QJsonObject& object)
{
    const QJsonValue id = object.value(QLatin1String("id"));
    const QJsonValue createdAt = object.value(QLatin1String("createdAt"));
    const QJsonValue mode = object.value(QLatin1String("mode"));
    const QJsonValue captured = object.value(QLatin1String("captured"));
    const QJsonValue output = object.value(QLatin1String("output"));
    const QJsonValue confidence = object.value(QLatin1String("confidence"));
    // A missing key reads as undefined and fails its type check. JSON numbers always report
    // isDouble, so whole-number values pass. Extra keys are ignored.
    if (!id.isString() || !createdAt.isDouble() || !mode.isString() || !captured.isString() || !output.isString()
        || !confidence.isDouble())
        return std::nullopt;
    TranscriptionLogEntry entry;
    entry.id = id.toString();
    entry.createdAt = createdAt.toDouble();
    entry.mode = mode.toString();
    entry.captured = captured.toString();
    entry.output = output.toString();
    entry.confidence = confidence.toDouble();
    return entry;
}
