// Owns the X11 CLIPBOARD through QtPasteboard, as Kiv does after it put the user's contents back:
// text/plain "kept text" and text/html "<b>kept</b>", and with the arguments "large N" also N
// bytes of application/x-large (the pattern the clipboard tests expect). Prints "ready" once they
// are the clipboard and serves them until killed; on SIGTERM it ends as Kiv does once the keeper
// has the clipboard: it finishes the transfers under way, then prints "ended". With "readers" it
// also prints "reader <who> <taken|untaken>" each time who has read them (focused, others,
// unknown) or whether they count as taken changes.
// With "primary" as well, "selected words" are also selected in it (PRIMARY, through Qt), as text
// selected in one of Kiv's windows is.
// With "qt-image BYTES" it is any Qt program instead, through QClipboard alone: an image/png of
// BYTES bytes ((i * 7 + i / 65536) % 251), which Qt sends in pieces as large as the server takes.
#include "platform/linux/QtPasteboard.h"
#include "platform/linux/X11SelectionServer.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace {
volatile std::sig_atomic_t terminated = 0;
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
    QtPasteboard pasteboard;
    PasteboardItem item;
    item.setData(QStringLiteral("text/plain"), QByteArray("kept text"));
    item.setData(QStringLiteral("text/html"), QByteArray("<b>kept</b>"));
    if (argc == 3 && QByteArray(argv[1]) == "large") {
        const qsizetype size = QByteArray(argv[2]).toLongLong();
        QByteArray large(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            large[i] = char((i * 7 + i / 65536) % 251);
        item.setData(QStringLiteral("application/x-large"), large);
    }
    pasteboard.writeItems({item});
    if (!pasteboard.holdsOurContents())
        return 1;
    if (app.arguments().contains(QStringLiteral("primary"))) {
        QGuiApplication::clipboard()->setText(QStringLiteral("selected words"), QClipboard::Selection);
        if (!QGuiApplication::clipboard()->ownsSelection())
            return 1;
    }
    std::signal(SIGTERM, [](int) { terminated = 1; });
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [] {
        if (terminated)
            QCoreApplication::quit();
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
        const char* names[] = {"none", "focused", "others", "unknown"};
        std::printf("reader %s %s\n", names[int(now)], taken ? "taken" : "untaken");
        std::fflush(stdout);
    });
    if (argc > 1 && qstrcmp(argv[1], "readers") == 0)
        poll.start(20);
    const int status = app.exec();
    X11SelectionServer::finishTransfers();
    std::printf("ended\n");
    std::fflush(stdout);
    return status;
}
