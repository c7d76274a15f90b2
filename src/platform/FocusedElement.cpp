/*
 * Keeps the process-wide FocusedElement, starting as a NullFocusedElement, whose every query
 * reports no trust and logs its reason once through explain().
 */
#include "platform/FocusedElement.h"

#include "core/Log.h"

#include <utility>

namespace {
std::shared_ptr<FocusedElement>& current()
{
    static std::shared_ptr<FocusedElement> instance = std::make_shared<NullFocusedElement>();
    return instance;
}
}  // namespace

FocusedElement& FocusedElement::shared() { return *current(); }

std::shared_ptr<FocusedElement> FocusedElement::setShared(std::shared_ptr<FocusedElement> implementation)
{
    // Null input falls back to a fresh null implementation, so shared() always has an object.
    return std::exchange(current(), implementation ? std::move(implementation) : std::make_shared<NullFocusedElement>());
}

NullFocusedElement::NullFocusedElement(QString reason)
    : m_reason(std::move(reason))
{
}

void NullFocusedElement::explain()
{
    if (!m_logged) {
        m_logged = true;
        Log::line(QStringLiteral("[KIV] focused-field reads unavailable: ") + m_reason);
    }
}

bool NullFocusedElement::isTrusted()
{
    explain();
    return false;
}

void NullFocusedElement::requestTrust() { explain(); }

FocusQuery NullFocusedElement::focusedElement()
{
    explain();
    // No element and notTrusted, in line with isTrusted() answering false, rather than noValue,
    // which would mean nothing has the focus.
    return {nullptr, FocusResult::notTrusted};
}
