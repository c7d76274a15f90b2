#include "platform/linux/ClipboardKeeper.h"

#include "core/Log.h"
#include "platform/linux/OwnProgram.h"
#include "platform/linux/PipeWriter.h"
#include "platform/linux/WaylandConnection.h"
#include "platform/linux/WaylandDataControlPasteboard.h"
#include "platform/linux/X11DisplayLoss.h"
#include "platform/linux/X11SelectionServer.h"
#include "platform/linux/X11SelectionOwnerWatch.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QFile>
#include <QGuiApplication>
#include <QIODevice>
#include <QMimeData>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>


namespace ClipboardKeeper {

namespace {
constexpr quint32 magic = 0x4b495643;  // "KIVC"
const char readyLine[] = "ready\n";
// How long a keeper that lost the clipboard goes on serving readers that go on taking pieces.
constexpr std::chrono::minutes keeperFinishLimit{10};

bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + at, size_t(bytes.size() - at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

// Whether the keeper said it holds the clipboard before the deadline.
bool waitForReady(int fd, const QDeadlineTimer& deadline)
{
    QByteArray said;
    while (!said.contains('\n')) {
        pollfd ready{fd, POLLIN, 0};
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return false;
        const int polled = ::poll(&ready, 1, int(left < 0 ? -1 : left));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return false;
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;  // it ended without taking the clipboard
        said.append(buffer, qsizetype(n));
    }
    return said == readyLine;
}

// Lets go of what a standard descriptor is open on; it stays open on /dev/null, so that nothing
// opened later takes its number.
void letGo(int fd, int flags)
{
    const int nothing = ::open("/dev/null", flags | O_CLOEXEC);
    if (nothing >= 0) {
        ::dup2(nothing, fd);
        ::close(nothing);
    } else {
        ::close(fd);
    }
}

// Standard output carries only the one line the starting Kiv waits for; it is closed after it,
// so that Kiv's end of the pipe sees the end.
void announceReady()
{
    writeAll(STDOUT_FILENO, QByteArray(readyLine));
    letGo(STDOUT_FILENO, O_WRONLY);
}

int keepOnWayland(int& argc, char* argv[], const Formats& formats)
{
    QCoreApplication app(argc, argv);
    auto connection = WaylandConnection::connectTo();
    auto clipboard = connection ? WaylandDataControlPasteboard::create(connection) : nullptr;
    if (!clipboard)
        return 1;
    PasteboardItem item;
    item.formats = formats;
    clipboard->writeItems({item});
    if (!clipboard->holdsOurContents())
        return 1;
    QObject::connect(clipboard.get(), &WaylandDataControlPasteboard::contentsLost, &app, &QCoreApplication::quit);
    QObject::connect(connection.get(), &WaylandConnection::broken, &app, &QCoreApplication::quit);
    announceReady();
    const int status = app.exec();
    // A paste under way when another application took the clipboard or the display went is still
    // served whole, by a writer process that outlives the keeper.
    PipeWriter::handOnPending();
    return status;
}

int keepOnX11(int& argc, char* argv[], const Formats& formats)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    // No client of the session manager: a keeper is never restored with the session.
    qunsetenv("SESSION_MANAGER");
    QGuiApplication app(argc, argv);
    X11DisplayLoss::install();
    // Losing the clipboard is the keeper's end: what it serves under way then is finished.
    X11SelectionServer::install(X11SelectionServer::OnLoss::finishTransfers);
    // Watched from before we take the clipboard, so that no change after it goes unseen.
    X11SelectionOwnerWatch owner;
    if (!owner.isAvailable())
        return 1;
    QClipboard* clipboard = QGuiApplication::clipboard();
    auto* mime = new QMimeData;
    for (const auto& [format, data] : formats)
        mime->setData(format, data);
    clipboard->setMimeData(mime, QClipboard::Clipboard);
    // Any other owner, or none, ends the keeper: it has nothing to serve any more.
    QObject::connect(&owner, &X11SelectionOwnerWatch::ownerChanged, &app, [](unsigned long window) {
        if (!X11SelectionOwnerWatch::isQtWindow(window))
            QCoreApplication::quit();
    });
    if (!X11SelectionOwnerWatch::isQtWindow(owner.owner()))
        return 1;
    announceReady();
    const int status = app.exec();
    // A paste in pieces under way when another application took the clipboard is still served
    // whole, at its reader's pace: nothing waits for the keeper's end.
    X11SelectionServer::finishTransfers(keeperFinishLimit);
    return status;
}
}  // namespace

QString option(Display display)
{
    return display == Display::wayland ? QStringLiteral("--keep-clipboard-wayland")
                                       : QStringLiteral("--keep-clipboard-x11");
}

std::optional<Display> fromOption(const char* argument)
{
    for (Display display : {Display::wayland, Display::x11})
        if (option(display) == QLatin1String(argument))
            return display;
    return std::nullopt;
}

QByteArray encode(const Formats& formats)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << magic << qint32(formats.size());
    for (const auto& [format, data] : formats)
        out << format << data;
    return bytes;
}

