/*
 * Removes every U+2060 word joiner, leaving all other characters unchanged.
 */
#include "ui/theme/AccessibleText.h"

QString accessibleText(const QString& shown)
{
    QString text = shown;
    text.remove(QChar(0x2060));
    return text;
}
