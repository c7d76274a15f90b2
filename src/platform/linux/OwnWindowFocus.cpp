/*
 * Answers accessibility queries about the focused widget of this application's own windows and
 * inserts text into it, both only on the main thread while one of its windows is active.
 * focusedElement wraps the focused widget's accessibility id in an OwnElement, which looks the
 * interface up again on every read. roleFacts maps Qt roles to the element roles used elsewhere,
 * marking password entries as secure. insertText edits line and text edits directly instead of
 * sending keys.
 */
#include "platform/linux/OwnWindowFocus.h"

#include "platform/linux/AtspiMapping.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QVariant>
#include <QWidget>

namespace {

// One of our widgets, by its accessibility id: every read looks the interface up again, so a
// widget destroyed since the query answers nothing instead of being touched.
class OwnElement : public AccessibleElement {
public:
    explicit OwnElement(QAccessible::Id id)
        : m_id(id)
    {
    }

    std::optional<ElementRole> role() override
    {
        QAccessibleInterface* element = interface();
        if (!element)
            return std::nullopt;
        return facts(element).role;
    }

    bool isSecure() override
    {
        QAccessibleInterface* element = interface();
        return element && facts(element).secure;
    }

    std::optional<QString> placeholder() override
    {
        QAccessibleInterface* element = interface();
        if (!element || !element->object())
            return std::nullopt;
        // Read as a Qt property, so any widget that has one answers; one without it answers none
        // rather than an empty string.
        const QVariant text = element->object()->property("placeholderText");
        if (!text.isValid())
            return std::nullopt;
        return text.toString();
    }

    std::optional<QString> description() override { return named(QAccessible::Description); }
    std::optional<QString> title() override { return named(QAccessible::Name); }

    std::optional<QString> value() override
    {
        QAccessibleInterface* element = interface();
        QAccessibleTextInterface* text = element ? element->textInterface() : nullptr;
        if (!text)
            return std::nullopt;
        return text->text(0, text->characterCount());
    }

    // A widget with no text interface counts as not settable rather than unknown; one with a text
    // interface also needs editable set and readOnly clear.
    std::optional<bool> isValueSettable() override
    {
        QAccessibleInterface* element = interface();
        if (!element)
            return std::nullopt;
        if (!element->editableTextInterface() && !element->textInterface())
            return false;
        const QAccessible::State state = element->state();
        return state.editable && !state.readOnly;
    }

    // The lower end of the first selection, else the caret; a negative caret means none. Example:
    // a selection from 8 back to 3 gives 3.
    std::optional<qint64> selectionStart() override
    {
        QAccessibleInterface* element = interface();
        QAccessibleTextInterface* text = element ? element->textInterface() : nullptr;
        if (!text)
            return std::nullopt;
        if (text->selectionCount() > 0) {
            int start = 0;
            int end = 0;
            text->selection(0, &start, &end);
            return qMin(start, end);
        }
        const int caret = text->cursorPosition();
        if (caret < 0)
            return std::nullopt;
        return caret;
    }

    // The range ends before location + length: location 2, length 3 asks for 2 up to 5, with
    // AtspiMapping keeping characters whole.
    std::optional<QString> stringForRange(qint64 location, qint64 length) override
    {
        if (location < 0 || length < 0)
            return std::nullopt;
        const std::optional<QString> whole = value();
        if (!whole)
            return std::nullopt;
        return AtspiMapping::wholeCharacters(*whole, location, location + length);
    }

    // Equal only when both are elements of ours with the same id and that id still resolves to an
    // interface.
    bool isSameElement(const AccessibleElement& other) const override
    {
        const auto* element = dynamic_cast<const OwnElement*>(&other);
        return element && element->m_id == m_id && QAccessible::accessibleInterface(m_id);
    }

private:
    // An id can outlive its widget; isValid turns away an interface whose object is gone.
    QAccessibleInterface* interface() const
    {
        QAccessibleInterface* element = QAccessible::accessibleInterface(m_id);
        return element && element->isValid() ? element : nullptr;
    }

    static OwnWindowFocus::RoleFacts facts(QAccessibleInterface* element)
    {
        const QAccessible::State state = element->state();
        return OwnWindowFocus::roleFacts(element->role(), state.multiLine, state.editable, state.passwordEdit);
    }

