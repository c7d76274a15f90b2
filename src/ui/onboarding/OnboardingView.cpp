/*
 * Hosts the onboarding flow in a fixed-width view: a scrolling page for the current step, a
 * divider, and a footer with Back and the primary button. Signals from permissions, the cleaner,
 * route changes and setup progress all funnel into changed(). changed() syncs the footer from a
 * fresh gate snapshot, syncs the page and reports the content height to the host. rebuild()
 * recreates the layout and footer, and showPage() replaces the page for m_step. Two looping tasks
 * refresh permissions, and an epoch-guarded debounce chain rewrites the practice sample in each
 * tone. makeOnboardingContent wires the view to the shared theme, the appearance and Escape.
 */
#include "ui/onboarding/OnboardingView.h"

#include "app/KeyRouteGuidance.h"
#include "app/SetupProgress.h"
#include "app/WarmUpCleaner.h"
#include "platform/KeyEvents.h"
#include "platform/RouteChanges.h"
#include "core/Log.h"
#include "core/MainQueue.h"
#include "platform/FnKeyUsage.h"
#include "platform/SystemSettings.h"
#include "system/LoginItemService.h"
#include "system/NetworkStatus.h"
#include "system/PermissionsService.h"
#include "system/SoundService.h"
#include "text/TranscriptCleaner.h"
#include "ui/onboarding/ComposeFlowDemo.h"
#include "ui/onboarding/MeteredDownloadNotice.h"
#include "ui/onboarding/OnboardingFooter.h"
#include "ui/onboarding/OnboardingGate.h"
#include "ui/onboarding/PreparingScreen.h"
#include "vocabulary/Medium.h"
#include <QPushButton>
#include "ui/onboarding/OnboardingViewParts.h"
#include "ui/onboarding/OnboardingViewSteps.h"
#include "ui/settings/SectionStyle.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/ThemeManager.h"

#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaProperty>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

const QString OnboardingView::composeTrySample
    = QStringLiteral("For tomorrow's lunch, could we postpone to Thursday? Something came up last minute.");

namespace {

const QString transcribeID = QStringLiteral("transcribe");

// Any exception from the status query is logged and read as notRegistered, so callers here never
// see it thrown.
LoginItemStatus loginStatus()
{
    // A login-item layer that fails to answer counts as not registered.
    try {
        return LoginItemService::status();
    } catch (const std::exception& e) {
        Log::line(QStringLiteral("[KIV] login item status unreadable: %1").arg(QString::fromUtf8(e.what())));
        return LoginItemStatus::notRegistered;
    }
}

// Fills each unset service with its shared instance or a system-backed function. Entries the
// caller already set are kept as they are.
OnboardingView::Services withDefaults(OnboardingView::Services s)
{
    if (!s.perms)
        s.perms = &PermissionsService::shared();
    if (!s.cleaner)
        s.cleaner = &TranscriptCleaner::shared();
    if (!s.setup)
        s.setup = &SetupProgress::shared();
    if (!s.queue)
        s.queue = &MainQueue::shared();
    if (!s.sounds)
        s.sounds = &SoundService::shared();
    if (!s.currentMicrophone)
        s.currentMicrophone = [] { return AudioInputInfo::current(); };
    if (!s.fnUsageType)
        s.fnUsageType = [] { return FnKeyUsage::shared().usageType(); };
    if (!s.openKeyboardSettings)
        s.openKeyboardSettings = [] { SystemSettings::shared().open(SettingsPane::keyboard); };
    if (!s.openSoundSettings)
        s.openSoundSettings = [] { SystemSettings::shared().open(SettingsPane::sound); };
    if (!s.hasSettingsPage)
        s.hasSettingsPage = [](SettingsPane pane) { return SystemSettings::shared().canOpen(pane); };
    if (!s.openLoginItems) {
        // Where the desktop has no page for them, the XDG autostart folder holds the login items.
        s.openLoginItems = [] {
            // The desktop's own settings page comes first. Only when opening it fails is the
            // autostart folder created (mkpath also succeeds when it exists) and opened with the
            // desktop's default handler.
            if (SystemSettings::shared().open(SettingsPane::loginItems))
                return;
            const QString folder
                = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
            QDir().mkpath(folder);
            QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        };
    }
    if (!s.hasTray)
        s.hasTray = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!s.rewrite) {
        // Takes the cleaner chosen above, so a caller-supplied cleaner also serves the rewrites.
        // Each call rephrases the text as a message in the given tone and passes the cancel token
        // through.
        TranscriptCleaner* cleaner = s.cleaner;
        s.rewrite = [cleaner](QString text, RephraseTone tone, CancelToken cancel) {
            return cleaner->clean(std::move(text), TranscriptCleaner::Mode::rephrase, tone, Medium::message, 0.0f, true,
                                  std::nullopt, cancel);
        };
    }
    return s;
}

