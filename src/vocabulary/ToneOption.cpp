/*
 * Names each optional style clause for storage and for the settings screen, and holds the sentence
 * each clause adds to a rewriting instruction. It also builds the combined sentence for a tone
 * from the per-tone switches in settings. enabledClauses reads each option's switch under
 * key(tone), drops the bullets clause where structure is not allowed, and joins the rest with
 * single spaces.
 */
#include "vocabulary/ToneOption.h"

#include "core/UserDefaults.h"

#include <QStringList>

QString ToneOption::rawValue() const
{
    switch (m_value) {
    case emoji: return QStringLiteral("emoji");
    case smileys: return QStringLiteral("smileys");
    case abbreviations: return QStringLiteral("abbreviations");
    case bullets: return QStringLiteral("bullets");
    case exclamations: return QStringLiteral("exclamations");
    case concise: return QStringLiteral("concise");
    }
    // Reached only for a value outside the enumeration; label and clause end with the same empty
    // fallback.
    return QString();
}

QString ToneOption::label() const
{
    switch (m_value) {
    case emoji: return QStringLiteral("Emoji");
    case smileys: return QStringLiteral("Text smileys :)");
    case abbreviations: return QStringLiteral("Abbreviations");
    case bullets: return QStringLiteral("Bullet points");
    case exclamations: return QStringLiteral("Exclamation marks");
    case concise: return QStringLiteral("Keep it concise");
    }
    return QString();
}

QString ToneOption::clause() const
{
    switch (m_value) {
    case emoji: return QStringLiteral("Where it fits naturally, add a tasteful emoji or two — never force it.");
    case smileys: return QStringLiteral("Use text smileys like :) or :D where they suit the mood.");
    case abbreviations:
        return QStringLiteral("Use common casual abbreviations (e.g. tmrw, btw, lmk) where they read naturally.");
    case bullets: return QStringLiteral("When there are multiple points, lay them out as a short bulleted list.");
    case exclamations: return QStringLiteral("Use exclamation marks where they fit the energy.");
    case concise: return QStringLiteral("Keep it short and to the point — no padding.");
    }
    return QString();
}

QString ToneOption::key(RephraseTone tone) const
{
    // Example: emoji under the casual tone is stored as "toneopt.casual.emoji", so each tone has
    // its own switch for the same option.
    return QStringLiteral("toneopt.") + tone.rawValue() + QLatin1Char('.') + rawValue();
}

QString ToneOption::settingsKey(RephraseTone tone) const { return key(tone); }

QList<ToneOption> ToneOption::allCases() { return {emoji, smileys, abbreviations, bullets, exclamations, concise}; }

QString ToneOption::enabledClauses(RephraseTone tone, bool allowsStructure)
{
    const UserDefaults& defaults = UserDefaults::standard();
    QStringList clauses;
    // Clauses come out in allCases order, not in the order they were switched on, and with nothing
    // enabled the result is an empty string. Example: professional with concise and emoji on gives
    // the emoji sentence, a space, then the concise sentence.
    for (ToneOption option : allCases()) {
        if (!defaults.boolForKey(option.key(tone)))
            continue;
        // A single-line field, a search box or a terse destination gets no list.
        if (option == bullets && !allowsStructure)
            continue;
        clauses.append(option.clause());
    }
    return clauses.join(QLatin1Char(' '));
}
