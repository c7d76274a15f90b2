/*
 * Checks how AccessibilityService and ContextService read the focused element: the field facts
 * (secure, text field, label), whether a text input has focus, the text around the caret, and the
 * latch that follows the focused element. The fixture installs FakeFocusedElement and
 * FakeFrontmostApplication as the shared instances both services reach, and each test shapes the
 * focused element through focus() before calling them. The last test installs NullFocusedElement
 * instead and checks that every read comes back empty and that the reason is logged once.
 */
#include "FakeFocusedElement.h"
#include "FakeFrontmostApplication.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "system/AccessibilityService.h"
#include "system/ContextService.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <optional>

namespace {

class FocusedFieldReads : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<FocusedElement>> sharedFocusedElement;
    std::optional<TestSupport::ScopedShared<FrontmostApplication>> sharedFrontmostApplication;

    void SetUp() override
    {
        facility = std::make_shared<FakeFocusedElement>();
        frontmost = std::make_shared<FakeFrontmostApplication>();
        sharedFocusedElement.emplace(facility);
        sharedFrontmostApplication.emplace(frontmost);
    }
    // Replaces the focused element with a new handle of the given role and returns it for further
    // setup; each call makes a separate object, which the latch test uses to present the same
    // identity through a fresh handle.
    std::shared_ptr<FakeAccessibleElement> focus(ElementRole role = ElementRole::textField)
    {
        facility->focused = std::make_shared<FakeAccessibleElement>();
        facility->focused->roleValue = role;
        return facility->focused;
    }
    // A running application that carries only a bundle identifier, for the frontmost-application
    // cases.
    RunningApplication app(const QString& id)
    {
        RunningApplication a;
        a.bundleIdentifier = id;
        return a;
    }

    std::shared_ptr<FakeFocusedElement> facility;
    std::shared_ptr<FakeFrontmostApplication> frontmost;
    // Built before SetUp installs the shared fakes, so the tests count on it reaching the shared
    // instances when called rather than when constructed.
    ContextService context;
};

TEST_F(FocusedFieldReads, FieldFactsReadUnderTheShortTimeoutThenRestoreTheDefault)
{
    auto field = focus(ElementRole::textField);
    field->secure = true;
    field->placeholderValue = QStringLiteral("Password");

    const auto facts = AccessibilityService::focusedFieldContext();
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->isSecure);
    EXPECT_TRUE(facts->isTextField);
    // The label comes from the placeholder, the first source tried.
    EXPECT_EQ(facts->label, QStringLiteral("Password"));
    // The focus query saw a time-out of 500, and the time-out is 0 again once the read is done.
    EXPECT_EQ(facility->timeoutsAtFocusQuery, QList<int>{500});
    EXPECT_EQ(facility->currentTimeout, 0);

    // No focused element: none, and the default time-out is back all the same.
    facility->focused.reset();
    EXPECT_FALSE(AccessibilityService::focusedFieldContext());
    EXPECT_EQ(facility->currentTimeout, 0);
    // Each of the two calls sets 500 and then 0, even the one that found no element.
    EXPECT_EQ(facility->timeoutsSet, (QList<int>{500, 0, 500, 0}));
}

// Label sources are tried in the order placeholder, description, title, skipping empty strings,
// and all empty gives no label; isTextField holds only for the textField role, not for textArea or
// comboBox.
TEST_F(FocusedFieldReads, FieldFactsRolesAndLabels)
{
    const struct {
        const char* name;
        ElementRole role;
        std::optional<QString> placeholder, description, title;
        bool isTextField;
        std::optional<QString> label;
    } cases[] = {
        {"text area is no text field", ElementRole::textArea, std::nullopt, std::nullopt, std::nullopt, false,
            std::nullopt},
        {"empty placeholder falls to description", ElementRole::textField, QString(), QStringLiteral("Search"),
            QStringLiteral("Find"), true, QStringLiteral("Search")},
        {"title last", ElementRole::comboBox, QString(), QString(), QStringLiteral("To"), false,
            QStringLiteral("To")},
        {"placeholder first", ElementRole::textField, QStringLiteral("Subject"), QStringLiteral("x"),
            QStringLiteral("y"), true, QStringLiteral("Subject")},
        {"all empty", ElementRole::other, QString(), QString(), QString(), false, std::nullopt},
    };
    // Each pass replaces the focused element through focus(), so the values of the case before are
    // gone.
    for (const auto& c : cases) {
        auto field = focus(c.role);
        field->placeholderValue = c.placeholder;
        field->descriptionValue = c.description;
        field->titleValue = c.title;
        const auto facts = AccessibilityService::focusedFieldContext();
        ASSERT_TRUE(facts) << c.name;
        EXPECT_FALSE(facts->isSecure) << c.name;
        EXPECT_EQ(facts->isTextField, c.isTextField) << c.name;
        EXPECT_EQ(facts->label, c.label) << c.name;
    }
}