// The first page: mark, title, accent rule, body and three badges. A stretch above and below keeps
// the block vertically centred in the page.
class WelcomeStep : public OnboardingPage {
public:
    explicit WelcomeStep(OnboardingView& view)
        : OnboardingPage(view)
    {
        setObjectName(QStringLiteral("welcome"));
        const Theme& theme = view.theme();
        const bool dark = view.isDark();
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(16);
        column->addStretch(1);
        column->addWidget(new KivMark(theme, dark, 96), 0, Qt::AlignLeft);
        auto* title = OnboardingParts::label(QStringLiteral("Welcome to Kiv"), BrandFont::text(40, QFont::Bold),
                                             theme.textPrimary.resolve(dark));
        title->setObjectName(QStringLiteral("welcomeTitle"));
        column->addWidget(title);
        auto* rule = new QWidget;
        rule->setObjectName(QStringLiteral("accentRule"));
        rule->setFixedSize(64, 3);
        // With the Window palette colour set to the accent, the background fill paints the 64x3
        // rule.
        rule->setAutoFillBackground(true);
        QPalette pal = rule->palette();
        pal.setColor(QPalette::Window, theme.accent.resolve(dark));
        rule->setPalette(pal);
        column->addWidget(rule);
        auto* body = OnboardingParts::label(
            QStringLiteral("AI-backed private transcription that runs entirely on this computer. On-device AI turns your "
                           "voice into clean text — nothing is sent to the cloud, and it works fully offline."),
            BrandFont::text(13), theme.textSecondary.resolve(dark));
        body->setObjectName(QStringLiteral("welcomeBody"));
        // At most 420 wide: the margin, not an item alignment, keeps the wrapped height right.
        body->setContentsMargins(0, 0, OnboardingView::contentWidth - 72 - 420, 0);
        column->addWidget(body);
        auto* badges = new QHBoxLayout;
        badges->setSpacing(28);
        badges->addWidget(badge(QStringLiteral("lock.fill"), QStringLiteral("Private")));
        badges->addWidget(badge(QStringLiteral("airplane"), QStringLiteral("Offline")));
        badges->addWidget(badge(QStringLiteral("cpu"), QStringLiteral("On-device")));
        badges->addStretch(1);
        column->addSpacing(16);
        column->addLayout(badges);
        column->addStretch(1);
    }

private:
    // An accent symbol in a 22x22 box, 9 px from its label, in the same theme and appearance as
    // the page.
    QWidget* badge(const QString& symbol, const QString& text)
    {
        const Theme& theme = m_view.theme();
        const bool dark = m_view.isDark();
        auto* w = new QWidget;
        w->setObjectName(QStringLiteral("welcomeBadge"));
        auto* row = new QHBoxLayout(w);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(9);
        row->addWidget(new SymbolGlyph(symbol, 18, theme.accent.resolve(dark), QSize(22, 22)));
        auto* l = OnboardingParts::label(text, BrandFont::text(13, QFont::Medium), theme.textPrimary.resolve(dark), false);
        row->addWidget(l);
        return w;
    }
};

}  // namespace

OnboardingPage* makeWelcomeStep(OnboardingView& view) { return new WelcomeStep(view); }

