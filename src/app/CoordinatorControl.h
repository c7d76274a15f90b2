#pragma once

#include "app/DictationControl.h"

#include <QPointer>

class VoiceSessionCoordinator;

// The session coordinator as the push-to-talk wiring and the card's timers drive it.
class CoordinatorControl : public DictationControl {
public:
    explicit CoordinatorControl(VoiceSessionCoordinator& coordinator);

    VoiceSession& session() override;
    void setTapHintShowing(bool showing) override;
    void setSelectedMode(const DictationMode& mode) override;
    void startListening() override;
    void prepareListening() override;
    void dropPreparedListening() override;
    // done runs once the round is over, unless the coordinator is gone by then.
    void stopListening(std::function<void()> done) override;
    Outcome lastOutcome() const override;

private:
    QPointer<VoiceSessionCoordinator> m_coordinator;
};
