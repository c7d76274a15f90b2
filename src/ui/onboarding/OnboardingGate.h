#pragma once

#include "app/WarmUp.h"
#include "ui/theme/Theme.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class NetworkStatus;
class PreparingScreen;

// Shows the preparing screen while the warm-up runs, runs the warm-up once (however often it is
// shown), and when it is ready either calls onFinish or, when made to, replaces the preparing
// screen by the onboarding flow. Closing it mid-warm-up cancels the warm-up.
class OnboardingGate : public QWidget {
    Q_OBJECT
public:
    using HeightCallback = std::function<void(int height)>;
    // Builds the onboarding flow the gate shows once ready; it receives the gate's callbacks.
    using FlowFactory = std::function<QWidget*(std::function<void()> onFinish, HeightCallback onHeight)>;

    struct Environment {
        WarmUp::Environment warmUp;
        NetworkStatus* network = nullptr;  // none: NetworkStatus::shared()
    };

    OnboardingGate(std::function<void()> onFinish, HeightCallback onHeight, bool showsOnboardingWhenReady,
        Environment environment, const Theme& theme, bool dark, bool reduceMotion = false, QWidget* parent = nullptr);
    ~OnboardingGate() override;

    // The flow shown once ready by a gate made with showsOnboardingWhenReady.
    void setOnboardingFlow(FlowFactory factory) { m_flowFactory = std::move(factory); }
    // Draws again in another theme or appearance; the warm-up goes on.
    void setTheme(const Theme& theme, bool dark, bool reduceMotion);

    bool showsOnboardingWhenReady() const { return m_showsOnboardingWhenReady; }
    bool isReady() const { return m_isReady; }
    bool hasWarmed() const { return m_hasWarmed; }
    const WarmUp& warmUp() const { return *m_warmUp; }
    // The preparing screen while it is shown, else null.
    PreparingScreen* preparing() const;
    QWidget* onboardingFlow() const { return m_flow; }

    // The preparing screen alone, over the process's shared progress and cleaner, for a page that
    // runs its own warm-up.
    static PreparingScreen* preparingBody(HeightCallback onHeight, const Theme& theme, bool dark, bool reduceMotion,
        QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildPreparing();
    void warmedUp();

    std::function<void()> m_onFinish;
    HeightCallback m_onHeight;
    bool m_showsOnboardingWhenReady;
    Environment m_environment;
    Theme m_theme;
    bool m_dark;
    bool m_reduceMotion;
    FlowFactory m_flowFactory;
    bool m_isReady = false;
    bool m_hasWarmed = false;
    WarmUp* m_warmUp;
    QPointer<QWidget> m_content;
    QPointer<QWidget> m_flow;
};

// The content of the warm-up window the app opens at launch when a model still has to be
// fetched: the gate without the onboarding flow, in the user's theme and appearance. onFinish
// closes the window; onHeight asks it for a content height (the window is 540 wide). The
// environment's two delegate fields come from the application delegate.
QWidget* makeWarmUpContent(std::function<void()> onFinish, OnboardingGate::HeightCallback onHeight,
    WarmUp::Environment environment, QWidget* parent = nullptr);
