// libatspi first: its GLib headers must not see Qt's keyword macros.
#include <atspi/atspi.h>

#include "platform/linux/AtspiFrontmostApplication.h"

#include "core/Log.h"
#include "platform/linux/DesktopEntry.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QWindow>
#include <unistd.h>

namespace {

// Owned libatspi objects, released when done.
struct Unref {
    // Deleter for the Object alias below; the null check lets an empty Object be destroyed without
    // a call to g_object_unref.
    void operator()(void* object) const
    {
        if (object)
            g_object_unref(object);
    }
};
using Object = std::unique_ptr<AtspiAccessible, Unref>;

// Takes a string the caller owns, copies it into a QString and frees the original; a null string
// gives an empty QString.
QString takeString(gchar* text)
{
    if (!text)
        return {};
    QString out = QString::fromUtf8(text);
    g_free(text);
    return out;
}

// Reports whether a libatspi call set its GError, and frees the error when it did.
bool failed(GError* error)
{
    if (!error)
        return false;
    g_error_free(error);
    return true;
}

// A window whose state says it is the one in front. Cached states may be older than the last
// activation, so they are read afresh.
bool isActiveWindow(AtspiAccessible* window)
{
    atspi_accessible_clear_cache(window);
    AtspiStateSet* set = atspi_accessible_get_state_set(window);
    if (!set)
        return false;
    // A window that is gone (defunct) does not count, even when its last state still says active.
    const bool active = atspi_state_set_contains(set, ATSPI_STATE_ACTIVE)
        && !atspi_state_set_contains(set, ATSPI_STATE_DEFUNCT);
    g_object_unref(set);
    return active;
}

// The program a process runs, for finding its desktop file; empty when it cannot be read.
QString programName(qint64 pid)
{
    if (pid <= 0)
        return {};
    // The exe link gives the full program path; for example, /usr/bin/foo yields "foo". When the
    // link cannot be read, the process's comm file is tried instead.
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    if (!exe.isEmpty())
        return QFileInfo(exe).fileName();
    // comm holds the kernel's short name for the process, with a trailing newline that trimmed()
    // drops.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (comm.open(QIODevice::ReadOnly))
        return QString::fromLocal8Bit(comm.readAll()).trimmed();
    return {};
}

}  // namespace

AtspiFrontmostApplication::AtspiFrontmostApplication() = default;
AtspiFrontmostApplication::~AtspiFrontmostApplication() = default;

std::optional<RunningApplication> AtspiFrontmostApplication::current()
{
    // Checked before any bus call, so our own process is never asked over the bus.
    if (auto own = ownApplication())
        return own;
    // The bus is set up on the first call and tried again on every later call until it is
    // reachable.
    if (!m_started) {
        atspi_init();
        m_started = atspi_get_a11y_bus() != nullptr;
        if (!m_started) {
            // m_logged keeps the unreachable-bus message to one log line, however often current()
            // is called.
            if (!m_logged) {
                m_logged = true;
                Log::line(QStringLiteral("[KIV] frontmost application unknown: accessibility bus unreachable"));
            }
            return std::nullopt;
        }
    }

    // Caps the windows looked at per application, so that one application with many windows cannot
    // use up the whole scan.
    constexpr int maximumWindows = 64;
    QElapsedTimer clock;
    clock.start();
    const Object desktop(atspi_get_desktop(0));
    if (!desktop)
        return std::nullopt;
    GError* error = nullptr;
    // Each child of the desktop is one application.
    const gint applications = atspi_accessible_get_child_count(desktop.get(), &error);
    if (failed(error))
        return std::nullopt;
    const qint64 ownPid = getpid();
    // Both loops stop once scanMilliseconds have passed. An application that answers slowly
    // therefore delays the scan only until then, and the result is then none.
    for (gint a = 0; a < applications && clock.elapsed() < scanMilliseconds; ++a) {
        const Object app(atspi_accessible_get_child_at_index(desktop.get(), a, nullptr));
        if (!app)
            continue;
        // Asked of the bus, not of the application: safe for our own process too.
        const qint64 pid = atspi_accessible_get_process_id(app.get(), &error);
        if (failed(error) || pid == ownPid)
            continue;
        const gint windows = atspi_accessible_get_child_count(app.get(), &error);
        if (failed(error))
            continue;  // not answering: cannot be asked about its windows
        // The first active window found ends the search. When more than one says active, the bus's
        // order of applications decides.
        for (gint w = 0; w < qMin(windows, maximumWindows) && clock.elapsed() < scanMilliseconds; ++w) {
            const Object window(atspi_accessible_get_child_at_index(app.get(), w, nullptr));
            if (!window || !isActiveWindow(window.get()))
                continue;
            // The application's name on the bus, not the window's, is passed to identify().
            const QString name = takeString(atspi_accessible_get_name(app.get(), nullptr));
            const Identity identity = identify(name, pid);
            return RunningApplication{identity.bundleIdentifier, identity.localizedName, pid};
        }
    }
    return std::nullopt;
}

// While one of our own windows is active, Kiv itself is in front.
std::optional<RunningApplication> AtspiFrontmostApplication::ownApplication() const
{
    // Needs a GUI application, since a QCoreApplication alone has no windows, and a window of ours
    // that has focus.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) || !QGuiApplication::focusWindow())
        return std::nullopt;
    RunningApplication app;
    const QString id = QGuiApplication::desktopFileName();
    const QString name = QGuiApplication::applicationDisplayName();
    // A desktop file found for our own desktopFileName supplies the id and name; Qt's own values
    // fill in whatever is still unset.
    if (const std::optional<DesktopEntry> entry = DesktopEntry::find({id}, QString())) {
        app.bundleIdentifier = entry->id;
        if (!entry->name.isEmpty())
            app.localizedName = entry->name;
    }
    if (!app.bundleIdentifier && !id.isEmpty())
        app.bundleIdentifier = id;
    if (!app.localizedName && !name.isEmpty())
        app.localizedName = name;
    app.processIdentifier = getpid();
    return app;
}

AtspiFrontmostApplication::Identity AtspiFrontmostApplication::identify(const QString& busName, qint64 processIdentifier)
{
    const QString program = programName(processIdentifier);
    // Results are cached per bus name and program. The tab keeps pairs apart, so "ab" with "c"
    // does not share a key with "a" with "bc".
    const QString cacheKey = busName + QLatin1Char('\t') + program;
    if (const auto cached = m_identities.constFind(cacheKey); cached != m_identities.constEnd())
        return *cached;

    QStringList candidates;
    // Candidates are the bus name first, then the program, skipping empty ones and duplicates; for
    // example, "gedit" for both gives one candidate.
    for (const QString& candidate : {busName, program}) {
        if (!candidate.isEmpty() && !candidates.contains(candidate))
            candidates << candidate;
    }
    // The fallback name is the bus name, or the program name when the bus name is empty.
    const Identity identity = DesktopEntry::identify(candidates, busName, !busName.isEmpty() ? busName : program);
    m_identities.insert(cacheKey, identity);
    return identity;
}