// Services are defaulted before anything reads them. Launch at login starts on only for a strictly
// enabled item, so requiresApproval reads off here until the user changes it. Automatic updates
// start on when no getter is given.
OnboardingView::OnboardingView(Services services, const Theme& theme, bool dark, std::function<void()> onFinish,
                               std::function<void(double)> onHeight, QWidget* parent)
    : QWidget(parent)
    , m_services(withDefaults(std::move(services)))
    , m_theme(theme)
    , m_dark(dark)
    , m_onFinish(std::move(onFinish))
    , m_onHeight(std::move(onHeight))
{
    setObjectName(QStringLiteral("onboardingView"));
    setFixedWidth(contentWidth);
    setFocusPolicy(Qt::StrongFocus);
    m_launchAtLogin = loginStatus() == LoginItemStatus::enabled;
    m_autoUpdate = m_services.automaticUpdates ? m_services.automaticUpdates() : true;

    PermissionsService* perms = m_services.perms;
    connect(perms, &PermissionsService::accessibilityChanged, this, &OnboardingView::changed);
    connect(perms, &PermissionsService::microphoneChanged, this, &OnboardingView::changed);
    connect(perms, &PermissionsService::notificationsChanged, this, &OnboardingView::changed);
    TranscriptCleaner* cleaner = m_services.cleaner;
    connect(cleaner, &TranscriptCleaner::loadStateChanged, this, &OnboardingView::changed);
    connect(cleaner, &TranscriptCleaner::rephraseLoadStateChanged, this, &OnboardingView::changed);
    connect(cleaner, &TranscriptCleaner::rephraseProgressChanged, this, &OnboardingView::changed);
    connect(cleaner, &TranscriptCleaner::cleanProgressChanged, this, &OnboardingView::changed);
    // A consent given or declined, a session that failed or came back, a route that came late.
    connect(&RouteChanges::shared(), &RouteChanges::changed, this, &OnboardingView::changed);
    // Setup progress is reached only through Qt properties. isFinished and hasFailed are each
    // connected to onSetupChanged when they have a notify signal, and the slot is found by
    // signature because a meta-method connection needs a QMetaMethod on both ends.
    if (QObject* setup = m_services.setup) {
        const QMetaObject* meta = setup->metaObject();
        const QMetaMethod changedSlot = metaObject()->method(metaObject()->indexOfSlot("onSetupChanged()"));
        for (const char* name : {"isFinished", "hasFailed"}) {
            const int index = meta->indexOfProperty(name);
            if (index >= 0 && meta->property(index).hasNotifySignal())
                connect(setup, meta->property(index).notifySignal(), this, changedSlot);
        }
    }

    // The first page exists before either loop starts, so the loops' first passes have a page to
    // sync.
    rebuild();
    startRefreshLoop();
    startFooterTask();
}

OnboardingView::~OnboardingView()
{
    // Raising both epochs makes any coroutine still awaiting, or any callback already queued,
    // return without writing; each pending queue token is also cancelled.
    ++m_toneEpoch;
    m_toneCancel.cancel();
    ++m_footerEpoch;
    MainQueue& queue = *m_services.queue;
    for (quint64 token : {m_toneDebounce, m_toneLoadPoll, m_refreshTimer, m_footerTimer})
        queue.cancel(token);
}

// A named slot, so the property notify signals found in the constructor can reach changed().
void OnboardingView::onSetupChanged() { changed(); }

void OnboardingView::setTheme(const Theme& theme, bool dark)
{
    // The same theme and appearance skip the rebuild, which would otherwise replace the page and
    // lose its state.
    if (theme == m_theme && dark == m_dark)
        return;
    m_theme = theme;
    m_dark = dark;
    rebuild();
}

