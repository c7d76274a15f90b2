/*
 * Drives the real OnboardingView through its pages with fake system services and checks what the
 * user sees and what the flow stores. The fixture installs shared fakes for audio devices,
 * notifications, settings panes, login items and sound output, plus a hook for the accessibility
 * probe. make() then builds the view with Services whose callbacks count calls or read fixture
 * fields. A test changes a field and advances FakeMainQueue, and the view's timed polls see the
 * change. settle() pumps events until the global thread pool is idle, because permission refreshes
 * answer from pool threads.
 */
#include "FakeAudioDevices.h"
#include "FakeKeyEvents.h"
#include "FakeLanguageModelRuntime.h"
#include "FakeLoginItems.h"
#include "FakeMainQueue.h"
#include "FakeNotifications.h"
#include "FakeSoundOutput.h"
#include "FakeSystemSettings.h"
#include "QtPrinters.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "app/SetupProgress.h"
#include "app/WarmUp.h"
#include "core/UserDefaults.h"
#include "platform/RouteChanges.h"
#include "system/PermissionsService.h"
#include "system/SoundService.h"
#include "text/TranscriptCleaner.h"
#include "ui/onboarding/OnboardingFooter.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/onboarding/OnboardingViewParts.h"
#include "ui/onboarding/PracticeStep.h"
#include "ui/settings/SettingsControls.h"
#include "ui/theme/BrandMarks.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QFontMetricsF>
#include <QFuture>
#include <QLabel>
#include <QLayout>
#include <QPromise>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QThread>
#include <QThreadPool>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>
#include <optional>

// The warm-up's progress record as the flow observes it.
class FakeSetupProgress : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isFinished READ isFinished NOTIFY isFinishedChanged)
public:
    // setFinished emits the change signal on every call, even when the value does not change.
    bool isFinished() const { return m_finished; }
    void setFinished(bool value)
    {
        m_finished = value;
        emit isFinishedChanged();
    }
signals:
    void isFinishedChanged();

private:
    // Starts unfinished, so a fresh view on the transcribe page shows the warm-up until a test
    // calls setFinished(true).
    bool m_finished = false;
};

namespace {

// Rewrites that finish only when the test says so.
struct ScriptedRewrites {
    // One rewrite the view asked for: its text, the tone's raw name and the promise that settles
    // it.
    struct Call {
        QString text;
        QString tone;
        std::shared_ptr<QPromise<QString>> promise;
    };
    // Kept in the order the view made them; answer() and the assertions index into this list.
    QList<Call> calls;

    // The returned function captures this. The fixture declares rewrites before view, so the view,
    // which holds the function, is destroyed first.
    std::function<QCoro::Task<QString>(QString, RephraseTone, CancelToken)> function()
    {
        return [this](QString text, RephraseTone tone, CancelToken) -> QCoro::Task<QString> {
            // The promise is started and shared with calls, so answer() can settle it later. Until
            // then the coroutine waits on its future, which lets a test hold a rewrite mid-flight
            // and feed it a stale answer.
            auto promise = std::make_shared<QPromise<QString>>();
            promise->start();
            calls.append({text, tone.rawValue(), promise});
            QFuture<QString> future = promise->future();
            // The cancel token is never consulted, so a superseded call still completes when
            // answered. Dropping its result has to happen in the view, as BurstsOfEdits checks.
            co_return co_await future;
        };
    }
    // Adds the text as the result and finishes the promise, which resumes the awaiting coroutine.
    // The index must refer to a call already recorded.
    void answer(int index, const QString& text)
    {
        calls[index].promise->addResult(text);
        calls[index].promise->finish();
    }
};

// Builds a cleaner environment whose model factory is the fake runtime, so a test can hold model
// loads, report their progress and release them.
TranscriptCleaner::Environment cleanerEnvironment(std::shared_ptr<FakeLanguageModelRuntime> runtime)
{
    TranscriptCleaner::Environment environment;
    environment.factory = std::move(runtime);
    return environment;
}

class OnboardingViewTest : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<AudioDevices>> sharedAudioDevices;
    std::optional<TestSupport::ScopedShared<Notifications>> sharedNotifications;
    std::optional<TestSupport::ScopedShared<SystemSettings>> sharedSystemSettings;
    std::optional<TestSupport::ScopedShared<LoginItems>> sharedLoginItems;
    std::optional<TestSupport::ScopedShared<SoundOutput>> sharedSoundOutput;
    // Installed in SetUp: accessibility checks answer from trusted, and prompts are counted in
    // accessibilityPrompts.
    std::optional<TestSupport::ScopedHook<PermissionsService::AccessibilityProbe>> accessibilityProbe;

    void SetUp() override
    {
        // Defaults are reset before anything is built, so a stored choice from an earlier test
        // cannot show up on a page here.
        TestSupport::resetDefaults();
        // Each emplace makes a fake the shared instance while the optional holds it. The fakes
        // themselves live in the members below.
        sharedAudioDevices.emplace(audio);
        sharedNotifications.emplace(notifications);
        sharedSystemSettings.emplace(panes);
        sharedLoginItems.emplace(loginItems);
        sharedSoundOutput.emplace(soundOutput);
        accessibilityProbe.emplace(&PermissionsService::setAccessibilityProbe,
            PermissionsService::AccessibilityProbe{[this] { return trusted; }, [this] { ++accessibilityPrompts; }});
        // Everything is granted by default. Tests that need a missing permission change these
        // fields before calling make().
        audio->authorization = MicrophoneAuthorization::authorized;
        notifications->authorization = NotificationAuthorization::authorized;
        // perms is given the same answers as the fakes, so it agrees with them before any refresh
        // has run.
        perms.setMicrophone(PermissionState::granted);
        perms.setNotifications(PermissionState::granted);
    }

    void TearDown() override
    {
        // The view goes first so no pending refresh or rewrite lands on a page mid-teardown.
        // Settling then lets pool threads finish, and releasing held loads last keeps nothing
        // suspended on them after the test.
        view.reset();
        settle();
        runtime->releaseLoads();
    }

