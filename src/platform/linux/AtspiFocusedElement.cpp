// libatspi first: its GLib headers must not see Qt's keyword macros.
#include <atspi/atspi.h>

#include "platform/linux/AtspiFocusedElement.h"

#include "core/Log.h"
#include "platform/linux/AtspiMapping.h"
#include "platform/linux/OwnWindowFocus.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QHash>
#include <unistd.h>

// --- AtspiHandle ---------------------------------------------------------------------------

AtspiHandle::AtspiHandle(_AtspiAccessible* adopted)
    : m_object(adopted)
{
}

AtspiHandle AtspiHandle::retain(_AtspiAccessible* borrowed)
{
    return AtspiHandle(borrowed ? static_cast<AtspiAccessible*>(g_object_ref(borrowed)) : nullptr);
}

AtspiHandle::~AtspiHandle()
{
    if (m_object)
        g_object_unref(m_object);
}

AtspiHandle::AtspiHandle(const AtspiHandle& other)
    : m_object(other.m_object ? static_cast<AtspiAccessible*>(g_object_ref(other.m_object)) : nullptr)
{
}

AtspiHandle& AtspiHandle::operator=(const AtspiHandle& other)
{
    if (this != &other)
        *this = AtspiHandle(other);
    return *this;
}

AtspiHandle::AtspiHandle(AtspiHandle&& other) noexcept
    : m_object(std::exchange(other.m_object, nullptr))
{
}

AtspiHandle& AtspiHandle::operator=(AtspiHandle&& other) noexcept
{
    if (this != &other) {
        if (m_object)
            g_object_unref(m_object);
        m_object = std::exchange(other.m_object, nullptr);
    }
    return *this;
}

namespace {

const QString a11yService = QStringLiteral("org.a11y.Bus");
const QString a11yPath = QStringLiteral("/org/a11y/bus");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString statusInterface = QStringLiteral("org.a11y.Status");

// The time-out in force; libatspi reports some timed-out calls only as an empty answer, so a call
// that took this long counts as unanswered too.
int currentTimeoutMilliseconds = AtspiFocusedElement::defaultTimeoutMilliseconds;

bool tookTheTimeout(const QElapsedTimer& clock)
{
    return clock.elapsed() >= currentTimeoutMilliseconds * 9 / 10;
}

// Strings from the bus arrive as owned UTF-8; invalid bytes become replacement characters.
std::optional<QString> takeString(gchar* text)
{
    if (!text)
        return std::nullopt;
    QString out = QString::fromUtf8(text);
    g_free(text);
    return out;
}

// A call that ran into the time-out: the application is not answering.
bool isNoReply(const GError* error)
{
    if (!error || !error->message)
        return false;
    const QString message = QString::fromUtf8(error->message);
    return message.contains(QLatin1String("NoReply"), Qt::CaseInsensitive)
        || message.contains(QLatin1String("reply"), Qt::CaseInsensitive)
        || message.contains(QLatin1String("timeout"), Qt::CaseInsensitive)
        || message.contains(QLatin1String("timed out"), Qt::CaseInsensitive);
}

struct StateFacts {
    bool focused = false;
    bool defunct = true;
    bool active = false;
    bool singleLine = false;
    bool multiLine = false;
    bool editable = false;
    bool managesDescendants = false;
};

// libatspi frees an application that left the bus while its elements may still be held, pointing
// at it: an element counts only while its application is one of the desktop's. Only pointers are
// compared; nothing of a freed application is read.
bool isGone(AtspiAccessible* object)
{
    if (!object || !ATSPI_OBJECT(object)->app)
        return true;
    const AtspiApplication* app = ATSPI_OBJECT(object)->app;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return true;
    bool found = false;
    const gint count = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < count && !found; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (child) {
            found = ATSPI_OBJECT(child)->app == app;
            g_object_unref(child);
        }
    }
    g_object_unref(desktop);
    return !found;
}

StateFacts states(AtspiAccessible* object)
{
    StateFacts facts;
    if (isGone(object))
        return facts;
    AtspiStateSet* set = atspi_accessible_get_state_set(object);
    if (!set)
        return facts;
    facts.defunct = atspi_state_set_contains(set, ATSPI_STATE_DEFUNCT);
    facts.focused = atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
    facts.active = atspi_state_set_contains(set, ATSPI_STATE_ACTIVE);
    facts.singleLine = atspi_state_set_contains(set, ATSPI_STATE_SINGLE_LINE);
    facts.multiLine = atspi_state_set_contains(set, ATSPI_STATE_MULTI_LINE);
    facts.editable = atspi_state_set_contains(set, ATSPI_STATE_EDITABLE);
    facts.managesDescendants = atspi_state_set_contains(set, ATSPI_STATE_MANAGES_DESCENDANTS);
    g_object_unref(set);
    return facts;
}

