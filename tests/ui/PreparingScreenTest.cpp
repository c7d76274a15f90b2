/*
 * Checks the onboarding screen shown while the speech model warms up. First, it checks the pure
 * look() rule, which turns setup progress plus the cleanup and rewriting model load states into a
 * title, a subtitle, a bar, a notice and the reassurance's opacity. Then it builds real screens
 * from the fixture's shared sources: progress, the fake cleaner, network status, the fake main
 * queue and the settings store. It drives those sources and checks visible widgets by object name.
 * Tips rotate on the fake queue's clock, and the current tip index lives in the shared progress
 * object.
 */
#include "FakeMainQueue.h"
#include "FakeNetworkPathMonitor.h"
#include "FakeWarmUpCleaner.h"
#include "app/SetupProgress.h"
#include "app/SetupTips.h"
#include "core/UserDefaults.h"
#include "system/NetworkStatus.h"
#include "ui/onboarding/MeteredDownloadNotice.h"
#include "ui/onboarding/OnboardingGate.h"
#include "ui/onboarding/PreparingScreen.h"
#include "ui/onboarding/SetupProgressBar.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/LoaderViews.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QAbstractButton>
#include <gtest/gtest.h>

namespace {

using LS = WarmUpCleaner::LoadState;

TEST(PreparingScreenRulesTest, LookForEachMomentOfTheWarmUp)
{
    // clean is the cleanup model's state, set on the cleaner with setLoadState, and rephrase is
    // the rewriting model's state. expected is brace-initialised, so its values must follow the
    // order of Look's fields.
    struct Case {
        const char* name;
        bool isFinished;
        int step;
        const char* status;
        std::optional<QString> eta;
        std::optional<double> fraction;
        LS clean;
        LS rephrase;
        PreparingScreen::Look expected;
    };
    const QString preparing = QStringLiteral("Getting Kiv ready for you");
    const QString ready = QStringLiteral("Kiv is ready");
    // A model that is downloading swaps the bar and the step line for the notice. A metered hold
    // keeps the step line. Unsupported hardware counts as everything being present, and a
    // rewriting model still loading keeps a finished warm-up looking unfinished.
    const Case cases[] = {
        {"speech engine loading", false, 1, "Giving Kiv its ears", std::nullopt, std::nullopt, LS::idle, LS::idle,
            {false, preparing, true, std::nullopt, QStringLiteral("Step 1 of 2 · Giving Kiv its ears"), false, 1}},
        {"step line with an estimate", false, 2, "Learning where your commas go — 42%",
            QStringLiteral("less than a minute left"), 0.42, LS::idle, LS::ready,
            {false, preparing, true, 0.42,
                QStringLiteral("Step 2 of 2 · Learning where your commas go — 42% · less than a minute left"), false, 1}},
        {"rewriting model downloading while the engine loads", false, 1, "Giving Kiv its ears", std::nullopt,
            std::nullopt, LS::ready, LS::loading, {false, preparing, false, std::nullopt, std::nullopt, true, 1}},
        {"cleanup model downloading", false, 2, "Learning where your commas go — 42%", std::nullopt, 0.42, LS::loading,
            LS::idle, {false, preparing, false, std::nullopt, std::nullopt, true, 1}},
        {"held back, engine still loading", false, 1, "Getting ready to listen", std::nullopt, std::nullopt,
            LS::blockedByMeteredNetwork, LS::idle,
            {false, preparing, false, std::nullopt, QStringLiteral("Step 1 of 2 · Getting ready to listen"), true, 1}},
        {"finished, cleanup held back", true, 1, "Ready", std::nullopt, 1.0, LS::blockedByMeteredNetwork, LS::idle,
            {true, ready, false, std::nullopt,
                QStringLiteral("Kiv can dictate now. The rest is waiting on the connection."), true, 0}},
        {"finished, everything here", true, 2, "Ready", std::nullopt, 1.0, LS::ready, LS::ready,
            {true, ready, false, std::nullopt, QStringLiteral("Everything it needs is on your computer."), false, 0}},
        {"finished, cleanup cannot run here", true, 1, "Ready", std::nullopt, 1.0, LS::unsupportedHardware, LS::idle,
            {true, ready, false, std::nullopt, QStringLiteral("Everything it needs is on your computer."), false, 0}},
        {"warm-up ended but the rewriting model still loads", true, 2, "Ready", std::nullopt, 1.0, LS::ready,
            LS::loading, {false, preparing, false, std::nullopt, std::nullopt, true, 1}},
        // Not everything is on this computer when the cleanup model failed to download.
        {"finished, cleanup model failed", true, 2, "Ready", std::nullopt, 1.0, LS::failed, LS::idle,
            {true, ready, false, std::nullopt,
                QStringLiteral("Kiv can dictate now. Its cleanup model couldn't be downloaded, so dictations arrive "
                               "as spoken until it is."),
                false, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new progress object, so no setting carries over from the case before.
        SetupProgress progress;
        progress.setFinished(c.isFinished);
        progress.setStep(c.step);
        progress.setStatus(QString::fromUtf8(c.status));
        progress.setEta(c.eta);
        progress.setFraction(c.fraction);
        const PreparingScreen::Look look = PreparingScreen::look(progress, c.clean, c.rephrase);
        EXPECT_EQ(look.finished, c.expected.finished);
        EXPECT_EQ(look.title, c.expected.title);
        EXPECT_EQ(look.showsBar, c.expected.showsBar);
        EXPECT_EQ(look.fraction, c.expected.fraction);
        EXPECT_EQ(look.subtitle, c.expected.subtitle);
        EXPECT_EQ(look.showsNotice, c.expected.showsNotice);
        EXPECT_EQ(look.reassuranceOpacity, c.expected.reassuranceOpacity);
        // None of these cases sets a failure, so failed must stay false.
        EXPECT_FALSE(look.failed);
    }
    // A speech model that failed outweighs everything else: no bar, no notice, never ready.
    for (bool finished : {false, true}) {
        SetupProgress progress;
        progress.setFinished(finished);
        progress.setFraction(0.5);
        progress.setFailure(QStringLiteral("Kiv couldn't download its speech model — check your connection"));
        // The model states are set to the ones that would otherwise show a notice, to prove the
        // failure hides it.
        const PreparingScreen::Look look = PreparingScreen::look(progress, LS::loading, LS::blockedByMeteredNetwork);
        EXPECT_TRUE(look.failed);
        EXPECT_FALSE(look.finished);
        EXPECT_EQ(look.title, QStringLiteral("Kiv couldn't download its speech model — check your connection"));
        EXPECT_FALSE(look.showsBar);
        EXPECT_FALSE(look.showsNotice);
        EXPECT_EQ(look.reassuranceOpacity, 0);
    }
    // The "card" loader is swapped for "wave" on this screen; every other kind passes through
    // unchanged.
    for (LoadingAnimation kind : LoadingAnimations::allCases())
        EXPECT_EQ(PreparingScreen::setupLoader(kind), kind == LoadingAnimation::card ? LoadingAnimation::wave : kind);
}

struct PreparingScreenTest : ::testing::Test {
    // NetworkStatus takes ownership of the monitor, so the raw pointer is taken before the move
    // and then used to send reports.
    PreparingScreenTest()
    {
        auto owned = std::make_unique<FakeNetworkPathMonitor>();
        monitor = owned.get();
        network = std::make_unique<NetworkStatus>(std::move(owned));
    }
    // The order must match the fields of PreparingScreen::Sources.
    PreparingScreen::Sources sources() { return {&progress, &cleaner, network.get(), &queue, &defaults}; }
    // Labels return their text; other widgets return their "text" property. A missing child gives
    // an empty string.
    QString text(const QWidget& screen, const char* name)
    {
        const QObject* child = screen.findChild<QObject*>(QString::fromLatin1(name));
        if (auto* label = qobject_cast<const QLabel*>(child))
            return label->text();
        return child ? child->property("text").toString() : QString();
    }

    QTemporaryDir dir;
    // Members are built in declaration order, so the temporary directory exists before the store's
    // path is taken from it.
    UserDefaults defaults{dir.filePath(QStringLiteral("d.json"))};
    FakeMainQueue queue;
    SetupProgress progress;
    FakeWarmUpCleaner cleaner;
    FakeNetworkPathMonitor* monitor = nullptr;
    std::unique_ptr<NetworkStatus> network;
};

TEST_F(PreparingScreenTest, TipsRotateEverySevenSecondsOnlyWhileShown)
{
    PreparingScreen screen(sources(), {}, Theme::theme(ThemeID::kiv), false);
    EXPECT_EQ(text(screen, "question"), QStringLiteral("“How much faster is talking, really?”"));
    EXPECT_TRUE(text(screen, "answer").startsWith(QStringLiteral("Three to four times.")));
    EXPECT_EQ(text(screen, "tip"), QStringLiteral("One arm holding a sleeping baby, one hand free"));
    // The screen is not shown yet, so time passing must not rotate the tips.
    queue.advance(30);
    EXPECT_EQ(progress.tipIndex(), 0);  // not shown yet

    screen.resize(540, 520);
    screen.show();
    // The interval is seven seconds: at 6.9 seconds the index is still 0, and at 7.0 it moves to
    // 1.
    queue.advance(6.9);
    EXPECT_EQ(progress.tipIndex(), 0);
    queue.advance(0.1);
    EXPECT_EQ(progress.tipIndex(), 1);
    EXPECT_EQ(text(screen, "question"), QStringLiteral("“Where does my voice go?”"));
    EXPECT_EQ(text(screen, "tip"), SetupTips::moments()[1]);
    // Seven more seven-second intervals take the index from 1 to 8.
    queue.advance(7 * 7);
    EXPECT_EQ(progress.tipIndex(), 8);
    EXPECT_EQ(text(screen, "question"), QStringLiteral("“So what am I waiting for?”"));
    EXPECT_EQ(text(screen, "tip"),
        QStringLiteral("The gap widens the more you write: at 1,000 words a day it is closer to 75 hours a year."));

    screen.hide();
    EXPECT_FALSE(screen.isRotatingTips());
    // Once hidden, the rotation has stopped, so seventy more seconds leave the index at 8.
    queue.advance(70);
    EXPECT_EQ(progress.tipIndex(), 8);

    // Another screen goes on from where this one stopped.
    PreparingScreen next(sources(), {}, Theme::theme(ThemeID::kiv), true);
    // The new screen reads the index from the shared progress, so it opens on the tip where the
    // earlier screen stopped.
    EXPECT_EQ(text(next, "question"), QStringLiteral("“So what am I waiting for?”"));
}

TEST_F(PreparingScreenTest, FollowsTheWarmUpAndTheModels)
{
    defaults.setString(QStringLiteral("overlayLoadingAnimation"), QStringLiteral("card"));
    QList<int> heights;
    // The callback records each window height the screen asks for; the first request must be the
    // preferred height.
    PreparingScreen screen(sources(), [&heights](int h) { heights.append(h); }, Theme::theme(ThemeID::ocean), true);
    screen.resize(540, 520);
    screen.show();
    ASSERT_FALSE(heights.isEmpty());
    EXPECT_EQ(heights.first(), PreparingScreen::preferredHeight);
    auto* loader = screen.findChild<LoaderView*>(QStringLiteral("loader"));
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->kind(), LoadingAnimation::wave);
    EXPECT_TRUE(loader->isVisible());
    auto* bar = screen.findChild<SetupProgressBar*>(QStringLiteral("progressBar"));
    auto* notice = screen.findChild<MeteredDownloadNotice*>();
    EXPECT_TRUE(bar->isVisible());
    // No fraction has been set, so the bar runs without a fixed end.
    EXPECT_FALSE(bar->isDeterminate());
    EXPECT_FALSE(notice->isVisible());
    EXPECT_EQ(text(screen, "subtitle"), QStringLiteral("Step 1 of 2 · Getting Kiv ready…"));

    progress.setStatus(QStringLiteral("Giving Kiv its ears"));
    EXPECT_EQ(text(screen, "subtitle"), QStringLiteral("Step 1 of 2 · Giving Kiv its ears"));

    // The rewriting model downloads: the notice replaces the bar and the step line.
    cleaner.setRephraseLoadState(LS::loading);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_FALSE(screen.findChild<QLabel*>(QStringLiteral("subtitle"))->isVisible());
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->shown().title, QStringLiteral("Downloading the rewriting model"));

    // Finished, with the cleanup model held back on a metered network.
    monitor->report(true, true);
    // Processes any events posted by the network report before the model states change.
    QCoreApplication::processEvents();
    cleaner.setRephraseLoadState(LS::idle);
    cleaner.setLoadState(LS::blockedByMeteredNetwork);
    progress.setFinished(true);
    EXPECT_TRUE(screen.shown().finished);
    EXPECT_TRUE(screen.findChild<QWidget*>(QStringLiteral("checkmark"))->isVisible());
    EXPECT_FALSE(loader->isVisible());
    EXPECT_EQ(text(screen, "title"), QStringLiteral("Kiv is ready"));
    EXPECT_EQ(text(screen, "subtitle"), QStringLiteral("Kiv can dictate now. The rest is waiting on the connection."));
    // The reassurance stays in the layout but is hidden through a zero alpha, matching a
    // reassurance opacity of 0.
    EXPECT_EQ(screen.findChild<QLabel*>(QStringLiteral("reassurance"))->palette().color(QPalette::WindowText).alpha(), 0);
    EXPECT_EQ(notice->shown().title, QStringLiteral("Paused on a metered network"));

    // The held-back card is tall: the window is asked for enough height that its button is not cut off.
    ASSERT_FALSE(heights.isEmpty());
    // Sizing the screen to the last requested height must keep both the notice's button and the
    // tip inside it.
    screen.resize(540, heights.last());
    QCoreApplication::processEvents();
    auto* button = notice->findChild<BrandButton*>(QStringLiteral("noticeButton"));
    ASSERT_TRUE(button->isVisible());
    const QPoint bottom = button->mapTo(&screen, QPoint(0, button->height()));
    EXPECT_LE(bottom.y(), screen.height());
    const QWidget* tip = screen.findChild<QWidget*>(QStringLiteral("tip"));
    EXPECT_LE(tip->mapTo(&screen, QPoint(0, tip->height())).y(), screen.height());
}

// A failure shows the retry button and hides both the loader and the checkmark. Clicking retry
// emits one retryRequested, and clearing the failure restores the loader.
TEST_F(PreparingScreenTest, AFailureShowsRetryWhichAsksTheWarmUpAgain)
{
    PreparingScreen screen(sources(), {}, Theme::theme(ThemeID::kiv), false);
    screen.resize(540, 520);
    screen.show();
    auto* retry = qobject_cast<QAbstractButton*>(screen.retryButton());
    ASSERT_NE(retry, nullptr);
    EXPECT_FALSE(retry->isVisible());
    // The spy is attached before the failure, so it counts only the click that follows.
    QSignalSpy retries(&progress, &SetupProgress::retryRequested);
    progress.setFailure(QStringLiteral("Kiv couldn't download its speech model — check your connection"));
    EXPECT_TRUE(retry->isVisible());
    EXPECT_EQ(text(screen, "title"), QStringLiteral("Kiv couldn't download its speech model — check your connection"));
    EXPECT_FALSE(screen.findChild<QWidget*>(QStringLiteral("loader"))->isVisible());
    EXPECT_FALSE(screen.findChild<QWidget*>(QStringLiteral("checkmark"))->isVisible());
    retry->click();
    EXPECT_EQ(retries.count(), 1);
    progress.setFailure(std::nullopt);
    EXPECT_FALSE(retry->isVisible());
    EXPECT_TRUE(screen.findChild<QWidget*>(QStringLiteral("loader"))->isVisible());
}

// Offline: the page says when it last tried, that a retry is trying, and how to install the model
// by hand, naming the variant each model is.
TEST_F(PreparingScreenTest, AFailureSaysWhenItTriedAndHowToInstallByHand)
{
    // The chosen model decides which variant names the manual-install text gives.
    defaults.setString(QStringLiteral("transcriptionModel"), QStringLiteral("base"));
    PreparingScreen screen(sources(), {}, Theme::theme(ThemeID::kiv), false);
    screen.resize(540, 520);
    screen.show();
    QLabel* manual = screen.findChild<QLabel*>(QStringLiteral("manualInstall"));
    ASSERT_NE(manual, nullptr);
    EXPECT_FALSE(manual->isVisible());

    const QDateTime at(QDate(2026, 3, 2), QTime(14, 2));
    progress.setTriedAt(at);
    progress.setFailure(QStringLiteral("Kiv couldn't download its speech model — check your connection"));
    // The subtitle shows the time in the current locale's short format, so the expected text is
    // built the same way.
    EXPECT_TRUE(text(screen, "subtitle").startsWith(
        QStringLiteral("Tried at %1.").arg(QLocale().toString(QTime(14, 2), QLocale::ShortFormat))))
        << text(screen, "subtitle").toStdString();
    ASSERT_TRUE(manual->isVisible());
    for (const QString& part : {QStringLiteral("Whisper base.en, the Note model"),
             QStringLiteral("/Kiv/Models/openai_whisper-base.en"), QStringLiteral("Glance is tiny.en"),
             QStringLiteral("Scribe is small.en")})
        EXPECT_TRUE(manual->text().contains(part)) << part.toStdString() << " in " << manual->text().toStdString();

    // Retry: the page says it is trying, with no failure and no manual text.
    progress.setFailure(std::nullopt);
    // A recorded attempt with no failure shows the "trying again" title and hides the retry and
    // manual-install parts.
    EXPECT_EQ(text(screen, "title"), QStringLiteral("Trying again…"));
    EXPECT_FALSE(manual->isVisible());
    EXPECT_FALSE(screen.retryButton()->isVisible());
    // Ready at last: the attempt is forgotten.
    progress.setTriedAt(std::nullopt);
    // With the attempt time cleared and setup finished, the title becomes the ready title.
    progress.setFinished(true);
    EXPECT_EQ(text(screen, "title"), QStringLiteral("Kiv is ready"));
}

}  // namespace