// Accessibility the user turned off is not turned on again behind their back by a dictation's
// correction watch: only their Grant asks for it.
TEST_F(FocusedFieldReads, WithoutTrustNothingIsReadAndNothingTurnsAccessibilityOn)
{
    focus()->selection = 3;
    facility->focused->text = QStringLiteral("abcdef");
    facility->trusted = false;
    AccessibilityService service;
    QSignalSpy changed(&service, &AccessibilityService::monitoredElementChanged);

    EXPECT_FALSE(AccessibilityService::focusedFieldContext());
    EXPECT_FALSE(context.textBeforeCaret(64));
    EXPECT_FALSE(context.textAfterCaret(64));
    EXPECT_TRUE(context.hasFocusedTextInput());
    EXPECT_FALSE(service.startMonitoring());
    // No trust request and no focus query at all: the reads stop at the trust check before looking
    // at the focus.
    EXPECT_EQ(facility->trustRequests, 0);
    EXPECT_EQ(facility->focusQueries, 0);
    EXPECT_EQ(changed.count(), 0);
}

// startMonitoring latches the focused element and signals monitoredElementChanged only when the
// latched identity differs; a failed lookup empties the latch, which counts as a change, and
// stopping an empty latch signals nothing.
TEST_F(FocusedFieldReads, LatchNotifiesOnlyWhenTheElementChanges)
{
    AccessibilityService service;
    QSignalSpy changed(&service, &AccessibilityService::monitoredElementChanged);
    TestSupport::LogCapture log;

    auto first = focus();
    first->identity = 1;
    EXPECT_TRUE(service.startMonitoring());
    EXPECT_EQ(service.monitoredElement(), first);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-VOCAB] startMonitoring — latched focused field")));

    // A fresh handle to the same element is no change.
    focus()->identity = 1;
    EXPECT_TRUE(service.startMonitoring());
    EXPECT_EQ(changed.count(), 1);

    focus()->identity = 2;
    EXPECT_TRUE(service.startMonitoring());
    EXPECT_EQ(changed.count(), 2);

    facility->focused.reset();
    // With no element and a cannotComplete result, the failure is logged with that result and the
    // latch is emptied.
    facility->failure = FocusResult::cannotComplete;
    EXPECT_FALSE(service.startMonitoring());
    EXPECT_EQ(service.monitoredElement(), nullptr);
    EXPECT_EQ(changed.count(), 3);
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-VOCAB] startMonitoring — no focused AX element (result=2)")));

    service.stopMonitoring();  // already empty
    EXPECT_EQ(changed.count(), 3);
}

// The table traces the rules: with nothing focused, the answer depends on the frontmost
// application, false with none, without identity or for the file manager, true for any other; with
// an element, a settable value, a selection range or an unreadable role gives true, and otherwise
// every role but button, slider and menu item does.
TEST_F(FocusedFieldReads, HasFocusedTextInputDecidesBetweenPastingAndCopying)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool expected;
    };
    const Case cases[] = {
        {"nothing focused, no application", [&] { frontmost->app.reset(); }, false},
        {"nothing focused, application without identity", [&] { frontmost->app = RunningApplication{}; }, false},
        {"nothing focused, file manager", [&] { frontmost->app = app("org.gnome.Nautilus"); }, false},
        {"nothing focused, another application", [&] { frontmost->app = app("org.mozilla.firefox"); }, true},
        {"settable value", [&] { focus(ElementRole::button)->settable = true; }, true},
        {"selection range", [&] { focus(ElementRole::button)->selection = 0; }, true},
        {"role unreadable", [&] { focus()->roleValue.reset(); }, true},
        {"text area", [&] { focus(ElementRole::textArea); }, true},
        {"combo box", [&] { focus(ElementRole::comboBox); }, true},
        {"button", [&] { focus(ElementRole::button); }, false},
        {"slider", [&] { focus(ElementRole::slider); }, false},
        {"menu item", [&] { focus(ElementRole::menuItem); }, false},
        {"settable check failed, button", [&] { focus(ElementRole::button)->settable.reset(); }, false},
        {"any other role", [&] { focus(ElementRole::other); }, true},
    };
    for (const Case& c : cases) {
        // Clears the focused element before each arrange so a case that sets only the application
        // is not answered by the previous element; the frontmost application itself is not reset
        // and carries over.
        facility->focused.reset();
        c.arrange();
        EXPECT_EQ(context.hasFocusedTextInput(), c.expected) << c.name;
    }
}

