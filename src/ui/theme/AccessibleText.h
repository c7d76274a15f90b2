#pragma once

#include <QString>

// A text as a screen reader, a braille display and a copy get it: the word joiners that only keep
// a command such as "kiv --toggle" on one line are left out.
QString accessibleText(const QString& shown);
