#pragma once

#include "FakeVoiceSession.h"
#include "app/DictationControl.h"

#include <QStringList>
#include <functional>
#include <utility>

// Drives a scripted session: startListening and stopListening do what the test set up, and a
// recognition round stays open until the test finishes it.
class FakeDictationControl : public DictationControl {
public:
    VoiceSession& session() override { return fake; }
    void setTapHintShowing(bool showing) override { fake.setTapHintShowing(showing); }
    void setSelectedMode(const DictationMode& mode) override { fake.setSelectedMode(mode); }
    void startListening() override
    {
        ++starts;
        if (onStart)
            onStart(fake);
        else
            fake.setState(VoiceSession::State::makeListening());
        // A start that listens takes over what was heard ahead; one that fails leaves it.
        if (fake.state().kind == VoiceSession::State::listening)
            prepared = false;
    }
    void prepareListening() override
    {
        ++prepares;
        prepared = true;
    }
    void dropPreparedListening() override
    {
        if (std::exchange(prepared, false))
            ++preparedDrops;
    }
    void stopListening(std::function<void()> done) override
    {
        ++stops;
        pendingStop = std::move(done);
    }
    Outcome lastOutcome() const override { return outcome; }

    // Ends the open recognition round with an outcome.
    void finishStop(Outcome result)
    {
        outcome = result;
        fake.setState(VoiceSession::State::makeIdle());
        if (auto done = std::exchange(pendingStop, {}))
            done();
    }

    FakeVoiceSession fake;
    std::function<void(FakeVoiceSession&)> onStart;
    std::function<void()> pendingStop;
    Outcome outcome = Outcome::inserted;
    int starts = 0;
    int stops = 0;
    // The microphone heard ahead of a press's decision, and how often that was dropped.
    bool prepared = false;
    int prepares = 0;
    int preparedDrops = 0;
};

// Records what was done to the panel.
class FakeOverlayPanel : public OverlayPanel {
public:
    void show() override
    {
        calls << QStringLiteral("show");
        visible = true;
    }
    void hide() override
    {
        calls << QStringLiteral("hide");
        visible = false;
    }
    void hideImmediately() override
    {
        calls << QStringLiteral("hideImmediately");
        visible = false;
    }
    bool isVisible() const override { return visible; }
    void makeKeyForInteraction() override { calls << QStringLiteral("makeKey"); }

    bool visible = false;
    QStringList calls;
};