// Tears down the page, the footer and every layout item, then recreates the scroll area, the
// divider and the footer in the current theme. m_step is kept, so showPage builds the same step
// again in the new look.
void OnboardingView::rebuild()
{
    delete m_page;
    delete m_footer;
    m_footer = nullptr;
    if (m_layout) {
        // Taking an item out of the layout leaves its widget alive, so each widget (the old scroll
        // area, divider and footer holder) is deleted along with its item.
        while (QLayoutItem* item = m_layout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        delete m_layout;
    }
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    // A window shorter than its page (a small screen, or one the desktop does not let Kiv move or
    // grow) scrolls the page and keeps the footer with its buttons in view.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("pageScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    // The settings' thin bar, on the bar alone so that the page keeps its own look.
    scroll->verticalScrollBar()->setStyleSheet(
        SectionStyle::scrollStyle(QStringLiteral("QScrollBar"), SectionPalette::from(m_theme, m_dark)));
    m_pageHolder = new QWidget;
    m_pageHolder->setObjectName(QStringLiteral("pageFrame"));
    m_pageLayout = new QVBoxLayout(m_pageHolder);
    m_pageLayout->setContentsMargins(36, 36, 36, 36);
    scroll->setWidget(m_pageHolder);
    // The view paints the background; the scroll area would fill its page with the window's.
    m_pageHolder->setAutoFillBackground(false);
    // Tab goes from the page to the footer, never to the scroll area itself.
    scroll->setFocusPolicy(Qt::NoFocus);
    // The page's own layout changes resize the window as the view's do.
    m_pageHolder->installEventFilter(this);
    // The page is exactly as wide as what shows of it: it wraps, never scrolls sideways.
    scroll->viewport()->installEventFilter(this);
    m_pageViewport = scroll->viewport();
    m_layout->addWidget(scroll, 1);
    auto* divider = new QWidget(this);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette pal = divider->palette();
    pal.setColor(QPalette::Window, m_theme.border().resolve(m_dark));
    divider->setPalette(pal);
    m_layout->addWidget(divider);
    auto* footerHolder = new QWidget(this);
    m_footerLayout = new QVBoxLayout(footerHolder);
    m_footerLayout->setContentsMargins(36, 18, 36, 30);
    // The footer's two buttons only signal; navigation and gating stay in goBack and pressPrimary.
    m_footer = new OnboardingFooter(m_theme, m_dark, footerHolder);
    m_footerLayout->addWidget(m_footer);
    connect(m_footer, &OnboardingFooter::backClicked, this, &OnboardingView::goBack);
    connect(m_footer, &OnboardingFooter::primaryClicked, this, &OnboardingView::pressPrimary);
    m_layout->addWidget(footerHolder);
    update();
    showPage();
}

QWidget* OnboardingView::page() const { return m_page; }

// Replaces the page for m_step. Every step from 7 up, the last step, shows the login page.
void OnboardingView::showPage()
{
    delete m_page;
    OnboardingPage* page = nullptr;
    switch (m_step) {
    case 0: page = makeWelcomeStep(*this); break;
    case 1: page = makePermissionsStep(*this); break;
    case 2: page = makeTranscribeStep(*this); break;
    case 3: page = makePracticeStep(*this); break;
    case 4: page = makeSoundStep(*this); break;
    case 5: page = makeModesStep(*this); break;
    case 6: page = makeAppearanceStep(*this); break;
    default: page = makeLoginStep(*this); break;
    }
    m_page = page;
    m_pageLayout->addWidget(page);
    // Tab goes through the page first, then Back and the primary button, as they are read.
    QWidget* last = page;
    // Walks the focus chain until it leaves the page's subtree, so last is the final widget inside
    // the page, or the page itself when it has no children.
    for (QWidget* w = page->nextInFocusChain(); w != page && page->isAncestorOf(w); w = w->nextInFocusChain())
        last = w;
    if (m_footer) {
        QWidget::setTabOrder(last, m_footer->backButton());
        QWidget::setTabOrder(m_footer->backButton(), m_footer->primaryButton());
    }
    // When focus is nowhere or outside the view (for example after the old page was deleted), the
    // view takes it, so Return still reaches keyPressEvent.
    if (!focusWidget() || !isAncestorOf(focusWidget()))
        setFocus(Qt::OtherFocusReason);
    changed();
}

// The single funnel for every change of state. The footer gets a new gate snapshot, the page
// re-reads the view, any practice field gets the Return filter, and then the height is reported.
void OnboardingView::changed()
{
    if (m_footer)
        m_footer->sync(gateState());
    if (m_page) {
        m_page->sync();
        if (QWidget* field = m_page->practiceField())
            field->installEventFilter(this);  // installing twice keeps one filter
    }
    emit stateChanged();
    reportHeight();
}

// Reads the live services on every call instead of caching them, so the footer, Return and the
// primary button all judge the same moment.
OnboardingGates::State OnboardingView::gateState() const
{
    OnboardingGates::State s;
    s.step = m_step;
    s.modelsReady = m_modelsReady;
    s.practiced = m_practiced;
    s.micDevice = m_micDevice;
    const OnboardingGates::TypingRoute typing = typingRoute();
    s.accessibility = m_services.perms->accessibility();
    s.microphone = m_services.perms->microphone();
    s.setupFinished = m_services.setup ? m_services.setup->property("isFinished").toBool() : false;
    s.setupFailed = m_services.setup ? m_services.setup->property("hasFailed").toBool() : false;
    s.cleanLoad = m_services.cleaner->loadState();
    s.rephraseLoad = m_services.cleaner->rephraseLoadState();
    s.commandOnly = KeyEvents::shared().keyWatch() == KeyWatch::none;
    s.typingImpossible = typing == OnboardingGates::TypingRoute::none;
    s.typingShut = typing == OnboardingGates::TypingRoute::refused;
    // Both a failed and a closed session count as failed, so neither of them holds the permissions
    // page.
    s.typingFailed = typing == OnboardingGates::TypingRoute::failed || typing == OnboardingGates::TypingRoute::closed;
    s.accessibilityOptional = KeyRouteGuidance::accessibilityOptional(KeyEvents::shared().keyWatch());
    return s;
}

OnboardingGates::TypingRoute OnboardingView::typingRoute() const
{
    // Without a key-events service typing counts as open, so no typing flag ever holds the
    // permissions page.
    return m_services.keys ? OnboardingGates::typingRouteOf(*m_services.keys) : OnboardingGates::TypingRoute::open;
}

void OnboardingView::setStep(int step)
{
    // Ignores the current step and negative steps. Only pressPrimary advances, and only below
    // lastStep; startFooterTask then restarts the footer loop for the new page.
    if (step == m_step || step < 0)
        return;
    m_step = step;
    showPage();
    startFooterTask();
}

void OnboardingView::goBack()
{
    if (OnboardingGates::showsBack(m_step))
        setStep(m_step - 1);
}

void OnboardingView::pressPrimary()
{
    // The gate is checked again here, so a click or Return can never get past a state the footer
    // shows as blocked.
    const auto state = gateState();
    if (!OnboardingGates::primaryEnabled(state))
        return;
    switch (OnboardingGates::primaryAction(state)) {
    case OnboardingGates::PrimaryAction::revealPractice:
        m_modelsReady = true;
        changed();
        break;
    case OnboardingGates::PrimaryAction::nextStep:
        setStep(m_step + 1);
        break;
    case OnboardingGates::PrimaryAction::finish:
        if (m_onFinish)
            m_onFinish();
        break;
    }
}

void OnboardingView::setPracticeFocus(std::optional<QString> id)
{
    // An equal value returns early, so a repeated notification causes no sync and no height
    // report.
    if (id == m_practiceFocus)
        return;
    m_practiceFocus = std::move(id);
    changed();
}

void OnboardingView::setMicDevice(std::optional<AudioInputInfo::Device> device)
{
    if (device == m_micDevice)
        return;
    m_micDevice = std::move(device);
    changed();
}

bool OnboardingView::fnKeyIsFreed() const
{
    const auto usage = m_services.fnUsageType();
    // True only when the usage type is known and equals 0; an unknown usage counts as not freed.
    return usage && *usage == 0;
}

void OnboardingView::refreshFnFreed()
{
    const bool freed = fnKeyIsFreed();
    if (freed == m_fnFreed)
        return;
    m_fnFreed = freed;
    changed();
}

// Until the view goes away: refresh the permissions, wait 0.7 s, again.
void OnboardingView::startRefreshLoop()
{
    QPointer<OnboardingView> self(this);
    // A lambda with no captures that takes self and the service as parameters, so everything it
    // uses lives in the coroutine frame across the await. If self goes null during the refresh,
    // the loop ends.
    auto pass = [](QPointer<OnboardingView> self, PermissionsService* perms) -> QCoro::Task<> {
        co_await perms->refresh();
        if (!self)
            co_return;
        // A redraw: what a page reads from the system itself (the login item's status) is read again.
        if (self->m_page)
            self->m_page->sync();
        // The next pass is scheduled only after this one finishes, so passes never overlap; the
        // token lets the destructor cancel the wait.
        self->m_refreshTimer = self->m_services.queue->schedule(0.7, [self] {
            if (self)
                self->startRefreshLoop();
        });
    };
    pass(self, m_services.perms);
}

// Once on every page change, and every second while the permissions page shows.
void OnboardingView::startFooterTask()
{
    // The epoch marks this run. A later start, such as a page change, raises it, so an older pass
    // still awaiting the refresh returns without touching anything.
    const quint64 epoch = ++m_footerEpoch;
    m_services.queue->cancel(m_footerTimer);
    m_footerTimer = 0;
    QPointer<OnboardingView> self(this);
    auto pass = [](QPointer<OnboardingView> self, PermissionsService* perms, quint64 epoch) -> QCoro::Task<> {
        co_await perms->refresh();
        if (!self || self->m_footerEpoch != epoch)
            co_return;
        self->refreshFnFreed();
        // Off the permissions page the task stops after one refresh.
        if (self->m_step != 1)
            co_return;
        self->m_footerTimer = self->m_services.queue->schedule(1.0, [self, epoch] {
            if (!self || self->m_footerEpoch != epoch || self->m_step != 1)
                return;
            // Undoing the raise that the restart is about to make keeps the epoch fixed across
            // ticks. With epoch 5, the decrement gives 4, the restart gives 5 again, and the
            // captured 5 still matches.
            --self->m_footerEpoch;  // the same task goes on
            self->startFooterTask();
        });
    };
    pass(self, m_services.perms, epoch);
}

// Stores the raw sample under transcribe; regenerateTones then trims its own copy.
void OnboardingView::setTranscribeText(const QString& text)
{
    m_toneSamples[transcribeID] = text;
    regenerateTones(text);
}

QString OnboardingView::plainSample() const { return PracticeRules::plainSample(m_toneSamples.value(transcribeID)); }

void OnboardingView::setPracticed(bool value) { m_practiced = value; }

void OnboardingView::setGeneratingTones(bool value) { m_generatingTones = value; }

// Each call starts a new generation: a higher epoch and a fresh cancel token, with the pending
// debounce and load poll dropped.
void OnboardingView::regenerateTones(const QString& text)
{
    const QString trimmed = text.trimmed();
    MainQueue& queue = *m_services.queue;
    // A new epoch: whatever the previous run still does, it never writes.
    const quint64 epoch = ++m_toneEpoch;
    m_toneCancel.cancel();
    m_toneCancel = CancelToken();
    queue.cancel(m_toneDebounce);
    queue.cancel(m_toneLoadPoll);
    m_toneDebounce = m_toneLoadPoll = 0;
    // An empty or whitespace-only sample clears every tone row and unsets practiced, which makes
    // the transcribe gate hold step 2 again.
    if (trimmed.isEmpty()) {
        for (RephraseTone tone : RephraseTone::allCases())
            m_toneSamples[tone.rawValue()] = QString();
        setPracticed(false);
        setGeneratingTones(false);
        changed();
        return;
    }
    // Marked practiced at once, before any rewrite runs, so the gate opens as soon as there is
    // text.
    setPracticed(true);
    setGeneratingTones(true);
    changed();

    const CancelToken cancel = m_toneCancel;
    QPointer<OnboardingView> self(this);
    // The pause lets a burst of edits end in a single rewrite.
    m_toneDebounce = queue.schedule(0.4, [self, trimmed, epoch, cancel] {
        if (!self || self->m_toneEpoch != epoch)
            return;
        self->m_toneDebounce = 0;
        // Asks the cleaner to preload the rephrase model, then waits on its load state before any
        // rewrite is requested.
        self->m_services.cleaner->preloadRephrase();
        self->awaitRewritingModel(trimmed, epoch, cancel);
    });
}

// Polls every 0.3 s while the rephrase model loads. A metered-network block ends generation with
// no rewrites; any other state goes on to the rewrites.
void OnboardingView::awaitRewritingModel(const QString& text, quint64 epoch, CancelToken cancel)
{
    if (m_toneEpoch != epoch || cancel.isCancelled())
        return;
    using LoadState = TranscriptCleaner::LoadState;
    const LoadState state = m_services.cleaner->rephraseLoadState();
    if (state == LoadState::loading) {
        QPointer<OnboardingView> self(this);
        m_toneLoadPoll = m_services.queue->schedule(0.3, [self, text, epoch, cancel] {
            if (self)
                self->awaitRewritingModel(text, epoch, cancel);
        });
        return;
    }
    m_toneLoadPoll = 0;
    if (state == LoadState::blockedByMeteredNetwork) {
        setGeneratingTones(false);
        changed();
        return;
    }
    runRewrites(text, epoch, cancel);
}

// Rewrites one tone at a time, in allCases order, and publishes each result as it arrives. After
// each await it checks the view, the epoch and the token again, since the view may be gone or a
// newer sample may have started.
QCoro::Task<> OnboardingView::runRewrites(QString text, quint64 epoch, CancelToken cancel)
{
    QPointer<OnboardingView> self(this);
    // A copy of the rewrite function is held in the frame, so the call does not depend on the
    // view's members while it awaits.
    auto rewrite = m_services.rewrite;
    for (RephraseTone tone : RephraseTone::allCases()) {
        if (!self || self->m_toneEpoch != epoch || cancel.isCancelled())
            co_return;
        QString result = co_await rewrite(text, tone, cancel);
        if (!self || self->m_toneEpoch != epoch || cancel.isCancelled())
            co_return;
        self->m_toneSamples[tone.rawValue()] = result;
        self->changed();
    }
    // A cancelled run returns above without clearing the generating flag; the run that replaced it
    // sets its own.
    if (!self || self->m_toneEpoch != epoch)
        co_return;
    self->setGeneratingTones(false);
    self->changed();
}

void OnboardingView::changeLaunchAtLogin(bool on)
{
    // The error is cleared first, so a successful change hides the previous message.
    m_loginItemError.reset();
    try {
        LoginItemService::setEnabled(on);
    } catch (const LoginItemError& e) {
        m_loginItemError = LoginRules::errorText(e.localizedDescription());
    } catch (const std::exception& e) {
        m_loginItemError = LoginRules::errorText(QString::fromUtf8(e.what()));
    }
    // The switch follows a fresh status read rather than the requested value, so a failed change
    // shows the real state.
    m_launchAtLogin = LoginRules::switchState(loginStatus());
    changed();
}

void OnboardingView::changeAutoUpdate(bool on)
{
    m_autoUpdate = on;
    // Without a setter the choice is kept only in the view.
    if (m_services.setAutomaticUpdates)
        m_services.setAutomaticUpdates(on);
    changed();
}

int OnboardingView::naturalHeight() const
{
    if (!m_layout)
        return 0;
    // Measured at once, not at the next layout pass: drop every cached size first (a hidden
    // window's children do not pass their changes up on their own).
    for (QWidget* child : findChildren<QWidget*>())
        child->updateGeometry();
    for (QLayout* layout : {static_cast<QLayout*>(m_layout), static_cast<QLayout*>(m_pageLayout),
                            static_cast<QLayout*>(m_footerLayout)})
        layout->invalidate();
    return laidOutHeight();
}

// Layouts whose height depends on width, such as wrapped labels, are measured at contentWidth; the
// 1 is the divider's fixed height. Example: page 500, footer 80 gives 581.
int OnboardingView::laidOutHeight() const
{
    if (!m_layout)
        return 0;
    // The page as it would lie unscrolled, the divider, the footer.
    auto heightOf = [](QLayout* layout) {
        return layout->hasHeightForWidth() ? layout->totalHeightForWidth(contentWidth) : layout->totalSizeHint().height();
    };
    return heightOf(m_pageLayout) + 1 + heightOf(m_footerLayout);
}

void OnboardingView::reportHeight(Measure measure)
{
    // m_reporting blocks re-entry, since measuring can send a layout request whose handler would
    // call back in here.
    if (m_reporting)
        return;
    m_reporting = true;
    // Dropping the cached sizes asks for another layout pass: only a change of state does that,
    // never the layout pass itself, or each pass would ask for the next.
    const double height = measure == Measure::afresh ? naturalHeight() : laidOutHeight();
    m_reporting = false;
    // A layout that has not run yet measures nothing; an unchanged height resizes nothing.
    if (height <= 1 || height == m_reportedHeight)
        return;
    m_reportedHeight = height;
    if (m_onHeight)
        m_onHeight(height);
}

// Forwards a preparing screen's height straight to the host, without the dedup of reportHeight; 1
// or less is ignored as unmeasured.
void OnboardingView::reportPreparingHeight(double height)
{
    if (height > 1 && m_onHeight)
        m_onHeight(height);
}

bool OnboardingView::event(QEvent* event)
{
    // The base class handles the event first, so the layout has run before the height is read as
    // laid out.
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest)
        reportHeight(Measure::asLaidOut);
    return handled;
}

