// The clipboard snapshot against real owners on the test X server (run under
// tools/with-test-services.sh): one that never answers, one that names its formats and then
// hangs, and one that answers with more than the snapshot keeps.
#include "platform/linux/QtPasteboard.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <X11/Xlib.h>

namespace {

// A clipboard owner in another process; killed when the test ends.
class Owner {
public:
    explicit Owner(const QStringList& arguments)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(KIV_CLIPBOARD_OWNER), arguments);
        EXPECT_TRUE(m_process.waitForStarted(10000));
        while (!m_process.canReadLine() && m_process.waitForReadyRead(10000)) {
        }
        m_ready = m_process.readLine().trimmed() == "ready";
    }
    ~Owner()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    bool ready() const { return m_ready; }

private:
    QProcess m_process;
    bool m_ready = false;
};

X11SelectionReader::Limits limits()
{
    X11SelectionReader::Limits l;
    l.budget = std::chrono::milliseconds(300);
    l.maxBytes = 1 << 20;
    return l;
}

}  // namespace

// An owner that never answers, or answers only with its list of formats, gives a snapshot that
// says it timed out: the paste goes ahead without a restore.
TEST(QtPasteboardIntegration, AHungOwnerTimesOutInsteadOfFreezing)
{
    for (const QString& manner : {QStringLiteral("silent"), QStringLiteral("targets")}) {
        SCOPED_TRACE(manner.toStdString());
        Owner owner({manner});
        ASSERT_TRUE(owner.ready());
        QtPasteboard pasteboard(limits());
        const QList<PasteboardItem> items = pasteboard.items();
        EXPECT_TRUE(pasteboard.lastItemsTimedOut());
        for (const PasteboardItem& item : items)
            EXPECT_FALSE(item.hasFormat(QStringLiteral("image/png"))) << "read past the first unanswered format";
    }
}

// An owner that answers: the formats worth restoring, in its order, without the protocol's
// targets, the legacy text form, a refused format or one past the size budget.
TEST(QtPasteboardIntegration, KeepsTheFormatsWorthRestoringWithinTheSizeBudget)
{
    Owner owner({QStringLiteral("serve"), QString::number(2 << 20)});
    ASSERT_TRUE(owner.ready());
    QtPasteboard pasteboard(limits());
    const QList<PasteboardItem> items = pasteboard.items();
    EXPECT_FALSE(pasteboard.lastItemsTimedOut());
    ASSERT_EQ(items.size(), 1);
    QStringList formats;
    for (const auto& [format, data] : items.first().formats)
        formats << format;
    EXPECT_EQ(formats, (QStringList{QStringLiteral("text/plain"), QStringLiteral("image/png")}));
    EXPECT_EQ(items.first().data(QStringLiteral("text/plain")), "kept text");
    EXPECT_EQ(items.first().data(QStringLiteral("image/png")), "\x89PNG not really");

    // Within the budget the large format is kept too.
    X11SelectionReader::Limits roomy = limits();
    roomy.maxBytes = 4 << 20;
    QtPasteboard generous(roomy);
    const QList<PasteboardItem> all = generous.items();
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all.first().data(QStringLiteral("application/x-large")).size(), 2 << 20);
}
