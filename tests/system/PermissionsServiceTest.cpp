/*
 * Exercises PermissionsService against fake audio devices, notifications and settings, plus an
 * accessibility probe hook, all installed through the fixture. The fakes log each prompt into one
 * shared Journal, so tests can check both what was asked and in what order. The tests cover how
 * platform statuses map to PermissionState, that refreshes read without asking and notify only on
 * change, and that requestMicrophone asks only an undecided microphone and otherwise opens its
 * settings pane. They also check that launch asks only what is undecided and leaves accessibility
 * to requestAccessibility, that probes run on the main thread, and that a task outliving its
 * service ends with OwnerDestroyed.
 */
#include "FakeAudioDevices.h"
#include "FakeNotifications.h"
#include "FakeSystemSettings.h"
#include "QtPrinters.h"
#include "ScopedHook.h"
#include "TaskOutcome.h"
#include "core/Lifetime.h"
#include "system/PermissionsService.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace {

// One journal for every fake, so a test can check the order in which the user is asked.
struct Journal {
    // Serialises appends, which may come from more than one thread.
    std::mutex mutex;
    QStringList events;
    void add(const QString& event)
    {
        std::lock_guard lock(mutex);
        events << event;
    }
};

class AskingAudioDevices : public FakeAudioDevices {
public:
    explicit AskingAudioDevices(Journal& journal)
        : m_journal(journal)
    {
    }
    // Logs the ask, then switches the stored authorization to the prepared answer before
    // delegating, so a later read sees the user's reply. The requests counter the tests read lives
    // in the base.
    bool requestMicrophoneAccess() override
    {
        m_journal.add(QStringLiteral("microphone"));
        authorization = answer;
        return FakeAudioDevices::requestMicrophoneAccess();
    }
    // The reply a prompt gives. It defaults to granting.
    MicrophoneAuthorization answer = MicrophoneAuthorization::authorized;

private:
    Journal& m_journal;
};

class AskingNotifications : public FakeNotifications {
public:
    explicit AskingNotifications(Journal& journal)
        : m_journal(journal)
    {
    }
    // Only logs the ask; the reply comes from the base's answerToRequest.
    bool requestAuthorization() override
    {
        m_journal.add(QStringLiteral("notifications"));
        return FakeNotifications::requestAuthorization();
    }

private:
    Journal& m_journal;
};

class PermissionsServiceTest : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<AudioDevices>> sharedAudioDevices;
    std::optional<TestSupport::ScopedShared<Notifications>> sharedNotifications;
    std::optional<TestSupport::ScopedShared<SystemSettings>> sharedSystemSettings;
    std::optional<TestSupport::ScopedHook<PermissionsService::AccessibilityProbe>> accessibilityProbe;

    void SetUp() override
    {
        audio = std::make_shared<AskingAudioDevices>(journal);
        notifications = std::make_shared<AskingNotifications>(journal);
        settings = std::make_shared<FakeSystemSettings>();
        sharedAudioDevices.emplace(audio);
        sharedNotifications.emplace(notifications);
        sharedSystemSettings.emplace(settings);
        // The lambdas capture this, so each probe reads `trusted` at call time, and each prompt
        // logs "accessibility".
        accessibilityProbe.emplace(&PermissionsService::setAccessibilityProbe,
            PermissionsService::AccessibilityProbe{[this] { return trusted; }, [this] { journal.add(QStringLiteral("accessibility")); }});
    }

    Journal journal;
    bool trusted = false;
    std::shared_ptr<AskingAudioDevices> audio;
    std::shared_ptr<AskingNotifications> notifications;
    std::shared_ptr<FakeSystemSettings> settings;
};

}  // namespace

