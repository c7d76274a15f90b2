/*
 * Shows a preparing screen while WarmUp runs, then either swaps in the onboarding flow or calls
 * onFinish. Warm-up starts the first time the gate is shown and never again. WarmUp::ready lands
 * in warmedUp, which builds the flow with m_flowFactory when the gate is meant to show onboarding.
 * setTheme rebuilds only the preparing screen. makeWarmUpContent builds a gate that only warms up
 * and keeps it in step with the selected theme and appearance.
 */
#include "ui/onboarding/OnboardingGate.h"

#include "core/UserDefaults.h"
#include "system/NetworkStatus.h"
#include "ui/onboarding/PreparingScreen.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/ThemeManager.h"

#include <QPainter>
#include <QVBoxLayout>

// WarmUp gets this as its parent, so it is destroyed with the gate. The preparing screen is built
// at once, so the gate has content before warm-up starts.
OnboardingGate::OnboardingGate(std::function<void()> onFinish, HeightCallback onHeight, bool showsOnboardingWhenReady,
    Environment environment, const Theme& theme, bool dark, bool reduceMotion, QWidget* parent)
    : QWidget(parent)
    , m_onFinish(std::move(onFinish))
    , m_onHeight(std::move(onHeight))
    , m_showsOnboardingWhenReady(showsOnboardingWhenReady)
    , m_environment(std::move(environment))
    , m_theme(theme)
    , m_dark(dark)
    , m_reduceMotion(reduceMotion)
    , m_warmUp(new WarmUp(m_environment.warmUp, this))
{
    setObjectName(QStringLiteral("OnboardingGate"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(m_warmUp, &WarmUp::ready, this, &OnboardingGate::warmedUp);
    buildPreparing();
}

OnboardingGate::~OnboardingGate()
{
    // The window closed before the end: stop without a cue, a notification or onFinish.
    m_warmUp->cancel();
}

// Null once the flow has replaced the preparing screen, because the cast fails for any other
// content.
PreparingScreen* OnboardingGate::preparing() const { return qobject_cast<PreparingScreen*>(m_content.data()); }

void OnboardingGate::buildPreparing()
{
    // The old screen is removed and deleted at once, before its replacement is added.
    if (m_content) {
        layout()->removeWidget(m_content);
        delete m_content.data();
    }
    const WarmUp::Environment& env = m_environment.warmUp;
    // The preparing screen reads progress, cleaner, queue and defaults from the warm-up
    // environment, and the network status from the gate's own environment.
    PreparingScreen::Sources sources{env.progress, env.cleaner, m_environment.network, env.queue, env.defaults};
    m_content = new PreparingScreen(sources, m_onHeight, m_theme, m_dark, m_reduceMotion, this);
    layout()->addWidget(m_content);
}

void OnboardingGate::setTheme(const Theme& theme, bool dark, bool reduceMotion)
{
    m_theme = theme;
    m_dark = dark;
    m_reduceMotion = reduceMotion;
    update();
    // The flow keeps its own look; the preparing screen holds no state and is simply made again.
    if (preparing())
        buildPreparing();
}

void OnboardingGate::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // m_hasWarmed keeps a later hide and show from starting warm-up a second time.
    if (m_hasWarmed)
        return;
    m_hasWarmed = true;
    m_warmUp->start();
}

void OnboardingGate::warmedUp()
{
    m_isReady = true;
    if (m_showsOnboardingWhenReady) {
        // Without a flow factory, or when the factory returns null, the gate stays on the
        // preparing screen and onFinish is not called; m_isReady still records that warm-up
        // finished.
        if (!m_flowFactory)
            return;
        QWidget* flow = m_flowFactory(m_onFinish, m_onHeight);
        if (!flow)
            return;
        if (m_content) {
            layout()->removeWidget(m_content);
            m_content->hide();
            // The old screen is hidden at once but deleted on a later pass of the event loop,
            // unlike buildPreparing, which deletes directly.
            m_content->deleteLater();
        }
        flow->setParent(this);
        layout()->addWidget(flow);
        m_flow = flow;
        m_content = flow;
        return;
    }
    // A gate that does not show onboarding ends here, calling onFinish once warm-up is ready.
    if (m_onFinish)
        m_onFinish();
}

void OnboardingGate::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), m_theme.cardSurface().resolve(m_dark));
}

// A preparing screen with empty sources, made without a gate or a warm-up.
PreparingScreen* OnboardingGate::preparingBody(HeightCallback onHeight, const Theme& theme, bool dark, bool reduceMotion,
    QWidget* parent)
{
    return new PreparingScreen({}, std::move(onHeight), theme, dark, reduceMotion, parent);
}

QWidget* makeWarmUpContent(std::function<void()> onFinish, OnboardingGate::HeightCallback onHeight,
    WarmUp::Environment environment, QWidget* parent)
{
    ThemeManager& themes = ThemeManager::shared();
    Appearance& appearance = Appearance::shared();
    // false means warm-up ends with onFinish rather than with a flow.
    auto* gate = new OnboardingGate(std::move(onFinish), std::move(onHeight), false, {std::move(environment), nullptr},
        Theme::theme(themes.selected()), appearance.isDark(), appearance.reduceMotion(), parent);
    // Both signals run the same follow, with the gate as context, so the connections end with the
    // gate. Each call rebuilds the preparing screen while it is still showing.
    auto follow = [gate, &themes, &appearance] {
        gate->setTheme(Theme::theme(themes.selected()), appearance.isDark(), appearance.reduceMotion());
    };
    QObject::connect(&themes, &ThemeManager::selectedChanged, gate, follow);
    QObject::connect(&appearance, &Appearance::changed, gate, follow);
    return gate;
}
