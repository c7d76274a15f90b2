/*
 * Tests the mapping from Qt key events to the vocabulary's virtual key codes and modifier flags,
 * the text an ActivationHotkey shows, and HotkeyRecorderView end to end. The fixture builds a
 * real, active window holding the recorder and a line edit. The line edit keeps the keyboard
 * focus, so every key click goes to the field and the recorder has to catch it while recording.
 * Each test starts from reset defaults. A test that needs a preset hotkey saves it and then calls
 * build() again, so the new recorder shows it. Notifications are checked with a QSignalSpy on the
 * default NotificationCenter's posted signal.
 */
#include "TestSupport.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "system/ActivationHotkey.h"
#include "ui/settings/HotkeyRecorderView.h"
#include "ui/settings/QtKeyMap.h"
#include "ui/settings/SettingsControls.h"
#include "vocabulary/KeyCodes.h"

#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

// Short names for the ModifierFlag bits, so each expected flag set reads like the Qt modifiers
// beside it; alt is the option bit and super is the command bit.
constexpr quint64 ctrl = ModifierFlag::control, alt = ModifierFlag::option, shift = ModifierFlag::shift,
                  super = ModifierFlag::command;

// Each case gives a Qt key code, whether the event came from the keypad, and the expected code.
// Shifted symbols resolve to the key that types them, and anything without an entry gives
// VirtualKey::unknown.
TEST(QtKeyMap, QtKeysToVirtualKeys)
{
    const struct {
        int key;
        bool keypad;
        quint16 code;
    } cases[] = {
        {Qt::Key_A, false, VirtualKey::a},
        {Qt::Key_K, false, VirtualKey::k},
        {Qt::Key_Z, false, VirtualKey::z},
        {Qt::Key_0, false, VirtualKey::digit0},
        {Qt::Key_5, false, VirtualKey::digit5},
        {Qt::Key_9, false, VirtualKey::digit9},
        // Shift with a digit or symbol key reports the shifted symbol: the key stays the same.
        {Qt::Key_Exclam, false, VirtualKey::digit1},
        {Qt::Key_ParenRight, false, VirtualKey::digit0},
        {Qt::Key_Question, false, VirtualKey::slash},
        {Qt::Key_Plus, false, VirtualKey::equal},
        {Qt::Key_AsciiTilde, false, VirtualKey::grave},
        {Qt::Key_QuoteDbl, false, VirtualKey::quote},
        {Qt::Key_Minus, false, VirtualKey::minus},
        {Qt::Key_BracketLeft, false, VirtualKey::leftBracket},
        {Qt::Key_Space, false, VirtualKey::space},
        {Qt::Key_Return, false, VirtualKey::returnKey},
        {Qt::Key_Tab, false, VirtualKey::tab},
        {Qt::Key_Backtab, false, VirtualKey::tab},
        {Qt::Key_Backspace, false, VirtualKey::deleteKey},
        {Qt::Key_Delete, false, VirtualKey::forwardDelete},
        {Qt::Key_Escape, false, VirtualKey::escape},
        {Qt::Key_Left, false, VirtualKey::leftArrow},
        {Qt::Key_Up, false, VirtualKey::upArrow},
        {Qt::Key_PageDown, false, VirtualKey::pageDown},
        {Qt::Key_F1, false, VirtualKey::f1},
        {Qt::Key_F12, false, VirtualKey::f12},
        // No code in the vocabulary: the keypad, keys beyond it, letters of other scripts.
        {Qt::Key_5, true, VirtualKey::unknown},
        {Qt::Key_Enter, false, VirtualKey::unknown},
        {Qt::Key_F13, false, VirtualKey::unknown},
        {Qt::Key_Adiaeresis, false, VirtualKey::unknown},
        {0x0416, false, VirtualKey::unknown},  // Cyrillic Zhe
        {Qt::Key_VolumeUp, false, VirtualKey::unknown},
    };
    // The key in hex and the keypad flag are streamed into the message, because a failing
    // EXPECT_EQ inside the loop would not otherwise say which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(QtKeyMap::virtualKey(c.key, c.keypad), c.code) << std::hex << c.key << " keypad " << c.keypad;
}