TEST(PermissionState, MapsThePlatformStatuses)
{
    EXPECT_EQ(permissionState(MicrophoneAuthorization::authorized), PermissionState::granted);
    EXPECT_EQ(permissionState(MicrophoneAuthorization::restricted), PermissionState::denied);
    EXPECT_EQ(permissionState(MicrophoneAuthorization::denied), PermissionState::denied);
    EXPECT_EQ(permissionState(MicrophoneAuthorization::notDetermined), PermissionState::notDetermined);
    // An out-of-range value falls to notDetermined. Restricted counts as denied, and provisional
    // and ephemeral count as granted.
    EXPECT_EQ(permissionState(static_cast<MicrophoneAuthorization>(42)), PermissionState::notDetermined);

    EXPECT_EQ(permissionState(NotificationAuthorization::authorized), PermissionState::granted);
    EXPECT_EQ(permissionState(NotificationAuthorization::provisional), PermissionState::granted);
    EXPECT_EQ(permissionState(NotificationAuthorization::ephemeral), PermissionState::granted);
    EXPECT_EQ(permissionState(NotificationAuthorization::denied), PermissionState::denied);
    EXPECT_EQ(permissionState(NotificationAuthorization::notDetermined), PermissionState::notDetermined);
    EXPECT_EQ(permissionState(static_cast<NotificationAuthorization>(42)), PermissionState::notDetermined);
}

TEST_F(PermissionsServiceTest, BeforeTheFirstRefreshOnlyAccessibilityIsKnown)
{
    trusted = true;
    audio->authorization = MicrophoneAuthorization::denied;
    notifications->authorization = NotificationAuthorization::authorized;
    // Construction reads only accessibility, so the denied microphone and granted notifications
    // stay notDetermined until the refresh.
    PermissionsService service;
    EXPECT_TRUE(service.accessibility());
    EXPECT_EQ(service.microphone(), PermissionState::notDetermined);
    EXPECT_EQ(service.notifications(), PermissionState::notDetermined);

    QCoro::waitFor(service.refresh());
    EXPECT_EQ(service.microphone(), PermissionState::denied);
    EXPECT_EQ(service.notifications(), PermissionState::granted);

    trusted = false;
    notifications->authorization = NotificationAuthorization::provisional;
    // The second refresh sees the probe turned false and the provisional status mapped to granted.
    QCoro::waitFor(service.refresh());
    EXPECT_FALSE(service.accessibility());
    EXPECT_EQ(service.notifications(), PermissionState::granted);
    EXPECT_TRUE(journal.events.isEmpty()) << "a refresh never asks";
}

TEST_F(PermissionsServiceTest, PropertiesNotifyOnlyOnChange)
{
    PermissionsService service;
    QSignalSpy accessibility(&service, &PermissionsService::accessibilityChanged);
    QSignalSpy microphone(&service, &PermissionsService::microphoneChanged);
    QSignalSpy notified(&service, &PermissionsService::notificationsChanged);

    // These match the initial state (false, notDetermined, notDetermined), so no signal fires.
    service.setAccessibility(false);
    service.setMicrophone(PermissionState::notDetermined);
    service.setNotifications(PermissionState::notDetermined);
    EXPECT_EQ(accessibility.count() + microphone.count() + notified.count(), 0);

    service.setAccessibility(true);
    service.setMicrophone(PermissionState::granted);
    service.setMicrophone(PermissionState::granted);
    service.setNotifications(PermissionState::denied);
    EXPECT_EQ(accessibility.count(), 1);
    EXPECT_EQ(microphone.count(), 1);
    ASSERT_EQ(notified.count(), 1);
    // The signal carries the new value as its first argument.
    EXPECT_EQ(notified.at(0).at(0).value<PermissionState>(), PermissionState::denied);

    // A refresh that reads the same values again stays silent.
    trusted = true;
    audio->authorization = MicrophoneAuthorization::authorized;
    notifications->authorization = NotificationAuthorization::denied;
    QCoro::waitFor(service.refresh());
    // The refresh reads true, granted and denied, the values already set. The counts stay at one
    // each, three in all.
    EXPECT_EQ(accessibility.count() + microphone.count() + notified.count(), 3);
}

