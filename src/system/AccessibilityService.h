#pragma once

#include "platform/FocusedElement.h"
#include "system/PermissionsService.h"
#include "vocabulary/FieldContext.h"

#include <QObject>
#include <memory>
#include <optional>

// Facts about the focused field, and the element the correction watch keeps an eye on. Runs on the
// main thread; every read asks the accessibility facility afresh.
class AccessibilityService : public QObject {
    Q_OBJECT
public:
    // How long the field facts wait for a slow application.
    static constexpr int factsTimeoutMilliseconds = 500;

    explicit AccessibilityService(QObject* parent = nullptr);

    // The focused field's facts; none without trust or a focused element.
    static std::optional<FieldContext> focusedFieldContext();
    // Whether we may read other applications at all, and the request to be allowed to.
    static bool isTrusted();
    static void requestTrust();
    // The permission as the desktop has it: trusted when the accessibility bus is on and the
    // keyboard layer is there; Grant turns the bus on and asks again where typing waits on the
    // desktop's consent.
    static PermissionsService::AccessibilityProbe permissionProbe();

    // Latches the focused element; false (and nothing latched) when there is none or no trust.
    bool startMonitoring();
    void stopMonitoring();
    const std::shared_ptr<AccessibleElement>& monitoredElement() const { return m_monitoredElement; }

signals:
    void monitoredElementChanged();

private:
    void setMonitoredElement(std::shared_ptr<AccessibleElement> element);

    std::shared_ptr<AccessibleElement> m_monitoredElement;
};
