// Reads the keymap of the test X server while setxkbmap changes what Right Ctrl does, as a
// desktop's keyboard settings would.
#include "platform/linux/X11FnKeyUsage.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <X11/keysym.h>

namespace {

bool run(const QString& program, const QStringList& arguments)
{
    return QProcess::execute(program, arguments) == 0;
}

TEST(X11FnKeyUsage, RightCtrlIsFreedOnlyWhileItGivesControlRAlone)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "no X display";
    if (QStandardPaths::findExecutable(QStringLiteral("setxkbmap")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xkbcomp")).isEmpty())
        GTEST_SKIP() << "no setxkbmap or xkbcomp";
    // The server's keymap as it was, put back at the end whatever happens.
    QTemporaryDir dir;
    const QString saved = dir.filePath(QStringLiteral("keymap.xkb"));
    const QString display = qEnvironmentVariable("DISPLAY");
    ASSERT_TRUE(run(QStringLiteral("xkbcomp"), {QStringLiteral("-xkb"), display, saved}));
    struct Restore {
        QString saved, display;
        ~Restore() { QProcess::execute(QStringLiteral("xkbcomp"), {saved, display}); }
    } restore{saved, display};

    X11FnKeyUsage usage;
    ASSERT_TRUE(usage.isConnected());
    struct Case {
        const char* option;  // empty: the plain layout
        qint64 expected;
    };
    const Case cases[] = {
        {"", 0},
        {"grp:rctrl_toggle", 1},  // switches layouts
        {"compose:rctrl", 1},     // the Compose key
        {"ctrl:swap_rwin_rctl", 1},
    };
    for (const Case& c : cases) {
        QStringList arguments{QStringLiteral("-layout"), QStringLiteral("us,de"), QStringLiteral("-option"), QString()};
        if (*c.option)
            arguments << QStringLiteral("-option") << QString::fromLatin1(c.option);
        ASSERT_TRUE(run(QStringLiteral("setxkbmap"), arguments)) << c.option;
        EXPECT_EQ(usage.usageType(), std::optional<qint64>(c.expected)) << c.option;
    }
}

TEST(X11FnKeyUsage, TheRuleOverOneKeysSymbols)
{
    EXPECT_EQ(X11FnKeyUsage::usageOf({XK_Control_R}), 0);
    EXPECT_EQ(X11FnKeyUsage::usageOf({XK_Control_R, XK_Control_R}), 0);  // the same in a second group
    EXPECT_EQ(X11FnKeyUsage::usageOf({XK_Control_R, XK_ISO_Next_Group}), 1);
    EXPECT_EQ(X11FnKeyUsage::usageOf({XK_Multi_key}), 1);
    EXPECT_EQ(X11FnKeyUsage::usageOf({}), 1);
}

TEST(X11FnKeyUsage, NoDisplayReadsNothing)
{
    X11FnKeyUsage usage(QStringLiteral(":987"));
    EXPECT_FALSE(usage.isConnected());
    EXPECT_EQ(usage.usageType(), std::nullopt);
}

}  // namespace
