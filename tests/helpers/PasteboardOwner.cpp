// Owns the X11 CLIPBOARD through QtPasteboard, as Kiv does after it put the user's contents back:
// text/plain "kept text" and text/html "<b>kept</b>", and with the arguments "large N" also N
// bytes of application/x-large (the pattern the clipboard tests expect). Prints "ready" once they
// are the clipboard and serves them until killed; on SIGTERM it ends as Kiv does once the keeper
// has the clipboard: it finishes the transfers under way, then prints "ended". With "readers" it
// also prints "reader <who> <taken|untaken>" each time who has read them (focused, others,
// unknown) or whether they count as taken changes, and "now <who> <taken|untaken>" on SIGUSR2.
// Options: "primary" also holds "selected text" as PRIMARY, as text selected in one of Kiv's
// windows; SIGUSR1 begins Kiv's end (prints "ending"), before another client takes the clipboard
// as the keeper does; "idle=MS ending-idle=MS" set the server's limits for a reader that takes
// nothing; "finish-limit=MS" is the most the end waits for readers.
// With "qt-image BYTES" it is any Qt program instead, through QClipboard alone: an image/png of
// BYTES bytes ((i * 7 + i / 65536) % 251), which Qt sends in pieces as large as the server takes.
#include "platform/linux/QtPasteboard.h"
#include "platform/linux/X11SelectionServer.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>

namespace {
volatile std::sig_atomic_t terminated = 0;
volatile std::sig_atomic_t ending = 0;
volatile std::sig_atomic_t asked = 0;

// The value of "name=value" among the arguments, when there.
std::optional<qint64> option(const QStringList& arguments, const QString& name)
{
    for (const QString& argument : arguments)
        if (argument.startsWith(name + QLatin1Char('=')))
            return argument.mid(name.size() + 1).toLongLong();
    return std::nullopt;
}
}

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    if (app.arguments().value(1) == QLatin1String("qt-image")) {
        QByteArray image(app.arguments().value(2).toLongLong(), Qt::Uninitialized);
        for (qsizetype i = 0; i < image.size(); ++i)
            image[i] = char((i * 7 + i / 65536) % 251);
        auto* mime = new QMimeData;
        mime->setData(QStringLiteral("image/png"), image);
        QGuiApplication::clipboard()->setMimeData(mime);
        if (!QGuiApplication::clipboard()->ownsClipboard())
            return 1;
        std::printf("ready\n");
        std::fflush(stdout);
        return app.exec();
    }
    const QStringList arguments = app.arguments();
    const std::optional<qint64> idle = option(arguments, QStringLiteral("idle"));
    const std::optional<qint64> endingIdle = option(arguments, QStringLiteral("ending-idle"));
    if (idle || endingIdle)
        X11SelectionServer::setTimeLimitsForTest(std::chrono::milliseconds(idle.value_or(X11SelectionServer::idleLimit.count())),
            std::chrono::milliseconds(endingIdle.value_or(X11SelectionServer::endingIdleLimit.count())));
    const std::chrono::milliseconds finishLimit(
        option(arguments, QStringLiteral("finish-limit")).value_or(X11SelectionServer::finishLimit.count()));
    QtPasteboard pasteboard;
    PasteboardItem item;
    item.setData(QStringLiteral("text/plain"), QByteArray("kept text"));
    item.setData(QStringLiteral("text/html"), QByteArray("<b>kept</b>"));
    if (const qsizetype large = arguments.indexOf(QStringLiteral("large")); large > 0) {
        const qsizetype size = arguments.value(large + 1).toLongLong();
        QByteArray bytes(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            bytes[i] = char((i * 7 + i / 65536) % 251);
        item.setData(QStringLiteral("application/x-large"), bytes);
    }
    pasteboard.writeItems({item});
    if (!pasteboard.holdsOurContents())
        return 1;
    if (arguments.contains(QStringLiteral("primary"))) {
        QGuiApplication::clipboard()->setText(QStringLiteral("selected text"), QClipboard::Selection);
        if (!QGuiApplication::clipboard()->ownsSelection())
            return 1;
    }
    std::signal(SIGTERM, [](int) { terminated = 1; });
    std::signal(SIGUSR1, [](int) { ending = 1; });
    std::signal(SIGUSR2, [](int) { asked = 1; });
    const char* names[] = {"none", "focused", "others", "unknown"};
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (terminated)
            QCoreApplication::quit();
        if (ending) {
            ending = 0;
            X11SelectionServer::beginEnding();
            std::printf("ending\n");
            std::fflush(stdout);
        }
        if (asked) {
            asked = 0;
            std::printf("now %s %s\n", names[int(pasteboard.contentsReader())],
                pasteboard.contentsTaken() ? "taken" : "untaken");
            std::fflush(stdout);
        }
    });
    watch.start(50);
    std::printf("ready\n");
    std::fflush(stdout);
    QTimer poll;
    Pasteboard::Reader last = Pasteboard::Reader::none;
    bool lastTaken = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const Pasteboard::Reader now = pasteboard.contentsReader();
        const bool taken = pasteboard.contentsTaken();
        if (now == last && taken == lastTaken)
            return;
        last = now;
        lastTaken = taken;
        std::printf("reader %s %s\n", names[int(now)], taken ? "taken" : "untaken");
        std::fflush(stdout);
    });
    if (arguments.contains(QStringLiteral("readers")))
        poll.start(20);
    const int status = app.exec();
    X11SelectionServer::finishTransfers(finishLimit);
    std::printf("ended\n");
    std::fflush(stdout);
    return status;
}