    std::optional<QString> named(QAccessible::Text which) const
    {
        QAccessibleInterface* element = interface();
        if (!element)
            return std::nullopt;
        return element->text(which);
    }

    QAccessible::Id m_id;
};

}  // namespace

// Takes the role as an int so callers need not include QAccessible. Example: EditableText with
// passwordEdit gives textField and secure whatever multiLine says.
OwnWindowFocus::RoleFacts OwnWindowFocus::roleFacts(int qtRole, bool multiLine, bool editable, bool passwordEdit)
{
    switch (static_cast<QAccessible::Role>(qtRole)) {
    case QAccessible::EditableText:
        if (passwordEdit)
            return {ElementRole::textField, true};
        return {multiLine ? ElementRole::textArea : ElementRole::textField, false};
    case QAccessible::Document:
        return {ElementRole::textArea, false};
    case QAccessible::ComboBox:
        // One that cannot be typed into is a pop-up button.
        return {editable ? ElementRole::comboBox : ElementRole::popUpButton, false};
    case QAccessible::Button:
        return {ElementRole::button, false};
    case QAccessible::ButtonMenu:
        return {ElementRole::popUpButton, false};
    case QAccessible::PopupMenu:
        return {ElementRole::menu, false};
    case QAccessible::MenuItem:
        return {ElementRole::menuItem, false};
    case QAccessible::MenuBar:
        return {ElementRole::menuBar, false};
    case QAccessible::RadioButton:
        return {ElementRole::radioButton, false};
    case QAccessible::CheckBox:
        return {ElementRole::checkBox, false};
    case QAccessible::Graphic:
        return {ElementRole::image, false};
    case QAccessible::Slider:
        return {ElementRole::slider, false};
    case QAccessible::Terminal:
        // Terminals count as other, not as taking no text, even when not editable.
        return {ElementRole::other, false};
    default:
        // Our own widgets are known in full: one that cannot be edited, such as a page that holds
        // the focus for its keys, takes no text and must not be pasted into.
        return {editable ? ElementRole::other : ElementRole::takesNoText, false};
    }
}

std::optional<FocusQuery> OwnWindowFocus::focusedElement()
{
    // Widgets live on the main thread; from any other we cannot look.
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application || QThread::currentThread() != application->thread())
        return std::nullopt;
    if (!QApplication::activeWindow())
        return std::nullopt;
    QWidget* widget = QApplication::focusWidget();
    QAccessibleInterface* element = widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
    // No focus widget, or one without an accessibility interface, is a query that found no value
    // rather than a failure.
    if (!element)
        return FocusQuery{nullptr, FocusResult::noValue};
    // Only the id is kept, so the element holds no pointer into the widget tree.
    return FocusQuery{std::make_shared<OwnElement>(QAccessible::uniqueId(element)), FocusResult::success};
}

// Deletes deleteBefore characters before the caret, then inserts the text. Returns false and
// changes nothing for a disabled or read-only widget or any widget that is not a line, plain text
// or rich text edit.
bool OwnWindowFocus::insertText(int deleteBefore, const QString& text)
{
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application || QThread::currentThread() != application->thread() || !QApplication::activeWindow())
        return false;
    QWidget* widget = QApplication::focusWidget();
    if (!widget || !widget->isEnabled())
        return false;
    if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        if (line->isReadOnly())
            return false;
        // As the keys would: each backspace takes a selection first, then a character.
        for (int i = 0; i < deleteBefore; ++i)
            line->backspace();
        line->insert(text);
        return true;
    }
    QTextCursor cursor;
    if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
        if (plain->isReadOnly())
            return false;
        cursor = plain->textCursor();
    } else if (auto* rich = qobject_cast<QTextEdit*>(widget)) {
        if (rich->isReadOnly())
            return false;
        cursor = rich->textCursor();
    } else {
        return false;
    }
    // The edit block makes the deletions and the insertion a single undo step.
    cursor.beginEditBlock();
    for (int i = 0; i < deleteBefore; ++i)
        cursor.deletePreviousChar();
    cursor.insertText(text);
    cursor.endEditBlock();
    // The cursor is a copy, so it is written back for the widget's caret to follow the inserted
    // text; only the two text edit types reach this point.
    if (auto* plain = qobject_cast<QPlainTextEdit*>(widget))
        plain->setTextCursor(cursor);
    else
        static_cast<QTextEdit*>(widget)->setTextCursor(cursor);
    return true;
}
