/*
 * Translates AT-SPI roles and states into ElementRole values and converts text offsets between the
 * bus's code points and Qt's UTF-16 units, without making any bus call. The offset functions walk
 * the text from its start, counting a surrogate pair as one code point, and carry past-the-end
 * offsets over unchanged. wholeCharacters trims a UTF-16 range so that it never splits a pair.
 */
#include "platform/linux/AtspiMapping.h"

#include <atspi/atspi-constants.h>

// Only a password text is reported as secure.
AtspiMapping::RoleFacts AtspiMapping::roleFacts(int atspiRole, bool singleLine, bool multiLine, bool editable)
{
    switch (atspiRole) {
    case ATSPI_ROLE_ENTRY:
        return {ElementRole::textField, false};
    case ATSPI_ROLE_PASSWORD_TEXT:
        return {ElementRole::textField, true};
    // When both line states are set, single-line wins and the element is a textField.
    case ATSPI_ROLE_TEXT:
        // Qt's line edits carry neither line state; its text views, like GTK's, say multi-line.
        return {multiLine && !singleLine ? ElementRole::textArea : ElementRole::textField, false};
    case ATSPI_ROLE_DOCUMENT_TEXT:
        return {ElementRole::textArea, false};
    case ATSPI_ROLE_COMBO_BOX:
        // One that cannot be typed into is a pop-up button.
        return {editable ? ElementRole::comboBox : ElementRole::popUpButton, false};
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
        return {ElementRole::button, false};
    case ATSPI_ROLE_MENU:
        return {ElementRole::menu, false};
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
        return {ElementRole::menuItem, false};
    case ATSPI_ROLE_MENU_BAR:
        return {ElementRole::menuBar, false};
    case ATSPI_ROLE_RADIO_BUTTON:
        return {ElementRole::radioButton, false};
    case ATSPI_ROLE_CHECK_BOX:
        return {ElementRole::checkBox, false};
    case ATSPI_ROLE_IMAGE:
        return {ElementRole::image, false};
    case ATSPI_ROLE_SLIDER:
        return {ElementRole::slider, false};
    // Any role not listed maps to other and is never secure.
    default:
        return {ElementRole::other, false};
    }
}

qint64 AtspiMapping::utf16Offset(const QString& text, qint64 codePointOffset)
{
    // Zero and negative offsets are returned as they are, since there is no text to walk.
    if (codePointOffset <= 0)
        return codePointOffset;
    qint64 units = 0;
    qint64 points = 0;
    // For example, with "a😀b" (units a, high, low, b) and code-point offset 2, the walk goes a to
    // units 1, then the pair to units 3, giving 3. Offset 5 stops at units 4 after 3 points and
    // returns 4 + 2 = 6.
    while (points < codePointOffset && units < text.size()) {
        // A high surrogate that is not followed by a low one counts as a single code point.
        const bool pair = text.at(units).isHighSurrogate() && units + 1 < text.size()
            && text.at(units + 1).isLowSurrogate();
        units += pair ? 2 : 1;
        ++points;
    }
    return units + (codePointOffset - points);
}

qint64 AtspiMapping::codePointOffset(const QString& text, qint64 utf16Offset)
{
    if (utf16Offset <= 0)
        return utf16Offset;
    qint64 units = 0;
    qint64 points = 0;
    while (units < utf16Offset && units < text.size()) {
        const bool pair = text.at(units).isHighSurrogate() && units + 1 < text.size()
            && text.at(units + 1).isLowSurrogate();
        // For example, with "a😀b" and UTF-16 offset 2, the walk reaches the pair at unit 1 and
        // returns 1, the pair's start. Offset 5 ends at units 4 after 3 points and returns 4.
        if (pair && units + 1 == utf16Offset)
            return points;  // inside the pair
        units += pair ? 2 : 1;
        ++points;
    }
    return points + (utf16Offset - units);
}

bool AtspiMapping::countsUtf16Units(const QString& toolkitName)
{
    // The comparison ignores case, so "qt" and "QT" also count.
    return toolkitName.compare(QLatin1String("Qt"), Qt::CaseInsensitive) == 0;
}

QString AtspiMapping::documentAddress(const QString& docUrl, const QString& uri)
{
    return !docUrl.isEmpty() ? docUrl : uri;
}

std::optional<QString> AtspiMapping::wholeCharacters(const QString& text, qint64 from, qint64 to)
{
    // A from equal to the text's length gives an empty string; only a from past the end gives
    // none.
    if (from > text.size())
        return std::nullopt;
    to = qMin<qint64>(to, text.size());
    // A from that falls on the low half of a pair moves past it, so the split pair is left out
    // rather than completed.
    if (from > 0 && from < text.size() && text.at(from).isLowSurrogate() && text.at(from - 1).isHighSurrogate())
        ++from;
    // Likewise, a to that falls just after a high half moves back before it.
    if (to > from && to < text.size() && text.at(to - 1).isHighSurrogate() && text.at(to).isLowSurrogate())
        --to;
    // A to that lies before from gives an empty string.
    return text.mid(from, qMax<qint64>(0, to - from));
}
