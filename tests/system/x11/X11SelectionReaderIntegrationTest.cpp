// Copies of another application's clipboard against `xclip -i` on the test X server (run under
// tools/with-test-services.sh): xclip sends a large item in pieces without announcing its size,
// serves one transfer at a time and drops a request that comes while it sends pieces.
#include "platform/linux/X11SelectionReader.h"
#include "ScopedHook.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <csignal>

namespace {

using Shortfall = Pasteboard::Shortfall;

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 65536) % 251);
    return bytes;
}

}  // namespace

// An image past the size limit, from xclip, is too large to keep aside at every copy: also at a
// copy made while xclip still sends the pieces of the one given up before, a request it would
// never answer. Once those are taken, xclip serves the whole image to the next reader.
TEST(X11SelectionReaderIntegration, AnItemPastTheSizeLimitFromXclipIsTooLargeAtEveryCopy)
{
    const QByteArray image = pattern(qsizetype(16) << 20);
    QProcess owner;
    owner.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                             QStringLiteral("clipboard"), QStringLiteral("-t"), QStringLiteral("image/png")});
    ASSERT_TRUE(owner.waitForStarted(10000)) << "xclip is missing (tools/setup-debian.sh installs it)";
    const pid_t pid = pid_t(owner.processId());
    std::thread resume;
    const auto stop = qScopeGuard([&] {
        ::kill(pid, SIGCONT);
        if (resume.joinable())
            resume.join();
        owner.kill();
        owner.waitForFinished(10000);
    });
    owner.write(image);
    while (owner.bytesToWrite() > 0 && owner.waitForBytesWritten(10000)) {
    }
    owner.closeWriteChannel();

    // A limit below one of xclip's pieces: the first piece is past it. xclip is held still for a
    // moment as the copy is given up, so that the next copy certainly asks while xclip is in the
    // middle of sending the rest (with hundreds of MB, it is anyway).
    X11SelectionReader::Limits limits;
    limits.maxBytes = 32 << 10;
    limits.stall = std::chrono::milliseconds(10000);
    limits.total = std::chrono::milliseconds(10000);
    const TestSupport::ScopedHook<std::function<void()>> holdStill(&X11SelectionReader::setAfterPiece, [&] {
        if (resume.joinable())
            return;
        ::kill(pid, SIGSTOP);
        resume = std::thread([pid] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            ::kill(pid, SIGCONT);
        });
    });
    X11SelectionReader reader(limits);
    ASSERT_TRUE(reader.isAvailable());
    // xclip takes the clipboard once it has read all of its input.
    X11SelectionReader::Snapshot first;
    const QDeadlineTimer owned(std::chrono::seconds(30));
    while ((first = reader.read()).item.formats.isEmpty() && first.shortfall == Shortfall::none && !owned.hasExpired())
        QThread::msleep(20);
    ASSERT_EQ(first.shortfall, Shortfall::tooLarge) << Pasteboard::describe(first.shortfall).toStdString();
    ASSERT_TRUE(resume.joinable()) << "it did not come in pieces";

    const X11SelectionReader::Snapshot again = reader.read();
    EXPECT_EQ(again.shortfall, Shortfall::tooLarge) << Pasteboard::describe(again.shortfall).toStdString();
    EXPECT_FALSE(again.item.hasFormat(QStringLiteral("image/png")));
    resume.join();

    // Our event loop takes what is left: xclip then says it waits for its next request, the image
    // asked for once served. A paste asked of it before then would never be answered.
    QByteArray said;
    const auto requestsServed = [&] {
        said += owner.readAllStandardError();
        return said.count("Waiting for selection request number") - 1;
    };
    const QDeadlineTimer drained(std::chrono::seconds(60));
    while (requestsServed() < 1 && !drained.hasExpired()) {
        owner.waitForReadyRead(10);
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(requestsServed(), 1) << "xclip was left in the middle of the copy given up";

    // The user's paste gets the whole image.
    QProcess paste;
    paste.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                             QStringLiteral("-t"), QStringLiteral("image/png")});
    ASSERT_TRUE(paste.waitForStarted(10000));
    QByteArray pasted;
    const QDeadlineTimer patience(std::chrono::seconds(60));
    while (paste.state() != QProcess::NotRunning && !patience.hasExpired()) {
        QCoreApplication::processEvents();
        paste.waitForReadyRead(10);
        pasted += paste.readAllStandardOutput();
    }
    pasted += paste.readAllStandardOutput();
    EXPECT_EQ(pasted.size(), image.size());
    EXPECT_TRUE(pasted == image) << "xclip did not serve the image whole";
    EXPECT_EQ(owner.state(), QProcess::Running) << owner.readAllStandardError().constData();
}
