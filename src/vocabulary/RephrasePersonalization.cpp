/*
 * Reads the user's rewriting instruction from settings and trims it, so an absent or
 * whitespace-only value yields an empty string.
 */
#include "vocabulary/RephrasePersonalization.h"

#include "core/UserDefaults.h"

QString RephrasePersonalization::promptExtension()
{
    return UserDefaults::standard()
        .stringForKey(QStringLiteral("rephrasePromptExtension"))
        .value_or(QString())
        .trimmed();
}
