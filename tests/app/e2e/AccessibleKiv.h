#pragma once

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>
#include <atspi/atspi.h>
#include <functional>
#include <optional>

// Kiv's own windows as any assistive program sees them on the accessibility bus: the end-to-end
// tests find its controls by role and name there and press them, as a screen reader would.
namespace EndToEnd {

class AccessibleKiv {
public:
    explicit AccessibleKiv(qint64 pid)
        : m_pid(pid)
    {
        static const bool ready = [] {
            atspi_init();
            atspi_set_timeout(5000, 5000);
            return true;
        }();
        (void)ready;
    }

    // The first showing control with this name (and role, when given) that has an action; each
    // call reads afresh.
    bool press(const QString& name, AtspiRole role = ATSPI_ROLE_INVALID)
    {
        bool done = false;
        for (AtspiAccessible* found : findAll(name, role)) {
            if (!done) {
                if (AtspiAction* action = atspi_accessible_get_action_iface(found)) {
                    if (atspi_action_get_n_actions(action, nullptr) > 0)
                        done = atspi_action_do_action(action, 0, nullptr);
                    g_object_unref(action);
                }
            }
            g_object_unref(found);
        }
        return done;
    }
    bool has(const QString& name, AtspiRole role = ATSPI_ROLE_INVALID) { return count(name, role) > 0; }
    int count(const QString& name, AtspiRole role = ATSPI_ROLE_INVALID)
    {
        const QList<AtspiAccessible*> found = findAll(name, role);
        for (AtspiAccessible* node : found)
            g_object_unref(node);
        return int(found.size());
    }
    // Whether the first showing control with this name (and role) can be used now; false when none shows.
    bool enabled(const QString& name, AtspiRole role = ATSPI_ROLE_INVALID)
    {
        bool result = false;
        const QList<AtspiAccessible*> found = findAll(name, role);
        if (!found.isEmpty()) {
            AtspiStateSet* states = atspi_accessible_get_state_set(found.first());
            result = states && atspi_state_set_contains(states, ATSPI_STATE_ENABLED)
                && atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
            if (states)
                g_object_unref(states);
        }
        for (AtspiAccessible* node : found)
            g_object_unref(node);
        return result;
    }
    // Whether the first showing control with this name (and role) shows as selected (checked or
    // pressed in); none when none shows.
    std::optional<bool> checked(const QString& name, AtspiRole role = ATSPI_ROLE_INVALID)
    {
        std::optional<bool> result;
        const QList<AtspiAccessible*> found = findAll(name, role);
        if (!found.isEmpty()) {
            AtspiStateSet* states = atspi_accessible_get_state_set(found.first());
            result = states
                && (atspi_state_set_contains(states, ATSPI_STATE_CHECKED) || atspi_state_set_contains(states, ATSPI_STATE_PRESSED));
            if (states)
                g_object_unref(states);
        }
        for (AtspiAccessible* node : found)
            g_object_unref(node);
        return result;
    }
    // Whether a showing control with this name has the keyboard focus (a field and its label
    // may share a name).
    bool focused(const QString& name, AtspiRole role = ATSPI_ROLE_INVALID)
    {
        bool result = false;
        for (AtspiAccessible* found : findAll(name, role)) {
            AtspiStateSet* states = atspi_accessible_get_state_set(found);
            result = result || (states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED));
            if (states)
                g_object_unref(states);
            g_object_unref(found);
        }
        return result;
    }
    // Where the first showing control with this name (and role) lies inside its window; none when
    // none shows.
    std::optional<QRect> windowExtents(const QString& name, AtspiRole role = ATSPI_ROLE_INVALID)
    {
        std::optional<QRect> extents;
        const QList<AtspiAccessible*> found = findAll(name, role);
        if (!found.isEmpty()) {
            if (AtspiComponent* component = atspi_accessible_get_component_iface(found.first())) {
                if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_WINDOW, nullptr)) {
                    extents = QRect(r->x, r->y, r->width, r->height);
                    g_free(r);
                }
                g_object_unref(component);
            }
        }
        for (AtspiAccessible* node : found)
            g_object_unref(node);
        return extents;
    }
    // The text of the first showing editable field with this name; none when no such field shows.
    std::optional<QString> fieldText(const QString& name)
    {
        std::optional<QString> text;
        for (AtspiAccessible* found : findAll(name, ATSPI_ROLE_INVALID)) {
            AtspiEditableText* editable = text ? nullptr : atspi_accessible_get_editable_text_iface(found);
            if (editable) {
                if (AtspiText* content = atspi_accessible_get_text_iface(found)) {
                    const gint length = atspi_text_get_character_count(content, nullptr);
                    gchar* value = atspi_text_get_text(content, 0, length, nullptr);
                    text = QString::fromUtf8(value ? value : "");
                    g_free(value);
                    g_object_unref(content);
                }
                g_object_unref(editable);
            }
            g_object_unref(found);
        }
        return text;
    }
    // Every showing name, for a failure's message; the bus's applications when ours shows nothing.
    QStringList names()
    {
        QStringList out;
        visit([&](AtspiAccessible* node) {
            gchar* name = atspi_accessible_get_name(node, nullptr);
            if (name && *name)
                out << QString::fromUtf8(name);
            g_free(name);
            return false;
        });
        if (!out.isEmpty())
            return out;
        AtspiAccessible* desktop = atspi_get_desktop(0);
        const gint applications = desktop ? atspi_accessible_get_child_count(desktop, nullptr) : 0;
        for (gint a = 0; a < applications; ++a) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
            if (!app)
                continue;
            gchar* name = atspi_accessible_get_name(app, nullptr);
            out << QStringLiteral("application %1 (pid %2, %3 children)")
                       .arg(QString::fromUtf8(name ? name : ""))
                       .arg(atspi_accessible_get_process_id(app, nullptr))
                       .arg(atspi_accessible_get_child_count(app, nullptr));
            g_free(name);
            g_object_unref(app);
        }
        if (desktop)
            g_object_unref(desktop);
        return out;
    }

    // Whether the registry lists Kiv's application, as it lists every program a screen reader can read.
    bool registered()
    {
        bool found = false;
        forEachApplication([&](AtspiAccessible* app) {
            found = found || qint64(atspi_accessible_get_process_id(app, nullptr)) == m_pid;
        });
        return found;
    }

    // What a screen reader reads of one node: its role, name, description and text.
    struct Node {
        AtspiRole role = ATSPI_ROLE_INVALID;
        QString name;
        QString description;
        QString text;
    };
    struct Window {
        Node own;
        QList<Node> shown;  // the showing nodes inside, in tree order
    };
    // Kiv's windows, each as the application's child with what shows in it.
    QList<Window> windows()
    {
        QList<Window> out;
        forEachApplication([&](AtspiAccessible* app) {
            if (qint64(atspi_accessible_get_process_id(app, nullptr)) != m_pid)
                return;
            atspi_accessible_set_cache_mask(app, ATSPI_CACHE_NONE);
            atspi_accessible_clear_cache(app);
            const gint count = atspi_accessible_get_child_count(app, nullptr);
            for (gint w = 0; w < count; ++w) {
                AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
                if (!window)
                    continue;
                Window entry{node(window), {}};
                walk(window, [&](AtspiAccessible* inside) {
                    entry.shown.append(node(inside));
                    return false;
                }, 1);
                out.append(entry);
                g_object_unref(window);
            }
        });
        return out;
    }

