// The focused field of our own window, read in-process (offscreen platform).
#include "ScopedHook.h"
#include "platform/linux/OwnWindowFocus.h"
#include "system/ContextService.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

namespace {

class OwnWindowFocusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A unique_ptr, so that a test can reset it and leave no window of ours active.
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        line = new QLineEdit;
        line->setAccessibleName(QStringLiteral("Practice"));
        line->setPlaceholderText(QStringLiteral("Say something"));
        password = new QLineEdit;
        password->setEchoMode(QLineEdit::Password);
        area = new QPlainTextEdit;
        readOnly = new QLineEdit(QStringLiteral("fixed"));
        readOnly->setReadOnly(true);
        // The casts give the initializer list one element type, QWidget*.
        for (QWidget* w : {static_cast<QWidget*>(line), static_cast<QWidget*>(password),
                 static_cast<QWidget*>(area), static_cast<QWidget*>(readOnly)})
            layout->addWidget(w);
        window->show();
        window->activateWindow();
        // Focus queries answer only for an active window of ours, so the test stops here if
        // activation never comes.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // Moves the focus and asks for the focused element. It gives nullptr both when no window of
    // ours answers and when the query fails, so a single ASSERT_TRUE covers both cases.
    std::shared_ptr<AccessibleElement> focusOn(QWidget* widget)
    {
        widget->setFocus(Qt::OtherFocusReason);
        // The focus change is delivered as events, and the query must see it.
        QCoreApplication::processEvents();
        const std::optional<FocusQuery> query = OwnWindowFocus::focusedElement();
        if (!query || query->result != FocusResult::success)
            return nullptr;
        return query->element;
    }

    std::unique_ptr<QWidget> window;
    QLineEdit* line = nullptr;
    QLineEdit* password = nullptr;
    QPlainTextEdit* area = nullptr;
    QLineEdit* readOnly = nullptr;
};

TEST_F(OwnWindowFocusTest, ALineEditReadsItsTextCaretSelectionAndLabels)
{
    // Offsets are UTF-16 units: the emoji before the selection counts two.
    line->setText(QStringLiteral("h\U0001F600llo world"));
    // "h", then the emoji at units 1 and 2, then "llo world" from 3, twelve units in all. Units 4
    // to 6 are "lo ".
    line->setSelection(4, 3);
    const auto element = focusOn(line);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->role(), std::optional(ElementRole::textField));
    EXPECT_FALSE(element->isSecure());
    EXPECT_EQ(element->value(), std::optional(QStringLiteral("h\U0001F600llo world")));
    EXPECT_EQ(element->selectionStart(), std::optional<qint64>(4));
    EXPECT_EQ(element->isValueSettable(), std::optional(true));
    EXPECT_EQ(element->title(), std::optional(QStringLiteral("Practice")));
    EXPECT_EQ(element->placeholder(), std::optional(QStringLiteral("Say something")));
    EXPECT_EQ(element->stringForRange(4, 3), std::optional(QStringLiteral("lo ")));
    // A range that would cut the emoji in half leaves it out; one past the end is clipped or none.
    EXPECT_EQ(element->stringForRange(0, 2), std::optional(QStringLiteral("h")));
    EXPECT_EQ(element->stringForRange(9, 50), std::optional(QStringLiteral("rld")));
    EXPECT_EQ(element->stringForRange(40, 1), std::nullopt);
    EXPECT_EQ(element->stringForRange(-1, 1), std::nullopt);

    // An insertion point is an empty selection at the caret.
    line->deselect();
    // This reads the same handle again without a new query: the handle follows the widget's live
    // state.
    line->setCursorPosition(3);
    EXPECT_EQ(element->selectionStart(), std::optional<qint64>(3));
    // The text as it is now, not as it was at the query.
    line->setText(QStringLiteral("new"));
    EXPECT_EQ(element->value(), std::optional(QStringLiteral("new")));
}

// The test checks only that the plain text never comes back, not what comes back in its place.
TEST_F(OwnWindowFocusTest, APasswordFieldIsSecureAndKeepsItsText)
{
    password->setText(QStringLiteral("hunter2"));
    const auto element = focusOn(password);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->role(), std::optional(ElementRole::textField));
    EXPECT_TRUE(element->isSecure());
    EXPECT_NE(element->value(), std::optional(QStringLiteral("hunter2")));
    EXPECT_NE(element->stringForRange(0, 7), std::optional(QStringLiteral("hunter2")));
}

