#pragma once

#include "vocabulary/RephraseTone.h"

#include <QList>
#include <QString>

// The mode of one dictation: Plain (clean), or a rewrite in a tone.
class DictationMode {
public:
    enum Kind { clean, rephrase };

    static DictationMode makeClean() { return DictationMode(clean, RephraseTone::professional); }
    static DictationMode makeRephrase(RephraseTone tone) { return DictationMode(rephrase, tone); }

    Kind kind() const { return m_kind; }
    bool isClean() const { return m_kind == clean; }
    // Meaningful only for rephrase.
    RephraseTone tone() const { return m_tone; }

    QString persistID() const;    // "transcribe", "professional", "casual", "imaginative"
    QString displayName() const;  // "Plain", "Formal", "Casual", "Vivid"

    // Order of the Shift-tap cycle.
    static QList<DictationMode> cycle();
    // The setting "defaultDictationMode", read on every call.
    static DictationMode defaultMode();

    friend bool operator==(const DictationMode& a, const DictationMode& b)
    {
        return a.m_kind == b.m_kind && (a.m_kind == clean || a.m_tone == b.m_tone);
    }

private:
    DictationMode(Kind kind, RephraseTone tone)
        : m_kind(kind)
        , m_tone(tone)
    {
    }
    Kind m_kind;
    RephraseTone m_tone;
};
