#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// One dictation in the on-device history.
struct TranscriptionLogEntry {
    QString id;               // random version-4 UUID, upper-case text
    double createdAt = 0;     // seconds since 2001-01-01 00:00:00 UTC
    QString mode;             // "Plain", "Formal", "Casual" or "Vivid"
    QString captured;         // the transcript as recognised
    QString output;           // the text produced for insertion
    double confidence = 0;

    // A new entry with a fresh id, made now.
    static TranscriptionLogEntry make(
        const QString& mode, const QString& captured, const QString& output, double confidence);

    QJsonObject toJson() const;
    // None unless all six keys are present with the right types.
    static std::optional<TranscriptionLogEntry> fromJson(const QJsonObject& object);

    friend bool operator==(const TranscriptionLogEntry&, const TranscriptionLogEntry&) = default;
};