TEST_F(OwnWindowFocusTest, AMultiLineEditIsATextAreaAndAReadOnlyFieldCannotBeSet)
{
    area->setPlainText(QStringLiteral("first line\nsecond line"));
    QTextCursor cursor = area->textCursor();
    // The anchor is 17 and the caret is 11, which selects "second" just after the eleven units of
    // "first line\n". The start is the lower end, whatever the direction.
    cursor.setPosition(17);
    cursor.setPosition(11, QTextCursor::KeepAnchor);  // selected backwards
    area->setTextCursor(cursor);
    const auto element = focusOn(area);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->role(), std::optional(ElementRole::textArea));
    EXPECT_EQ(element->value(), std::optional(QStringLiteral("first line\nsecond line")));
    EXPECT_EQ(element->selectionStart(), std::optional<qint64>(11));
    EXPECT_EQ(element->isValueSettable(), std::optional(true));

    // A second query moves the focus. The text is still readable, but it cannot be set.
    const auto fixed = focusOn(readOnly);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->value(), std::optional(QStringLiteral("fixed")));
    EXPECT_EQ(fixed->isValueSettable(), std::optional(false));
}

TEST_F(OwnWindowFocusTest, HandlesFollowTheWidgetAndAnswerNothingOnceItIsGone)
{
    const auto first = focusOn(line);
    const auto again = focusOn(line);
    const auto other = focusOn(area);
    ASSERT_TRUE(first && again && other);
    // Two queries of one widget give handles that compare the same. A handle for another widget
    // does not.
    EXPECT_TRUE(first->isSameElement(*again));
    EXPECT_FALSE(first->isSameElement(*other));

    delete line;
    // Cleared so the fixture never reaches the deleted widget.
    line = nullptr;
    EXPECT_EQ(first->value(), std::nullopt);
    EXPECT_EQ(first->role(), std::nullopt);
    EXPECT_EQ(first->selectionStart(), std::nullopt);
    EXPECT_FALSE(first->isSecure());
    // Once the widget is gone, even a handle for that same widget no longer matches.
    EXPECT_FALSE(first->isSameElement(*again));
}

TEST_F(OwnWindowFocusTest, NoneOfOursWhenNoWindowOfOursIsActive)
{
    // Ours answers while the window is active, so the nullopt below comes from the reset alone.
    ASSERT_TRUE(OwnWindowFocus::focusedElement().has_value());
    window.reset();
    QCoreApplication::processEvents();
    // nullopt, not a failed query: no window of ours is active, so the question is not ours to
    // answer.
    EXPECT_EQ(OwnWindowFocus::focusedElement(), std::nullopt);
}

TEST_F(OwnWindowFocusTest, TextGoesInAtTheCaretAfterTheDeletesAndUndoesInOneStep)
{
    line->setText(QStringLiteral("Hi. Done."));
    line->setCursorPosition(4);
    // Only the focus move matters here; the element is not used.
    focusOn(line);
    // The first argument counts the characters deleted before the caret. Zero deletes at caret 4
    // put "Ok " in, and the caret ends at 4 + 3 = 7.
    ASSERT_TRUE(OwnWindowFocus::insertText(0, QStringLiteral("Ok ")));
    EXPECT_EQ(line->text(), QStringLiteral("Hi. Ok Done."));
    EXPECT_EQ(line->cursorPosition(), 7);

    // The bridge's deletes take the characters before the caret, then the text follows.
    area->setPlainText(QStringLiteral("For example."));
    area->moveCursor(QTextCursor::End);
    focusOn(area);
    // The caret is at 12, after ".". One delete removes the ".", then the text is appended, and a
    // single undo reverts both.
    ASSERT_TRUE(OwnWindowFocus::insertText(1, QStringLiteral(", the cat sat.")));
    EXPECT_EQ(area->toPlainText(), QStringLiteral("For example, the cat sat."));
    EXPECT_EQ(area->textCursor().position(), area->toPlainText().size());
    area->undo();
    EXPECT_EQ(area->toPlainText(), QStringLiteral("For example."));

    // A selection is replaced, as a paste over it would.
    QTextCursor cursor = area->textCursor();
    cursor.setPosition(4);
    // This selects units 4 to 10, "example". Inserting with zero deletes replaces it.
    cursor.setPosition(11, QTextCursor::KeepAnchor);
    area->setTextCursor(cursor);
    ASSERT_TRUE(OwnWindowFocus::insertText(0, QStringLiteral("instance")));
    EXPECT_EQ(area->toPlainText(), QStringLiteral("For instance."));
}