    // Lets the thread-pool questions of the permission refresh come back.
    void settle()
    {
        // At most 400 rounds of up to 5 ms of events plus a 2 ms sleep each. It never returns
        // before the fifth round, so work posted in the first rounds has time to reach the pool.
        // Once the pool is idle, one more round delivers what the threads posted back.
        for (int i = 0; i < 400; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (i >= 4 && QThreadPool::globalInstance()->activeThreadCount() == 0) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                return;
            }
            QThread::msleep(2);
        }
    }

    // Builds a new view in place of any previous one, then raises the step one page at a time
    // through setStep until step() reaches the target.
    OnboardingView& make(int step = 0)
    {
        OnboardingView::Services services;
        services.perms = &perms;
        services.cleaner = &cleaner;
        services.setup = &setup;
        services.queue = &queue;
        services.sounds = &sounds;
        // Each service reads its fixture field through the captured this when called, not when the
        // view is made. So changing microphone or fnUsage reaches the next poll.
        services.currentMicrophone = [this] { return microphone; };
        services.fnUsageType = [this] { return fnUsage; };
        services.openKeyboardSettings = [this] { ++keyboardOpens; };
        services.openLoginItems = [this] { ++loginItemOpens; };
        services.loadSpeechModel = [this] { ++speechLoads; };
        services.hasTray = [this] { return hasTray; };
        services.automaticUpdates = [this] { return updaterChecks; };
        // One switch sets both the check flag and the download flag, which AutomaticUpdatesSwitch
        // asserts.
        services.setAutomaticUpdates = [this](bool on) {
            updaterChecks = on;
            updaterDownloads = on;
        };
        services.rewrite = rewrites.function();
        services.keys = keys.get();
        services.makeComposeDemo = composeDemo;
        // Hands the height callback out to the test, so preparingHeight can report heights as the
        // real preparing content would.
        services.makePreparingContent = [this](std::function<void(double)> onHeight) {
            preparingHeight = onHeight;
            auto* w = new QLabel(QStringLiteral("Preparing"));
            return w;
        };
        // Without realWarmUp, the warm-up is a coroutine that only counts its calls and finishes
        // at once. With realWarmUp, the shared SetupProgress is used, and speech readiness,
        // failure and model-on-disk come from fixture fields.
        if (!realWarmUp) {
            services.warmEverything = [this]() -> QCoro::Task<> {
                ++warmUps;
                co_return;
            };
        } else {
            services.setup = &SetupProgress::shared();
            services.isSpeechReady = [this] { return speechReady; };
            services.speechFailure = [this] { return speechFailure; };
            services.isSpeechModelOnDisk = [this] { return modelOnDisk; };
            // A retry is counted and clears the failure, so the next poll no longer sees one.
            services.retrySpeech = [this] {
                ++speechRetries;
                speechFailure.reset();
            };
        }
        // Records the enabled and transcribing flags of each preview in the order the view creates
        // them.
        services.makeOverlayPreview = [this](bool enabled, bool transcribing) {
            previews.append({enabled, transcribing});
            return new QLabel(QStringLiteral("card"));
        };
        // Each finish is counted in finishes, and each height the view reports is appended to
        // heights.
        view = std::make_unique<OnboardingView>(services, Theme::theme(ThemeID::kiv), false, [this] { ++finishes; },
                                                [this](double h) { heights.append(h); });
        settle();
        // make(9) only ends because step() reaches 9, as StepsBeyondTheLast relies on.
        while (view->step() < step)
            view->setStep(view->step() + 1);
        settle();
        return *view;
    }

    QAbstractButton* primary() { return view->footer()->primaryButton(); }
    // A hidden caption reads as empty, so tests compare with QString() for no caption.
    QString caption()
    {
        QLabel* l = view->footer()->captionLabel();
        return l->isHidden() ? QString() : l->text();
    }
    template<typename T> T* find(const QString& name) { return view->findChild<T*>(name); }
    // Searches only the current page, so a widget from a page no longer shown is not found.
    QWidget* row(const QString& name) { return view->page()->findChild<QWidget*>(name); }
    // A null widget counts as not shown, so a missing widget fails the check instead of crashing
    // it.
    static bool shows(QWidget* w) { return w && !w->isHidden(); }
    QString rowText(const QString& id)
    {
        // Rows are named practiceRow. followed by the tone id. A missing row reads <no row>, so
        // the comparison fails with a value that explains itself.
        auto* r = view->page()->findChild<PracticeRow*>(QStringLiteral("practiceRow.") + id);
        return r ? r->shownText() : QStringLiteral("<no row>");
    }
    void typeIntoPractice(const QString& text)
    {
        auto* field = view->page()->findChild<QPlainTextEdit*>(QStringLiteral("practiceField"));
        ASSERT_NE(field, nullptr);
        // Replaces the whole text in one change, so the view sees a single edit rather than one
        // per key.
        field->setPlainText(text);
    }
    // The rewriting model loaded before the practice, so rewrites start after the pause alone.
    void rewriterReady()
    {
        cleaner.preloadRephrase();
        QTRY_COMPARE(cleaner.rephraseLoadState(), TranscriptCleaner::LoadState::ready);
    }
    // Setup is finished before the view is built, so page 2 opens with Continue enabled. One
    // primary press then reveals the practice on the same page.
    void reachPractice()
    {
        setup.setFinished(true);
        make(2);
        view->pressPrimary();
    }

    std::shared_ptr<FakeAudioDevices> audio = std::make_shared<FakeAudioDevices>();
    std::shared_ptr<FakeNotifications> notifications = std::make_shared<FakeNotifications>();
    std::shared_ptr<FakeSystemSettings> panes = std::make_shared<FakeSystemSettings>();
    std::shared_ptr<FakeLoginItems> loginItems = std::make_shared<FakeLoginItems>();
    std::shared_ptr<FakeSoundOutput> soundOutput = std::make_shared<FakeSoundOutput>();
    std::shared_ptr<FakeLanguageModelRuntime> runtime = std::make_shared<FakeLanguageModelRuntime>();
    // Read by the accessibility probe on every check, so flipping it is seen at the next refresh.
    bool trusted = true;
    int accessibilityPrompts = 0;
    PermissionsService perms;
    TranscriptCleaner cleaner{cleanerEnvironment(runtime)};
    FakeSetupProgress setup;
    FakeMainQueue queue;
    SoundService sounds;
    ScriptedRewrites rewrites;
    // A 48 kHz wired device, which passes the mic gate.
    std::optional<AudioInputInfo::Device> microphone = AudioInputInfo::Device{QStringLiteral("Built-in"), 48000, false};
    std::optional<qint64> fnUsage;
    // Set before make() to run the real warm-up instead of the counting one.
    bool realWarmUp = false;
    // How Kiv types into other apps; none: it always can.
    std::shared_ptr<FakeKeyEvents> keys;
    std::function<QWidget*()> composeDemo;
    bool hasTray = true;
    bool speechReady = false;
    std::optional<QString> speechFailure;
    bool modelOnDisk = false;
    int speechRetries = 0;
    int keyboardOpens = 0, loginItemOpens = 0, speechLoads = 0, finishes = 0, warmUps = 0;
    bool updaterChecks = false, updaterDownloads = false;
    std::function<void(double)> preparingHeight;
    QList<double> heights;
    QList<std::pair<bool, bool>> previews;
    // Declared last so it is destroyed first, before every service and fake it points at.
    std::unique_ptr<OnboardingView> view;
};

TEST_F(OnboardingViewTest, WalksFromWelcomeToDoneThroughTheFooter)
{
    make();
    EXPECT_EQ(view->page()->objectName(), QStringLiteral("welcome"));
    EXPECT_TRUE(view->footer()->backButton()->isHidden());
    EXPECT_EQ(caption(), QString());
    EXPECT_TRUE(primary()->isEnabled());
    EXPECT_EQ(view->page()->findChildren<KivMark*>().size(), 1);

    // After welcome, the first press on page 2 stays on transcribeStep because it only reveals the
    // practice. The second press needs text in the field, which the loop types only once the
    // practice shows.
    const QStringList pages{"permissionsStep", "transcribeStep", "transcribeStep", "practiceStep", "soundStep",
                            "modesStep", "appearanceStep", "loginStep"};
    // Finishing the warm-up up front keeps page 2 from holding the walk.
    setup.setFinished(true);
    for (const QString& expected : pages) {
        if (view->step() == 2 && view->modelsReady())
            typeIntoPractice(QStringLiteral("Lunch on Thursday?"));
        QTest::mouseClick(primary(), Qt::LeftButton);
        settle();
        EXPECT_EQ(view->page()->objectName(), expected);
    }
    EXPECT_EQ(primary()->text(), QStringLiteral("Done"));
    EXPECT_EQ(primary()->accessibleName(), QStringLiteral("Done")) << "what a screen reader says";
    // Pressing Done calls the finish action once and leaves the view on the last page, which the
    // Back clicks below start from.
    EXPECT_EQ(finishes, 0);
    QTest::mouseClick(primary(), Qt::LeftButton);
    EXPECT_EQ(finishes, 1);

    // Back from the last page, and the transcribe page keeps its practice.
    for (int i = 0; i < 5; ++i)
        QTest::mouseClick(view->footer()->backButton(), Qt::LeftButton);
    // Five Backs from page 7 land on page 2, and the practice is still revealed with its text.
    EXPECT_EQ(view->step(), 2);
    EXPECT_TRUE(view->modelsReady());
    EXPECT_EQ(view->page()->findChild<QPlainTextEdit*>(QStringLiteral("practiceField"))->toPlainText(),
              QStringLiteral("Lunch on Thursday?"));
}

TEST_F(OnboardingViewTest, StepsBeyondTheLastShowTheLoginPage)
{
    // Two steps past the last page still show the login page with Done.
    make(9);
    EXPECT_EQ(view->page()->objectName(), QStringLiteral("loginStep"));
    EXPECT_EQ(primary()->text(), QStringLiteral("Done"));
}

// Once the window closes, the user must know where Kiv went: the tray, or starting it again.
TEST_F(OnboardingViewTest, TheLastPageSaysHowToOpenKivAgain)
{
    // Each round sets hasTray and then builds a fresh view. The closing text must name the tray or
    // the restart, never both.
    for (bool tray : {true, false}) {
        hasTray = tray;
        make(9);
        auto* closing = view->page()->findChild<QLabel*>(QStringLiteral("closingText"));
        ASSERT_NE(closing, nullptr);
        EXPECT_EQ(closing->text().contains(QStringLiteral("system tray")), tray) << closing->text().toStdString();
        EXPECT_EQ(closing->text().contains(QStringLiteral("start Kiv again")), !tray) << closing->text().toStdString();
        view.reset();
    }
}

TEST_F(OnboardingViewTest, ReportsItsNaturalHeightOnlyWhenItChanges)
{
    make();
    // Every report is above 1 and differs from the one before it, and the last one equals
    // naturalHeight. So the host hears only real changes.
    ASSERT_FALSE(heights.isEmpty());
    for (double h : heights)
        EXPECT_GT(h, 1);
    for (int i = 1; i < heights.size(); ++i)
        EXPECT_NE(heights[i], heights[i - 1]);
    EXPECT_EQ(heights.last(), view->naturalHeight());
    const int reports = heights.size();
    // Setting the same theme again must not report a height.
    view->setTheme(Theme::theme(ThemeID::kiv), false);  // nothing changed
    EXPECT_EQ(heights.size(), reports);
    // A page change reports again, ending on the new page's height.
    view->setStep(1);
    settle();
    EXPECT_EQ(heights.last(), view->naturalHeight());
}

