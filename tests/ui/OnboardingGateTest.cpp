/*
 * Covers OnboardingGate, the window that runs the warm-up before onboarding. The fixture injects a
 * fake queue whose advance() moves virtual time in seconds, a SetupProgress, a FakeWarmUpCleaner
 * and callbacks that count cues, notifications, finishes and reported heights. Warm-up starts only
 * on the first show. It finishes once the models are ready and the screen has been up long enough.
 * Destroying the gate leaves nothing on the queue, and with showsOnboarding a supplied flow
 * replaces the preparing screen.
 */
#include "FakeMainQueue.h"
#include "FakeNetworkPathMonitor.h"
#include "FakeWarmUpCleaner.h"
#include "app/SetupProgress.h"
#include "core/UserDefaults.h"
#include "system/NetworkStatus.h"
#include "ui/onboarding/OnboardingGate.h"
#include "ui/onboarding/PreparingScreen.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using LS = WarmUpCleaner::LoadState;

struct OnboardingGateTest : ::testing::Test {
    OnboardingGate::Environment environment()
    {
        OnboardingGate::Environment env;
        env.warmUp.queue = &queue;
        env.warmUp.progress = &progress;
        env.warmUp.cleaner = &cleaner;
        env.warmUp.defaults = &defaults;
        env.warmUp.microphoneAuthorization = [] { return MicrophoneAuthorization::authorized; };
        env.warmUp.isApplicationActive = [] { return false; };
        env.warmUp.playCompletionCue = [this] { ++cues; };
        env.warmUp.isSpeechReady = [this] { return speechReady; };
        env.warmUp.sendSystemNotification = [this](const QString&, const QString&) { ++notifications; };
        env.network = network.get();
        return env;
    }
    std::unique_ptr<OnboardingGate> gate(bool showsOnboarding)
    {
        auto g = std::make_unique<OnboardingGate>([this] { ++finishes; }, [this](int h) { heights.append(h); },
            showsOnboarding, environment(), Theme::theme(ThemeID::kiv), false);
        g->resize(540, 520);
        return g;
    }

    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("d.json"))};
    FakeMainQueue queue;
    SetupProgress progress;
    FakeWarmUpCleaner cleaner;
    std::unique_ptr<NetworkStatus> network{std::make_unique<NetworkStatus>(std::make_unique<FakeNetworkPathMonitor>())};
    bool speechReady = false;
    int cues = 0;
    int notifications = 0;
    int finishes = 0;
    QList<int> heights;
};

TEST_F(OnboardingGateTest, WarmUpWindowClosesOnceReady)
{
    auto window = gate(false);
    EXPECT_FALSE(window->hasWarmed());
    // Time passing before the first show starts nothing.
    queue.advance(30);
    EXPECT_EQ(cleaner.preloadRephraseCalls, 0);  // nothing before it is shown

    window->show();
    EXPECT_TRUE(window->hasWarmed());
    ASSERT_NE(window->preparing(), nullptr);
    EXPECT_TRUE(window->preparing()->isVisible());
    EXPECT_EQ(heights.value(0), PreparingScreen::preferredHeight);
    // Shown again: still one warm-up.
    window->hide();
    window->show();
    EXPECT_EQ(cleaner.preloadRephraseCalls, 1);

    queue.advance(5);
    speechReady = true;
    cleaner.setLoadState(LS::ready);
    // Shown 5.2 s so far: ready and progress finished, but the screen must stay 10 s; five more
    // seconds (10.2 s) let finish run once.
    queue.advance(0.2);
    EXPECT_TRUE(progress.isFinished());
    EXPECT_EQ(finishes, 0);  // the screen stays up 10 s
    queue.advance(5);
    EXPECT_EQ(finishes, 1);
    EXPECT_TRUE(window->isReady());
    EXPECT_EQ(cues, 1);
    EXPECT_EQ(notifications, 1);
    EXPECT_NE(window->preparing(), nullptr);  // this gate never goes on to the flow
}

TEST_F(OnboardingGateTest, ClosedMidWarmUpStopsQuietly)
{
    auto window = gate(false);
    window->show();
    queue.advance(20);
    EXPECT_EQ(progress.step(), 1);
    // Destroying the gate must cancel its queued work, so later readiness calls none of the
    // callbacks.
    window.reset();
    EXPECT_EQ(queue.pendingCount(), 0u);  // neither the warm-up nor the tip rotation is left
    speechReady = true;
    cleaner.setLoadState(LS::ready);
    queue.advance(700);
    EXPECT_EQ(finishes, 0);
    EXPECT_EQ(cues, 0);
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(progress.isFinished());
}

TEST_F(OnboardingGateTest, GoesOnToTheFlowWhenMadeTo)
{
    auto page = gate(true);
    int made = 0;
    QWidget* flow = nullptr;
    // The factory gets the finish callback and a height callback; the 600 it reports reaches the
    // gate's own height callback.
    page->setOnboardingFlow([&](std::function<void()> onFinish, OnboardingGate::HeightCallback onHeight) {
        ++made;
        EXPECT_TRUE(onFinish);
        onHeight(600);
        flow = new QWidget;
        flow->setObjectName(QStringLiteral("flow"));
        return flow;
    });
    speechReady = true;
    cleaner.setLoadState(LS::ready);
    page->show();
    // Ready from the start, yet the flow is built only when 10 s have passed on screen, not at 9.9
    // s.
    queue.advance(9.9);
    EXPECT_EQ(made, 0);
    queue.advance(0.1);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(page->onboardingFlow(), flow);
    // Once the flow exists, the preparing screen is removed.
    EXPECT_EQ(page->preparing(), nullptr);
    EXPECT_EQ(heights.last(), 600);
    EXPECT_EQ(finishes, 0);
}

}  // namespace