// Ranges are asked as location and length around the caret at 11: five before gives {6, 5} and
// brave, four after gives {11, 4} and " new", and 64 before is clamped to the start, giving {0,
// 11}.
TEST_F(FocusedFieldReads, TextAroundTheCaretAsksForRanges)
{
    auto field = focus();
    field->text = QStringLiteral("Hello brave new world");
    field->selection = 11;

    EXPECT_EQ(context.textBeforeCaret(5), QStringLiteral("brave"));
    EXPECT_EQ(context.textAfterCaret(4), QStringLiteral(" new"));
    EXPECT_EQ(context.textBeforeCaret(64), QStringLiteral("Hello brave"));
    EXPECT_EQ(field->rangesAsked, (QList<std::pair<qint64, qint64>>{{6, 5}, {11, 4}, {0, 11}}));
    // When range reads are answered, the whole value is never read.
    EXPECT_EQ(field->valueReads, 0);

    // Caret at the start: empty before (not none), after read normally.
    field->selection = 0;
    EXPECT_EQ(context.textBeforeCaret(64), QString());
    EXPECT_EQ(context.textAfterCaret(5), QStringLiteral("Hello"));

    // No selection range: no caret.
    field->selection.reset();
    EXPECT_FALSE(context.textBeforeCaret(64));
    EXPECT_FALSE(context.textAfterCaret(64));
}

// When the element does not answer range reads, the service reads the whole value and slices it
// itself.
TEST_F(FocusedFieldReads, WithoutRangeReadsTheValueIsSlicedByCharacters)
{
    auto field = focus();
    field->answersRanges = false;

    // Fallback slices count user-perceived characters.
    field->text = QStringLiteral("\U0001F44D\U0001F3FDe\u0301ab");
    // The caret offset counts user-perceived characters too: 2 falls after the second cluster, and
    // a length of 1 returns that whole two-code-point cluster.
    field->selection = 2;
    EXPECT_EQ(context.textBeforeCaret(64), QStringLiteral("\U0001F44D\U0001F3FDe\u0301"));
    EXPECT_EQ(context.textBeforeCaret(1), QStringLiteral("e\u0301"));
    EXPECT_EQ(context.textAfterCaret(64), QStringLiteral("ab"));

    // A caret past the end: the last characters before it, nothing after it.
    field->text = QStringLiteral("abc");
    field->selection = 10;
    EXPECT_EQ(context.textBeforeCaret(2), QStringLiteral("bc"));
    EXPECT_EQ(context.textAfterCaret(64), QString());

    // No value either: none.
    field->text.reset();
    EXPECT_FALSE(context.textBeforeCaret(64));
    EXPECT_FALSE(context.textAfterCaret(64));
}

}  // namespace

namespace {

// The null element reports no trust, each read gives none and monitoring fails, while the
// unavailable reason is logged one time across all these calls.
TEST(NullFocusedElement, WithoutABusNothingIsTrustedAndTheReasonIsLoggedOnce)
{
    TestSupport::LogCapture log;
    // Installed for this test's scope only and put back when it ends.
    const TestSupport::ScopedShared<FocusedElement> sharedFocusedElement{std::make_shared<NullFocusedElement>(QStringLiteral("no session bus"))};
    ContextService context;
    AccessibilityService service;
    EXPECT_FALSE(AccessibilityService::isTrusted());
    EXPECT_FALSE(AccessibilityService::focusedFieldContext());
    EXPECT_FALSE(context.textBeforeCaret(64));
    EXPECT_TRUE(context.hasFocusedTextInput());  // unknown: paste rather than withhold the text
    EXPECT_FALSE(service.startMonitoring());
    EXPECT_EQ(log.lines().filter(QStringLiteral("focused-field reads unavailable: no session bus")).size(), 1);
}

}  // namespace
