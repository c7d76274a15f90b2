#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <optional>

// One learned spelling, as stored in "vocabulary.json". Dates are seconds since 2001-01-01 UTC.
struct VocabularyEntry {
    static inline const QString learnedSource = QStringLiteral("learned");

    QString id;                       // random UUID, upper-case text
    QString original;                 // the spelling the entry is about
    QString corrected;                // the preferred spelling
    std::optional<QString> context;   // "instead of <misheard>"
    std::optional<QString> misheard;  // the word recognised instead
    double confidence = 1.0;
    qint64 timesApplied = 0;
    double createdAt = 0;
    double updatedAt = 0;
    QString source = learnedSource;   // anything but "learned" marks a seed entry

    bool isLearned() const { return source == learnedSource; }

    // The file form: absent optionals leave their key out.
    QJsonObject toJson() const;
    // A whole list in the file form, as compact JSON text: the same values as an array of
    // toJson(), written straight out (through QJsonArray a large vocabulary takes tens of ms).
    static QByteArray toJsonText(const QList<VocabularyEntry>& entries);
    // None when a required key is missing or any known key has the wrong type; unknown keys are
    // ignored, and a missing "source" reads as "learned".
    static std::optional<VocabularyEntry> fromJson(const QJsonValue& value);

    bool operator==(const VocabularyEntry&) const = default;
};

Q_DECLARE_METATYPE(VocabularyEntry)