QByteArray busName(AtspiAccessible* object)
{
    const AtspiObject* base = ATSPI_OBJECT(object);
    return base->app && base->app->bus_name ? QByteArray(base->app->bus_name) : QByteArray();
}

QByteArray objectPath(AtspiAccessible* object)
{
    const AtspiObject* base = ATSPI_OBJECT(object);
    return base->path ? QByteArray(base->path) : QByteArray();
}

// One element read through libatspi. After a call runs into the time-out the handle answers
// nothing more, so that a hung application costs one time-out per read, not one per attribute.
class AtspiElement : public AccessibleElement {
public:
    AtspiElement(AtspiHandle handle, bool utf16Units)
        : m_handle(std::move(handle))
        , m_utf16Units(utf16Units)
    {
    }

    std::optional<ElementRole> role() override
    {
        const std::optional<AtspiMapping::RoleFacts> facts = roleFacts();
        return facts ? std::optional(facts->role) : std::nullopt;
    }

    bool isSecure() override
    {
        const std::optional<AtspiMapping::RoleFacts> facts = roleFacts();
        return facts && facts->secure;
    }

    std::optional<QString> placeholder() override
    {
        if (unusable())
            return std::nullopt;
        GError* error = nullptr;
        GHashTable* attributes = atspi_accessible_get_attributes(object(), &error);
        if (!check(error) || !attributes)
            return std::nullopt;
        std::optional<QString> out;
        if (const auto* text = static_cast<const gchar*>(g_hash_table_lookup(attributes, "placeholder-text")))
            out = QString::fromUtf8(text);
        g_hash_table_unref(attributes);
        return out;
    }

    std::optional<QString> description() override
    {
        if (unusable())
            return std::nullopt;
        GError* error = nullptr;
        gchar* text = atspi_accessible_get_description(object(), &error);
        return check(error) ? takeString(text) : (g_free(text), std::nullopt);
    }

    std::optional<QString> title() override
    {
        if (unusable())
            return std::nullopt;
        GError* error = nullptr;
        gchar* text = atspi_accessible_get_name(object(), &error);
        return check(error) ? takeString(text) : (g_free(text), std::nullopt);
    }

    std::optional<QString> value() override { return textBetween(0, -1); }

    std::optional<bool> isValueSettable() override
    {
        if (unusable())
            return std::nullopt;
        AtspiEditableText* editable = timed([&] { return atspi_accessible_get_editable_text_iface(object()); });
        if (editable)
            g_object_unref(editable);
        if (m_unresponsive)
            return std::nullopt;
        if (!editable)
            return false;
        const StateFacts facts = timed([&] { return states(object()); });
        if (facts.defunct)
            return std::nullopt;
        return facts.editable;
    }

    std::optional<qint64> selectionStart() override
    {
        if (unusable())
            return std::nullopt;
        AtspiText* text = textInterface();
        if (!text)
            return std::nullopt;
        std::optional<qint64> start;
        GError* error = nullptr;
        const gint selections = atspi_text_get_n_selections(text, &error);
        if (check(error)) {
            if (selections > 0) {
                AtspiRange* range = atspi_text_get_selection(text, 0, &error);
                if (check(error) && range)
                    start = qMin(range->start_offset, range->end_offset);
                g_free(range);
            } else {
                const gint caret = atspi_text_get_caret_offset(text, &error);
                if (check(error) && caret >= 0)
                    start = caret;
            }
        }
        g_object_unref(text);
        if (!start || *start < 0 || m_utf16Units)
            return start;
        // Code points to UTF-16 units: count the units of the text before the caret.
        const std::optional<QString> before = textBetween(0, static_cast<gint>(qMin<qint64>(*start, G_MAXINT)));
        if (!before)
            return std::nullopt;
        return AtspiMapping::utf16Offset(*before, *start);
    }

