// Owns the X11 CLIPBOARD through QtPasteboard, as Kiv does after it put the user's contents back:
// text/plain "kept text" and text/html "<b>kept</b>". Prints "ready" once they are the clipboard
// and serves them until killed.
#include "platform/linux/QtPasteboard.h"

#include <QGuiApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    QtPasteboard pasteboard;
    PasteboardItem item;
    item.setData(QStringLiteral("text/plain"), QByteArray("kept text"));
    item.setData(QStringLiteral("text/html"), QByteArray("<b>kept</b>"));
    pasteboard.writeItems({item});
    if (!pasteboard.holdsOurContents())
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