std::optional<Formats> decode(const QByteArray& bytes)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 mark = 0;
    qint32 count = -1;
    in >> mark >> count;
    if (in.status() != QDataStream::Ok || mark != magic || count < 0)
        return std::nullopt;
    Formats formats;
    for (qint32 i = 0; i < count; ++i) {
        QString format;
        QByteArray data;
        in >> format >> data;
        if (in.status() != QDataStream::Ok || format.isEmpty())
            return std::nullopt;
        formats.append({format, data});
    }
    if (!in.atEnd())
        return std::nullopt;
    return formats;
}

std::optional<pid_t> start(Display display, const Formats& formats, std::chrono::milliseconds wait)
{
    if (formats.isEmpty())
        return std::nullopt;
    // The contents go through a file in memory that only the keeper gets: nothing outside can
    // change them on the way.
    const int contents = ::memfd_create("kiv-clipboard", MFD_CLOEXEC);
    if (contents < 0)
        return std::nullopt;
    if (!writeAll(contents, encode(formats)) || ::lseek(contents, 0, SEEK_SET) != 0) {
        ::close(contents);
        return std::nullopt;
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ::close(contents);
        return std::nullopt;
    }

    // Our own program, whatever has become of the file it was started from; no file descriptor
    // of ours (the single-instance socket, the display connections) goes with it.
    const pid_t pid = OwnProgram::start(option(display).toLatin1().constData(), contents, ready[1]);
    ::close(contents);
    ::close(ready[1]);
    if (pid < 0) {
        ::close(ready[0]);
        return std::nullopt;
    }
    const bool holds = waitForReady(ready[0], QDeadlineTimer(wait));
    ::close(ready[0]);
    if (!holds) {
        // Ours, started just now: it must not take the clipboard after we gave up on it.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return pid;
}

void handOn(Display display, const Formats& formats, std::chrono::milliseconds wait)
{
    if (const std::optional<pid_t> keeper = start(display, formats, wait))
        Log::line(QStringLiteral("[KIV-PASTE] the clipboard stays with a keeper process (pid %1) until another "
                                 "application takes it")
                      .arg(*keeper));
    else
        Log::line(QStringLiteral("[KIV-PASTE] no keeper took the clipboard over; it goes with Kiv"));
}

int run(int& argc, char* argv[], Display display)
{
    // Started through /proc/self/exe, the process would show as "exe" in ps and top.
    ::prctl(PR_SET_NAME, "kiv", 0, 0, 0);
    std::optional<Formats> formats;
    {
        QFile input;
        if (!input.open(STDIN_FILENO, QIODevice::ReadOnly))
            return 2;
        formats = decode(input.readAll());
    }
    // The file in memory the contents came in holds them a second time for as long as it is open.
    letGo(STDIN_FILENO, O_RDONLY);
    if (!formats || formats->isEmpty())
        return 2;
    return display == Display::wayland ? keepOnWayland(argc, argv, *formats) : keepOnX11(argc, argv, *formats);
}

}  // namespace ClipboardKeeper
