// Owns the X11 CLIPBOARD through QtPasteboard, as Kiv does after it put the user's contents back:
// text/plain "kept text" and text/html "<b>kept</b>", and with the arguments "large N" also N
// bytes of application/x-large (the pattern the clipboard tests expect). Prints "ready" once they
// are the clipboard and serves them until killed; on SIGTERM it ends as Kiv does once the keeper
// has the clipboard: it finishes the transfers under way, then prints "ended".
#include "platform/linux/QtPasteboard.h"
#include "platform/linux/X11SelectionGuard.h"

#include <QGuiApplication>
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
    std::signal(SIGTERM, [](int) { terminated = 1; });
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [] {
        if (terminated)
            QCoreApplication::quit();
    });
    watch.start(50);
    std::printf("ready\n");
    std::fflush(stdout);
    const int status = app.exec();
    X11SelectionGuard::finishTransfers();
    std::printf("ended\n");
    std::fflush(stdout);
    return status;
}