    std::optional<QString> stringForRange(qint64 location, qint64 length) override
    {
        if (location < 0 || length < 0)
            return std::nullopt;
        const qint64 end = location + length;
        if (end >= G_MAXINT)
            return std::nullopt;
        // Some text views answer nothing at all for a range that runs past their end.
        const std::optional<qint64> count = characterCount();
        if (!count)
            return std::nullopt;
        if (m_utf16Units) {
            // One unit more on each side: a pair cut at the window's edge arrives as "?", and only
            // those outer units can be cut.
            const qint64 windowStart = qMax<qint64>(0, location - 1);
            const qint64 windowEnd = qMin(end + 1, *count);
            if (windowStart > windowEnd)
                return std::nullopt;
            const std::optional<QString> window = textBetween(static_cast<gint>(windowStart), static_cast<gint>(windowEnd));
            if (!window)
                return std::nullopt;
            return AtspiMapping::wholeCharacters(*window, location - windowStart, end - windowStart);
        }
        // `end` code points cover at least `end` UTF-16 units of the text.
        const std::optional<QString> prefix = textBetween(0, static_cast<gint>(qMin(end, *count)));
        if (!prefix)
            return std::nullopt;
        return AtspiMapping::wholeCharacters(*prefix, location, end);
    }

    bool isSameElement(const AccessibleElement& other) const override
    {
        const auto* element = dynamic_cast<const AtspiElement*>(&other);
        if (!element)
            return false;
        if (element->object() == object())
            return true;
        if (isGone(object()) || isGone(element->object()))
            return false;
        return busName(object()) == busName(element->object()) && objectPath(object()) == objectPath(element->object());
    }

    AtspiAccessible* object() const { return m_handle.get(); }

private:
    std::optional<AtspiMapping::RoleFacts> roleFacts()
    {
        if (unusable())
            return std::nullopt;
        if (!m_roleFacts) {
            GError* error = nullptr;
            const AtspiRole atspiRole = atspi_accessible_get_role(object(), &error);
            if (!check(error))
                return std::nullopt;
            const StateFacts facts = timed([&] { return states(object()); });
            m_roleFacts = AtspiMapping::roleFacts(atspiRole, facts.singleLine, facts.multiLine, facts.editable);
        }
        return m_roleFacts;
    }

    // The length of the text as the bus counts it.
    std::optional<qint64> characterCount()
    {
        if (unusable())
            return std::nullopt;
        AtspiText* text = textInterface();
        if (!text)
            return std::nullopt;
        GError* error = nullptr;
        const gint count = atspi_text_get_character_count(text, &error);
        g_object_unref(text);
        if (!check(error) || count < 0)
            return std::nullopt;
        return count;
    }

    // Text between two offsets as the bus counts them (-1: to the end).
    std::optional<QString> textBetween(gint start, gint end)
    {
        if (unusable())
            return std::nullopt;
        AtspiText* text = textInterface();
        if (!text)
            return std::nullopt;
        GError* error = nullptr;
        gchar* chars = atspi_text_get_text(text, start, end, &error);
        g_object_unref(text);
        if (!check(error)) {
            g_free(chars);
            return std::nullopt;
        }
        return takeString(chars);
    }

    bool unusable() const { return m_unresponsive || isGone(object()); }

    // The element's text interface; none when it has none or did not say in time.
    AtspiText* textInterface()
    {
        AtspiText* text = timed([&] { return atspi_accessible_get_text_iface(object()); });
        if (text && m_unresponsive) {
            g_object_unref(text);
            return nullptr;
        }
        return text;
    }

    // Runs a call that gives no error when it times out, and notes when it did.
    template <typename Call>
    auto timed(Call call) -> decltype(call())
    {
        QElapsedTimer clock;
        clock.start();
        auto result = call();
        if (tookTheTimeout(clock))
            m_unresponsive = true;
        return result;
    }

    // True when the call succeeded; frees the error.
    bool check(GError* error)
    {
        if (!error)
            return true;
        if (isNoReply(error))
            m_unresponsive = true;
        g_error_free(error);
        return false;
    }

    AtspiHandle m_handle;
    bool m_utf16Units = false;
    bool m_unresponsive = false;
    std::optional<AtspiMapping::RoleFacts> m_roleFacts;
};

}  // namespace

// --- Tracker -------------------------------------------------------------------------------

struct AtspiFocusedElement::Private {
    bool started = false;
    bool logged = false;
    AtspiEventListener* listener = nullptr;
    AtspiHandle current;
    QHash<QByteArray, guint> processByBusName;
    QHash<QByteArray, bool> utf16UnitsByBusName;
    // The application that ran into the time-out during this query; the scan passes it by.
    const void* silentApplication = nullptr;

    bool ensureStarted();
    bool isOwnProcess(AtspiAccessible* object);
    bool isFocused(AtspiAccessible* object);
    AtspiHandle focused();
    AtspiHandle scan();
    bool countsUtf16Units(AtspiAccessible* object);

