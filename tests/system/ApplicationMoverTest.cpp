/*
 * Tests the offer to move the app into an Applications folder against a FakeApplicationBundle that
 * stands in as the shared bundle. Each test sets where the app runs from and the fake's files,
 * answers, failures and volume state. It then calls offerMoveToApplicationsIfNeeded and checks its
 * result, the alerts shown, the files left and the journal of actions. The cases cover no offer, a
 * decline, moves from a folder and from a disk image, and failures to copy, remove or relaunch.
 */
#include "FakeApplicationBundle.h"
#include "QtPrinters.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include "system/ApplicationMover.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

// Where every move installs: the tests expect the new copy here, not in the user's own
// Applications folder.
const QString kDestination = QStringLiteral("/Applications/Kiv.app");
const QString kDownloads = QStringLiteral("/Users/ann/Downloads/Kiv.app");
// The offer's text for a writable folder. kOfferImageText is the one for a disk image.
const QString kOfferDefaultText =
    QStringLiteral("Keeping Kiv in your Applications folder lets it update itself cleanly and stay put.");
const QString kOfferImageText = QStringLiteral(
    "Kiv is running from a disk image. Moving it to Applications lets it update itself cleanly and lets you eject the "
    "image.");

class ApplicationMoverTest : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<ApplicationBundle>> sharedApplicationBundle;

    void SetUp() override
    {
        // Defaults are reset first, so no decline stored by an earlier test suppresses the offer.
        TestSupport::resetDefaults();
        bundle = std::make_shared<FakeApplicationBundle>();
        // The user's own Applications folder also counts as a place the app belongs, as the first
        // test's cases show. A volume marked writable makes the path alone decide.
        bundle->userApplications = QStringLiteral("/Users/ann/Applications");
        bundle->readOnlyVolume = false;
        sharedApplicationBundle.emplace(bundle);
    }

    void runFrom(const QString& path, const QString& content = QStringLiteral("new"))
    {
        // Points the bundle at path and gives that path a file. "new" against an installed "old"
        // tells which copy ended up at the destination.
        bundle->bundle = path;
        bundle->files.insert(path, content);
    }

    std::shared_ptr<FakeApplicationBundle> bundle;
};

}  // namespace

TEST_F(ApplicationMoverTest, NoOfferWhereTheAppAlreadyBelongsOrWasDeclined)
{
    struct Case {
        std::optional<QString> path;
        bool declined;
    };
    // A missing bundle path, a path inside either Applications folder (a subfolder included), or a
    // stored decline each leave the journal empty: no activation, alert or file work.
    const QList<Case> cases = {
        {std::nullopt, false},  // an installed package: nothing to move
        {QStringLiteral("/Applications/Kiv.app"), false},
        {QStringLiteral("/Applications/Tools/Kiv.app"), false},
        {QStringLiteral("/Users/ann/Applications/Kiv.app"), false},
        {kDownloads, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.value_or(QStringLiteral("<none>")).toStdString());
        bundle->bundle = c.path;
        bundle->journal.clear();
        UserDefaults::standard().setBool(ApplicationMover::declineKey, c.declined);
        EXPECT_FALSE(ApplicationMover::offerMoveToApplicationsIfNeeded());
        EXPECT_TRUE(bundle->journal.isEmpty()) << bundle->journal.join(QStringLiteral("; ")).toStdString();
    }
}

TEST_F(ApplicationMoverTest, AFolderThatOnlyStartsLikeTheApplicationsFolderGetsTheOffer)
{
    // Each path shares a prefix with an Applications folder without being in one, and each must
    // still get exactly one alert.
    for (const QString& path : {QStringLiteral("/Users/ann/ApplicationsOld/Kiv.app"), QStringLiteral("/ApplicationsX/Kiv.app")}) {
        runFrom(path);
        bundle->alerts.clear();
        // Answer 1 declines, so the call returns false without moving. The decline it stores is
        // cleared before the next path.
        bundle->answers = {1};
        EXPECT_FALSE(ApplicationMover::offerMoveToApplicationsIfNeeded());
        ASSERT_EQ(bundle->alerts.size(), 1) << path.toStdString();
        UserDefaults::standard().setBool(ApplicationMover::declineKey, false);
    }
}