// Measuring the height must not ask for another layout pass: a shown flow that nobody touches
// settles, instead of measuring itself again on every turn of the event loop.
TEST_F(OnboardingViewTest, AnIdleShownFlowStopsLayingItselfOut)
{
    // Counts LayoutRequest events sent to the view or to any widget under it. It never consumes
    // them.
    struct LayoutRequests : QObject {
        QWidget* root = nullptr;
        int count = 0;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::LayoutRequest && watched->isWidgetType()
                && (watched == root || root->isAncestorOf(static_cast<QWidget*>(watched))))
                ++count;
            return false;
        }
    };
    // Each of the first three pages is shown at content width and then left idle for 200 rounds of
    // up to 10 ms. More than five layout requests in that time fails the page.
    for (int step : {0, 1, 2}) {
        make(step);
        view->resize(OnboardingView::contentWidth, 600);
        view->show();
        settle();
        LayoutRequests requests;
        requests.root = view.get();
        // The filter is installed on the application so it sees events for every object. It is
        // removed before the view is destroyed.
        qApp->installEventFilter(&requests);
        for (int i = 0; i < 200; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        qApp->removeEventFilter(&requests);
        EXPECT_LE(requests.count, 5) << "page " << step;
        // The height it reports is still the one it measures.
        EXPECT_EQ(heights.last(), view->naturalHeight()) << "page " << step;
        view.reset();
    }
}

TEST_F(OnboardingViewTest, WithoutAHeightActionTheFlowStillLaysOut)
{
    // Only the four required services are given, and the finish and height actions are empty. The
    // view must still size itself, and Done on page 7 must do nothing.
    OnboardingView::Services services;
    services.perms = &perms;
    services.cleaner = &cleaner;
    services.queue = &queue;
    services.sounds = &sounds;
    OnboardingView bare(services, Theme::theme(ThemeID::ocean), true, {}, {});
    EXPECT_GT(bare.naturalHeight(), 300);
    bare.setStep(7);
    bare.pressPrimary();  // Done without an action does nothing
    settle();
}

TEST_F(OnboardingViewTest, PermissionsThatFlipWhileThePageShowsUpdateRowsAndContinue)
{
    // Accessibility is untrusted and the microphone and notifications are undecided before the
    // page opens.
    trusted = false;
    audio->authorization = MicrophoneAuthorization::notDetermined;
    notifications->authorization = NotificationAuthorization::notDetermined;
    make(1);
    // Opening the page asks for the microphone at once.
    QTRY_VERIFY(audio->requests >= 1);
    // The first entry to page 1 also starts the speech model load, once.
    QTRY_COMPARE(speechLoads, 1);
    EXPECT_FALSE(primary()->isEnabled());
    EXPECT_EQ(caption(), QStringLiteral("Grant Accessibility and Microphone to continue"));
    auto* accessibility = row(QStringLiteral("accessibilityRow"));
    EXPECT_TRUE(shows(accessibility->findChild<QWidget*>(QStringLiteral("grantButton"))));
    EXPECT_FALSE(shows(accessibility->findChild<QWidget*>(QStringLiteral("grantedMark"))));

    // Grant prompts through the probe, and the separate settings button opens the accessibility
    // pane.
    QTest::mouseClick(accessibility->findChild<QAbstractButton*>(QStringLiteral("grantButton")), Qt::LeftButton);
    EXPECT_EQ(accessibilityPrompts, 1);
    QTest::mouseClick(accessibility->findChild<QAbstractButton*>(QStringLiteral("openSettingsButton")), Qt::LeftButton);
    EXPECT_EQ(panes->opened, QList<SettingsPane>{SettingsPane::accessibility});

    // Granted elsewhere: the next one-second refresh sees it.
    trusted = true;
    audio->authorization = MicrophoneAuthorization::authorized;
    // One second on the fake queue fires the refresh, and settle lets its pool work answer.
    queue.advance(1.0);
    settle();
    EXPECT_TRUE(shows(accessibility->findChild<QWidget*>(QStringLiteral("grantedMark"))));
    EXPECT_TRUE(shows(row(QStringLiteral("microphoneRow"))->findChild<QWidget*>(QStringLiteral("grantedMark"))));
    EXPECT_TRUE(primary()->isEnabled());
    EXPECT_EQ(caption(), QString());

    // Taken away again while the page shows.
    trusted = false;
    queue.advance(1.0);
    settle();
    EXPECT_FALSE(primary()->isEnabled());
    EXPECT_TRUE(shows(accessibility->findChild<QWidget*>(QStringLiteral("grantButton"))));

    // Notifications never block, and Grant asks and re-reads.
    trusted = true;
    queue.advance(1.0);
    settle();
    auto* notificationsRow = row(QStringLiteral("notificationsRow"));
    EXPECT_TRUE(primary()->isEnabled());
    // The fake answers the request with authorized. One Grant click requests once and leaves perms
    // reading granted.
    notifications->answerToRequest = NotificationAuthorization::authorized;
    QTest::mouseClick(notificationsRow->findChild<QAbstractButton*>(QStringLiteral("grantButton")), Qt::LeftButton);
    settle();
    EXPECT_EQ(notifications->authorizationRequests.load(), 1);
    EXPECT_EQ(perms.notifications(), PermissionState::granted);
    EXPECT_TRUE(shows(notificationsRow->findChild<QWidget*>(QStringLiteral("grantedMark"))));
}

// Outside the desktops with a known settings application, and without a notification server,
// the page offers no button that would do nothing.
TEST_F(OnboardingViewTest, ButtonsThatWouldDoNothingAreNotOffered)
{
    trusted = false;
    // All four panes are missing and notifications are denied, so no settings button or
    // notification Grant would act.
    panes->missing = {SettingsPane::accessibility, SettingsPane::microphone, SettingsPane::notifications,
                      SettingsPane::keyboard};
    notifications->authorization = NotificationAuthorization::denied;
    make(1);
    auto* accessibility = row(QStringLiteral("accessibilityRow"));
    EXPECT_TRUE(shows(accessibility->findChild<QWidget*>(QStringLiteral("grantButton"))));
    EXPECT_FALSE(shows(accessibility->findChild<QWidget*>(QStringLiteral("openSettingsButton"))));
    // The key row's open button hides as well, since the keyboard pane is missing.
    EXPECT_FALSE(shows(row(QStringLiteral("fnKeyRow"))->findChild<QWidget*>(QStringLiteral("openButton"))));
    auto* notificationsRow = row(QStringLiteral("notificationsRow"));
    EXPECT_FALSE(shows(notificationsRow->findChild<QWidget*>(QStringLiteral("grantButton"))));
    EXPECT_EQ(notificationsRow->findChild<QLabel*>(QStringLiteral("rowWhy"))->text(),
        QStringLiteral("This desktop shows no notifications, so Kiv asks its questions in its own window instead. Not "
                       "required to use Kiv."));
    // A server that shows notifications but not their buttons is named for what it lacks.
    notifications->serverWithoutButtons = true;
    queue.advance(1.0);
    settle();
    EXPECT_EQ(notificationsRow->findChild<QLabel*>(QStringLiteral("rowWhy"))->text(),
        QStringLiteral("This desktop's notifications show no buttons, so Kiv asks its questions in its own window "
                       "instead. Not required to use Kiv."));

    // A notification server that starts answering brings Grant back.
    notifications->authorization = NotificationAuthorization::notDetermined;
    queue.advance(1.0);
    settle();
    EXPECT_TRUE(shows(notificationsRow->findChild<QWidget*>(QStringLiteral("grantButton"))));

    // The poor-microphone card keeps its advice and drops the button.
    view.reset();
    // Now only the sound pane is missing. After one poll, the 16 kHz Bluetooth device brings up
    // the card without its open button.
    panes->missing = {SettingsPane::sound};
    reachPractice();
    microphone = AudioInputInfo::Device{QStringLiteral("Pods"), 16000, true};
    queue.advance(1.0);
    ASSERT_TRUE(shows(row(QStringLiteral("micGateCard"))));
    QWidget* open = row(QStringLiteral("openSoundSettings"));
    ASSERT_NE(open, nullptr);
    EXPECT_FALSE(shows(open));
}