// Covers three helpers: modifierFlags translates a Qt modifier mask bit by bit, isModifierKey
// tells keys that only hold a state from keys that can end a combination, and
// charactersIgnoringModifiers gives a key's base character.
TEST(QtKeyMap, ModifiersAndModifierKeys)
{
    const struct {
        Qt::KeyboardModifiers qt;
        quint64 flags;
    } cases[] = {
        {Qt::NoModifier, 0},
        {Qt::ShiftModifier, shift},
        {Qt::ControlModifier, ctrl},
        {Qt::AltModifier, alt},
        {Qt::MetaModifier, super},
        {Qt::ControlModifier | Qt::AltModifier, ctrl | alt},
        {Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, shift | ctrl | alt | super},
        // Neither the keypad nor the group switch is a modifier of a hotkey.
        {Qt::KeypadModifier | Qt::GroupSwitchModifier, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QtKeyMap::modifierFlags(c.qt), c.flags) << c.qt.toInt();

    // AltGr, both Super keys, Caps Lock and Num Lock are expected to count as modifier keys, not
    // only the four keys that set a hotkey bit.
    for (int key : {Qt::Key_Shift, Qt::Key_Control, Qt::Key_Alt, Qt::Key_AltGr, Qt::Key_Meta, Qt::Key_Super_L,
             Qt::Key_Super_R, Qt::Key_CapsLock, Qt::Key_NumLock})
        EXPECT_TRUE(QtKeyMap::isModifierKey(key)) << std::hex << key;
    for (int key : {Qt::Key_A, Qt::Key_Space, Qt::Key_Escape, Qt::Key_F1})
        EXPECT_FALSE(QtKeyMap::isModifierKey(key)) << std::hex << key;

    EXPECT_EQ(QtKeyMap::charactersIgnoringModifiers(Qt::Key_K), "k");
    EXPECT_EQ(QtKeyMap::charactersIgnoringModifiers(Qt::Key_7), "7");
    // Key_Exclam yields "!" itself, even though virtualKey maps it to the digit1 key.
    EXPECT_EQ(QtKeyMap::charactersIgnoringModifiers(Qt::Key_Exclam), "!");
    EXPECT_EQ(QtKeyMap::charactersIgnoringModifiers(Qt::Key_Space), " ");
    // A key with no printable character gives an empty string, not a name.
    EXPECT_EQ(QtKeyMap::charactersIgnoringModifiers(Qt::Key_F5), "");
    EXPECT_EQ(QtKeyMap::charactersIgnoringModifiers(Qt::Key_Left), "");
}

// Modifiers are shown in the fixed order Ctrl, Alt, Shift, Super, however the bits were combined,
// joined by "+" and followed by the stored label. For example, alt | ctrl with label "K" gives
// "Ctrl+Alt+K", and no modifiers gives the bare label.
TEST(ActivationHotkeyDisplay, ReadsTheLinuxWay)
{
    const struct {
        ActivationHotkey hotkey;
        QString shown;
    } cases[] = {
        {{VirtualKey::k, ctrl | alt, "K"}, "Ctrl+Alt+K"},
        {{VirtualKey::k, alt | ctrl, "K"}, "Ctrl+Alt+K"},
        {{VirtualKey::space, alt | super, "Space"}, "Alt+Super+Space"},
        {{VirtualKey::a, shift, "A"}, "Shift+A"},
        {{VirtualKey::leftArrow, super | shift | alt | ctrl, "←"}, "Ctrl+Alt+Shift+Super+←"},
        // The fn and Caps Lock bits are not part of the shortcut's name.
        {{VirtualKey::f5, ctrl | ModifierFlag::function | ModifierFlag::capsLock, "Key 96"}, "Ctrl+Key 96"},
        {{VirtualKey::k, 0, "K"}, "K"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.hotkey.displayString(), c.shown);
}

// A window with the recorder and a text field that has the keyboard focus.
class HotkeyRecorderViewTest : public ::testing::Test {
protected:
    // Defaults are cleared before build(), so the recorder starts with no saved hotkey.
    void SetUp() override
    {
        TestSupport::resetDefaults();
        build();
    }
    // Destroying the window also destroys the recorder and the field it owns, before the defaults
    // are cleared for the next test.
    void TearDown() override
    {
        window.reset();
        TestSupport::resetDefaults();
    }
    // Each call replaces any earlier window, and a hotkey saved before the call is what the new
    // recorder shows.
    void build()
    {
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        recorder = new HotkeyRecorderView(Theme::theme(ThemeID::kiv), false);
        field = new QLineEdit;
        layout->addWidget(recorder);
        layout->addWidget(field);
        window->resize(480, 160);
        window->show();
        window->activateWindow();
        // Shortcuts match only in the active window.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // Focus goes to the field, not the recorder, so the tests show that recording catches keys
        // aimed at another widget.
        field->setFocus();
    }
    // These helpers find controls by object name; if a name changes in the view, findChild returns
    // null and the tests crash on it.
    SettingsPushButton* recordButton() const { return recorder->findChild<SettingsPushButton*>("recordButton"); }
    QAbstractButton* removeButton() const { return recorder->findChild<QAbstractButton*>("removeButton"); }
    QLabel* failure() const { return recorder->findChild<QLabel*>("registrationFailed"); }
    // A click starts recording, and a second click while recording cancels it, as the cancel test
    // checks.
    void record() { QTest::mouseClick(recordButton(), Qt::LeftButton); }

    std::unique_ptr<QWidget> window;
    HotkeyRecorderView* recorder = nullptr;
    QLineEdit* field = nullptr;
};

TEST_F(HotkeyRecorderViewTest, RecordsAKeyOnlyWithAModifier)
{
    EXPECT_EQ(recordButton()->title(), "Click to record");
    EXPECT_FALSE(removeButton()->isVisibleTo(window.get()));
    EXPECT_FALSE(failure()->isVisibleTo(window.get()));

    record();
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_EQ(recordButton()->title(), "Press keys… (Esc to cancel)");
    EXPECT_FALSE(removeButton()->isVisibleTo(window.get()));

    // The spy is created only after recording starts, so it counts just what saving posts.
    QSignalSpy posted(&NotificationCenter::defaultCenter(), &NotificationCenter::posted);
    // A letter alone, or a modifier on its own, does nothing and reaches no control.
    QTest::keyClick(field, Qt::Key_K);
    QTest::keyClick(field, Qt::Key_Alt, Qt::AltModifier);
    EXPECT_TRUE(recorder->isRecording());
    // The field stays empty because the recorder swallows the plain K and the Alt press while
    // recording.
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(ActivationHotkey::current(), std::nullopt);

    // Alt with K is the first press that has both a modifier and a mappable key, so it ends
    // recording and saves with the label "K".
    QTest::keyClick(field, Qt::Key_K, Qt::AltModifier);
    EXPECT_FALSE(recorder->isRecording());
    const ActivationHotkey saved{VirtualKey::k, alt, "K"};
    EXPECT_EQ(ActivationHotkey::current(), saved);
    EXPECT_EQ(recorder->hotkey(), saved);
    EXPECT_EQ(recordButton()->title(), "Alt+K");
    EXPECT_TRUE(removeButton()->isVisibleTo(window.get()));
    // Exactly one change notification is expected for one save.
    ASSERT_EQ(posted.count(), 1);
    EXPECT_EQ(posted.first().at(0).toString(), "ActivationHotkeyDidChange");

    // Recording is over: keys reach the field again.
    QTest::keyClick(field, Qt::Key_K);
    EXPECT_EQ(field->text(), "k");
}

// Each case starts recording again, because a saved combination ends it. Labels for keys without a
// plain name are stored in the form "Key" and a number, and the shown text uses that label as
// given.
TEST_F(HotkeyRecorderViewTest, CombinationsAndTheirLabels)
{
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        ActivationHotkey saved;
        QString shown;
    } cases[] = {
        {Qt::Key_A, Qt::ShiftModifier, {VirtualKey::a, shift, "A"}, "Shift+A"},
        {Qt::Key_Space, Qt::AltModifier | Qt::MetaModifier, {VirtualKey::space, alt | super, "Space"}, "Alt+Super+Space"},
        {Qt::Key_Left, Qt::ControlModifier, {VirtualKey::leftArrow, ctrl, "←"}, "Ctrl+←"},
        {Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier, {VirtualKey::returnKey, ctrl | shift, "Return"},
            "Ctrl+Shift+Return"},
        {Qt::Key_7, Qt::ControlModifier | Qt::AltModifier, {VirtualKey::digit7, ctrl | alt, "7"}, "Ctrl+Alt+7"},
        {Qt::Key_Exclam, Qt::ControlModifier | Qt::ShiftModifier, {VirtualKey::digit1, ctrl | shift, "Key 18"},
            "Ctrl+Shift+Key 18"},
        {Qt::Key_F5, Qt::MetaModifier, {VirtualKey::f5, super, "Key 96"}, "Super+Key 96"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        record();
        QTest::keyClick(field, Qt::Key(c.key), c.modifiers);
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_EQ(ActivationHotkey::current(), c.saved);
        EXPECT_EQ(recordButton()->title(), c.shown);
    }
    // A keypad key has no code the keyboard layer could take: recording goes on.
    record();
    // The KeypadModifier makes Key_5 map to VirtualKey::unknown, so the press cannot complete a
    // hotkey.
    QTest::keyClick(field, Qt::Key_5, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_TRUE(recorder->isRecording());
}

TEST_F(HotkeyRecorderViewTest, EscapeOrTheButtonCancelsAndKeepsThePreviousHotkey)
{
    ActivationHotkey::save({VirtualKey::k, ctrl | alt, "K"});
    build();
    EXPECT_EQ(recordButton()->title(), "Ctrl+Alt+K");

    record();
    // Escape cancels even with modifiers held, so Ctrl+Shift+Esc never becomes the hotkey.
    QTest::keyClick(field, Qt::Key_Escape, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(ActivationHotkey::current(), (ActivationHotkey{VirtualKey::k, ctrl | alt, "K"}));
    EXPECT_EQ(recordButton()->title(), "Ctrl+Alt+K");

    record();
    // The second click cancels the recording the first one started.
    record();
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recordButton()->title(), "Ctrl+Alt+K");
    // After the cancel, Alt+J is no longer captured and the saved Ctrl+Alt+K stays.
    QTest::keyClick(field, Qt::Key_J, Qt::AltModifier);
    EXPECT_EQ(ActivationHotkey::current(), (ActivationHotkey{VirtualKey::k, ctrl | alt, "K"}));
}

// An application-wide Ctrl+W shortcut is fired once before recording. That shows the shortcut
// works, so an unchanged count later means the recorder took the key first.
TEST_F(HotkeyRecorderViewTest, WindowShortcutsDoNotFireWhileRecording)
{
    int fired = 0;
    auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+W")), window.get());
    shortcut->setContext(Qt::ApplicationShortcut);
    QObject::connect(shortcut, &QShortcut::activated, [&fired] { ++fired; });
    QTest::keyClick(field, Qt::Key_W, Qt::ControlModifier);
    ASSERT_EQ(fired, 1);

    record();
    QTest::keyClick(field, Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(fired, 1);
    // The same Ctrl+W press that did not trigger the shortcut is saved as the hotkey.
    EXPECT_EQ(ActivationHotkey::current(), (ActivationHotkey{VirtualKey::w, ctrl, "W"}));
}

TEST_F(HotkeyRecorderViewTest, LeavingTheSectionWhileRecordingRemovesTheMonitor)
{
    record();
    // Hiding the window ends recording, so after showing it again Alt+K is not captured and plain
    // keys reach the field.
    window->hide();
    EXPECT_FALSE(recorder->isRecording());
    window->show();
    field->setFocus();
    QTest::keyClick(field, Qt::Key_K, Qt::AltModifier);
    EXPECT_EQ(ActivationHotkey::current(), std::nullopt);
    field->clear();
    QTest::keyClick(field, Qt::Key_X);
    EXPECT_EQ(field->text(), "x");

    // Destroyed while recording: keys afterwards reach the field.
    record();
    // The pointer is cleared after the delete, so nothing later in the test uses the destroyed
    // recorder.
    delete recorder;
    recorder = nullptr;
    QTest::keyClick(field, Qt::Key_Y);
    EXPECT_EQ(field->text(), "xy");
    EXPECT_EQ(ActivationHotkey::current(), std::nullopt);
}

TEST_F(HotkeyRecorderViewTest, RemoveClearsTheSettings)
{
    ActivationHotkey::save({VirtualKey::space, alt | super, "Space"});
    build();
    // The spy starts after build(), so it counts only what removal posts.
    QSignalSpy posted(&NotificationCenter::defaultCenter(), &NotificationCenter::posted);
    ASSERT_TRUE(removeButton()->isVisibleTo(window.get()));
    EXPECT_EQ(removeButton()->toolTip(), "Remove custom hotkey");
    QTest::mouseClick(removeButton(), Qt::LeftButton);
    EXPECT_EQ(ActivationHotkey::current(), std::nullopt);
    // Removal deletes both stored keys from the defaults rather than leaving empty values.
    EXPECT_FALSE(UserDefaults::standard().contains(ActivationHotkey::keyCodeKey));
    EXPECT_FALSE(UserDefaults::standard().contains(ActivationHotkey::labelKey));
    EXPECT_EQ(recordButton()->title(), "Click to record");
    EXPECT_FALSE(removeButton()->isVisibleTo(window.get()));
    ASSERT_EQ(posted.count(), 1);
    EXPECT_EQ(posted.first().at(0).toString(), "ActivationHotkeyDidChange");
}

// A registration failure shows the label without touching the saved combination. Starting a new
// recording hides it, a new failure shows it again, and removal hides it for good.
TEST_F(HotkeyRecorderViewTest, RegistrationFailureShowsUntilRecordingOrRemoval)
{
    ActivationHotkey::save({VirtualKey::k, ctrl | alt, "K"});
    build();
    auto& center = NotificationCenter::defaultCenter();
    center.post(NotificationName::activationHotkeyRegistrationFailed);
    EXPECT_TRUE(recorder->registrationFailed());
    EXPECT_TRUE(failure()->isVisibleTo(window.get()));
    EXPECT_EQ(failure()->text(), HotkeyRecorderView::failureText());
    // Plain text format keeps failureText from being read as rich text.
    EXPECT_EQ(failure()->textFormat(), Qt::PlainText);
    // The combination stays saved and shown.
    EXPECT_EQ(recordButton()->title(), "Ctrl+Alt+K");

    record();
    EXPECT_FALSE(failure()->isVisibleTo(window.get()));
    QTest::keyClick(field, Qt::Key_L, Qt::ControlModifier | Qt::AltModifier);
    // A failure after saving Ctrl+Alt+L shows the label again.
    center.post(NotificationName::activationHotkeyRegistrationFailed);
    EXPECT_TRUE(failure()->isVisibleTo(window.get()));

    QTest::mouseClick(removeButton(), Qt::LeftButton);
    EXPECT_FALSE(failure()->isVisibleTo(window.get()));
    // Other notifications change nothing.
    center.post(NotificationName::activationHotkeyDidChange);
    EXPECT_FALSE(recorder->registrationFailed());
}

}  // namespace
