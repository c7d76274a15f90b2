#pragma once

#include "core/CancelToken.h"
#include "platform/SystemSettings.h"
#include "system/AudioInputInfo.h"
#include "ui/onboarding/OnboardingGates.h"
#include "ui/theme/Theme.h"
#include "vocabulary/RephraseTone.h"

#include <QMap>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class KeyEvents;
class MainQueue;
class NetworkStatus;
class SetupProgress;
class UserDefaults;
class WarmUpCleaner;
class OnboardingFooter;
class OnboardingPage;
class PermissionsService;
class SoundService;
class TranscriptCleaner;
class QVBoxLayout;

// The first-run flow: one page at a time (welcome, permissions, practice dictation, the four modes,
// sounds, modes and context, the card's look, start at login) over a footer of Back, a caption and
// Continue or Done. It holds only presentation state; everything else it reads from the services
// and writes through them.
class OnboardingView : public QWidget {
    Q_OBJECT
public:
    static constexpr int contentWidth = 540;
    static constexpr int lastStep = OnboardingGates::lastStep;
    static const QString composeTrySample;

    // What the flow reads and calls. Empty fields get the process's own facilities.
    struct Services {
        PermissionsService* perms = nullptr;
        TranscriptCleaner* cleaner = nullptr;
        // The warm-up's progress record: an observable object with a Boolean property "isFinished".
        QObject* setup = nullptr;
        MainQueue* queue = nullptr;
        SoundService* sounds = nullptr;
        std::function<std::optional<AudioInputInfo::Device>()> currentMicrophone;
        // The desktop's record of what the dictation key does; none where there is no such setting.
        std::function<std::optional<qint64>()> fnUsageType;
        std::function<void()> openKeyboardSettings;
        std::function<void()> openSoundSettings;
        std::function<void()> openLoginItems;
        // Whether the desktop has a settings page of that kind: buttons that would open nothing are hidden.
        std::function<bool(SettingsPane)> hasSettingsPage;
        // The desktop shows tray icons; none: Qt's answer for this session.
        std::function<bool()> hasTray;
        // Starts loading the selected speech model; empty without a running application.
        std::function<void()> loadSpeechModel;
        // The updater's automatic checks; both empty where there is no updater (a distribution package is
        // updated by its package manager), and then the switch for them is not shown.
        std::function<bool()> automaticUpdates;
        std::function<void(bool)> setAutomaticUpdates;
        // One rewrite of the practised text in a tone.
        std::function<QCoro::Task<QString>(QString text, RephraseTone tone, CancelToken cancel)> rewrite;
        // The warm-up's pieces: its preparing screen, the warm-up itself, the compose demo, the
        // metered-download notice and the card preview.
        std::function<QWidget*(std::function<void(double)> onHeight)> makePreparingContent;
        // Replaces the transcribe page's own warm-up (tests).
        std::function<QCoro::Task<>()> warmEverything;
        // What the page's warm-up needs from the running application: without the first, the
        // speech engine never counts as ready.
        std::function<bool()> isSpeechReady;
        std::function<std::optional<double>()> speechDownloadFraction;
        std::function<std::optional<QString>()> speechFailure;
        std::function<void()> retrySpeech;
        std::function<bool()> isSpeechModelOnDisk;
        std::function<void(const QString& title, const QString& message)> sendSystemNotification;
        std::function<QWidget*()> makeComposeDemo;
        std::function<QWidget*()> makeMeteredNotice;
        std::function<QWidget*(bool enabled, bool transcribing)> makeOverlayPreview;
        // How Kiv types into other apps, followed while the flow shows; none: it always can.
        KeyEvents* keys = nullptr;
    };

    OnboardingView(Services services, const Theme& theme, bool dark, std::function<void()> onFinish,
                   std::function<void(double)> onHeight, QWidget* parent = nullptr);
    ~OnboardingView() override;

    void setTheme(const Theme& theme, bool dark);
    const Theme& theme() const { return m_theme; }
    bool isDark() const { return m_dark; }
    const Services& services() const { return m_services; }

    // State.
    int step() const { return m_step; }
    void setStep(int step);
    bool modelsReady() const { return m_modelsReady; }
    bool practiced() const { return m_practiced; }
    bool generatingTones() const { return m_generatingTones; }
    const QMap<QString, QString>& toneSamples() const { return m_toneSamples; }
    std::optional<QString> practiceFocus() const { return m_practiceFocus; }
    void setPracticeFocus(std::optional<QString> id);
    std::optional<AudioInputInfo::Device> micDevice() const { return m_micDevice; }
    void setMicDevice(std::optional<AudioInputInfo::Device> device);
    bool fnFreed() const { return m_fnFreed; }
    bool launchAtLogin() const { return m_launchAtLogin; }
    bool autoUpdate() const { return m_autoUpdate; }
    std::optional<QString> loginItemError() const { return m_loginItemError; }
    // The footer's gates over the state as it is now.
    OnboardingGates::State gateState() const;
    OnboardingGates::TypingRoute typingRoute() const;