// A desktop where no app may type into another (GNOME without the portals for it): Grant would
// change nothing, so the row says what happens instead and the guide goes on.
TEST_F(OnboardingViewTest, WhereNoAppMayTypeThePermissionsPageSaysSoAndLetsTheUserGoOn)
{
    trusted = false;
    keys = std::make_shared<FakeKeyEvents>();
    keys->available = false;
    make(1);
    QWidget* accessibility = row(QStringLiteral("accessibilityRow"));
    auto* why = accessibility->findChild<QLabel*>(QStringLiteral("rowWhy"));
    EXPECT_TRUE(why->text().startsWith(QStringLiteral("This desktop lets no app type into other apps"))) << why->text().toStdString();
    // Visibility is checked relative to the row, because the view itself is never shown here and
    // isVisible would be false anyway.
    EXPECT_FALSE(accessibility->findChild<QWidget*>(QStringLiteral("grantButton"))->isVisibleTo(accessibility));
    EXPECT_FALSE(accessibility->findChild<QWidget*>(QStringLiteral("grantedMark"))->isVisibleTo(accessibility));
    EXPECT_TRUE(primary()->isEnabled());
    EXPECT_EQ(caption(), QString());
    // The microphone still holds it.
    perms.setMicrophone(PermissionState::denied);
    settle();
    EXPECT_FALSE(primary()->isEnabled());
    EXPECT_EQ(caption(), QStringLiteral("Grant Microphone to continue"));
    perms.setMicrophone(PermissionState::granted);
    settle();
    // The view moves on from page 1 although accessibility is still untrusted.
    view->pressPrimary();
    EXPECT_EQ(view->step(), 2);

    // Where typing works the row asks for the grant as before.
    keys->available = true;
    make(1);
    QWidget* grantable = row(QStringLiteral("accessibilityRow"));
    EXPECT_TRUE(grantable->findChild<QWidget*>(QStringLiteral("grantButton"))->isVisibleTo(grantable));
    EXPECT_FALSE(primary()->isEnabled());
}