    static void onFocusChanged(AtspiEvent* event, void* data);
};

bool AtspiFocusedElement::Private::ensureStarted()
{
    if (started)
        return true;
    atspi_init();
    if (!atspi_get_a11y_bus()) {
        if (!logged) {
            logged = true;
            Log::line(QStringLiteral("[KIV] accessibility bus unreachable; focused-field reads unavailable"));
        }
        return false;
    }
    started = true;
    atspi_set_timeout(defaultTimeoutMilliseconds, defaultTimeoutMilliseconds);
    // Events arrive through GLib's default context, which Qt's main loop runs unless Qt was built
    // or started without GLib; then every read falls back to a scan.
    const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()
            ? QCoreApplication::instance()->thread()
            : nullptr);
    const bool glibLoop = dispatcher && dispatcher->inherits("QEventDispatcherGlib");
    listener = atspi_event_listener_new(&Private::onFocusChanged, this, nullptr);
    GError* error = nullptr;
    if (!atspi_event_listener_register(listener, "object:state-changed:focused", &error)) {
        Log::line(QStringLiteral("[KIV] focus events unavailable: ")
            + QString::fromUtf8(error ? error->message : "unknown error"));
        if (error)
            g_error_free(error);
    }
    Log::line(glibLoop ? QStringLiteral("[KIV] accessibility bus connected; following the keyboard focus")
                       : QStringLiteral("[KIV] accessibility bus connected; no GLib main loop, scanning for the focus"));
    current = scan();
    return true;
}