private:
    static QString take(gchar* text)
    {
        const QString out = QString::fromUtf8(text ? text : "");
        g_free(text);
        return out;
    }
    static Node node(AtspiAccessible* object)
    {
        Node n;
        n.role = atspi_accessible_get_role(object, nullptr);
        n.name = take(atspi_accessible_get_name(object, nullptr));
        n.description = take(atspi_accessible_get_description(object, nullptr));
        if (AtspiText* text = atspi_accessible_get_text_iface(object)) {
            n.text = take(atspi_text_get_text(text, 0, atspi_text_get_character_count(text, nullptr), nullptr));
            g_object_unref(text);
        }
        return n;
    }
    void forEachApplication(const std::function<void(AtspiAccessible*)>& each)
    {
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop)
            return;
        atspi_accessible_clear_cache(desktop);
        const gint applications = atspi_accessible_get_child_count(desktop, nullptr);
        for (gint a = 0; a < applications; ++a) {
            if (AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr)) {
                each(app);
                g_object_unref(app);
            }
        }
        g_object_unref(desktop);
    }

    // New references to every showing match, in tree order.
    QList<AtspiAccessible*> findAll(const QString& name, AtspiRole role)
    {
        QList<AtspiAccessible*> matches;
        const QByteArray wanted = name.toUtf8();
        visit([&](AtspiAccessible* node) {
            if (role != ATSPI_ROLE_INVALID && atspi_accessible_get_role(node, nullptr) != role)
                return false;
            gchar* own = atspi_accessible_get_name(node, nullptr);
            if (own && wanted == own)
                matches.append(static_cast<AtspiAccessible*>(g_object_ref(node)));
            g_free(own);
            return false;
        });
        return matches;
    }

    static bool showing(AtspiAccessible* node)
    {
        AtspiStateSet* states = atspi_accessible_get_state_set(node);
        const bool shown = states && atspi_state_set_contains(states, ATSPI_STATE_VISIBLE)
            && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        if (states)
            g_object_unref(states);
        return shown;
    }

    // Depth first through the showing controls of Kiv's application; stops when visit says so.
    void visit(const std::function<bool(AtspiAccessible*)>& visitor)
    {
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop)
            return;
        atspi_accessible_clear_cache(desktop);
        const gint applications = atspi_accessible_get_child_count(desktop, nullptr);
        for (gint a = 0; a < applications; ++a) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
            if (!app)
                continue;
            const bool ours = qint64(atspi_accessible_get_process_id(app, nullptr)) == m_pid;
            bool stop = false;
            if (ours) {
                // Windows come and go: every read goes to the program, none to a cache.
                atspi_accessible_set_cache_mask(app, ATSPI_CACHE_NONE);
                atspi_accessible_clear_cache(app);
                stop = walk(app, visitor, 0);
            }
            g_object_unref(app);
            if (stop)
                break;
        }
        g_object_unref(desktop);
    }
    bool walk(AtspiAccessible* node, const std::function<bool(AtspiAccessible*)>& visitor, int depth)
    {
        if (depth > 40)
            return false;
        const gint children = atspi_accessible_get_child_count(node, nullptr);
        for (gint c = 0; c < children && c < 500; ++c) {
            AtspiAccessible* child = atspi_accessible_get_child_at_index(node, c, nullptr);
            if (!child)
                continue;
            bool stop = false;
            // A window's own state is not kept up to date by every toolkit: its controls' is.
            if (depth == 0 || showing(child))
                stop = visitor(child) || walk(child, visitor, depth + 1);
            g_object_unref(child);
            if (stop)
                return true;
        }
        return false;
    }

    qint64 m_pid;
};

}  // namespace EndToEnd
