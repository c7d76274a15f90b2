// Kiv's windows as Qt hands them to the accessibility bus: the same interfaces Qt's AT-SPI bridge
// reads, walked here without the bus.
#include "app/KeyRouteGuidance.h"
#include "core/UserDefaults.h"
#include "FakeFnKeyUsage.h"
#include "FakeKeyEvents.h"
#include "FakeMainQueue.h"
#include "FakeMenuBarDelegate.h"
#include "FakeSystemSettings.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "ui/menubar/MenuBarView.h"
#include "ui/menubar/MenuBarWindow.h"
#include "ui/settings/GeneralSettingsView.h"
#include "ui/settings/SettingsView.h"
#include "ui/shell/WindowHosts.h"
#include "ui/theme/ComboBoxAccessibility.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/PopupAccessibility.h"
#include "ui/theme/ThemeManager.h"

#include <QAccessible>
#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>

namespace {

const QChar wordJoiner(0x2060);

struct Spoken {
    QString what;  // which text of which node, for a failure's message
    QString text;
};

// Every name, description, value and text of the tree under root, as a screen reader reads them.
void collect(QAccessibleInterface* node, const QString& path, QList<Spoken>& out, int depth = 0)
{
    if (!node || !node->isValid() || depth > 40)
        return;
    const QString here = path + QLatin1Char('/') + node->text(QAccessible::Name);
    out.append({here + QStringLiteral(" (name)"), node->text(QAccessible::Name)});
    out.append({here + QStringLiteral(" (description)"), node->text(QAccessible::Description)});
    out.append({here + QStringLiteral(" (value)"), node->text(QAccessible::Value)});
    if (QAccessibleTextInterface* text = node->textInterface())
        out.append({here + QStringLiteral(" (text)"), text->text(0, text->characterCount())});
    for (int i = 0; i < node->childCount(); ++i)
        collect(node->child(i), here, out, depth + 1);
}

QStringList withJoiners(QWidget& root)
{
    QList<Spoken> spoken;
    collect(QAccessible::queryAccessibleInterface(&root), QString(), spoken);
    EXPECT_GT(spoken.size(), 3) << "the tree is empty";
    QStringList found;
    for (const Spoken& s : spoken)
        if (s.text.contains(wordJoiner))
            found << s.what;
    return found;
}

struct RoutedKeys : FakeKeyEvents {
    KeyWatch watch = KeyWatch::whole;
    KeyWatch keyWatch() override { return watch; }
};

class AccessibleTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestSupport::resetDefaults();
        PopupAccessibility::install();
        ComboBoxAccessibility::install();
    }
    void TearDown() override { TestSupport::resetDefaults(); }

    std::shared_ptr<RoutedKeys> keys = std::make_shared<RoutedKeys>();
    TestSupport::ScopedShared<KeyEvents> sharedKeys{keys};
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("d.json"))};
    FakeMenuBarDelegate delegate;
};

// The status window is a window named Kiv, and each row's keys are named as they show, on every
// key route: a screen reader hears "Talk" and how.
TEST_F(AccessibleTree, TheStatusWindowIsANamedWindowThatNamesEachRowsKeys)
{
    const struct {
        KeyWatch watch;
        std::optional<QString> hotkey;
        QStringList keys;
    } cases[] = {
        {KeyWatch::whole, std::nullopt, {QStringLiteral("hold Right Ctrl"), QStringLiteral("shift"), QStringLiteral("esc")}},
        {KeyWatch::whole, QStringLiteral("Ctrl+Alt+D"), {QStringLiteral("Ctrl+Alt+D"), QStringLiteral("shift"), QStringLiteral("esc")}},
        {KeyWatch::none, std::nullopt, {QStringLiteral("your kiv --toggle shortcut")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys.join(QLatin1Char(',')).toStdString());
        keys->watch = c.watch;
        delegate.hotkey = c.hotkey;
        MenuBarWindow window(&delegate, defaults);
        QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&window);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->role(), QAccessible::Window);
        EXPECT_EQ(root->text(QAccessible::Name).toStdString(), "Kiv");

        QStringList named;
        for (KeyBadge* badge : window.findChildren<KeyBadge*>())
            named << QAccessible::queryAccessibleInterface(badge)->text(QAccessible::Name);
        EXPECT_EQ(named.join(QLatin1Char('|')).toStdString(), c.keys.join(QLatin1Char('|')).toStdString());
    }
}