    // Navigation, as the footer's buttons.
    void goBack();
    void pressPrimary();

    // The practice field's binding: stores the text under "transcribe", then rewrites it.
    void setTranscribeText(const QString& text);
    void regenerateTones(const QString& text);
    QString plainSample() const;

    // The fn-key check: the desktop's setting for the key is "do nothing".
    bool fnKeyIsFreed() const;

    // The login page's switches; each runs the Part's change handler.
    void changeLaunchAtLogin(bool on);
    void changeAutoUpdate(bool on);

    QWidget* page() const;
    OnboardingFooter* footer() const { return m_footer; }
    // The height last reported, 0 before the first.
    double reportedHeight() const { return m_reportedHeight; }
    // The natural height of the flow at its width.
    int naturalHeight() const;
    // The transcribe page's preparing screen asks for its own height.
    void reportPreparingHeight(double height);

signals:
    // Any state a page or the footer shows changed.
    void stateChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private slots:
    void onSetupChanged();

private:
    void rebuild();
    void awaitRewritingModel(const QString& text, quint64 epoch, CancelToken cancel);
    void showPage();
    void changed();
    // afresh drops every cached size first; asLaidOut reads what the last layout pass left.
    enum class Measure { afresh, asLaidOut };
    void reportHeight(Measure measure = Measure::afresh);
    int laidOutHeight() const;
    void startRefreshLoop();
    void startFooterTask();
    void refreshFnFreed();
    QCoro::Task<> runRewrites(QString text, quint64 epoch, CancelToken cancel);
    void setGeneratingTones(bool value);
    void setPracticed(bool value);
    bool handleReturn(QKeyEvent* event, bool inPracticeField);

    Services m_services;
    Theme m_theme;
    bool m_dark;
    std::function<void()> m_onFinish;
    std::function<void(double)> m_onHeight;

    int m_step = 0;
    bool m_modelsReady = false;
    bool m_launchAtLogin = false;
    bool m_autoUpdate = true;
    std::optional<QString> m_loginItemError;
    QMap<QString, QString> m_toneSamples;
    bool m_practiced = false;
    bool m_generatingTones = false;
    std::optional<QString> m_practiceFocus;
    std::optional<AudioInputInfo::Device> m_micDevice;
    bool m_fnFreed = false;

    // The rewriting task: a new epoch supersedes (and cancels) the running one.
    quint64 m_toneEpoch = 0;
    CancelToken m_toneCancel;
    quint64 m_toneDebounce = 0;
    quint64 m_toneLoadPoll = 0;

    quint64 m_refreshTimer = 0;
    quint64 m_footerTimer = 0;
    quint64 m_footerEpoch = 0;

    double m_reportedHeight = 0;
    bool m_reporting = false;
    QVBoxLayout* m_layout = nullptr;
    QWidget* m_pageHolder = nullptr;
    QVBoxLayout* m_pageLayout = nullptr;
    QVBoxLayout* m_footerLayout = nullptr;
    QWidget* m_pageViewport = nullptr;
    QPointer<OnboardingPage> m_page;
    OnboardingFooter* m_footer = nullptr;
};

// A page of the flow; it shows the view's state and follows its changes.
class OnboardingPage : public QWidget {
    Q_OBJECT
public:
    explicit OnboardingPage(OnboardingView& view)
        : m_view(view)
    {
    }
    // Called after every change of the view's state.
    virtual void sync() {}
    // Where Return means a new line instead of Continue.
    virtual QWidget* practiceField() const { return nullptr; }

protected:
    OnboardingView& m_view;
};

// Where the warm-up's views on the flow's pages read from: the look when a page is built, and the
// warm-up's sources (none: the process's own).
struct OnboardingWarmUpSources {
    std::function<Theme()> theme;
    std::function<bool()> dark;
    std::function<bool()> reduceMotion;
    SetupProgress* progress = nullptr;
    WarmUpCleaner* cleaner = nullptr;
    NetworkStatus* network = nullptr;
    MainQueue* queue = nullptr;
    UserDefaults* defaults = nullptr;
};
// Fills the services' empty warm-up factories (preparing screen, compose demo, metered notice).
void provideWarmUpViews(OnboardingView::Services& services, const OnboardingWarmUpSources& sources);

// The flow's content for the application's onboarding window, on the process's own services.
// onHeight receives the natural height; the window clamps it (OnboardingGates::windowHeight).
// Escape calls onEscape (closing the window without finishing). Services left empty take the
// process's own; the warm-up's views are built here when none are given.
QWidget* makeOnboardingContent(std::function<void()> onFinish, std::function<void(double)> onHeight,
                               std::function<void()> onEscape, OnboardingView::Services services = {});