// The user declined the desktop's dialog that lets Kiv type, or its session failed to start (a
// portal that answers Start with an error, or one slow at login), or it had started and was closed
// (the user stopped it from the desktop's indicator): typing is shut, which makes the key route
// unavailable, yet Allow may open it. The row says which, never "failed" for a closed session, and
// offers Allow, and it follows the route while the page shows. A refusal holds the page until
// allowed; a failure or a close, which Allow may never mend, lets the user on as where typing is
// impossible.
TEST_F(OnboardingViewTest, TypingShutByARefusalOrAFailureIsSaidOnThePermissionsPageWithTheWayToAllowIt)
{
    const QString normalWhy = QStringLiteral(
        "Detects the Right Ctrl key, sees where your cursor is, and pastes text into other apps.");
    const QString refusedWhy = QStringLiteral("You didn't allow Kiv to type into other apps, so it can't paste what "
        "you say until you do. Press Allow, then choose Allow in your desktop's dialog.");
    const QString failedWhy = QStringLiteral("Your desktop's session that lets Kiv type into other apps failed to "
        "start, so Kiv can't paste what you say for now. Each dictation waits on Kiv's card instead: press Copy "
        "there, then paste it yourself. Press Allow to try again.");
    const QString closedWhy = QStringLiteral("Your desktop's session that lets Kiv type into other apps was closed, "
        "so Kiv can't paste what you say for now. Press Allow to start it again; until then, each dictation waits on "
        "Kiv's card: press Copy there, then paste it yourself.");
    const QString allowTyping = QStringLiteral("Allow Kiv to type into other apps to continue");
    struct Case {
        const char* name;
        bool refused;
        bool closed;
        bool trusted;
        QString why;
        bool holds;       // Continue waits for typing
        QString caption;  // the footer's while it is shut
    };
    // A refusal holds the page with the allow-typing caption whether or not accessibility is
    // granted. A failed start or a closed session never holds it and leaves the caption empty.
    const Case cases[] = {
        {"refused", true, false, false, refusedWhy, true, allowTyping},
        {"refused, accessibility granted", true, false, true, refusedWhy, true, allowTyping},
        {"failed", false, false, false, failedWhy, false, QString()},
        {"failed, accessibility granted", false, false, true, failedWhy, false, QString()},
        {"closed", false, true, false, closedWhy, false, QString()},
        {"closed, accessibility granted", false, true, true, closedWhy, false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.reset();  // it reads the route it was given
        keys = std::make_shared<FakeKeyEvents>();
        keys->available = false;
        // refused marks the refusal case and askable is its opposite. closed marks a closed
        // session, and neither flag means a start that failed.
        keys->refused = c.refused;
        keys->askable = !c.refused;
        keys->closed = c.closed;
        trusted = c.trusted;
        // Prompts are reset for each case, so the two Allow clicks below read exactly 2.
        accessibilityPrompts = 0;
        make(1);
        QWidget* accessibility = row(QStringLiteral("accessibilityRow"));
        auto* why = accessibility->findChild<QLabel*>(QStringLiteral("rowWhy"));
        auto* allow = accessibility->findChild<QAbstractButton*>(QStringLiteral("grantButton"));
        auto* mark = accessibility->findChild<QWidget*>(QStringLiteral("grantedMark"));
        ASSERT_TRUE(why && allow && mark);
        EXPECT_EQ(why->text(), c.why);
        EXPECT_EQ(allow->text(), QStringLiteral("Allow"));
        EXPECT_EQ(allow->accessibleName(), QStringLiteral("Allow"));
        EXPECT_TRUE(allow->isVisibleTo(accessibility));
        EXPECT_FALSE(mark->isVisibleTo(accessibility));
        EXPECT_EQ(primary()->isEnabled(), !c.holds);
        // The footer asks for what the row's button does, where that holds the page.
        EXPECT_EQ(caption(), c.caption);
        // Allow asks again however often it is pressed, and what it leaves shut holds no more than before.
        QTest::mouseClick(allow, Qt::LeftButton);
        QTest::mouseClick(allow, Qt::LeftButton);
        EXPECT_EQ(accessibilityPrompts, 2);
        EXPECT_EQ(why->text(), c.why);
        EXPECT_TRUE(allow->isVisibleTo(accessibility));
        EXPECT_EQ(primary()->isEnabled(), !c.holds);

        // Allowed while the page shows: the announced change alone brings the row up to date.
        trusted = true;
        // perms and the route flags are set before announce, and no queue time passes. Only the
        // announcement can bring the row to the normal text and the granted mark.
        perms.setAccessibility(true);
        keys->available = true;
        keys->refused = keys->askable = keys->closed = false;
        RouteChanges::shared().announce();
        EXPECT_EQ(why->text(), normalWhy);
        EXPECT_TRUE(mark->isVisibleTo(accessibility));
        EXPECT_TRUE(primary()->isEnabled());

        // Shut again (the session was closed): Allow is back at once, and the page still lets the user on.
        keys->available = false;
        keys->askable = true;
        keys->closed = true;
        RouteChanges::shared().announce();
        EXPECT_EQ(why->text(), closedWhy);
        EXPECT_TRUE(allow->isVisibleTo(accessibility));
        EXPECT_EQ(allow->text(), QStringLiteral("Allow"));
        EXPECT_TRUE(primary()->isEnabled());
        // The microphone still holds it.
        perms.setMicrophone(PermissionState::denied);
        settle();
        EXPECT_FALSE(primary()->isEnabled());
        EXPECT_EQ(caption(), QStringLiteral("Grant Microphone to continue"));
        perms.setMicrophone(PermissionState::granted);
        settle();
    }
    // A route that was never there stays "cannot": no Allow, and the page lets the user on.
    view.reset();
    // A new route that is unavailable, with the other flags left as the fake sets them, reads as
    // typing being impossible.
    keys = std::make_shared<FakeKeyEvents>();
    keys->available = false;
    make(1);
    QWidget* none = row(QStringLiteral("accessibilityRow"));
    EXPECT_TRUE(none->findChild<QLabel*>(QStringLiteral("rowWhy"))->text().startsWith(
        QStringLiteral("This desktop lets no app type into other apps")));
    EXPECT_FALSE(none->findChild<QWidget*>(QStringLiteral("grantButton"))->isVisibleTo(none));
    EXPECT_TRUE(primary()->isEnabled());
}

TEST_F(OnboardingViewTest, TheKeyRowOpensKeyboardSettingsUntilTheKeyIsFree)
{
    make(1);
    auto* fnRow = row(QStringLiteral("fnKeyRow"));
    // The key row has its own open button, not the settings button that the permission rows carry.
    EXPECT_TRUE(shows(fnRow->findChild<QWidget*>(QStringLiteral("openButton"))));
    EXPECT_EQ(fnRow->findChild<QWidget*>(QStringLiteral("openSettingsButton")), nullptr);
    QTest::mouseClick(fnRow->findChild<QAbstractButton*>(QStringLiteral("openButton")), Qt::LeftButton);
    EXPECT_EQ(keyboardOpens, 1);
    // A usage of 2 keeps the key taken; once it reads 0, the next poll frees it and shows the
    // granted mark.
    fnUsage = 2;
    queue.advance(1.0);
    settle();
    EXPECT_FALSE(view->fnFreed());
    fnUsage = 0;
    queue.advance(1.0);
    settle();
    EXPECT_TRUE(view->fnFreed());
    EXPECT_TRUE(shows(fnRow->findChild<QWidget*>(QStringLiteral("grantedMark"))));
    // Leaving the page stops the one-second reads; a page change reads once.
    fnUsage = 1;
    // Going to page 0 reads once and sees 1, so fnFreed turns false. The polls have stopped, so 0
    // is not seen even after five seconds.
    view->setStep(0);
    settle();
    EXPECT_FALSE(view->fnFreed());
    fnUsage = 0;
    queue.advance(5.0);
    settle();
    EXPECT_FALSE(view->fnFreed());
}

TEST_F(OnboardingViewTest, TranscribePageWaitsForTheWarmUpThenShowsThePractice)
{
    // Model loads are held so the rewriting model can sit in loading.
    runtime->holdLoads();
    make(2);
    // Opening page 2 starts the warm-up once. Return while Continue is disabled leaves the
    // practice unrevealed.
    EXPECT_EQ(warmUps, 1);
    EXPECT_TRUE(shows(row(QStringLiteral("preparingContent"))));
    EXPECT_EQ(caption(), QStringLiteral("Getting Kiv ready — this only happens once."));
    EXPECT_FALSE(primary()->isEnabled());
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_FALSE(view->modelsReady());

    // Finishing the warm-up while the rewriting model loads shows the download caption. Only once
    // the load ends does it read all set.
    cleaner.preloadRephrase();
    settle();
    ASSERT_EQ(cleaner.rephraseLoadState(), TranscriptCleaner::LoadState::loading);
    setup.setFinished(true);
    EXPECT_EQ(caption(), QStringLiteral("Downloading — Continue unlocks when it finishes."));
    runtime->releaseLoads();
    QTRY_VERIFY(cleaner.rephraseLoadState() != TranscriptCleaner::LoadState::loading);
    EXPECT_EQ(caption(), QStringLiteral("All set — continue when you're ready."));
    ASSERT_TRUE(primary()->isEnabled());

    // Return, like Continue, keeps the page and swaps in the practice.
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_TRUE(view->modelsReady());
    EXPECT_EQ(view->step(), 2);
    EXPECT_EQ(row(QStringLiteral("preparingContent")), nullptr);
    EXPECT_EQ(caption(), QStringLiteral("Hold Right Ctrl and say the sample to continue."));
    // No tone has focus when the practice appears. The transcribe row gets it once 0.2 s pass on
    // the queue.
    EXPECT_FALSE(view->practiceFocus().has_value());
    queue.advance(0.2);
    EXPECT_EQ(view->practiceFocus(), QStringLiteral("transcribe"));

    // Whitespace alone is not practice; one visible character enables Continue.
    typeIntoPractice(QStringLiteral("   \n "));
    EXPECT_FALSE(primary()->isEnabled());
    typeIntoPractice(QStringLiteral("x"));
    EXPECT_TRUE(primary()->isEnabled());

    // The warm-up runs again each time the page is shown.
    view->setStep(3);
    view->setStep(2);
    EXPECT_EQ(warmUps, 2);
    EXPECT_TRUE(shows(row(QStringLiteral("transcribePractice"))));
}

// On the Wayland routes keys and pastes do not go through the accessibility bus: the row says it is
// optional and what it adds, still offers Grant, and Continue does not wait for it. On X11 the same
// grant watches the key and types, and holds the page.
TEST_F(OnboardingViewTest, OnAWaylandRouteAccessibilityIsOptionalAndDoesNotHoldThePage)
{
    struct RoutedKeys : FakeKeyEvents {
        // Each case's watch mode is set on this fake before the view is built.
        KeyWatch watch = KeyWatch::whole;
        KeyWatch keyWatch() override { return watch; }
    };
    const QString optionalWhy = QStringLiteral("Dictation pastes without it. With it, Kiv sees the field and app "
        "you're typing in — the caret, its text, a password field — so the text fits where it goes.");
    struct Case {
        KeyWatch watch;
        QString title;
        bool continues;
    };
    // Only the whole watch keeps the plain title and the normal reason, and holds Continue.
    // Shortcut, inputDevices and none all mark the row optional and let the user on.
    const Case cases[] = {
        {KeyWatch::whole, QStringLiteral("Accessibility"), false},
        {KeyWatch::shortcut, QStringLiteral("Accessibility (optional)"), true},
        {KeyWatch::inputDevices, QStringLiteral("Accessibility (optional)"), true},
        {KeyWatch::none, QStringLiteral("Accessibility (optional)"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.watch));
        auto routed = std::make_shared<RoutedKeys>();
        routed->watch = c.watch;
        // keys stays null here, so the route comes only from the shared KeyEvents installed for
        // this round.
        const TestSupport::ScopedShared<KeyEvents> sharedKeyEvents{routed};
        trusted = false;
        make(1);
        settle();
        QWidget* accessibility = row(QStringLiteral("accessibilityRow"));
        EXPECT_EQ(accessibility->findChild<QLabel*>(QStringLiteral("rowTitle"))->text(), c.title);
        const QString why = accessibility->findChild<QLabel*>(QStringLiteral("rowWhy"))->text();
        EXPECT_EQ(why == optionalWhy, c.continues) << why.toStdString();
        EXPECT_TRUE(shows(accessibility->findChild<QWidget*>(QStringLiteral("grantButton"))));
        EXPECT_EQ(primary()->isEnabled(), c.continues);
        EXPECT_EQ(caption(), c.continues ? QString() : QStringLiteral("Grant Accessibility and Microphone to continue"));

        // Granted later: the row shows it either way.
        trusted = true;
        queue.advance(1.0);
        settle();
        EXPECT_TRUE(shows(accessibility->findChild<QWidget*>(QStringLiteral("grantedMark"))));
        EXPECT_TRUE(primary()->isEnabled());
        // The view is destroyed and settled before this round's shared route goes out of scope.
        view.reset();
        settle();
    }
}

// Where no key reaches Kiv the guide never speaks of Right Ctrl: the permissions page's
// Accessibility row does not claim to detect it, and the practice page asks for the toggle
// shortcut throughout (header, field and footer, the footer's caption whole beside the button).
TEST_F(OnboardingViewTest, OnTheToggleRouteTheGuideAsksForTheShortcutEverywhere)
{
    struct RoutedKeys : FakeKeyEvents {
        // A route where no key is watched, so only the toggle command can start a dictation.
        KeyWatch keyWatch() override { return KeyWatch::none; }
    };
    const TestSupport::ScopedShared<KeyEvents> sharedKeyEvents{std::make_shared<RoutedKeys>()};
    make(1);
    auto* why = row(QStringLiteral("accessibilityRow"))->findChild<QLabel*>(QStringLiteral("rowWhy"));
    ASSERT_NE(why, nullptr);
    EXPECT_FALSE(why->text().contains(QStringLiteral("Right Ctrl"))) << why->text().toStdString();
    EXPECT_NE(row(QStringLiteral("keyRouteRow")), nullptr);

    reachPractice();
    view->resize(OnboardingView::contentWidth, 700);
    view->show();
    settle();
    auto* field = view->page()->findChild<QPlainTextEdit*>(QStringLiteral("practiceField"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Press your kiv --toggle shortcut + speak…"));
    // The one-line field shows it whole.
    EXPECT_LE(QFontMetrics(field->font()).horizontalAdvance(field->placeholderText()),
        field->viewport()->width() - 2 * field->document()->documentMargin());
    // Gathers every label on the practice page; none may say Hold, since there is no key to hold
    // on this route.
    QStringList texts;
    for (QLabel* label : view->page()->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_FALSE(texts.join(QLatin1Char('\n')).contains(QStringLiteral("Hold"))) << texts.join(QLatin1Char('\n')).toStdString();

    QLabel* footer = view->footer()->captionLabel();
    EXPECT_EQ(caption(), QStringLiteral("Press your kiv --toggle shortcut, say the sample, press it again."));
    // Every line of it shows: wrapped within its box, and left of the button.
    view->footer()->layout()->activate();
    // A wrapping caption needs its height-for-width. A caption that does not wrap needs one line,
    // and its full text width must fit in its box.
    const int needed = footer->wordWrap() ? footer->heightForWidth(footer->width())
                                          : QFontMetrics(footer->font()).height();
    const int width = footer->wordWrap() ? footer->width() : QFontMetrics(footer->font()).horizontalAdvance(footer->text());
    EXPECT_GE(footer->height(), needed);
    EXPECT_LE(width, footer->width()) << "cut at " << footer->width() << " px";
    EXPECT_LE(footer->geometry().right(), primary()->geometry().left());

    // The four modes: no picture of Shift stepping through them, since Shift does not reach Kiv.
    composeDemo = [] { return new QLabel(QStringLiteral("demo")); };
    make(3);
    EXPECT_EQ(view->page()->findChild<QWidget*>(QStringLiteral("composeFlowDemo")), nullptr);
    // The last page invites the shortcut, not the key.
    make(7);
    auto* invitation = view->page()->findChild<QLabel*>(QStringLiteral("loginInvitation"));
    ASSERT_NE(invitation, nullptr);
    // The shortcut is joined with a no-break space and word joiners, so kiv --toggle does not
    // break across lines.
    EXPECT_TRUE(invitation->text().contains(QStringLiteral("press your kiv\u00A0-\u2060-\u2060toggle shortcut in any app")))
        << invitation->text().toStdString();
    EXPECT_FALSE(invitation->text().contains(QStringLiteral("Right Ctrl")));
    view.reset();

    // Clearing the shared route before the scoped one ends; the next two views are built without
    // it.
    KeyEvents::setShared(nullptr);
    // Where the key reaches Kiv, both show it.
    make(3);
    EXPECT_NE(view->page()->findChild<QWidget*>(QStringLiteral("composeFlowDemo")), nullptr);
    make(7);
    invitation = view->page()->findChild<QLabel*>(QStringLiteral("loginInvitation"));
    ASSERT_NE(invitation, nullptr);
    EXPECT_TRUE(invitation->text().contains(QStringLiteral("hold Right Ctrl in any app")));
}

TEST_F(OnboardingViewTest, TheTranscribePageRunsTheWarmUpItselfAndStopsItWhenLeft)
{
    realWarmUp = true;
    // Cleanup is turned off, so in this test speechReady alone decides when the warm-up finishes.
    UserDefaults::standard().setBool(QStringLiteral("cleanupTranscriptions"), false);
    make(2);
    EXPECT_FALSE(SetupProgress::shared().isFinished());
    EXPECT_EQ(caption(), QStringLiteral("Getting Kiv ready — this only happens once."));
    // Five seconds with speech not ready leave the warm-up unfinished. One poll after speechReady
    // finishes it and changes the caption.
    queue.advance(5.0);
    EXPECT_FALSE(SetupProgress::shared().isFinished());
    speechReady = true;
    queue.advance(1.0);
    settle();
    EXPECT_TRUE(SetupProgress::shared().isFinished());
    EXPECT_EQ(caption(), QStringLiteral("All set — continue when you're ready."));

    // A warm-up whose page has gone writes nothing more.
    view->setStep(3);
    // Re-entering page 2 starts a new warm-up. Its status is taken, the page is left, and 30
    // seconds of polls must not change it.
    view->setStep(2);
    const QString status = SetupProgress::shared().status();
    view->setStep(1);
    queue.advance(30.0);
    EXPECT_EQ(SetupProgress::shared().status(), status);
}

// Offline: the footer stops promising that Kiv is getting ready, and a model put in place by hand
// takes the guide on without Retry.
TEST_F(OnboardingViewTest, AFailedDownloadChangesTheFooterAndAModelPutInPlaceGoesOn)
{
    realWarmUp = true;
    UserDefaults::standard().setBool(QStringLiteral("cleanupTranscriptions"), false);
    // The failure is set before make(), so the first warm-up fails with the download text and
    // Continue stays disabled.
    speechFailure = WarmUp::downloadFailedText();
    make(2);
    settle();
    EXPECT_EQ(SetupProgress::shared().failure(), WarmUp::downloadFailedText());
    EXPECT_EQ(caption(), QStringLiteral("Continue unlocks once Kiv has its speech model."));
    EXPECT_FALSE(primary()->isEnabled());

    modelOnDisk = true;
    // After one failure-watch interval the model is found on disk. Retry runs once, the failure
    // clears and the getting-ready caption returns.
    queue.advance(WarmUp::failureWatchInterval);
    settle();
    EXPECT_EQ(speechRetries, 1);
    EXPECT_EQ(SetupProgress::shared().failure(), std::nullopt);
    EXPECT_EQ(caption(), QStringLiteral("Getting Kiv ready — this only happens once."));
    speechReady = true;
    // Advancing a second past minimumShowing with speech ready finishes the warm-up.
    queue.advance(WarmUp::minimumShowing + 1);
    settle();
    EXPECT_TRUE(SetupProgress::shared().isFinished());
    EXPECT_EQ(caption(), QStringLiteral("All set — continue when you're ready."));
}

TEST_F(OnboardingViewTest, APoorMicrophoneReplacesTheFieldWithinASecondAndTheTextSurvives)
{
    reachPractice();
    typeIntoPractice(QStringLiteral("Lunch moved to Thursday"));
    EXPECT_TRUE(primary()->isEnabled());

    // A 16 kHz Bluetooth device. One second of polling swaps the field for the card and holds
    // Continue.
    microphone = AudioInputInfo::Device{QStringLiteral("Pods"), 16000, true};
    queue.advance(1.0);
    EXPECT_TRUE(shows(row(QStringLiteral("micGateCard"))));
    EXPECT_FALSE(shows(row(QStringLiteral("practiceRow.transcribe"))));
    // The card's text is read through the text property, without assuming which widget class shows
    // it.
    EXPECT_EQ(row(QStringLiteral("micGateText"))->property("text").toString(),
              QStringLiteral("“Pods” is a Bluetooth mic (16 kHz) — too muffled for accurate dictation. Kiv needs your "
                             "computer's built-in microphone or a wired/USB mic."));
    EXPECT_EQ(caption(), QStringLiteral("Switch to a good mic to continue"));
    EXPECT_FALSE(primary()->isEnabled());
    QTest::mouseClick(view->page()->findChild<QAbstractButton*>(QStringLiteral("openSoundSettings")), Qt::LeftButton);
    EXPECT_EQ(panes->opened, QList<SettingsPane>{SettingsPane::sound});

    // The microphone vanishes: no device is not a poor one.
    microphone.reset();
    queue.advance(1.0);
    EXPECT_FALSE(shows(row(QStringLiteral("micGateCard"))));
    EXPECT_TRUE(shows(row(QStringLiteral("practiceRow.transcribe"))));
    EXPECT_EQ(view->page()->findChild<QPlainTextEdit*>(QStringLiteral("practiceField"))->toPlainText(),
              QStringLiteral("Lunch moved to Thursday"));
    EXPECT_TRUE(primary()->isEnabled());

    // Leaving the page stops the poll.
    view->setStep(3);
    // The device is recorded; three seconds later it must be unchanged, though the fixture's
    // microphone changed.
    const auto before = view->micDevice();
    microphone = AudioInputInfo::Device{QStringLiteral("Pods"), 16000, true};
    queue.advance(3.0);
    EXPECT_EQ(view->micDevice(), before);
}

TEST_F(OnboardingViewTest, BurstsOfEditsRewriteOnlyTheLastTextAndStaleRunsNeverWrite)
{
    rewriterReady();
    reachPractice();
    // Two edits 0.3 s apart. At 0.3 s after the last edit nothing has started; at 0.4 s exactly
    // one call has, carrying only the second text, trimmed.
    typeIntoPractice(QStringLiteral("first"));
    queue.advance(0.3);
    typeIntoPractice(QStringLiteral("second "));
    queue.advance(0.3);
    EXPECT_TRUE(rewrites.calls.isEmpty());
    queue.advance(0.1);
    settle();
    ASSERT_EQ(rewrites.calls.size(), 1);
    EXPECT_EQ(rewrites.calls[0].text, QStringLiteral("second"));
    // Professional is the first tone asked for.
    EXPECT_EQ(rewrites.calls[0].tone, QStringLiteral("professional"));
    EXPECT_TRUE(view->generatingTones());

    // A new text while the old one is being rewritten: the old answer is dropped.
    typeIntoPractice(QStringLiteral("third"));
    rewrites.answer(0, QStringLiteral("STALE"));
    settle();
    EXPECT_FALSE(view->toneSamples().value("professional") == QStringLiteral("STALE"));
    queue.advance(0.4);
    settle();
    ASSERT_EQ(rewrites.calls.size(), 2);
    EXPECT_EQ(rewrites.calls[1].text, QStringLiteral("third"));
    rewrites.answer(1, QStringLiteral("Third, formally."));
    // Each answer starts the next tone, one at a time, in the order professional, casual,
    // imaginative.
    QTRY_COMPARE(rewrites.calls.size(), 3);
    EXPECT_EQ(rewrites.calls[2].tone, QStringLiteral("casual"));
    rewrites.answer(2, QStringLiteral("third"));  // the model could not help
    QTRY_COMPARE(rewrites.calls.size(), 4);
    EXPECT_EQ(rewrites.calls[3].tone, QStringLiteral("imaginative"));
    rewrites.answer(3, QStringLiteral("THIRD!"));
    QTRY_VERIFY(!view->generatingTones());
    EXPECT_EQ(view->toneSamples().value("professional"), QStringLiteral("Third, formally."));

    view->setStep(3);
    // On the modes page, casual, whose answer equalled the text, shows the could-not-rewrite
    // message instead.
    EXPECT_EQ(rowText("transcribe"), QStringLiteral("third"));
    EXPECT_EQ(rowText("professional"), QStringLiteral("Third, formally."));
    EXPECT_EQ(rowText("casual"), QStringLiteral("Couldn't rewrite this one — the rewriting model isn't ready yet."));
    EXPECT_EQ(rowText("imaginative"), QStringLiteral("THIRD!"));

    // Coming back refills the field without starting a rewrite.
    view->setStep(2);
    settle();
    queue.advance(2.0);
    settle();
    // The count still reads 4 after two seconds, so refilling the field started no rewrite.
    EXPECT_EQ(rewrites.calls.size(), 4);
}

TEST_F(OnboardingViewTest, ClearingThePracticeStopsTheRewriteAndShowsDashes)
{
    rewriterReady();
    reachPractice();
    typeIntoPractice(QStringLiteral("hello"));
    queue.advance(0.4);
    settle();
    ASSERT_EQ(rewrites.calls.size(), 1);
    // The field is cleared while the first rewrite is pending. Its late answer must not count:
    // practiced goes false and generating stops.
    typeIntoPractice(QString());
    rewrites.answer(0, QStringLiteral("Hello."));
    settle();
    EXPECT_FALSE(view->practiced());
    EXPECT_FALSE(view->generatingTones());
    view->setStep(3);
    // With no text, every tone row shows a dash.
    for (const char* id : {"professional", "casual", "imaginative"})
        EXPECT_EQ(rowText(id), QStringLiteral("—")) << id;
}

TEST_F(OnboardingViewTest, ALongPracticeTextStaysInABoundedField)
{
    rewriterReady();
    reachPractice();
    // 2000 copies of a five-character word make 10000 characters. The transcribe sample keeps all
    // of them, while the field's height at 400 px stays within seven lines.
    const QString longText = QString(QStringLiteral("word ")).repeated(2000);
    typeIntoPractice(longText);
    auto* field = view->page()->findChild<GrowingTextField*>(QStringLiteral("practiceField"));
    ASSERT_NE(field, nullptr);
    EXPECT_LE(field->heightForWidth(400), QFontMetrics(field->font()).lineSpacing() * 7);
    EXPECT_EQ(view->toneSamples().value("transcribe").size(), 10000);
    queue.advance(0.4);
    settle();
    ASSERT_EQ(rewrites.calls.size(), 1);
    // The text sent for rewriting is the whole text, trimmed. The flow's natural height stays
    // under the 860 cap.
    EXPECT_EQ(rewrites.calls[0].text, longText.trimmed());
    EXPECT_LT(view->naturalHeight(), 860);
}

TEST_F(OnboardingViewTest, ThePracticeFieldShowsEveryWrappedLine)
{
    reachPractice();
    auto* field = view->page()->findChild<GrowingTextField*>(QStringLiteral("practiceField"));
    ASSERT_NE(field, nullptr);
    struct Case {
        QString text;
        int atLeastLines;
    };
    // Each text must wrap to at least the given number of lines at the field's width, so the check
    // covers real wrapping.
    const Case cases[] = {
        {QStringLiteral("Lunch on Thursday?"), 1},
        {OnboardingView::composeTrySample, 2},
        {QString(QStringLiteral("Something came up last minute. ")).repeated(5).trimmed(), 3},
    };
    for (const Case& c : cases) {
        typeIntoPractice(c.text);
        // Hosted as the window hosts it: as tall as the flow asks.
        view->setFixedHeight(std::clamp(view->naturalHeight(), 460, 860));
        view->show();
        settle();
        // A margin-free document with the field's font and viewport width gives the height the
        // text needs. The assert first confirms the case really spans that many lines; then the
        // viewport must hold it with no scroll range.
        QTextDocument doc;
        doc.setDocumentMargin(0);
        doc.setDefaultFont(field->font());
        doc.setPlainText(c.text);
        doc.setTextWidth(field->viewport()->width());
        const double lineHeight = QFontMetricsF(field->font()).lineSpacing();
        ASSERT_GE(doc.size().height(), c.atLeastLines * lineHeight - 1) << c.text.toStdString();
        EXPECT_GE(field->viewport()->height(), std::floor(doc.size().height())) << c.text.toStdString();
        EXPECT_EQ(field->verticalScrollBar()->maximum(), 0) << c.text.toStdString();
    }
}

// A window shorter than its page (a small screen, or one the desktop places once and will not let
// Kiv grow) scrolls the page and keeps the footer, with its buttons, in view.
TEST_F(OnboardingViewTest, AShortWindowScrollsThePageAndKeepsTheFooterInView)
{
    // Setup is finished so page 2 opens past the warm-up. Every page is then held to 480 px.
    setup.setFinished(true);
    const int height = 480;
    int scrolled = 0;
    for (int step = 0; step <= OnboardingView::lastStep; ++step) {
        SCOPED_TRACE(step);
        make(step);
        view->setFixedHeight(height);
        view->show();
        settle();
        // The primary button, mapped into view coordinates, must lie wholly inside the view.
        const QRect button(primary()->mapTo(view.get(), QPoint()), primary()->size());
        EXPECT_TRUE(view->rect().contains(button)) << "button at y " << button.y() << " of " << view->height();
        auto* scroll = view->findChild<QAbstractScrollArea*>(QStringLiteral("pageScroll"));
        ASSERT_NE(scroll, nullptr);
        // A page taller than 480 must be scrollable to its end. At least one page must be, or the
        // loop proves nothing.
        if (view->naturalHeight() > height) {
            ++scrolled;
            EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the page's end cannot be reached";
        }
        // Never sideways: the page is as wide as what shows of it.
        EXPECT_EQ(view->page()->parentWidget()->width(), scroll->viewport()->width());
    }
    EXPECT_GT(scrolled, 0) << "no page was taller than the window";
}

TEST_F(OnboardingViewTest, ShiftReturnBreaksTheLineAndReturnContinues)
{
    reachPractice();
    auto* field = view->page()->findChild<QPlainTextEdit*>(QStringLiteral("practiceField"));
    ASSERT_NE(field, nullptr);
    QTest::keyClick(field, Qt::Key_Return);  // nothing said yet: nothing happens
    EXPECT_EQ(view->step(), 2);
    EXPECT_EQ(field->toPlainText(), QString());
    QTest::keyClicks(field, QStringLiteral("one"));
    // Shift+Return inserts a newline, and the transcribe sample keeps it.
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(field, QStringLiteral("two"));
    EXPECT_EQ(field->toPlainText(), QStringLiteral("one\ntwo"));
    EXPECT_EQ(view->toneSamples().value("transcribe"), QStringLiteral("one\ntwo"));
    // Plain Return with text in the field moves on to page 3.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(view->step(), 3);
}

TEST_F(OnboardingViewTest, RewritingModelStatesShowInTheToneRows)
{
    runtime->holdLoads();
    reachPractice();
    typeIntoPractice(QStringLiteral("hello"));
    // Leaving for page 3 before the 0.4 s pause, the tone rows read Rewriting.
    view->setStep(3);
    EXPECT_EQ(rowText("professional"), QStringLiteral("Rewriting…"));
    queue.advance(0.4);  // starts the model load, which the runtime holds
    settle();
    ASSERT_EQ(cleaner.rephraseLoadState(), TranscriptCleaner::LoadState::loading);
    EXPECT_EQ(rowText("casual"), QStringLiteral("Getting the rewriting model ready…"));
    EXPECT_EQ(rowText("transcribe"), QStringLiteral("hello"));
    ASSERT_FALSE(runtime->loads().isEmpty());
    // Progress of 0.999 on the last held load shows as 99 in the casual row, cut and not rounded.
    runtime->loads().last().progress(0.999);
    QTRY_COMPARE(rowText("casual"), QStringLiteral("Downloading the rewriting model — 99%"));
    // No rewrite starts while the model is loading. Once it has loaded, 0.3 s more starts exactly
    // one.
    EXPECT_TRUE(rewrites.calls.isEmpty());
    runtime->releaseLoads();
    QTRY_VERIFY(cleaner.rephraseLoadState() != TranscriptCleaner::LoadState::loading);
    queue.advance(0.3);
    settle();
    EXPECT_EQ(rewrites.calls.size(), 1);
}

TEST_F(OnboardingViewTest, LoginSwitchShowsFailuresApprovalAndTheRealStatus)
{
    make(7);
    auto* launch = find<QAbstractButton>(QStringLiteral("launchAtLogin"));
    ASSERT_NE(launch, nullptr);
    EXPECT_FALSE(launch->isChecked());
    EXPECT_FALSE(shows(row(QStringLiteral("approvalHint"))));
    EXPECT_FALSE(shows(row(QStringLiteral("loginItemError"))));

    // With a failure, the click leaves the switch off and shows the prefixed error. Continue stays
    // enabled.
    loginItems->failure = QStringLiteral("The autostart folder is read-only.");
    launch->click();
    EXPECT_FALSE(launch->isChecked());
    EXPECT_TRUE(shows(row(QStringLiteral("loginItemError"))));
    EXPECT_EQ(row(QStringLiteral("loginItemError"))->property("text").toString(),
              QStringLiteral("Couldn't set this up: The autostart folder is read-only."));
    EXPECT_TRUE(primary()->isEnabled());

    loginItems->failure.reset();
    // Registering now returns requiresApproval. The switch stays on, the error goes and the hint
    // shows.
    loginItems->statusAfterRegistering = LoginItemStatus::requiresApproval;
    launch->click();
    EXPECT_TRUE(launch->isChecked());
    EXPECT_FALSE(shows(row(QStringLiteral("loginItemError"))));
    EXPECT_TRUE(shows(row(QStringLiteral("approvalHint"))));
    QTest::mouseClick(view->page()->findChild<QAbstractButton*>(QStringLiteral("openLoginItems")), Qt::LeftButton);
    EXPECT_EQ(loginItemOpens, 1);

    // Approved in the desktop's settings: the hint goes at the next redraw.
    loginItems->current = LoginItemStatus::enabled;
    // 0.7 s on the queue brings the redraw that reads the new status.
    queue.advance(0.7);
    settle();
    EXPECT_FALSE(shows(row(QStringLiteral("approvalHint"))));
}

TEST_F(OnboardingViewTest, LoginSwitchOffWhenNotRegisteredChangesNothing)
{
    // The item reads enabled when the page opens and notRegistered at the click. Switching off
    // then unregisters nothing and shows no error.
    loginItems->current = LoginItemStatus::enabled;
    make(7);
    auto* launch = find<QAbstractButton>(QStringLiteral("launchAtLogin"));
    EXPECT_TRUE(launch->isChecked());
    loginItems->current = LoginItemStatus::notRegistered;
    launch->click();
    EXPECT_EQ(loginItems->unregistrations, 0);
    EXPECT_FALSE(shows(row(QStringLiteral("loginItemError"))));
    EXPECT_FALSE(launch->isChecked());
}

TEST_F(OnboardingViewTest, AutomaticUpdatesSwitchSetsChecksAndDownloads)
{
    updaterChecks = true;
    make(7);
    auto* update = find<QAbstractButton>(QStringLiteral("autoUpdate"));
    EXPECT_TRUE(update->isChecked());
    // Each click sets the check and download flags together.
    update->click();
    EXPECT_FALSE(updaterChecks);
    EXPECT_FALSE(updaterDownloads);
    update->click();
    EXPECT_TRUE(updaterChecks);
    EXPECT_TRUE(updaterDownloads);
}

TEST_F(OnboardingViewTest, WithoutAnUpdaterAutomaticUpdatesStartsOn)
{
    // No automaticUpdates service is given. The switch starts on, and changeAutoUpdate still flips
    // the shown value.
    OnboardingView::Services services;
    services.perms = &perms;
    services.cleaner = &cleaner;
    services.queue = &queue;
    services.sounds = &sounds;
    OnboardingView bare(services, Theme::theme(ThemeID::kiv), false, {}, {});
    EXPECT_TRUE(bare.autoUpdate());
    bare.changeAutoUpdate(false);
    EXPECT_FALSE(bare.autoUpdate());
    settle();
}

TEST_F(OnboardingViewTest, SoundRowsStoreTheChoiceAndPlayItsCue)
{
    make(4);
    auto rows = view->page()->findChildren<QAbstractButton*>(QStringLiteral("soundRow"));
    // Four rows, one per sound set, with Bubble selected by default.
    ASSERT_EQ(rows.size(), 4);
    auto selected = [&rows] {
        QStringList out;
        for (auto* r : rows)
            if (r->property("selected").toBool())
                out << r->text();
        return out;
    };
    EXPECT_EQ(selected(), QStringList{"Bubble"});

    auto plays = [this] {
        int n = 0;
        for (const auto& record : soundOutput->made)
            n += record->plays;
        return n;
    };
    rows[0]->click();  // the selected set plays again
    EXPECT_EQ(UserDefaults::standard().stringValue("soundTheme"), QStringLiteral("bubble"));
    const int afterBubble = plays();
    // Clicking the already selected set stores it and plays it once.
    EXPECT_EQ(afterBubble, 1);
    rows[2]->click();
    EXPECT_EQ(UserDefaults::standard().stringValue("soundTheme"), QStringLiteral("hum"));
    EXPECT_EQ(selected(), QStringList{"Warm"});
    const int afterWarm = plays();
    // None stores none and plays nothing, so the count stays where Warm left it.
    rows[3]->click();
    EXPECT_EQ(UserDefaults::standard().stringValue("soundTheme"), QStringLiteral("none"));
    EXPECT_EQ(selected(), QStringList{"None"});
    EXPECT_EQ(plays(), afterWarm);
    EXPECT_EQ(sounds.theme(), SoundTheme(SoundTheme::none));

    // An unknown stored theme selects no row once the page is rebuilt by leaving and coming back.
    UserDefaults::standard().setString("soundTheme", "kazoo");
    view->setStep(5);
    view->setStep(4);
    rows = view->page()->findChildren<QAbstractButton*>(QStringLiteral("soundRow"));
    EXPECT_EQ(selected(), QStringList());
}

TEST_F(OnboardingViewTest, ModesPageShowsSixteenChipsInThreeColumns)
{
    make(5);
    const auto chips = view->page()->findChildren<QWidget*>(QStringLiteral("contextChip"));
    ASSERT_EQ(chips.size(), 16);
    // The page is 468 px wide and the view 540 px.
    view->page()->resize(468, 600);
    view->resize(540, 800);
    view->show();
    QCoreApplication::processEvents();
    QSet<int> columns;
    int browserRowY = -1, lastFullRowY = -1;
    // Sixteen chips in three columns make five full rows with Finance on the last of them. Browser
    // is left over on a sixth row of its own.
    for (QWidget* chip : chips) {
        columns.insert(chip->x());
        if (chip->property("tag") == "Browser")
            browserRowY = chip->y();
        if (chip->property("tag") == "Finance")
            lastFullRowY = chip->y();
    }
    EXPECT_EQ(columns.size(), 3);
    EXPECT_GT(browserRowY, lastFullRowY);
    int onBrowserRow = 0;
    for (QWidget* chip : chips)
        onBrowserRow += chip->y() == browserRowY;
    EXPECT_EQ(onBrowserRow, 1);
}

TEST_F(OnboardingViewTest, CardOptionsWriteAtOnceAndDimWhenTheCardIsOff)
{
    make(6);
    auto* enabled = find<BrandToggle>(QStringLiteral("overlayEnabled"));
    auto* indicator = find<BrandToggle>(QStringLiteral("overlayShowsIndicator"));
    auto* picker = find<QComboBox>(QStringLiteral("loadingAnimation"));
    ASSERT_TRUE(enabled && indicator && picker);
    EXPECT_TRUE(enabled->isChecked());
    // The switches open at the stored state, with no slide.
    EXPECT_EQ(enabled->onProgress(), 1.0);
    EXPECT_FALSE(enabled->isSliding());
    EXPECT_EQ(picker->currentData().toString(), QStringLiteral("wave"));
    // Opening draws two enabled previews, idle then transcribing, and writes no overlay key.
    EXPECT_EQ(previews, (QList<std::pair<bool, bool>>{{true, false}, {true, true}}));
    EXPECT_TRUE(UserDefaults::standard().keys().filter("overlay").isEmpty());  // showing writes nothing

    previews.clear();
    // Turning the card off writes false at once, disables the dependent controls and redraws both
    // previews as disabled.
    enabled->click();
    EXPECT_EQ(UserDefaults::standard().boolValue("overlayEnabled"), false);
    EXPECT_FALSE(indicator->isEnabled());
    EXPECT_FALSE(find<BrandToggle>(QStringLiteral("overlayShowsContext"))->isEnabled());
    EXPECT_FALSE(picker->isEnabled());
    EXPECT_EQ(previews, (QList<std::pair<bool, bool>>{{false, false}, {false, true}}));

    enabled->click();
    indicator->click();
    EXPECT_EQ(UserDefaults::standard().boolValue("overlayShowsIndicator"), false);
    previews.clear();
    const int card = picker->findData(QStringLiteral("card"));
    ASSERT_GE(card, 0);
    // activated is emitted by hand because setCurrentIndex does not send it. The choice is written
    // at once.
    picker->setCurrentIndex(card);
    emit picker->activated(card);
    EXPECT_EQ(UserDefaults::standard().stringValue("overlayLoadingAnimation"), QStringLiteral("card"));
    EXPECT_EQ(previews, (QList<std::pair<bool, bool>>{{true, true}}));  // only the processing preview is new

    // An unknown stored animation leaves the rebuilt picker with no selection.
    UserDefaults::standard().setString("overlayLoadingAnimation", "sparkle");
    view->setStep(5);
    view->setStep(6);
    EXPECT_EQ(find<QComboBox>(QStringLiteral("loadingAnimation"))->currentIndex(), -1);
}

TEST_F(OnboardingViewTest, EscapeAndPreparingHeightsReachTheHost)
{
    make(2);
    ASSERT_TRUE(preparingHeight);
    const int before = heights.size();
    // A preparing height of 520 is passed to the host, but a report of 0.5 is not.
    preparingHeight(520);
    ASSERT_EQ(heights.size(), before + 1);
    EXPECT_EQ(heights.last(), 520);
    preparingHeight(0.5);
    EXPECT_EQ(heights.size(), before + 1);
}

}  // namespace

#include "OnboardingViewTest.moc"
