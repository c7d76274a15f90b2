/*
 * Maps a dictation mode to the identifier it is stored under and the name it is shown with, gives
 * the order the Shift-tap cycle steps through, and reads the stored default mode. Plain is stored
 * as "transcribe", and a rewrite is stored under its tone's raw value. So defaultMode can parse
 * back only tone names, and anything else it reads becomes Plain.
 */
#include "vocabulary/DictationMode.h"

#include "core/UserDefaults.h"

QString DictationMode::persistID() const
{
    return m_kind == clean ? QStringLiteral("transcribe") : m_tone.rawValue();
}

QString DictationMode::displayName() const
{
    return m_kind == clean ? QStringLiteral("Plain") : m_tone.displayName();
}

QList<DictationMode> DictationMode::cycle()
{
    return {makeClean(), makeRephrase(RephraseTone::professional), makeRephrase(RephraseTone::casual),
        makeRephrase(RephraseTone::imaginative)};
}

DictationMode DictationMode::defaultMode()
{
    const std::optional<QString> stored =
        UserDefaults::standard().stringForKey(QStringLiteral("defaultDictationMode"));
    // An absent setting gives Plain; a stored "casual" gives a casual rewrite.
    if (!stored)
        return makeClean();
    // "transcribe" is not a tone, so it falls through to Plain like any unknown text.
    if (const std::optional<RephraseTone> tone = RephraseTone::fromRawValue(*stored))
        return makeRephrase(*tone);
    return makeClean();
}
