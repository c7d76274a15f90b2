/*
 * Adapts the session coordinator to the DictationControl interface. Each call forwards through a
 * QPointer. Stopping runs as a coroutine that the caller drops, and it calls back when the round
 * is over. The coordinator's completion outcome is mapped one to one onto DictationControl's own
 * enum.
 */
#include "app/CoordinatorControl.h"

#include "app/VoiceSessionCoordinator.h"

namespace {
// Dropped by the caller: the coroutine runs to its end on its own.
QCoro::Task<> stopThen(QPointer<VoiceSessionCoordinator> coordinator, std::function<void()> done)
{
    co_await coordinator->stopListening();
    // The QPointer turns null if the coordinator was destroyed while the stop was awaited, and
    // then done is skipped; an empty done is skipped too.
    if (coordinator && done)
        done();
}
}  // namespace

CoordinatorControl::CoordinatorControl(VoiceSessionCoordinator& coordinator)
    : m_coordinator(&coordinator)
{
}

VoiceSession& CoordinatorControl::session() { return *m_coordinator; }

void CoordinatorControl::setTapHintShowing(bool showing) { m_coordinator->setTapHintShowing(showing); }

void CoordinatorControl::setSelectedMode(const DictationMode& mode) { m_coordinator->setSelectedMode(mode); }

void CoordinatorControl::startListening() { m_coordinator->startListening(); }

void CoordinatorControl::prepareListening() { m_coordinator->prepareListening(); }

void CoordinatorControl::dropPreparedListening() { m_coordinator->dropPreparedListening(); }

void CoordinatorControl::stopListening(std::function<void()> done)
{
    stopThen(m_coordinator, std::move(done));
}

DictationControl::Outcome CoordinatorControl::lastOutcome() const
{
    using C = VoiceSessionCoordinator::CompletionOutcome;
    switch (m_coordinator->lastOutcome()) {
    case C::inserted:
        return Outcome::inserted;
    case C::needsCopy:
        return Outcome::needsCopy;
    case C::showInfo:
        return Outcome::showInfo;
    case C::transient:
        return Outcome::transient;
    case C::dismissed:
        break;
    }
    // Reached for dismissed, and for any value outside the listed cases.
    return Outcome::dismissed;
}
