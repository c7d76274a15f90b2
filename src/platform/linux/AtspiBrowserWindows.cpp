/*
 * Finds the title and web address of the focused browser window for one process. The title comes
 * from the X server's active window, kept only when its _NET_WM_PID matches; the address comes
 * from climbing the AT-SPI tree from the focused element to its web document. The X connection
 * opens in the constructor and closes in the destructor. During a title read, a temporary error
 * handler turns X errors into a flag. The address is read only when accessibility is on, under a
 * shortened messaging time-out.
 */
#include <atspi/atspi.h>

#include "platform/linux/AtspiBrowserWindows.h"

#include "platform/linux/AtspiFocusedElement.h"
#include "platform/linux/AtspiMapping.h"
#include "platform/linux/X11DisplayLoss.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// Takes ownership of a GLib string: copies it as UTF-8 and frees it; null gives an empty QString.
QString takeString(gchar* text)
{
    if (!text)
        return QString();
    QString out = QString::fromUtf8(text);
    g_free(text);
    return out;
}

// A window may vanish between two requests; its BadWindow must not end the process.
bool requestFailed = false;
// Installed only while activeWindowTitle runs; returning 0 lets Xlib carry on after the error.
int noteError(Display*, XErrorEvent*)
{
    requestFailed = true;
    return 0;
}

// One property of a window as bytes; empty when absent or of another type.
QByteArray property(Display* display, Window window, Atom name, Atom type, int format, long maxItems)
{
    Atom actualType = 0;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    QByteArray out;
    // Bytes are kept only when the call succeeded, no error was flagged, and the returned type and
    // format equal the ones asked for.
    if (XGetWindowProperty(display, window, name, 0, maxItems, False, type, &actualType, &actualFormat, &count,
            &remaining, &data)
            == Success
        && !requestFailed && data && actualType == type && actualFormat == format && count > 0) {
        // Xlib hands 32-bit items out as longs.
        const qsizetype itemSize = format == 32 ? qsizetype(sizeof(long)) : format / 8;
        // For example, one 32-bit item on a 64-bit build is 1 × 8 bytes, since Xlib stores each
        // such item in a long.
        out = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count) * itemSize);
    }
    // Freed whenever Xlib allocated it, whether or not the bytes were kept.
    if (data)
        XFree(data);
    return out;
}

unsigned long firstLong(const QByteArray& bytes)
{
    // Fewer than sizeof(long) bytes give 0, which reads as no window and as pid 0.
    return bytes.size() >= qsizetype(sizeof(long)) ? *reinterpret_cast<const unsigned long*>(bytes.constData()) : 0;
}

}  // namespace

AtspiBrowserWindows::AtspiBrowserWindows(std::shared_ptr<AtspiFocusedElement> focus, const QByteArray& displayName)
    : m_focus(std::move(focus))
{
    // When both names are empty, no connection opens and titles are never read.
    const QByteArray name = displayName.isEmpty() ? qgetenv("DISPLAY") : displayName;
    if (!name.isEmpty())
        m_display = XOpenDisplay(name.constData());
    X11DisplayLoss::watch(m_display);
}

AtspiBrowserWindows::~AtspiBrowserWindows()
{
    if (m_display)
        XCloseDisplay(m_display);
}

std::optional<BrowserWindow> AtspiBrowserWindows::focusedWindow(qint64 processIdentifier)
{
    // Identifiers of 0 or below are refused, so they cannot match the 0 that firstLong gives for a
    // window without _NET_WM_PID.
    if (processIdentifier <= 0)
        return std::nullopt;
    BrowserWindow window;
    window.title = activeWindowTitle(processIdentifier);
    // setMessagingTimeout(0) puts back the tracker's default time-out after the address read.
    if (m_focus && m_focus->isTrusted()) {
        m_focus->setMessagingTimeout(timeoutMilliseconds);
        window.document = documentAddress(processIdentifier);
        m_focus->setMessagingTimeout(0);
    }
    // A result needs at least a title or an address.
    if (!window.title && !window.document)
        return std::nullopt;
    return window;
}

std::optional<QString> AtspiBrowserWindows::documentAddress(qint64 processIdentifier)
{
    AtspiHandle node = m_focus->focusedHandle();
    if (!node)
        return std::nullopt;
    GError* error = nullptr;
    const guint pid = atspi_accessible_get_process_id(node.get(), &error);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    // An element of another process means the asked browser does not hold the focus.
    if (static_cast<qint64>(pid) != processIdentifier)
        return std::nullopt;

    // Up from the focused element to the web document that holds it.
    for (int depth = 0; node && depth < 256; ++depth) {
        error = nullptr;
        const AtspiRole role = atspi_accessible_get_role(node.get(), &error);
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        if (role == ATSPI_ROLE_DOCUMENT_WEB) {
            AtspiDocument* document = atspi_accessible_get_document_iface(node.get());
            if (!document)
                return std::nullopt;
            gchar docUrlName[] = "DocURL";
            gchar uriName[] = "URI";
            // URI is asked only when DocURL is empty or absent.
            const QString docUrl = takeString(atspi_document_get_document_attribute_value(document, docUrlName, nullptr));
            const QString uri = docUrl.isEmpty()
                ? takeString(atspi_document_get_document_attribute_value(document, uriName, nullptr))
                : QString();
            g_object_unref(document);
            const QString address = AtspiMapping::documentAddress(docUrl, uri);
            // An empty address from the mapping counts as none.
            return address.isEmpty() ? std::nullopt : std::optional(address);
        }
        // Reaching the application root means no web document holds the element.
        if (role == ATSPI_ROLE_APPLICATION)
            return std::nullopt;
        // The parent is adopted into a new handle, which releases the child; a null parent ends
        // the loop.
        node = AtspiHandle(atspi_accessible_get_parent(node.get(), nullptr));
    }
    return std::nullopt;
}

std::optional<QString> AtspiBrowserWindows::activeWindowTitle(qint64 processIdentifier)
{
    if (!m_display)
        return std::nullopt;
    Display* display = m_display;
    // The flag is cleared before the handler is swapped in, so only errors from this read count.
    requestFailed = false;
    const XErrorHandler previous = XSetErrorHandler(noteError);
    std::optional<QString> title;
    // With True, a missing atom gives None instead of being created, and then the title is
    // skipped.
    const Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (activeAtom != None && pidAtom != None) {
        const Window window = firstLong(property(display, DefaultRootWindow(display), activeAtom, XA_WINDOW, 32, 1));
        if (window != None
            && static_cast<qint64>(firstLong(property(display, window, pidAtom, XA_CARDINAL, 32, 1))) == processIdentifier) {
            const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
            const Atom nameAtom = XInternAtom(display, "_NET_WM_NAME", False);
            const QByteArray name = property(display, window, nameAtom, utf8, 8, 4096);
            // WM_NAME, decoded as Latin-1, is read only when _NET_WM_NAME gave nothing.
            const QByteArray legacyName = name.isEmpty() ? property(display, window, XA_WM_NAME, XA_STRING, 8, 4096) : QByteArray();
            if (!name.isEmpty())
                title = QString::fromUtf8(name);
            else if (!legacyName.isEmpty())
                title = QString::fromLatin1(legacyName);
        }
    }
    // XSync waits for all replies, so errors from the requests above reach noteError before the
    // previous handler returns.
    XSync(display, False);
    XSetErrorHandler(previous);
    return title;
}