void OnboardingView::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), m_theme.cardSurface().resolve(m_dark));
}

// Each Return case reports the key as handled, so Return never reaches the base class. newLine
// inserts the break itself because the key was consumed.
bool OnboardingView::handleReturn(QKeyEvent* event, bool inPracticeField)
{
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const auto action = OnboardingGates::returnAction(shift, inPracticeField, OnboardingGates::primaryEnabled(gateState()));
    switch (action) {
    case OnboardingGates::ReturnAction::primary:
        pressPrimary();
        return true;
    case OnboardingGates::ReturnAction::newLine:
        // Only a QPlainTextEdit practice field gets the line break; any other field type gets
        // nothing.
        if (auto* field = qobject_cast<QPlainTextEdit*>(m_page ? m_page->practiceField() : nullptr))
            field->textCursor().insertText(QStringLiteral("\n"));
        return true;
    case OnboardingGates::ReturnAction::nothing:
        return true;
    }
    return false;
}

void OnboardingView::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && handleReturn(event, false))
        return;
    QWidget::keyPressEvent(event);
}

bool OnboardingView::eventFilter(QObject* watched, QEvent* event)
{
    // The holder is pinned to the viewport's width on each viewport resize, so a vertical scroll
    // bar that appears narrows the page and its text rewraps.
    if (watched == m_pageViewport && event->type() == QEvent::Resize && m_pageHolder)
        m_pageHolder->setFixedWidth(static_cast<QResizeEvent*>(event)->size().width());
    // The holder's layout request is passed on first, then the height is read as laid out, as
    // event() does for the view.
    if (watched == m_pageHolder && event->type() == QEvent::LayoutRequest) {
        const bool handled = QWidget::eventFilter(watched, event);
        reportHeight(Measure::asLaidOut);
        return handled;
    }
    // Return in the practice field is taken here before the editor sees it, and handleReturn
    // consumes it in every case.
    if (event->type() == QEvent::KeyPress && m_page && watched == m_page->practiceField()) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            return handleReturn(key, true);
    }
    return QWidget::eventFilter(watched, event);
}