// A word joiner holds a command together on screen; a screen reader, a braille line and a copy
// get the text without it, wherever the status window shows one: the status line, a held
// question, a key.
TEST_F(AccessibleTree, TheStatusWindowSpeaksNoWordJoiners)
{
    const QString command = KeyRouteGuidance::toggleCommand;
    ASSERT_TRUE(command.contains(wordJoiner));
    delegate.status = {QStringLiteral("Bind %1 to a key").arg(command), MenuBarModel::Status::warning,
        MenuBarModel::Remedy{MenuBarModel::Remedy::Kind::kivSettings, {}}};
    delegate.hotkey = QStringLiteral("press %1").arg(command);
    delegate.question = AppNotifications::Question{QStringLiteral("keys"), QStringLiteral("Dictate with %1").arg(command),
        QStringLiteral("Bind %1 to a key in the desktop's settings.").arg(command),
        {{QStringLiteral("open"), QStringLiteral("Open %1").arg(command)}}};
    MenuBarWindow window(&delegate, defaults);
    const QStringList found = withJoiners(window);
    EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();

    // What shows keeps them.
    QStringList badges;
    for (KeyBadge* badge : window.findChildren<KeyBadge*>())
        badges << badge->label();
    EXPECT_TRUE(badges.contains(QStringLiteral("press %1").arg(command))) << badges.join(QLatin1Char('|')).toStdString();
}

// Settings › General on a desktop that lets Kiv see no key tells how to bind the command.
TEST_F(AccessibleTree, TheKeyRouteInTheSettingsSpeaksNoWordJoiners)
{
    keys->watch = KeyWatch::none;
    const std::optional<QByteArray> desktop =
        qEnvironmentVariableIsSet("XDG_CURRENT_DESKTOP") ? std::optional(qgetenv("XDG_CURRENT_DESKTOP")) : std::nullopt;
    qputenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    ThemeManager themes{defaults};
    FakeMainQueue queue;
    FakeSystemSettings panes;
    FakeFnKeyUsage fn;
    GeneralSettingsView view(Theme::theme(ThemeID::kiv), false, {},
        GeneralSettingsServices{&defaults, &themes, &queue, &panes, &fn, false});
    if (desktop)
        qputenv("XDG_CURRENT_DESKTOP", *desktop);
    else
        qunsetenv("XDG_CURRENT_DESKTOP");
    auto* body = view.findChild<QLabel*>(QStringLiteral("keyRouteBody"));
    ASSERT_NE(body, nullptr);
    ASSERT_TRUE(body->text().contains(KeyRouteGuidance::toggleCommand));
    const QStringList found = withJoiners(view);
    EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
}

// Settings and the guide are windows to a screen reader, named by their titles, not the filler Qt
// makes of a plain widget.
TEST_F(AccessibleTree, KivsOwnWindowsAreNamedWindows)
{
    ThemeManager themes{defaults};
    SettingsWindow settings(themes, false);
    OnboardingHostWindow guide;
    WarmUpWindow warmUp;
    for (QWidget* window : {static_cast<QWidget*>(&settings), static_cast<QWidget*>(&guide), static_cast<QWidget*>(&warmUp)}) {
        SCOPED_TRACE(window->metaObject()->className());
        QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->role(), QAccessible::Window);
        EXPECT_EQ(root->text(QAccessible::Name), window->windowTitle());
        EXPECT_FALSE(root->text(QAccessible::Name).isEmpty());
    }
}

// The animation box is named by its row; what it holds is its value, and it still opens its list.
TEST_F(AccessibleTree, TheWhileProcessingBoxIsNamedByItsRowNotItsValue)
{
    ThemeManager themes{defaults};
    FakeMainQueue queue;
    FakeSystemSettings panes;
    FakeFnKeyUsage fn;
    GeneralSettingsView view(Theme::theme(ThemeID::kiv), false, {},
        GeneralSettingsServices{&defaults, &themes, &queue, &panes, &fn, false});
    auto* box = view.findChild<QComboBox*>(QStringLiteral("loadingAnimation"));
    ASSERT_NE(box, nullptr);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::ComboBox);
    EXPECT_EQ(node->text(QAccessible::Name).toStdString(), "While processing");
    EXPECT_EQ(node->text(QAccessible::Value), box->currentText());
    EXPECT_FALSE(box->currentText().isEmpty());
    ASSERT_EQ(node->childCount(), 1);
    EXPECT_EQ(node->child(0)->object(), static_cast<QObject*>(box->view()));
    ASSERT_NE(node->actionInterface(), nullptr);
    EXPECT_TRUE(node->actionInterface()->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
}

}  // namespace
