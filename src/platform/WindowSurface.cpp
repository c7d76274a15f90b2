/*
 * Keeps one process-wide window-surface backend behind shared(). A static pointer starts as a null
 * backend, and setShared puts a fresh null backend in place of nullptr, so shared() always returns
 * an object.
 */
#include "platform/WindowSurface.h"

#include "core/Log.h"

#include <utility>

namespace {
std::shared_ptr<WindowSurface>& current()
{
    static std::shared_ptr<WindowSurface> instance = std::make_shared<NullWindowSurface>();
    return instance;
}
}  // namespace

WindowSurface& WindowSurface::shared() { return *current(); }

std::shared_ptr<WindowSurface> WindowSurface::setShared(std::shared_ptr<WindowSurface> implementation)
{
    // Hands back the replaced backend; dropping it ends that object's life, even if a reference
    // from shared() is still held.
    return std::exchange(current(), implementation ? std::move(implementation) : std::make_shared<NullWindowSurface>());
}

NullWindowSurface::NullWindowSurface(QString reason)
    : m_reason(std::move(reason))
{
}

void NullWindowSurface::setInputRegion(QWindow*, const QRegion&)
{
    // Only the first call logs why regions are off; later calls do nothing.
    if (m_logged)
        return;
    m_logged = true;
    Log::line(QStringLiteral("[KIV] window input regions are off: ") + m_reason);
}