TEST_F(ApplicationMoverTest, MoveFromDownloadsInstallsRemovesTheSourceAndRelaunches)
{
    runFrom(kDownloads);
    bundle->files.insert(kDestination, QStringLiteral("old"));

    EXPECT_TRUE(ApplicationMover::offerMoveToApplicationsIfNeeded());
    ASSERT_EQ(bundle->alerts.size(), 1);
    const AlertSpec& offer = bundle->alerts.first();
    EXPECT_EQ(offer.style, AlertSpec::Style::informational);
    EXPECT_EQ(offer.message, QStringLiteral("Move Kiv to your Applications folder?"));
    EXPECT_EQ(offer.informativeText, kOfferDefaultText);
    EXPECT_EQ(offer.buttons, (QStringList{QStringLiteral("Move to Applications Folder"), QStringLiteral("Don't Move")}));

    // The existing "old" copy at the destination gives way to the running "new" one.
    EXPECT_EQ(bundle->files.value(kDestination), QStringLiteral("new")) << "the older copy is replaced";
    EXPECT_FALSE(bundle->files.contains(kDownloads));
    // Only the destination is left: the source is gone, and so is any intermediate copy.
    EXPECT_EQ(bundle->files.size(), 1) << "no staging copy is left";
    // The app comes to the front before asking; the new copy starts before this one ends.
    EXPECT_EQ(bundle->journal.first(), QStringLiteral("activate"));
    // The last two journal entries, in order: open the destination, then terminate.
    EXPECT_EQ(bundle->journal.mid(bundle->journal.size() - 2),
              (QStringList{QStringLiteral("open ") + kDestination, QStringLiteral("terminate")}));
}

TEST_F(ApplicationMoverTest, MoveFromADiskImageLeavesTheImageAlone)
{
    const QString image = QStringLiteral("/Volumes/Kiv/Kiv.app");
    // Once with the volume reported read-only, once with it unknown. Either way the image text is
    // shown and the copy on the image stays.
    for (std::optional<bool> readOnly : {std::optional<bool>(true), std::optional<bool>()}) {
        SCOPED_TRACE(readOnly ? "volume says read-only" : "volume unknown, path decides");
        // Files and alerts are cleared each round, so the second run does not find the first run's
        // copy at the destination.
        bundle->files.clear();
        bundle->alerts.clear();
        bundle->readOnlyVolume = readOnly;
        runFrom(image);
        EXPECT_TRUE(ApplicationMover::offerMoveToApplicationsIfNeeded());
        ASSERT_EQ(bundle->alerts.size(), 1);
        EXPECT_EQ(bundle->alerts.first().informativeText, kOfferImageText);
        EXPECT_TRUE(bundle->files.contains(image));
        EXPECT_EQ(bundle->files.value(kDestination), QStringLiteral("new"));
    }
}

TEST_F(ApplicationMoverTest, DontMoveIsRemembered)
{
    runFrom(kDownloads);
    // 1 picks the second button, "Don't Move".
    bundle->answers = {1};
    EXPECT_FALSE(ApplicationMover::offerMoveToApplicationsIfNeeded());
    EXPECT_TRUE(UserDefaults::standard().boolForKey(ApplicationMover::declineKey));
    EXPECT_FALSE(bundle->files.contains(kDestination));

    // With the decline stored, a second call does nothing at all, not even bring the app to the
    // front.
    bundle->journal.clear();
    EXPECT_FALSE(ApplicationMover::offerMoveToApplicationsIfNeeded());
    EXPECT_TRUE(bundle->journal.isEmpty());
}

