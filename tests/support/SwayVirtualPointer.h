/*
 * Moves and clicks a virtual mouse on the test compositor through the wlr virtual-pointer
 * protocol, on a Wayland connection of its own to the socket that KIV_TEST_SWAY_SOCKET names. The
 * constructor binds the manager and creates one pointer. moveTo and button each send one event and
 * a frame, then make a round trip, so the compositor has taken the input before they return.
 * Callers check isReady first, since moveTo and button use the pointer and connection without
 * checking them.
 */
#pragma once

#include "platform/linux/WaylandConnection.h"

#include <QPoint>
#include <QRect>
#include <linux/input-event-codes.h>
#include <memory>
#include <wayland-client.h>

#include "wlr-virtual-pointer-unstable-v1-client.h"

// The user's mouse on the test desktop's sway, a device of its own on its own connection.
class VirtualPointer {
public:
    explicit VirtualPointer(const QRect& output)
        : m_output(output)
    {
        m_connection = WaylandConnection::connectTo(qEnvironmentVariable("KIV_TEST_SWAY_SOCKET"));
        if (!m_connection)
            return;
        m_manager = m_connection->bind<zwlr_virtual_pointer_manager_v1>(&zwlr_virtual_pointer_manager_v1_interface, 1);
        if (m_manager)
            m_pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(m_manager, nullptr);
        m_connection->roundtrip();
    }
    ~VirtualPointer()
    {
        if (m_pointer)
            zwlr_virtual_pointer_v1_destroy(m_pointer);
        if (m_manager)
            zwlr_virtual_pointer_manager_v1_destroy(m_manager);
        if (m_connection)
            m_connection->roundtrip();
    }
    bool isReady() const { return m_pointer != nullptr; }
    // Returns once the compositor has handled it.
    void moveTo(QPoint at)
    {
        // Absolute motion is a position within the given extent: (960, 540) with a 1920x1080
        // output lands at its centre. Each event's time is one more than the last.
        zwlr_virtual_pointer_v1_motion_absolute(m_pointer, ++m_time, at.x(), at.y(), m_output.width(), m_output.height());
        zwlr_virtual_pointer_v1_frame(m_pointer);
        m_connection->roundtrip();
    }
    void button(bool pressed)
    {
        zwlr_virtual_pointer_v1_button(m_pointer, ++m_time, BTN_LEFT,
            pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(m_pointer);
        m_connection->roundtrip();
    }

private:
    QRect m_output;
    std::shared_ptr<WaylandConnection> m_connection;
    zwlr_virtual_pointer_manager_v1* m_manager = nullptr;
    zwlr_virtual_pointer_v1* m_pointer = nullptr;
    uint32_t m_time = 0;
};