void OnboardingView::mousePressEvent(QMouseEvent* event)
{
    // The window has no title bar of its own to hold: the background moves it.
    if (event->button() == Qt::LeftButton && window()->windowHandle()) {
        window()->windowHandle()->startSystemMove();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

// Each factory is installed only when unset and captures sources by value. Theme, dark and
// reduceMotion are functions, so each view built later reads the look current at that moment.
void provideWarmUpViews(OnboardingView::Services& services, const OnboardingWarmUpSources& sources)
{
    // The warm-up's own views, drawn in whatever look holds when a page is built.
    if (!services.makePreparingContent) {
        services.makePreparingContent = [sources](std::function<void(double)> height) -> QWidget* {
            PreparingScreen::Sources from;
            from.progress = sources.progress;
            from.cleaner = sources.cleaner;
            from.network = sources.network;
            from.queue = sources.queue;
            from.defaults = sources.defaults;
            // The screen's int heights are passed on as doubles, and are dropped when no height
            // callback was given.
            return new PreparingScreen(from, [height](int h) { if (height) height(h); }, sources.theme(),
                sources.dark(), sources.reduceMotion());
        };
    }
    if (!services.makeComposeDemo) {
        // An unset queue falls back to the shared one, as the notice below does for its cleaner
        // and network.
        services.makeComposeDemo = [sources]() -> QWidget* {
            return new ComposeFlowDemo(sources.theme(), sources.dark(),
                sources.queue ? *sources.queue : MainQueue::shared(), sources.reduceMotion());
        };
    }
    if (!services.makeMeteredNotice) {
        services.makeMeteredNotice = [sources]() -> QWidget* {
            return new MeteredDownloadNotice(sources.cleaner ? *sources.cleaner : WarmUpCleaner::shared(),
                sources.network ? *sources.network : NetworkStatus::shared(), sources.theme(), sources.dark(),
                sources.reduceMotion());
        };
    }
}

QWidget* makeOnboardingContent(std::function<void()> onFinish, std::function<void(double)> onHeight,
                               std::function<void()> onEscape, OnboardingView::Services services)
{
    ThemeManager& themes = ThemeManager::shared();
    Appearance& appearance = Appearance::shared();
    OnboardingWarmUpSources sources;
    // The sources read the shared theme and appearance at call time, so warm-up views built on
    // later pages follow changes.
    sources.theme = [&themes] { return Theme::theme(themes.selected()); };
    sources.dark = [&appearance] { return appearance.isDark(); };
    sources.reduceMotion = [&appearance] { return appearance.reduceMotion(); };
    provideWarmUpViews(services, sources);
    if (!services.keys)
        services.keys = &KeyEvents::shared();
    auto* view = new OnboardingView(std::move(services), Theme::theme(themes.selected()), appearance.isDark(),
                                    std::move(onFinish), std::move(onHeight));
    // Both connections use view as their context, so they end when the view is destroyed; an
    // unchanged theme is ignored by setTheme.
    QObject::connect(&themes, &ThemeManager::selectedChanged, view,
                     [view, &themes, &appearance] { view->setTheme(Theme::theme(themes.selected()), appearance.isDark()); });
    QObject::connect(&appearance, &Appearance::changed, view,
                     [view, &themes, &appearance] { view->setTheme(Theme::theme(themes.selected()), appearance.isDark()); });
    // A window-wide Escape calls the caller's onEscape when given, else closes the window.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), view);
    escape->setContext(Qt::WindowShortcut);
    QObject::connect(escape, &QShortcut::activated, view, [view, onEscape = std::move(onEscape)] {
        if (onEscape)
            onEscape();
        else
            view->window()->close();
    });
    return view;
}
