/*
 * Checks the translations between AT-SPI accessibility data and the program's own terms. The first
 * test maps an AT-SPI role, together with the element's single-line, multi-line and editable
 * states, to an ElementRole and a secure flag. The second converts text offsets between code
 * points and UTF-16 units in both directions, including surrogate pairs. The third checks which
 * toolkits count UTF-16 units and which address a document reports. Each table row names itself in
 * the failure output.
 */
#include "platform/linux/AtspiMapping.h"

#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

namespace {

TEST(AtspiMapping, RolesMapToTheKindsTheRulesTellApart)
{
    const struct {
        const char* name;
        AtspiRole role;
        // The three states are arguments to roleFacts. For ATSPI_ROLE_TEXT, a multi-line state
        // gives textArea, while a single-line state or neither gives textField. For a combo box,
        // editable decides between comboBox and popUpButton.
        bool singleLine, multiLine, editable;
        ElementRole expected;
        bool secure;
    } cases[] = {
        {"entry", ATSPI_ROLE_ENTRY, false, false, true, ElementRole::textField, false},
        {"password", ATSPI_ROLE_PASSWORD_TEXT, true, false, true, ElementRole::textField, true},
        {"single-line text", ATSPI_ROLE_TEXT, true, false, true, ElementRole::textField, false},
        {"multi-line text", ATSPI_ROLE_TEXT, false, true, true, ElementRole::textArea, false},
        {"text without line states", ATSPI_ROLE_TEXT, false, false, true, ElementRole::textField, false},
        {"document text", ATSPI_ROLE_DOCUMENT_TEXT, false, true, true, ElementRole::textArea, false},
        {"editable combo box", ATSPI_ROLE_COMBO_BOX, false, false, true, ElementRole::comboBox, false},
        {"fixed combo box", ATSPI_ROLE_COMBO_BOX, false, false, false, ElementRole::popUpButton, false},
        {"push button", ATSPI_ROLE_PUSH_BUTTON, false, false, false, ElementRole::button, false},
        {"toggle button", ATSPI_ROLE_TOGGLE_BUTTON, false, false, false, ElementRole::button, false},
        {"menu", ATSPI_ROLE_MENU, false, false, false, ElementRole::menu, false},
        {"menu item", ATSPI_ROLE_MENU_ITEM, false, false, false, ElementRole::menuItem, false},
        {"check menu item", ATSPI_ROLE_CHECK_MENU_ITEM, false, false, false, ElementRole::menuItem, false},
        {"menu bar", ATSPI_ROLE_MENU_BAR, false, false, false, ElementRole::menuBar, false},
        {"radio button", ATSPI_ROLE_RADIO_BUTTON, false, false, false, ElementRole::radioButton, false},
        {"check box", ATSPI_ROLE_CHECK_BOX, false, false, false, ElementRole::checkBox, false},
        {"image", ATSPI_ROLE_IMAGE, false, false, false, ElementRole::image, false},
        {"slider", ATSPI_ROLE_SLIDER, false, false, false, ElementRole::slider, false},
        {"web document", ATSPI_ROLE_DOCUMENT_WEB, false, false, true, ElementRole::other, false},
        {"paragraph", ATSPI_ROLE_PARAGRAPH, false, false, true, ElementRole::other, false},
        {"unknown number", static_cast<AtspiRole>(9999), false, false, false, ElementRole::other, false},
    };
    // Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    for (const auto& c : cases) {
        const AtspiMapping::RoleFacts facts = AtspiMapping::roleFacts(c.role, c.singleLine, c.multiLine, c.editable);
        EXPECT_EQ(facts.role, c.expected) << c.name;
        EXPECT_EQ(facts.secure, c.secure) << c.name;
    }
}

TEST(AtspiMapping, OffsetsConvertBetweenCodePointsAndUtf16UnitsBothWays)
{
    // a, thumbs-up (a surrogate pair), e with a combining acute, b, a musical G clef (pair).
    const QString text = QStringLiteral("a\U0001F44De\u0301b\U0001D11E");
    // a(1) + thumbs-up pair(2) + e(1) + combining acute(1) + b(1) + G clef pair(2) = 8 units for 6
    // code points.
    ASSERT_EQ(text.size(), 8);
    // Offsets past the end advance one unit per code point. Code point 6 ends at unit 8, so code
    // point 7 is unit 9 and 10 is unit 12.
    const struct {
        qint64 codePoints;
        qint64 units;
    } pairs[] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 8}, {7, 9}, {10, 12}};
    for (const auto& p : pairs) {
        EXPECT_EQ(AtspiMapping::utf16Offset(text, p.codePoints), p.units) << p.codePoints;
        EXPECT_EQ(AtspiMapping::codePointOffset(text, p.units), p.codePoints) << p.units;
    }
    // Inside a pair: the pair's start.
    EXPECT_EQ(AtspiMapping::codePointOffset(text, 2), 1);
    // Unit 7 is the second half of the clef pair at units 6–7, so it maps back to the clef's code
    // point 5.
    EXPECT_EQ(AtspiMapping::codePointOffset(text, 7), 5);
    // A lone surrogate from a careless toolkit counts as one.
    const QString lone = QString(QChar(0xD83D)) + QStringLiteral("x");
    // With the lone surrogate counted as one code point, units and code points stay equal: 1 is 1
    // and 2 is 2.
    EXPECT_EQ(AtspiMapping::utf16Offset(lone, 1), 1);
    EXPECT_EQ(AtspiMapping::codePointOffset(lone, 2), 2);
    // A negative offset on empty text comes back unchanged.
    EXPECT_EQ(AtspiMapping::utf16Offset(QString(), -1), -1);
}

TEST(AtspiMapping, ToolkitsAndDocumentAttributes)
{
    EXPECT_TRUE(AtspiMapping::countsUtf16Units("Qt"));
    EXPECT_FALSE(AtspiMapping::countsUtf16Units("GAIL"));
    EXPECT_FALSE(AtspiMapping::countsUtf16Units("Gecko"));
    // The first address wins when it is non-empty; otherwise the second is used, and empty when
    // both are.
    EXPECT_EQ(AtspiMapping::documentAddress("https://a.example/", "https://b.example/"), "https://a.example/");
    EXPECT_EQ(AtspiMapping::documentAddress("", "https://b.example/"), "https://b.example/");
    EXPECT_EQ(AtspiMapping::documentAddress("", ""), "");
}

}  // namespace