TEST_F(OwnWindowFocusTest, NothingIsTypedWhereNoEditableFieldOfOursHasTheFocus)
{
    focusOn(readOnly);
    EXPECT_FALSE(OwnWindowFocus::insertText(0, QStringLiteral("x")));
    EXPECT_EQ(readOnly->text(), QStringLiteral("fixed"));

    // A bare focusable widget, with no text to set.
    auto* button = new QWidget(window.get());
    button->setFocusPolicy(Qt::StrongFocus);
    focusOn(button);
    EXPECT_FALSE(OwnWindowFocus::insertText(0, QStringLiteral("x")));

    focusOn(line);
    // The focused field is destroyed along with its window.
    window.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(OwnWindowFocus::insertText(0, QStringLiteral("x")));
}

// The desktop's facility as it answers while one of our windows is active.
class OwnWindowsOnly : public FocusedElement {
public:
    // Stands in for the shared FocusedElement. It always reports trust and answers from
    // OwnWindowFocus alone.
    bool isTrusted() override { return true; }
    void requestTrust() override {}
    FocusQuery focusedElement() override
    {
        // When no window of ours is active, this reports a noValue result with no element.
        return OwnWindowFocus::focusedElement().value_or(FocusQuery{nullptr, FocusResult::noValue});
    }
    void setMessagingTimeout(int) override {}
};

// A dictation pastes only where one of our widgets takes text; a page that holds the focus for its
// keys (the welcome guide's) is no text field, and a paste there would wait on our own clipboard.
TEST_F(OwnWindowFocusTest, OnlyWidgetsThatTakeTextCountAsAFocusedTextInput)
{
    const TestSupport::ScopedShared<FocusedElement> sharedFocusedElement{std::make_shared<OwnWindowsOnly>()};
    auto* page = new QWidget(window.get());
    page->setFocusPolicy(Qt::StrongFocus);
    auto* button = new QPushButton(QStringLiteral("Continue"), window.get());
    auto* list = new QListWidget(window.get());
    list->addItems({QStringLiteral("General"), QStringLiteral("Sound")});
    auto* spin = new QSpinBox(window.get());
    // The widgets go into the window's existing layout, after the fixture's four.
    for (QWidget* w : {page, static_cast<QWidget*>(button), static_cast<QWidget*>(list), static_cast<QWidget*>(spin)})
        window->layout()->addWidget(w);
    const struct {
        const char* name;
        QWidget* widget;
        bool expected;
    } cases[] = {
        {"line edit", line, true},
        {"password field", password, true},
        {"text area", area, true},
        {"spin box", spin, true},
        {"page holding the focus", page, false},
        {"push button", button, false},
        {"list", list, false},
    };
    ContextService context;
    for (const auto& c : cases) {
        // Each focus move must give a successful query, even on a widget that takes no text, so
        // the expectation below tests only the kind.
        ASSERT_TRUE(focusOn(c.widget)) << c.name;
        EXPECT_EQ(context.hasFocusedTextInput(), c.expected) << c.name;
    }
}

// roleFacts is a pure mapping, so this test needs no window or fixture.
TEST(OwnWindowFocusRoles, QtRolesMapToTheKindsTheRulesTellApart)
{
    struct Case {
        QAccessible::Role role;
        bool multiLine, editable, passwordEdit;
        ElementRole expected;
        bool secure;
    };
    // For EditableText, multiLine alone picks field or area, and passwordEdit only sets secure. A
    // ComboBox is a comboBox when editable and a popUpButton otherwise.
    const Case cases[] = {
        {QAccessible::EditableText, false, true, false, ElementRole::textField, false},
        {QAccessible::EditableText, true, true, false, ElementRole::textArea, false},
        {QAccessible::EditableText, false, true, true, ElementRole::textField, true},
        {QAccessible::Document, true, false, false, ElementRole::textArea, false},
        {QAccessible::ComboBox, false, true, false, ElementRole::comboBox, false},
        {QAccessible::ComboBox, false, false, false, ElementRole::popUpButton, false},
        {QAccessible::Button, false, false, false, ElementRole::button, false},
        {QAccessible::CheckBox, false, false, false, ElementRole::checkBox, false},
        {QAccessible::StaticText, false, false, false, ElementRole::takesNoText, false},
        {QAccessible::Client, false, false, false, ElementRole::takesNoText, false},
        {QAccessible::List, false, false, false, ElementRole::takesNoText, false},
        // Not one of ours today, but whatever could take text stays a kind we cannot tell.
        {QAccessible::SpinBox, false, true, false, ElementRole::other, false},
        {QAccessible::Terminal, false, false, false, ElementRole::other, false},
    };
    for (const Case& c : cases) {
        const OwnWindowFocus::RoleFacts facts = OwnWindowFocus::roleFacts(c.role, c.multiLine, c.editable, c.passwordEdit);
        // The role is printed as a number to tell the failing case.
        EXPECT_EQ(facts.role, c.expected) << int(c.role);
        EXPECT_EQ(facts.secure, c.secure) << int(c.role);
    }
}

}  // namespace
