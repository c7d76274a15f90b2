#pragma once

#include "platform/FocusedElement.h"

#include <memory>

struct _AtspiAccessible;

// A reference to one element on the accessibility bus; releases it when the last copy goes.
class AtspiHandle {
public:
    AtspiHandle() = default;
    explicit AtspiHandle(_AtspiAccessible* adopted);  // takes over one reference
    static AtspiHandle retain(_AtspiAccessible* borrowed);
    ~AtspiHandle();
    AtspiHandle(const AtspiHandle& other);
    AtspiHandle& operator=(const AtspiHandle& other);
    AtspiHandle(AtspiHandle&& other) noexcept;
    AtspiHandle& operator=(AtspiHandle&& other) noexcept;

    _AtspiAccessible* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    _AtspiAccessible* m_object = nullptr;
};

// The focused element through AT-SPI (libatspi): a tracker follows "object:state-changed:focused"
// events, delivered on the main thread by Qt's GLib event loop, and falls back to a scan of the
// active windows when it knows of nothing focused. Our own process is never asked over the bus:
// asking ourselves synchronously would wait for the answer we are blocking. When one of our own
// windows is active, the focused widget is read from Qt instead (OwnWindowFocus).
class AtspiFocusedElement : public FocusedElement {
public:
    AtspiFocusedElement();
    ~AtspiFocusedElement() override;
    AtspiFocusedElement(const AtspiFocusedElement&) = delete;
    AtspiFocusedElement& operator=(const AtspiFocusedElement&) = delete;

    // The desktop's accessibility bus answers and says accessibility is enabled.
    bool isTrusted() override;
    // Sets the bus's IsEnabled, as assistive tools do, and says so in the log.
    void requestTrust() override;
    FocusQuery focusedElement() override;
    void setMessagingTimeout(int milliseconds) override;

    // The focused element as a raw handle, for the browser reads; empty when none.
    AtspiHandle focusedHandle();
    // The default time-out of a bus call in milliseconds (0 in setMessagingTimeout restores it).
    static constexpr int defaultTimeoutMilliseconds = 800;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
