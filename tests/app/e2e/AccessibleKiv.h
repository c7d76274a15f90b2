#pragma once

#include <QString>
#include <QStringList>
#include <atspi/atspi.h>
#include <functional>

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

    // The first showing control with this name (and role, when given); each call reads afresh.
    bool press(const QString& name, AtspiRole role = ATSPI_ROLE_INVALID)
    {
        AtspiAccessible* found = find(name, role);
        if (!found)
            return false;
        bool done = false;
        if (AtspiAction* action = atspi_accessible_get_action_iface(found)) {
            done = atspi_action_do_action(action, 0, nullptr);
            g_object_unref(action);
        }
        g_object_unref(found);
        return done;
    }
    bool has(const QString& name, AtspiRole role = ATSPI_ROLE_INVALID)
    {
        AtspiAccessible* found = find(name, role);
        if (found)
            g_object_unref(found);
        return found != nullptr;
    }
    // Every showing name, for a failure's message.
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
        return out;
    }

private:
    // A new reference to the match, or null.
    AtspiAccessible* find(const QString& name, AtspiRole role)
    {
        AtspiAccessible* match = nullptr;
        const QByteArray wanted = name.toUtf8();
        visit([&](AtspiAccessible* node) {
            if (role != ATSPI_ROLE_INVALID && atspi_accessible_get_role(node, nullptr) != role)
                return false;
            gchar* own = atspi_accessible_get_name(node, nullptr);
            const bool same = own && wanted == own;
            g_free(own);
            if (same)
                match = static_cast<AtspiAccessible*>(g_object_ref(node));
            return same;
        });
        return match;
    }

    static bool showing(AtspiAccessible* node)
    {
        AtspiStateSet* states = atspi_accessible_get_state_set(node);
        const bool shown = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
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
            if (showing(child))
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
