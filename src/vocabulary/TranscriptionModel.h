#pragma once

#include <QList>
#include <QString>
#include <optional>

// The Whisper model choice, stored in "transcriptionModel".
class TranscriptionModel {
public:
    enum Value { tiny, base, small };
    constexpr TranscriptionModel(Value value = tiny)
        : m_value(value)
    {
    }
    constexpr operator Value() const { return m_value; }

    QString rawValue() const;        // "tiny", "base", "small"
    QString displayName() const;     // "Glance", "Note", "Scribe"
    QString whisperVariant() const;  // "tiny.en", "base.en", "small.en"

    static std::optional<TranscriptionModel> fromRawValue(const QString& raw);
    static QList<TranscriptionModel> allCases();
    // Read on every call; anything unknown or absent is tiny.
    static TranscriptionModel selected();
    // Start-up: a stored model that is no longer offered becomes small.
    static void migrateRetiredModelIfNeeded();

private:
    Value m_value;
};