TEST_F(PermissionsServiceTest, AnsweredMicrophoneQuestionOpensTheSettingsInsteadOfAsking)
{
    for (auto status : {MicrophoneAuthorization::authorized, MicrophoneAuthorization::denied,
                        MicrophoneAuthorization::restricted}) {
        SCOPED_TRACE(int(status));
        // The fakes live across iterations, so their records are reset for each status.
        settings->opened.clear();
        audio->requests = 0;
        audio->authorization = status;
        notifications->authorization = NotificationAuthorization::denied;
        trusted = true;
        PermissionsService service;
        QCoro::waitFor(service.requestMicrophone());
        // A decided microphone is never prompted again; the microphone settings pane opens once
        // instead.
        EXPECT_EQ(audio->requests, 0);
        EXPECT_EQ(settings->opened, QList<SettingsPane>{SettingsPane::microphone});
        // Then everything is read again.
        EXPECT_EQ(service.microphone(), permissionState(status));
        EXPECT_EQ(service.notifications(), PermissionState::denied);
    }
}

TEST_F(PermissionsServiceTest, UndecidedMicrophoneIsAskedAndOnlyItIsReadAgain)
{
    audio->authorization = MicrophoneAuthorization::notDetermined;
    audio->answer = MicrophoneAuthorization::denied;
    notifications->authorization = NotificationAuthorization::authorized;
    PermissionsService service;
    // Set after construction, so that a reread of accessibility would show up as true.
    trusted = true;

    QCoro::waitFor(service.requestMicrophone());
    EXPECT_EQ(audio->requests, 1);
    EXPECT_TRUE(settings->opened.isEmpty());
    EXPECT_EQ(service.microphone(), PermissionState::denied);
    // Only the microphone is reread: accessibility keeps its false from construction, and
    // notifications stay notDetermined though the fake says authorized.
    EXPECT_FALSE(service.accessibility());
    EXPECT_EQ(service.notifications(), PermissionState::notDetermined);
}

// Turning accessibility on turns it on for the whole desktop: the launch only reads it, and the
// user's Grant is what asks.
TEST_F(PermissionsServiceTest, FirstLaunchAsksMicrophoneThenNotificationsAndAccessibilityWaitsForGrant)
{
    audio->authorization = MicrophoneAuthorization::notDetermined;
    notifications->authorization = NotificationAuthorization::notDetermined;
    notifications->answerToRequest = NotificationAuthorization::ephemeral;
    PermissionsService service;

    // The microphone reply defaults to authorized, and the notifications reply is ephemeral, which
    // maps to granted.
    QCoro::waitFor(service.requestMissingOnBoot());
    EXPECT_EQ(journal.events, (QStringList{QStringLiteral("microphone"), QStringLiteral("notifications")}));
    EXPECT_EQ(service.microphone(), PermissionState::granted);
    EXPECT_EQ(service.notifications(), PermissionState::granted);
    EXPECT_FALSE(service.accessibility());

    // Static, and it only triggers the probe's prompt; the service's value changes only at a later
    // refresh.
    PermissionsService::requestAccessibility();
    // This skips the two launch asks.
    EXPECT_EQ(journal.events.mid(2), QStringList{QStringLiteral("accessibility")});
    EXPECT_FALSE(service.accessibility()) << "the prompt's answer is read at the next refresh";
}

TEST_F(PermissionsServiceTest, LaunchAsksOnlyWhatIsUndecided)
{
    struct Case {
        bool trusted;
        MicrophoneAuthorization microphone;
        NotificationAuthorization notifications;
        QStringList asked;
    };
    // Decided states are never asked. An untrusted accessibility is not asked at launch either;
    // only undecided notifications are.
    const QList<Case> cases = {
        {true, MicrophoneAuthorization::authorized, NotificationAuthorization::authorized, {}},
        {true, MicrophoneAuthorization::denied, NotificationAuthorization::denied, {}},
        {false, MicrophoneAuthorization::authorized, NotificationAuthorization::authorized, {}},
        {true, MicrophoneAuthorization::authorized, NotificationAuthorization::notDetermined, {QStringLiteral("notifications")}},
    };
    for (const Case& c : cases) {
        journal.events.clear();
        settings->opened.clear();
        trusted = c.trusted;
        audio->authorization = c.microphone;
        notifications->authorization = c.notifications;
        PermissionsService service;
        QCoro::waitFor(service.requestMissingOnBoot());
        EXPECT_EQ(journal.events, c.asked);
        EXPECT_TRUE(settings->opened.isEmpty()) << "nothing opens a settings page at launch";
    }
}

