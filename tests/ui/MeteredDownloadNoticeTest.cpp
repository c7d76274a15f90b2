/*
 * Covers the notice shown while language models download. First, the pure
 * MeteredDownloadNotice::content maps two model load states, their progress values and the metered
 * flag to a title, symbol, fraction, detail and button action. Next, the widget is built over a
 * FakeWarmUpCleaner and a NetworkStatus fed by a fake path monitor; its "card" property and child
 * widgets follow cleaner setters and network reports. Last, an end-to-end run drives a real
 * TranscriptCleaner against a local HTTP server to check that the consent button records consent
 * and restarts the load.
 */
#include "FakeLanguageModelRuntime.h"
#include "FakeNetworkPathMonitor.h"
#include "FakeWarmUpCleaner.h"
#include "LocalHttpServer.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include "system/NetworkStatus.h"
#include "ui/onboarding/MeteredDownloadNotice.h"
#include "ui/onboarding/SetupProgressBar.h"
#include "ui/theme/BrandMarks.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using LS = WarmUpCleaner::LoadState;
using Action = MeteredDownloadNotice::Action;

TEST(MeteredDownloadNoticeTest, ContentFollowsTheModelsAndTheNetwork)
{
    struct Case {
        const char* name;
        LS clean;
        LS rephrase;
        std::optional<double> cleanProgress;
        std::optional<double> rephraseProgress;
        bool metered;
        bool downloading;
        const char* title;
        std::optional<double> fraction;
        QString detail;
        const char* button;
        Action action;
    };
    // From the rows: the cleanup model wins when both are loading (0.42 shown, not 0.9); 0.999
    // reads as 99%, so percentages are not rounded up; loading with no progress gives no fraction
    // and "Starting…". Progress of a model that is not loading is ignored (rephrase 0.5 while
    // idle). A blocked model picks "Download anyway" or "Resume now" from the metered flag.
    const Case cases[] = {
        {"cleanup starting", LS::loading, LS::idle, std::nullopt, 0.5, false, true, "Downloading the cleanup model",
            std::nullopt, QStringLiteral("Starting…"), "", Action::none},
        {"rewriting nearly done", LS::ready, LS::loading, 0.2, 0.999, false, true, "Downloading the rewriting model", 0.999,
            QStringLiteral("99% · this only happens once"), "", Action::none},
        {"both loading: cleanup first", LS::loading, LS::loading, 0.42, 0.9, true, true, "Downloading the cleanup model",
            0.42, QStringLiteral("42% · this only happens once"), "", Action::none},
        {"held back on a metered network", LS::blockedByMeteredNetwork, LS::idle, std::nullopt, std::nullopt, true, false,
            "Paused on a metered network", std::nullopt, MeteredDownloadNotice::explanation(true), "Download anyway",
            Action::downloadAnyway},
        {"held back, network no longer metered", LS::ready, LS::blockedByMeteredNetwork, std::nullopt, std::nullopt, false,
            false, "Download paused", std::nullopt,
            QStringLiteral("This connection is no longer restricted, so the download can carry on from where it stopped "
                           "— nothing is lost."),
            "Resume now", Action::resumeNow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto content = MeteredDownloadNotice::content(c.clean, c.rephrase, c.cleanProgress, c.rephraseProgress, c.metered);
        EXPECT_EQ(content.downloading, c.downloading);
        // The symbol depends only on whether a download is running.
        EXPECT_EQ(content.symbol, c.downloading ? QStringLiteral("arrow.down.circle") : QStringLiteral("pause.circle.fill"));
        EXPECT_EQ(content.title, QString::fromUtf8(c.title));
        EXPECT_EQ(content.fraction, c.fraction);
        EXPECT_EQ(content.detail, c.detail);
        EXPECT_EQ(content.buttonTitle, QString::fromUtf8(c.button));
        EXPECT_EQ(content.action, c.action);
    }
    // Two paragraphs, an empty line between them.
    EXPECT_EQ(MeteredDownloadNotice::explanation(true).split(QStringLiteral("\n\n")).size(), 2);
    EXPECT_TRUE(MeteredDownloadNotice::explanation(true).contains(QStringLiteral("2.9 GB")));
}

// A raw pointer to the monitor is kept after ownership moves into NetworkStatus, so tests can push
// reports; it stays valid while network lives.
struct NoticeWidgetTest : ::testing::Test {
    NoticeWidgetTest()
    {
        auto owned = std::make_unique<FakeNetworkPathMonitor>();
        monitor = owned.get();
        network = std::make_unique<NetworkStatus>(std::move(owned));
    }
    void reportNetwork(bool metered)
    {
        monitor->report(metered, true);
        // Pending events are processed so the report has reached the notice before the test
        // asserts.
        QCoreApplication::processEvents();
    }
    template <typename T> T* child(const MeteredDownloadNotice& notice, const char* name)
    {
        return notice.findChild<T*>(QString::fromLatin1(name));
    }

    FakeNetworkPathMonitor* monitor = nullptr;
    std::unique_ptr<NetworkStatus> network;
    FakeWarmUpCleaner cleaner;
};

TEST_F(NoticeWidgetTest, ButtonFollowsTheNetworkAndCallsTheRightAction)
{
    reportNetwork(true);
    cleaner.setLoadState(LS::blockedByMeteredNetwork);
    MeteredDownloadNotice notice(cleaner, *network, Theme::theme(ThemeID::kiv), false);
    notice.show();
    auto* button = child<BrandButton>(notice, "noticeButton");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(child<QLabel>(notice, "noticeTitle")->text(), QStringLiteral("Paused on a metered network"));
    EXPECT_EQ(button->text(), QStringLiteral("Download anyway"));
    EXPECT_TRUE(button->isVisible());
    EXPECT_FALSE(child<SetupProgressBar>(notice, "noticeBar")->isVisible());
    EXPECT_EQ(notice.property("card").toString(), QStringLiteral("heldBack"));
    // On a metered network the button only grants metered consent; it does not retry.
    button->click();
    EXPECT_EQ(cleaner.allowMeteredCalls, 1);
    EXPECT_EQ(cleaner.retryCalls, 0);

    // The network stops being metered before the automatic retry.
    reportNetwork(false);
    EXPECT_EQ(child<QLabel>(notice, "noticeTitle")->text(), QStringLiteral("Download paused"));
    EXPECT_EQ(button->text(), QStringLiteral("Resume now"));
    button->click();
    EXPECT_EQ(cleaner.retryCalls, 1);
    EXPECT_EQ(cleaner.allowMeteredCalls, 1);

    // The retry starts the download: the card turns into the downloading card.
    cleaner.setLoadState(LS::loading);
    EXPECT_EQ(notice.property("card").toString(), QStringLiteral("downloading"));
    EXPECT_FALSE(button->isVisible());
    auto* bar = child<SetupProgressBar>(notice, "noticeBar");
    EXPECT_TRUE(bar->isVisible());
    EXPECT_FALSE(bar->isDeterminate());
    EXPECT_TRUE(bar->isTicking());
    EXPECT_EQ(child<QLabel>(notice, "noticeDetail")->text(), QStringLiteral("Starting…"));
    // The first progress value makes the bar show that fraction and stop ticking.
    cleaner.setCleanProgress(0.42);
    EXPECT_EQ(bar->fraction(), 0.42);
    EXPECT_FALSE(bar->isTicking());
    EXPECT_EQ(child<QLabel>(notice, "noticeDetail")->text(), QStringLiteral("42% · this only happens once"));
    EXPECT_LE(notice.width(), MeteredDownloadNotice::maximumWidth);
}

// The consent path on the real pipeline: a held-back download, "Download anyway", and the load
// starting again with the consent kept.
TEST(MeteredConsentTest, DownloadAnywayRecordsConsentAndRestartsTheLoad)
{
    TestSupport::resetDefaults();
    // Cleared so the test starts without it; the click is expected to set it to "1", and it is
    // cleared again at the end so later tests are unaffected.
    qunsetenv("CI_DISABLE_NETWORK_MONITOR");
    const QString repo = TranscriptCleaner::cleanConfig().repository;
    LocalHttpServer server;
    ASSERT_TRUE(server.listen());
    server.route(QStringLiteral("/%1/resolve/main/config.json").arg(repo), LocalHttpServer::Response::ok("{}"));
    server.route(QStringLiteral("/%1/resolve/main/model.safetensors").arg(repo), LocalHttpServer::Response::ok("weights"));
    auto runtime = std::make_shared<FakeLanguageModelRuntime>();
    runtime->setDownloadFiles(repo, {{QStringLiteral("config.json")}, {QStringLiteral("model.safetensors")}});
    QTemporaryDir caches;
    bool metered = true;
    TranscriptCleaner::Environment environment;
    environment.factory = runtime;
    // Downloads are allowed only off a metered network; metered stays true, so the preload below
    // ends held back.
    environment.networkAllowsDownloads = [&metered] { return !metered; };
    environment.cachesFolder = caches.path();
    environment.hubEndpoint = server.url();
    TranscriptCleaner cleaner(environment);
    TranscriptCleanerWarmUp models(cleaner);

    auto owned = std::make_unique<FakeNetworkPathMonitor>();
    FakeNetworkPathMonitor* monitor = owned.get();
    NetworkStatus network(std::move(owned));
    monitor->report(true, true);
    QCoreApplication::processEvents();

    cleaner.preload();
    // Waits up to 10 s for the background load to leave loading.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cleaner.loadState() != LS::loading; }, 10000));
    ASSERT_EQ(cleaner.loadState(), LS::blockedByMeteredNetwork);

    MeteredDownloadNotice notice(models, network, Theme::theme(ThemeID::kiv), true);
    notice.show();
    auto* button = notice.findChild<BrandButton*>(QStringLiteral("noticeButton"));
    ASSERT_EQ(button->text(), QStringLiteral("Download anyway"));
    // Holding loads keeps the restarted load in loading so the downloading card can be checked;
    // releaseLoads then lets it finish.
    runtime->holdLoads();
    button->click();
    // Consent goes to the standard defaults, which are reset at the start and the end of the test.
    EXPECT_EQ(UserDefaults::standard().boolValue(QStringLiteral("allowMeteredModelDownloads")), true);
    EXPECT_EQ(qEnvironmentVariable("CI_DISABLE_NETWORK_MONITOR"), QStringLiteral("1"));
    EXPECT_EQ(cleaner.loadState(), LS::loading);
    EXPECT_EQ(notice.property("card").toString(), QStringLiteral("downloading"));
    EXPECT_EQ(notice.findChild<QLabel*>(QStringLiteral("noticeTitle"))->text(), QStringLiteral("Downloading the cleanup model"));
    runtime->releaseLoads();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cleaner.loadState() != LS::loading; }, 10000));
    EXPECT_EQ(cleaner.loadState(), LS::ready);
    qunsetenv("CI_DISABLE_NETWORK_MONITOR");
    TestSupport::resetDefaults();
}

}  // namespace
