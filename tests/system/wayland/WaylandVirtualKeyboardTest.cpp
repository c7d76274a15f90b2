// Paste and delete through the virtual keyboard of the headless sway, into a native Wayland Qt
// field of another process, with the clipboard served through data control.
#include "platform/linux/WaylandConnection.h"
#include "platform/linux/WaylandDataControlPasteboard.h"
#include "platform/linux/WaylandVirtualKeyboard.h"
#include "WaylandTestSupport.h"

using WaylandTest::Client;
using WaylandTest::swaySocket;

namespace {
QString fieldText(Client& target)
{
    return QString::fromUtf8(QByteArray::fromHex(target.ask("read line")));
}
}  // namespace

TEST(WaylandVirtualKeyboardTest, PastesAndDeletesIntoANativeWaylandField)
{
    ASSERT_FALSE(swaySocket().isEmpty()) << "run under tools/with-test-services.sh";
    auto connection = WaylandConnection::connectTo(swaySocket());
    ASSERT_TRUE(connection);
    // The keyboard comes first: a seat without one gives no window the keyboard focus.
    auto keys = WaylandVirtualKeyboard::create(connection);
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->isAvailable());
    auto clipboard = WaylandDataControlPasteboard::create(connection);
    ASSERT_TRUE(clipboard);

    Client target(QStringLiteral(KIV_DICTATION_TARGET), {});
    ASSERT_EQ(target.line(), "ready");
    ASSERT_EQ(target.ask("focus line"), "ok");

    clipboard->setString(QStringLiteral("typed by kiv"));
    ASSERT_TRUE(clipboard->holdsOurContents());
    keys->postPaste();
    // The target asks us for the text while it pastes; our event loop answers.
    ASSERT_TRUE(QTest::qWaitFor([&] { return clipboard->contentsTaken(); }, 10000));
    QString text;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (text = fieldText(target)) == QLatin1String("typed by kiv"); }, 10000))
        << text.toStdString();

    // Four characters, not a word: a Control left held by the paste would make it Ctrl+BackSpace.
    keys->postDelete(4);
    EXPECT_TRUE(QTest::qWaitFor([&] { return (text = fieldText(target)) == QLatin1String("typed by"); }, 10000))
        << text.toStdString();
}