TEST_F(PermissionsServiceTest, NotificationStateReadsTheCurrentAuthorisation)
{
    notifications->authorization = NotificationAuthorization::denied;
    // Each call reads the fake anew.
    EXPECT_EQ(QCoro::waitFor(PermissionsService::notificationState()), PermissionState::denied);
    notifications->authorization = NotificationAuthorization::authorized;
    EXPECT_EQ(QCoro::waitFor(PermissionsService::notificationState()), PermissionState::granted);
}

TEST_F(PermissionsServiceTest, AccessibilityIsProbedOnTheMainThreadOnly)
{
    QList<QThread*> probedOn;
    // This replaces the fixture's probe for this test and records the thread of every call.
    PermissionsService::setAccessibilityProbe({[&probedOn] {
                                                   probedOn << QThread::currentThread();
                                                   return false;
                                               },
                                               [&probedOn] { probedOn << QThread::currentThread(); }});
    // Undecided, so the launch has something to ask and takes its asynchronous path.
    audio->authorization = MicrophoneAuthorization::notDetermined;
    PermissionsService service;
    QCoro::waitFor(service.requestMissingOnBoot());
    PermissionsService::requestAccessibility();
    ASSERT_GE(probedOn.size(), 3);  // creation, refresh, Grant's prompt
    for (QThread* thread : probedOn)
        EXPECT_EQ(thread, QCoreApplication::instance()->thread());
}

// The sound server answers only when the test lets it, on the pool thread that asked.
class SlowAudioDevices : public FakeAudioDevices {
public:
    // Signals that the read began, then blocks on the pool thread until the test releases
    // `answer`. Both semaphores start at zero.
    MicrophoneAuthorization microphoneAuthorization() override
    {
        asked.release();
        answer.acquire();
        return FakeAudioDevices::microphoneAuthorization();
    }
    QSemaphore asked;
    QSemaphore answer;
};

// A window that asked for the permissions may close, and its service go, before the sound server
// answers; the answer must then find nothing to write into.
TEST_F(PermissionsServiceTest, AServiceDestroyedWhileItAsksIsLeftAlone)
{
    // Each of the three operations reaches a microphone read.
    const std::vector<std::pair<const char*, std::function<QCoro::Task<>(PermissionsService&)>>> operations {
        {"refresh", [](PermissionsService& s) { return s.refresh(); }},
        {"requestMicrophone", [](PermissionsService& s) { return s.requestMicrophone(); }},
        {"requestMissingOnBoot", [](PermissionsService& s) { return s.requestMissingOnBoot(); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        auto slow = std::make_shared<SlowAudioDevices>();
        // Installs the slow fake in place of the fixture's for this iteration only.
        AudioDevices::setShared(slow);
        auto service = std::make_unique<PermissionsService>();
        QCoro::Task<> task = operation(*service);
        // Waits until the read is blocked, so the service is destroyed while the read is still
        // under way.
        ASSERT_TRUE(slow->asked.tryAcquire(1, 10000));
        service.reset();
        // Many permits, so any further read in the same task passes without blocking.
        slow->answer.release(100);
        // qWaitFor runs the event loop, which lets the task's continuation resume and end.
        ASSERT_TRUE(QTest::qWaitFor([&] { return task.isReady(); }, 10000));
        // The task ends with OwnerDestroyed instead of writing into the destroyed service.
        EXPECT_TRUE(endedWith<OwnerDestroyed>(task));
    }
}