void AtspiFocusedElement::Private::onFocusChanged(AtspiEvent* event, void* data)
{
    auto* self = static_cast<Private*>(data);
    if (event->source) {
        if (event->detail1) {
            if (!self->isOwnProcess(event->source))
                self->current = AtspiHandle::retain(event->source);
        } else if (self->current.get() == event->source) {
            self->current = AtspiHandle();
        }
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

bool AtspiFocusedElement::Private::isOwnProcess(AtspiAccessible* object)
{
    if (isGone(object))
        return false;
    const QByteArray bus = busName(object);
    auto known = processByBusName.constFind(bus);
    if (known == processByBusName.constEnd()) {
        GError* error = nullptr;
        const guint pid = atspi_accessible_get_process_id(object, &error);
        if (error) {
            g_error_free(error);
            return false;
        }
        known = processByBusName.insert(bus, pid);
    }
    return *known == static_cast<guint>(getpid());
}

bool AtspiFocusedElement::Private::isFocused(AtspiAccessible* object)
{
    if (isGone(object))
        return false;
    // The cached state may be older than the last focus change that nobody announced.
    atspi_accessible_clear_cache(object);
    const StateFacts facts = states(object);
    return !facts.defunct && facts.focused;
}

AtspiHandle AtspiFocusedElement::Private::focused()
{
    silentApplication = nullptr;
    if (current) {
        QElapsedTimer clock;
        clock.start();
        if (isFocused(current.get()))
            return current;
        if (tookTheTimeout(clock)) {
            // It holds the focus as far as we know, but does not answer: nothing to read there.
            silentApplication = ATSPI_OBJECT(current.get())->app;
            return {};
        }
    }
    current = scan();
    return current;
}

// The focused element inside the active windows, looked for child by child. Bounded: the scan is
// the fallback when no focus event told us, and a large tree must not hold the main thread.
AtspiHandle AtspiFocusedElement::Private::scan()
{
    constexpr int maximumNodes = 4000;
    constexpr int maximumChildren = 512;
    constexpr qint64 maximumMilliseconds = 1000;
    QElapsedTimer clock;
    clock.start();
    int visited = 0;

    AtspiHandle desktop(atspi_get_desktop(0));
    if (!desktop)
        return {};
    GError* error = nullptr;
    const gint applications = atspi_accessible_get_child_count(desktop.get(), &error);
    if (error) {
        g_error_free(error);
        return {};
    }
    for (gint a = 0; a < applications && clock.elapsed() < maximumMilliseconds; ++a) {
        AtspiHandle app(atspi_accessible_get_child_at_index(desktop.get(), a, nullptr));
        if (!app || isOwnProcess(app.get()) || ATSPI_OBJECT(app.get())->app == silentApplication)
            continue;
        const gint windows = atspi_accessible_get_child_count(app.get(), nullptr);
        for (gint w = 0; w < windows && w < maximumChildren; ++w) {
            AtspiHandle window(atspi_accessible_get_child_at_index(app.get(), w, nullptr));
            if (!window || !states(window.get()).active)
                continue;
            QList<AtspiHandle> stack{window};
            while (!stack.isEmpty() && visited < maximumNodes && clock.elapsed() < maximumMilliseconds) {
                const AtspiHandle node = stack.takeLast();
                ++visited;
                const StateFacts facts = states(node.get());
                if (facts.defunct)
                    continue;
                if (facts.focused)
                    return node;
                if (facts.managesDescendants)
                    continue;  // its focus is announced by events, and its children can be countless
                const gint children = atspi_accessible_get_child_count(node.get(), nullptr);
                for (gint c = qMin(children, maximumChildren) - 1; c >= 0; --c) {
                    AtspiHandle child(atspi_accessible_get_child_at_index(node.get(), c, nullptr));
                    if (child)
                        stack.append(std::move(child));
                }
            }
        }
    }
    return {};
}

bool AtspiFocusedElement::Private::countsUtf16Units(AtspiAccessible* object)
{
    if (isGone(object))
        return false;
    // Only the application's root answers for its toolkit.
    const QByteArray bus = busName(object);
    if (const auto known = utf16UnitsByBusName.constFind(bus); known != utf16UnitsByBusName.constEnd())
        return *known;
    GError* error = nullptr;
    const AtspiHandle application(atspi_accessible_get_application(object, &error));
    if (error || !application) {
        if (error)
            g_error_free(error);
        return false;
    }
    const std::optional<QString> toolkit = takeString(atspi_accessible_get_toolkit_name(application.get(), &error));
    if (error) {
        g_error_free(error);
        return false;  // asked again next time
    }
    const bool utf16 = toolkit && AtspiMapping::countsUtf16Units(*toolkit);
    utf16UnitsByBusName.insert(bus, utf16);
    return utf16;
}

// --- AtspiFocusedElement -------------------------------------------------------------------

AtspiFocusedElement::AtspiFocusedElement()
    : d(std::make_unique<Private>())
{
}

AtspiFocusedElement::~AtspiFocusedElement()
{
    if (d->listener) {
        atspi_event_listener_deregister(d->listener, "object:state-changed:focused", nullptr);
        g_object_unref(d->listener);
    }
}

bool AtspiFocusedElement::isTrusted()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(a11yService, a11yPath, propertiesInterface, QStringLiteral("Get"));
    get << statusInterface << QStringLiteral("IsEnabled");
    const QDBusMessage reply = bus.call(get, QDBus::Block, 500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    const bool enabled = qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
    return enabled && d->ensureStarted();
}

void AtspiFocusedElement::requestTrust()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        Log::line(QStringLiteral("[KIV] cannot turn accessibility on: no session bus"));
        return;
    }
    QDBusMessage set = QDBusMessage::createMethodCall(a11yService, a11yPath, propertiesInterface, QStringLiteral("Set"));
    set << statusInterface << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
    const QDBusMessage reply = bus.call(set, QDBus::Block, 500);
    if (reply.type() == QDBusMessage::ReplyMessage)
        Log::line(QStringLiteral("[KIV] asked the desktop to turn accessibility on (org.a11y.Status IsEnabled)"));
    else
        Log::line(QStringLiteral("[KIV] cannot turn accessibility on: ") + reply.errorMessage());
}

FocusQuery AtspiFocusedElement::focusedElement()
{
    if (!d->ensureStarted())
        return {nullptr, FocusResult::cannotComplete};
    // A field in one of our own windows is read from Qt: the bus cannot ask us while we wait.
    if (std::optional<FocusQuery> own = OwnWindowFocus::focusedElement())
        return *own;
    AtspiHandle handle = d->focused();
    if (!handle)
        return {nullptr, FocusResult::noValue};
    const bool utf16 = d->countsUtf16Units(handle.get());
    return {std::make_shared<AtspiElement>(std::move(handle), utf16), FocusResult::success};
}

AtspiHandle AtspiFocusedElement::focusedHandle()
{
    if (!d->ensureStarted())
        return {};
    return d->focused();
}

void AtspiFocusedElement::setMessagingTimeout(int milliseconds)
{
    const int timeout = milliseconds > 0 ? milliseconds : defaultTimeoutMilliseconds;
    currentTimeoutMilliseconds = timeout;
    // No start-up grace: a just-started application that hangs must not hold the main thread.
    atspi_set_timeout(timeout, timeout);
}
