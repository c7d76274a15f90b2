#pragma once

#include "vocabulary/RephraseTone.h"

#include <QList>
#include <QString>

// An optional style clause of a rewrite, switched per tone under "toneopt.<tone>.<option>".
class ToneOption {
public:
    enum Value { emoji, smileys, abbreviations, bullets, exclamations, concise };
    constexpr ToneOption(Value value)
        : m_value(value)
    {
    }
    constexpr operator Value() const { return m_value; }

    QString rawValue() const;
    QString label() const;   // shown in settings
    QString clause() const;  // added to the rewriting instruction
    // "toneopt.<tone>.<option>"
    QString key(RephraseTone tone) const;
    QString settingsKey(RephraseTone tone) const;  // same as key()

    static QList<ToneOption> allCases();
    static QString enabledClauses(RephraseTone tone, bool allowsStructure);

private:
    Value m_value;
};
