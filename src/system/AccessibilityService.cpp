/*
 * Reads facts about the focused accessible element through the shared FocusedElement facility and
 * keeps one latched element for monitoring. focusedFieldContext bounds its queries with a scoped
 * messaging timeout and reports the role, secureness and a label. startMonitoring latches the
 * focused element and stopMonitoring clears it, both through setMonitoredElement, which emits
 * monitoredElementChanged only when the element changes.
 */
#include "system/AccessibilityService.h"

#include "core/Log.h"
#include "platform/KeyEvents.h"

namespace {
// The facts read must not hang the start of a dictation on an application that does not answer.
class MessagingTimeout {
public:
    // Sets the messaging timeout for the object's lifetime and sets it to 0 on destruction, so the
    // limit covers only queries in that scope; copying is deleted so the reset happens once.
    explicit MessagingTimeout(FocusedElement& facility, int milliseconds)
        : m_facility(facility)
    {
        m_facility.setMessagingTimeout(milliseconds);
    }
    ~MessagingTimeout() { m_facility.setMessagingTimeout(0); }
    MessagingTimeout(const MessagingTimeout&) = delete;
    MessagingTimeout& operator=(const MessagingTimeout&) = delete;

private:
    FocusedElement& m_facility;
};

std::optional<QString> nonEmpty(const std::optional<QString>& text)
{
    // An empty string counts as no value, so the label lookup falls through to the next source.
    return text && !text->isEmpty() ? text : std::nullopt;
}
}  // namespace

AccessibilityService::AccessibilityService(QObject* parent)
    : QObject(parent)
{
}

bool AccessibilityService::isTrusted() { return FocusedElement::shared().isTrusted(); }

void AccessibilityService::requestTrust() { FocusedElement::shared().requestTrust(); }

PermissionsService::AccessibilityProbe AccessibilityService::permissionProbe()
{
    // The first function reports granted only when trust and key events are both available; the
    // second asks for both.
    return {[] { return isTrusted() && KeyEvents::shared().isAvailable(); },
        [] {
            requestTrust();
            KeyEvents::shared().askToType();
        }};
}

std::optional<FieldContext> AccessibilityService::focusedFieldContext()
{
    FocusedElement& facility = FocusedElement::shared();
    // Without trust nothing is queried.
    if (!facility.isTrusted())
        return std::nullopt;
    const MessagingTimeout timeout(facility, factsTimeoutMilliseconds);
    const FocusQuery focus = facility.focusedElement();
    if (!focus.element)
        return std::nullopt;
    AccessibleElement& element = *focus.element;

    FieldContext context;
    context.isTextField = element.role() == ElementRole::textField;
    context.isSecure = element.isSecure();
    // The label prefers the placeholder, then the description, then the title, taking the first
    // that is present and non-empty.
    context.label = nonEmpty(element.placeholder());
    if (!context.label)
        context.label = nonEmpty(element.description());
    if (!context.label)
        context.label = nonEmpty(element.title());
    return context;
}

bool AccessibilityService::startMonitoring()
{
    FocusedElement& facility = FocusedElement::shared();
    // Accessibility the user turned off stays off: only their Grant turns it on.
    if (!facility.isTrusted())
        return false;
    FocusQuery focus = facility.focusedElement();
    if (focus.element) {
        setMonitoredElement(std::move(focus.element));
        Log::line(QStringLiteral("[KIV-VOCAB] startMonitoring — latched focused field"));
        return true;
    }
    setMonitoredElement(nullptr);
    Log::line(QStringLiteral("[KIV-VOCAB] startMonitoring — no focused AX element (result=%1)")
                  .arg(static_cast<int>(focus.result)));
    return false;
}

void AccessibilityService::stopMonitoring() { setMonitoredElement(nullptr); }

void AccessibilityService::setMonitoredElement(std::shared_ptr<AccessibleElement> element)
{
    // Pointer-equal elements, two nulls included, or ones isSameElement matches count as the same,
    // so latching the field already monitored emits no signal.
    const bool same = element == m_monitoredElement
        || (element && m_monitoredElement && element->isSameElement(*m_monitoredElement));
    m_monitoredElement = std::move(element);
    if (!same)
        emit monitoredElementChanged();
}
