// kiv-clipboard: copies the desktop's clipboard as a dictation does before its paste,
// with Kiv's own read limits, and prints how long each copy took, how much it holds and whether
// it is whole. Run it while another program owns a large clipboard (wl-copy < big.png, or an
// image editor's copy) to see what the user waits for at the end of a dictation.
//
//   kiv-clipboard [--wayland] [--rounds N]
//
// --wayland reads through the compositor's data control (WAYLAND_DISPLAY), else the X11
// CLIPBOARD (DISPLAY).
#include "platform/linux/QtPasteboard.h"
#include "platform/linux/WaylandConnection.h"
#include "platform/linux/WaylandDataControlPasteboard.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QStringList>

#include <cstdio>
#include <memory>

int main(int argc, char* argv[])
{
    const QStringList arguments = [&] {
        QStringList list;
        for (int i = 1; i < argc; ++i)
            list << QString::fromLocal8Bit(argv[i]);
        return list;
    }();
    const bool wayland = arguments.contains(QStringLiteral("--wayland"));
    const qsizetype roundsAt = arguments.indexOf(QStringLiteral("--rounds"));
    const int rounds = roundsAt >= 0 ? arguments.value(roundsAt + 1).toInt() : 5;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: kiv-clipboard [--wayland] [--rounds N]\n");
        return 2;
    }
    if (!wayland)
        qputenv("QT_QPA_PLATFORM", "xcb");
    else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    std::shared_ptr<Pasteboard> pasteboard;
    if (wayland)
        pasteboard = WaylandDataControlPasteboard::create(WaylandConnection::connectTo());
    else
        pasteboard = std::make_shared<QtPasteboard>();
    if (!pasteboard) {
        std::fprintf(stderr, "no clipboard to read here\n");
        return 1;
    }
    const ClipboardReadLimits limits;
    std::printf("limits: stall %lld ms, whole copy %lld ms, %lld MiB\n", qint64(limits.stall.count()),
        qint64(limits.total.count()), limits.maxBytes >> 20);
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        const QList<PasteboardItem> items = pasteboard->items();
        const qint64 took = clock.elapsed();
        qint64 bytes = 0;
        int formats = 0;
        for (const PasteboardItem& item : items) {
            for (const auto& [format, data] : item.formats) {
                bytes += data.size();
                ++formats;
            }
        }
        const Pasteboard::Shortfall shortfall = pasteboard->lastItemsShortfall();
        std::printf("round %d: %lld ms, %d formats, %lld bytes, %s\n", round + 1, took, formats, bytes,
            qPrintable(shortfall == Pasteboard::Shortfall::none ? QStringLiteral("whole")
                                                                : Pasteboard::describe(shortfall)));
        std::fflush(stdout);
    }
    return 0;
}
