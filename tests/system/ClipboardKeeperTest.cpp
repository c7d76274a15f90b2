// What an ending Kiv hands its keeper process: the clipboard's formats, byte for byte, and
// nothing the keeper could take for anything else.
#include "platform/linux/ClipboardKeeper.h"
#include "QtPrinters.h"

#include <gtest/gtest.h>

TEST(ClipboardKeeperTest, TheContentsArriveWholeAndAnythingElseIsRefused)
{
    const ClipboardKeeper::Formats formats = {{QStringLiteral("text/plain"), QByteArray("kept text")},
        {QStringLiteral("image/png"), QByteArray::fromHex("89504e470d0a1a0a00ff")},
        {QStringLiteral("application/x-empty"), QByteArray()}};
    const QByteArray bytes = ClipboardKeeper::encode(formats);
    EXPECT_EQ(ClipboardKeeper::decode(bytes), formats);

    const struct {
        const char* what;
        QByteArray bytes;
    } refused[] = {
        {"nothing", QByteArray()},
        {"cut short", bytes.left(bytes.size() - 3)},
        {"more after the end", bytes + QByteArray("x")},
        {"not ours", QByteArray("text/plain\nkept text\n")},
        {"an unnamed format", ClipboardKeeper::encode({{QString(), QByteArray("x")}})},
    };
    for (const auto& [what, data] : refused)
        EXPECT_EQ(ClipboardKeeper::decode(data), std::nullopt) << what;
}
