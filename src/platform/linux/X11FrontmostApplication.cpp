/*
 * Finds which application owns the active X window, over a connection this object opens from the
 * given name or $DISPLAY and registers with X11DisplayLoss. current() reads _NET_ACTIVE_WINDOW
 * from the root window, then that window's class hint, GTK or KDE application id and _NET_WM_PID.
 * All of these reads run under an ErrorTrap whose handler sets the shared requestFailed flag, and
 * any X error in that block makes the answer empty. identify() turns the names into a bundle
 * identifier and a display name through DesktopEntry, caching each result per combination of
 * names.
 */
#include "platform/linux/X11FrontmostApplication.h"

#include "core/Log.h"
#include "platform/linux/DesktopEntry.h"
#include "platform/linux/X11DisplayLoss.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Windows can vanish between two requests; a BadWindow must not end the process, so our
// requests run under an error handler that only notes the failure.
bool requestFailed = false;
// Xlib ignores the handler's return value; 0 only satisfies the signature.
int noteError(Display*, XErrorEvent*)
{
    requestFailed = true;
    return 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display)
        : m_display(display)
    {
        // Clearing the flag first means only errors raised while this trap is in place count.
        requestFailed = false;
        m_previous = XSetErrorHandler(noteError);
    }
    ~ErrorTrap()
    {
        // Errors of requests still in flight arrive only after the server has handled them.
        // Syncing before the old handler comes back makes those errors reach noteError and set the
        // flag.
        XSync(m_display, False);
        XSetErrorHandler(m_previous);
    }

private:
    Display* m_display;
    XErrorHandler m_previous;
};

// One property of a window, freed when done; empty when absent or of another type than asked.
class Property {
public:
    Property(Display* display, Window window, Atom property, Atom type, long maxItems)
        : m_type(type)
    {
        unsigned long remaining = 0;
        if (XGetWindowProperty(display, window, property, 0, maxItems, False, type, &m_actualType, &m_format,
                &m_count, &remaining, &m_data)
                != Success
            || requestFailed) {
            m_data = nullptr;
        }
    }
    ~Property()
    {
        if (m_data)
            XFree(m_data);
    }
    Property(const Property&) = delete;
    Property& operator=(const Property&) = delete;

    // A missing property, one of another type or item size, or one without items all read as
    // empty.
    bool holds(int format) const { return m_data && m_actualType == m_type && m_format == format && m_count > 0; }
    // Xlib hands 32-bit items out as longs.
    unsigned long item32() const { return reinterpret_cast<const unsigned long*>(m_data)[0]; }
    QString utf8() const
    {
        // For 8-bit items m_count is the byte count, so the text needs no terminator.
        return QString::fromUtf8(reinterpret_cast<const char*>(m_data), static_cast<qsizetype>(m_count));
    }

private:
    Atom m_type;
    Atom m_actualType = 0;
    int m_format = 0;
    unsigned long m_count = 0;
    unsigned char* m_data = nullptr;
};

std::optional<unsigned long> readItem32(Display* display, Window window, Atom property, Atom type)
{
    const Property value(display, window, property, type, 1);
    return value.holds(32) ? std::optional(value.item32()) : std::nullopt;
}

QString readUtf8(Display* display, Window window, Atom property, Atom type)
{
    // The length is counted in 32-bit units, so at most 4096 bytes are read and a longer value is
    // cut there.
    const Property value(display, window, property, type, 1024);
    return value.holds(8) ? value.utf8() : QString();
}

}  // namespace

X11FrontmostApplication::X11FrontmostApplication(const QByteArray& displayName)
{
    // An empty name falls back to $DISPLAY. If that is empty too, nothing is opened and current()
    // always returns nothing.
    const QByteArray name = displayName.isEmpty() ? qgetenv("DISPLAY") : displayName;
    if (!name.isEmpty())
        m_display = XOpenDisplay(name.constData());
    X11DisplayLoss::watch(m_display);
    if (!m_display)
        Log::line(QStringLiteral("[KIV] frontmost application unknown: no X display")
            + (name.isEmpty() ? QString() : QStringLiteral(" at ") + QString::fromLocal8Bit(name)));
}

X11FrontmostApplication::~X11FrontmostApplication()
{
    if (m_display)
        XCloseDisplay(m_display);
}

std::optional<RunningApplication> X11FrontmostApplication::current()
{
    if (!m_display)
        return std::nullopt;
    Display* display = m_display;

    QStringList applicationIds;
    QString windowClass;
    QString instanceName;
    RunningApplication app;
    {
        // Every early return below still runs the trap's destructor, which syncs and puts the
        // previous handler back.
        ErrorTrap trap(display);
        // With only_if_exists set to True, None means no client ever created the atom.
        const Atom activeWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
        if (activeWindow == None)
            return std::nullopt;  // no EWMH window manager
        const std::optional<unsigned long> window =
            readItem32(display, DefaultRootWindow(display), activeWindow, XA_WINDOW);
        if (!window || *window == None)
            return std::nullopt;

        // The hint is zeroed first, so the frees below touch only strings Xlib filled in, whether
        // or not the call succeeded.
        XClassHint hint{};
        if (XGetClassHint(display, *window, &hint) && !requestFailed) {
            instanceName = hint.res_name ? QString::fromLocal8Bit(hint.res_name) : QString();
            windowClass = hint.res_class ? QString::fromLocal8Bit(hint.res_class) : QString();
        }
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);

        // UTF8_STRING is created if it is missing, since it only names the type being asked for.
        const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        // A GTK application id is listed before a KDE desktop file name when both are set.
        for (const char* property : {"_GTK_APPLICATION_ID", "_KDE_NET_WM_DESKTOP_FILE"}) {
            const Atom atom = XInternAtom(display, property, True);
            if (atom != None) {
                const QString id = readUtf8(display, *window, atom, utf8);
                if (!id.isEmpty())
                    applicationIds.append(id);
            }
        }

        const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
        // A window without a PID leaves the identifier at 0.
        if (pidAtom != None)
            app.processIdentifier = static_cast<qint64>(readItem32(display, *window, pidAtom, XA_CARDINAL).value_or(0));
    }
    // The window closed while we asked about it.
    if (requestFailed)
        return std::nullopt;

    const Identity identity = identify(applicationIds, windowClass, instanceName);
    app.bundleIdentifier = identity.bundleIdentifier;
    app.localizedName = identity.localizedName;
    return app;
}

X11FrontmostApplication::Identity X11FrontmostApplication::identify(
    const QStringList& applicationIds, const QString& windowClass, const QString& instanceName)
{
    // The key joins the ids with newlines and the three fields with tabs. For example, ids
    // {org.gnome.Nautilus}, class Org.gnome.Nautilus and instance org.gnome.Nautilus give
    // org.gnome.Nautilus, tab, Org.gnome.Nautilus, tab, org.gnome.Nautilus.
    const QString cacheKey = applicationIds.join(QLatin1Char('\n')) + QLatin1Char('\t') + windowClass
        + QLatin1Char('\t') + instanceName;
    if (const auto cached = m_identities.constFind(cacheKey); cached != m_identities.constEnd())
        return *cached;

    // DesktopEntry gets the ids followed by the class and the instance as candidates. Its third
    // argument is the class, or the instance when the class is empty.
    const Identity identity = DesktopEntry::identify(applicationIds + QStringList{windowClass, instanceName}, windowClass,
                                                     !windowClass.isEmpty() ? windowClass : instanceName);
    m_identities.insert(cacheKey, identity);
    return identity;
}