TEST_F(ApplicationMoverTest, FailedCopyKeepsTheInstalledCopyAndOffersAgainNextTime)
{
    runFrom(kDownloads);
    bundle->files.insert(kDestination, QStringLiteral("old"));
    // The fake's copy fails with this reason, which the warning shows in brackets under its
    // advice.
    bundle->copyFailure = QStringLiteral("The disk is full.");

    EXPECT_FALSE(ApplicationMover::offerMoveToApplicationsIfNeeded());
    // Two alerts: the offer, then the failure warning.
    ASSERT_EQ(bundle->alerts.size(), 2);
    const AlertSpec& failure = bundle->alerts.at(1);
    EXPECT_EQ(failure.style, AlertSpec::Style::warning);
    EXPECT_EQ(failure.message, QStringLiteral("Couldn't move Kiv automatically"));
    EXPECT_EQ(failure.informativeText,
              QStringLiteral("Please drag Kiv into your Applications folder yourself.\n\n(The disk is full.)"));
    EXPECT_EQ(failure.buttons, QStringList{QStringLiteral("OK")});

    EXPECT_EQ(bundle->files.value(kDestination), QStringLiteral("old"));
    EXPECT_EQ(bundle->files.value(kDownloads), QStringLiteral("new"));
    EXPECT_EQ(bundle->files.size(), 2);
    EXPECT_FALSE(bundle->journal.contains(QStringLiteral("terminate")));
    // A failed move is not a decline, so the next call offers again, as the end of this test
    // checks.
    EXPECT_FALSE(UserDefaults::standard().boolForKey(ApplicationMover::declineKey));

    bundle->copyFailure.reset();
    bundle->alerts.clear();
    EXPECT_TRUE(ApplicationMover::offerMoveToApplicationsIfNeeded());
    EXPECT_EQ(bundle->alerts.size(), 1);
}

TEST_F(ApplicationMoverTest, OldCopyThatCannotBeRemovedEndsTheMove)
{
    runFrom(kDownloads);
    bundle->files.insert(kDestination, QStringLiteral("old"));
    // The old copy at the destination cannot be removed, so the move stops with a warning naming
    // that path. The source and the old copy remain; the staging copy does not.
    bundle->failRemoving.insert(kDestination);
    EXPECT_FALSE(ApplicationMover::offerMoveToApplicationsIfNeeded());
    ASSERT_EQ(bundle->alerts.size(), 2);
    EXPECT_TRUE(bundle->alerts.at(1).informativeText.contains(kDestination));
    EXPECT_EQ(bundle->files.value(kDestination), QStringLiteral("old"));
    EXPECT_EQ(bundle->files.size(), 2) << "the staging copy is cleaned up";
}

TEST_F(ApplicationMoverTest, SourceThatCannotBeRemovedStillCountsAsMoved)
{
    runFrom(kDownloads);
    // The source stays behind, but the new copy is installed, so the call still returns true and
    // no warning follows the offer.
    bundle->failRemoving.insert(kDownloads);
    EXPECT_TRUE(ApplicationMover::offerMoveToApplicationsIfNeeded());
    EXPECT_EQ(bundle->alerts.size(), 1);
    EXPECT_EQ(bundle->files.value(kDestination), QStringLiteral("new"));
}

TEST_F(ApplicationMoverTest, CopyThatCannotStartLetsThisOneCarryOn)
{
    runFrom(kDownloads);
    // The moved copy is in place but cannot be launched: this process keeps running, the call
    // returns false, and the reason is logged.
    bundle->launchSucceeds = false;
    TestSupport::LogCapture log;
    EXPECT_FALSE(ApplicationMover::offerMoveToApplicationsIfNeeded());
    EXPECT_FALSE(bundle->journal.contains(QStringLiteral("terminate")));
    EXPECT_EQ(bundle->files.value(kDestination), QStringLiteral("new"));
    EXPECT_TRUE(log.contains(QStringLiteral("could not start the moved copy")));
}

TEST(ApplicationMoverLinux, NullBundleHasNothingToMove)
{
    // A null shared bundle has no bundle path, so there is nothing to offer.
    const TestSupport::ScopedShared<ApplicationBundle> none{nullptr};
    TestSupport::resetDefaults();
    EXPECT_FALSE(ApplicationBundle::shared().bundlePath().has_value());
    EXPECT_FALSE(ApplicationMover::offerMoveToApplicationsIfNeeded());
    // contains rather than boolForKey: the key must be absent, not merely false.
    EXPECT_FALSE(UserDefaults::standard().contains(ApplicationMover::declineKey));
}
