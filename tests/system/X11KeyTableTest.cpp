/*
 * Checks the Linux key tables: X11KeyTable's mapping between X keysyms and the app's virtual key
 * codes, modifier flags and characters in both directions, and TerminalApps' judgement of whether
 * an application, or the one in front, is a terminal. The frontmost test writes a desktop entry
 * into the writable applications folder and installs a fake FrontmostApplication through a scoped
 * shared hook, then switches the fake's application between cases.
 */
#include "platform/linux/TerminalApps.h"
#include "platform/linux/X11KeyTable.h"

#include "FakeFrontmostApplication.h"
#include "ScopedHook.h"
#include "vocabulary/KeyCodes.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace {

TEST(X11KeyTableTest, KeysymsMapToTheVocabularyAndBack)
{
    // Each row is what one keysym must yield. Upper-case V still gives VirtualKey::v with "V";
    // Right Ctrl stands for fn with the function flag; BackSpace is deleteKey with DEL; Return
    // gives "\r"; arrows and F-keys give private-use characters; Caps Lock has a key code but no
    // flag; keysyms with no key give unknown, with characters only where the keysym names one.
    const struct {
        unsigned long keysym;
        quint16 keyCode;
        quint64 flag;
        QString characters;
    } rows[] = {
        {XK_a, VirtualKey::a, 0, "a"},
        {XK_V, VirtualKey::v, 0, "V"},
        {XK_k, VirtualKey::k, 0, "k"},
        {XK_7, VirtualKey::digit7, 0, "7"},
        {XK_minus, VirtualKey::minus, 0, "-"},
        {XK_apostrophe, VirtualKey::quote, 0, "'"},
        {XK_space, VirtualKey::space, 0, " "},
        {XK_Return, VirtualKey::returnKey, 0, "\r"},
        {XK_Tab, VirtualKey::tab, 0, "\t"},
        {XK_BackSpace, VirtualKey::deleteKey, 0, "\x7f"},
        {XK_Escape, VirtualKey::escape, 0, "\x1b"},
        {XK_Left, VirtualKey::leftArrow, 0, QString(QChar(0xF702))},
        {XK_Up, VirtualKey::upArrow, 0, QString(QChar(0xF700))},
        {XK_F1, VirtualKey::f1, 0, QString(QChar(0xF704))},
        {XK_F12, VirtualKey::f12, 0, QString(QChar(0xF70F))},
        {XK_Shift_L, VirtualKey::shift, ModifierFlag::shift, ""},
        {XK_Shift_R, VirtualKey::rightShift, ModifierFlag::shift, ""},
        {XK_Control_L, VirtualKey::control, ModifierFlag::control, ""},
        {XK_Control_R, VirtualKey::function, ModifierFlag::function, ""},
        {XK_Alt_L, VirtualKey::option, ModifierFlag::option, ""},
        {XK_Super_L, VirtualKey::command, ModifierFlag::command, ""},
        {XK_Caps_Lock, VirtualKey::capsLock, 0, ""},
        {XK_eacute, VirtualKey::unknown, 0, QStringLiteral("é")},
        {0x010020AC, VirtualKey::unknown, 0, QStringLiteral("€")},  // Unicode keysym
        {0x1008FF13, VirtualKey::unknown, 0, ""},                     // a media key
        {0, VirtualKey::unknown, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.keysym);
        EXPECT_EQ(X11KeyTable::virtualKeyForKeysym(row.keysym), row.keyCode);
        EXPECT_EQ(X11KeyTable::modifierFlagForKeysym(row.keysym), row.flag);
        EXPECT_EQ(X11KeyTable::charactersForKeysym(row.keysym), row.characters);
    }
    // Back from codes: the first-level keysym, and Right Ctrl for fn.
    EXPECT_EQ(X11KeyTable::keysymForVirtualKey(VirtualKey::k), XK_k);
    // Right Ctrl is the only keysym that maps to fn, so the reverse mapping returns it.
    EXPECT_EQ(X11KeyTable::keysymForVirtualKey(VirtualKey::function), XK_Control_R);
    EXPECT_EQ(X11KeyTable::keysymForVirtualKey(VirtualKey::deleteKey), XK_BackSpace);
    // Codes with no keysym, here unknown and 0x7F, give 0.
    EXPECT_EQ(X11KeyTable::keysymForVirtualKey(VirtualKey::unknown), 0u);
    EXPECT_EQ(X11KeyTable::keysymForVirtualKey(0x7F), 0u);
    // Num Lock counts as a modifier keysym, although no row gives it a flag.
    EXPECT_TRUE(X11KeyTable::isModifierKeysym(XK_Num_Lock));
    EXPECT_FALSE(X11KeyTable::isModifierKeysym(XK_a));
}

TEST(TerminalAppsTest, TerminalsByCategoryOrKnownClass)
{
    // A class with no known name is recognised through its TerminalEmulator category.
    EXPECT_TRUE(TerminalApps::isTerminal("com.example.Shell", {"System", "TerminalEmulator"}));
    EXPECT_TRUE(TerminalApps::isTerminal("XTerm", {}));
    EXPECT_TRUE(TerminalApps::isTerminal("org.gnome.Terminal", {}));
    EXPECT_FALSE(TerminalApps::isTerminal("org.gnome.gedit", {"Utility", "TextEditor"}));
    // An empty class with no categories is not a terminal.
    EXPECT_FALSE(TerminalApps::isTerminal("", {}));
}

TEST(TerminalAppsTest, FrontmostApplicationIsJudgedByItsDesktopEntry)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/applications";
    QDir().mkpath(folder);
    QFile file(folder + "/com.example.Shell.desktop");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The entry gives com.example.Shell the TerminalEmulator category, which is the only thing
    // that can make that class count as a terminal.
    file.write("[Desktop Entry]\nType=Application\nName=Shell\nCategories=System;TerminalEmulator;\n");
    file.close();

    auto front = std::make_shared<FakeFrontmostApplication>();
    const TestSupport::ScopedShared<FrontmostApplication> sharedFrontmostApplication{front};
    front->app = RunningApplication{QStringLiteral("com.example.Shell"), QStringLiteral("Shell"), 12};
    EXPECT_TRUE(TerminalApps::frontmostIsTerminal());
    front->app = RunningApplication{QStringLiteral("kitty"), std::nullopt, 13};
    // kitty has no desktop entry here, so it counts as a terminal by its known class.
    EXPECT_TRUE(TerminalApps::frontmostIsTerminal());
    front->app = RunningApplication{QStringLiteral("org.example.Editor"), std::nullopt, 14};
    EXPECT_FALSE(TerminalApps::frontmostIsTerminal());
    front->app.reset();
    // With no application in front, the answer is no terminal.
    EXPECT_FALSE(TerminalApps::frontmostIsTerminal());
    file.remove();
}

}  // namespace
