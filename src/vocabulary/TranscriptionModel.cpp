/*
 * Converts the speech model choice to its stored name, its shown label and its English-only
 * variant name. It reads the chosen model from settings and repairs a stored choice that names no
 * current model. selected and migrateRetiredModelIfNeeded share one settings key. Until the
 * migration runs, an unknown stored name reads as tiny; after it runs, that name has been
 * rewritten to small.
 */
#include "vocabulary/TranscriptionModel.h"

#include "core/Log.h"
#include "core/UserDefaults.h"

namespace {
// The single key that both the reader and the migration use.
const QString kSelectionKey = QStringLiteral("transcriptionModel");
}

QString TranscriptionModel::rawValue() const
{
    switch (m_value) {
    case tiny: return QStringLiteral("tiny");
    case base: return QStringLiteral("base");
    case small: return QStringLiteral("small");
    }
    return QStringLiteral("tiny");
}

QString TranscriptionModel::displayName() const
{
    switch (m_value) {
    case tiny: return QStringLiteral("Glance");
    case base: return QStringLiteral("Note");
    case small: return QStringLiteral("Scribe");
    }
    return QStringLiteral("Glance");
}

// Example: base gives "base.en".
QString TranscriptionModel::whisperVariant() const { return rawValue() + QStringLiteral(".en"); }

std::optional<TranscriptionModel> TranscriptionModel::fromRawValue(const QString& raw)
{
    for (TranscriptionModel model : allCases())
        if (model.rawValue() == raw)
            return model;
    return std::nullopt;
}

QList<TranscriptionModel> TranscriptionModel::allCases() { return {tiny, base, small}; }

TranscriptionModel TranscriptionModel::selected()
{
    const std::optional<QString> stored = UserDefaults::standard().stringForKey(kSelectionKey);
    if (!stored)
        return tiny;
    return fromRawValue(*stored).value_or(tiny);
}

void TranscriptionModel::migrateRetiredModelIfNeeded()
{
    const std::optional<QString> stored = UserDefaults::standard().stringForKey(kSelectionKey);
    // Nothing happens when the key is absent, empty or already a known name. Only a non-empty
    // unknown name, such as "huge", is replaced.
    if (!stored || stored->isEmpty() || fromRawValue(*stored))
        return;
    const TranscriptionModel replacement = small;
    Log::line(QStringLiteral("[KIV-STT] retired transcription model — migrating to ") + replacement.displayName());
    // Writes the replacement's raw name, so every later selected() returns small instead of
    // falling back to tiny.
    UserDefaults::standard().setString(kSelectionKey, replacement.rawValue());
}
