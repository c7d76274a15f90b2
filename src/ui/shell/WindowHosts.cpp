/*
 * Sizes, fills and closes the first-run windows and ties their content to the running application.
 * Content comes from the two builders in OnboardingContent::shared(), which read speech state
 * through closures that look up AppDelegate::shared() at each call. When the content asks for a
 * height, OnboardingHostWindow::requestHeight turns it into a frame with onboardingFrame, except
 * on Wayland, where the constructor has already fixed a steady height. HostWindow deletes itself
 * on close, and closeQuietly keeps userClosed from running.
 */
#include "ui/shell/WindowHosts.h"

#include "app/AppDelegate.h"
#include "app/VoiceSessionCoordinator.h"
#include "speech/ModelStore.h"
#include "ui/onboarding/OnboardingGate.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/ThemeManager.h"
#include "vocabulary/TranscriptionModel.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

std::optional<QRect> onboardingFrame(const QRect& current, int requestedHeight, const QRect& available)
{
    // Clamp, then cap at the free area: a request of 900 becomes 860, then 800 on an area 800
    // high.
    int height = std::clamp(requestedHeight, OnboardingHostWindow::minimumHeight, OnboardingHostWindow::maximumHeight);
    if (available.isValid())
        height = std::min(height, available.height());
    // Within a point: the height stays (the content's layout may have grown the window already).
    if (std::abs(current.height() - height) <= 1)
        height = current.height();
    QRect frame(current.left(), current.top(), current.width(), height);
    // A frame at top 50 and 800 high ends at 849, past the bottom at 799, so it moves to top
    // max(0, 799 + 1 - 800) = 0.
    if (available.isValid() && frame.bottom() > available.bottom())
        frame.moveTop(std::max(available.top(), available.bottom() + 1 - height));
    if (frame == current)
        return std::nullopt;
    return frame;
}

int steadyOnboardingHeight(const QRect& available)
{
    // An area 700 high gives min(720, 700 - 64) = 636; an area 500 high gives 436, which the floor
    // raises to 460.
    int height = OnboardingHostWindow::steadyHeight;
    if (available.isValid())
        height = std::min(height, available.height() - OnboardingHostWindow::desktopAllowance);
    return std::max(height, OnboardingHostWindow::minimumHeight);
}

namespace {
// What the warm-up asks of the running application; the delegate is looked up at each call.
WarmUp::Environment applicationWarmUp()
{
    WarmUp::Environment environment;
    environment.isSpeechReady = [] {
        AppDelegate* app = AppDelegate::shared();
        // Reports not ready while there is no delegate, as well as in any state other than ready.
        return app && app->voiceCoordinator().speechToTextService().state().kind() == SpeechToTextService::State::ready;
    };
    environment.sendSystemNotification = [](const QString& title, const QString& message) {
        if (AppDelegate* app = AppDelegate::shared())
            app->sendSystemNotification(title, message);
    };
    environment.speechDownloadFraction = []() -> std::optional<double> {
        // Reads the phase of the currently selected model at each call, so a change of selection
        // is picked up.
        const ModelStore::Phase phase = ModelStore::shared().phase(TranscriptionModel::selected());
        if (phase.kind != ModelStore::Phase::Kind::downloading)
            return std::nullopt;
        return phase.fraction;
    };
    environment.speechFailure = []() -> std::optional<QString> {
        AppDelegate* app = AppDelegate::shared();
        // With no delegate, or in any state but error, there is no failure to report.
        if (!app || app->voiceCoordinator().speechToTextService().state().kind() != SpeechToTextService::State::error)
            return std::nullopt;
        // Not on disk: the download is what failed.
        if (!ModelStore::shared().isInstalled(TranscriptionModel::selected()))
            return WarmUp::downloadFailedText();
        return WarmUp::loadFailedText();
    };
    environment.retrySpeech = [] {
        if (AppDelegate* app = AppDelegate::shared())
            app->reloadTranscriptionModelAndWait();
    };
    environment.isSpeechModelOnDisk = [] { return ModelStore::shared().isInstalled(TranscriptionModel::selected()); };
    return environment;
}
}  // namespace

OnboardingContent& OnboardingContent::shared()
{
    static OnboardingContent content{
        [](std::function<void()> onFinish, std::function<void(int)> onHeight, bool) -> QWidget* {
            // The trailing bool is not used here; the warm-up content receives the callbacks and
            // the application environment.
            return makeWarmUpContent(std::move(onFinish), std::move(onHeight), applicationWarmUp());
        },
        [](std::function<void()> onFinish, std::function<void(int)> onHeight, bool) -> QWidget* {
            // Escape inside the flow is the window's own Escape.
            auto holder = std::make_shared<QPointer<QWidget>>();
            // The transcribe page's warm-up and the permissions page's model load use the running
            // application.
            const WarmUp::Environment warmUp = applicationWarmUp();
            OnboardingView::Services services;
            // The onboarding services reuse the warm-up closures, so both windows judge speech
            // readiness the same way.
            services.isSpeechReady = warmUp.isSpeechReady;
            services.speechDownloadFraction = warmUp.speechDownloadFraction;
            services.speechFailure = warmUp.speechFailure;
            services.retrySpeech = warmUp.retrySpeech;
            services.isSpeechModelOnDisk = warmUp.isSpeechModelOnDisk;
            services.sendSystemNotification = warmUp.sendSystemNotification;
            services.loadSpeechModel = [] {
                if (AppDelegate* app = AppDelegate::shared())
                    app->reloadTranscriptionModelAndWait();
            };
            QWidget* flow = makeOnboardingContent(std::move(onFinish),
                [onHeight](double height) {
                    if (onHeight)
                        onHeight(int(std::lround(height)));
                },
                [holder] {
                    // The holder is empty until the flow is assigned below, and the QPointer
                    // clears it once the widget is destroyed.
                    if (!*holder)
                        return;
                    // Going through the host's escape() lets the card dismiss first; any other
                    // window is simply closed.
                    if (auto* host = qobject_cast<OnboardingHostWindow*>((*holder)->window()))
                        host->escape();
                    else
                        (*holder)->window()->close();
                },
                std::move(services));
            *holder = flow;
            return flow;
        },
    };
    return content;
}

HostWindow::HostWindow(const QString& title, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setWindowTitle(title);
    // The window is destroyed after closing, so anything that keeps it must hold a QPointer, as
    // the shell's members do.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    // Zero margins let the content set with setContent fill the whole window.
    layout->setContentsMargins(0, 0, 0, 0);
}

void HostWindow::setContent(QWidget* content)
{
    // The previous content is deleted later rather than at once; passing null removes content
    // without adding any.
    if (m_content)
        m_content->deleteLater();
    m_content = content;
    if (content)
        layout()->addWidget(content);
}

void HostWindow::setDark(bool dark)
{
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, dark ? QColor(0x1c, 0x1c, 0x1e) : QColor(0xf5, 0xf5, 0xf7));
    setPalette(palette);
    // Without automatic background fill the Window colour set above would not be painted.
    setAutoFillBackground(true);
}

void HostWindow::closeQuietly()
{
    // Set before close() so that closeEvent sees the close as not the user's.
    m_quiet = true;
    close();
}

void HostWindow::closeEvent(QCloseEvent* event)
{
    // Runs userClosed before the base handler accepts the event.
    if (!m_quiet && userClosed)
        userClosed();
    QWidget::closeEvent(event);
}

void OnboardingHostWindow::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // Escape is handled here and not passed on; every other key goes to the base class.
        escape();
        return;
    }
    HostWindow::keyPressEvent(event);
}

void OnboardingHostWindow::escape()
{
    // A card that dismissed something keeps the window open.
    if (cardTakesEscape && cardTakesEscape())
        return;
    close();
}

OnboardingHostWindow::OnboardingHostWindow(QWidget* parent)
    : HostWindow(QStringLiteral("Welcome to Kiv"), parent)
{
    setObjectName(QStringLiteral("OnboardingWindow"));
    // A width that cannot change is what tiling compositors float a window for, at its own size
    // (the settings window's fixed size does the same).
    setFixedWidth(contentWidth);
    resize(contentWidth, initialHeight);
    // Where windows cannot be placed, the height is fixed before showing and the window counts as
    // sized.
    if (!canPlaceWindows()) {
        // Placed once by the desktop at the size it first shows with: that size must do for every page.
        QScreen* screen = QGuiApplication::primaryScreen();
        resize(contentWidth, steadyOnboardingHeight(screen ? screen->availableGeometry() : QRect()));
        m_sized = true;
    }
}

bool OnboardingHostWindow::canPlaceWindows()
{
    // Any platform name beginning with "wayland" counts as unable to place windows.
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void OnboardingHostWindow::requestHeight(int height)
{
    if (!canPlaceWindows())
        return;  // the steady height, set before the window showed
    const QRect current = geometry();
    // The free area for the window's inside: below the title bar the desktop adds.
    QRect available;
    if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen())
        available = screen->availableGeometry().adjusted(0, current.top() - frameGeometry().top(), 0,
                                                         -(frameGeometry().bottom() - current.bottom()));
    const std::optional<QRect> frame = onboardingFrame(current, height, available);
    if (!frame)
        return;
    // The first request jumps and centres without animation; later ones animate from the current
    // geometry.
    if (!m_sized) {
        setGeometry(*frame);
        centreOnScreen(this);
        m_sized = true;
        return;
    }
    // The animation is parented to the window and deletes itself when it stops.
    auto* animation = new QPropertyAnimation(this, "geometry", this);
    animation->setDuration(200);
    animation->setEndValue(*frame);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

WarmUpWindow::WarmUpWindow(QWidget* parent)
    : HostWindow(QStringLiteral("Setting up Kiv"), parent)
{
    setObjectName(QStringLiteral("WarmUpWindow"));
    setFixedWidth(contentWidth);  // floats on tiling compositors, as the guide does
    resize(contentWidth, initialHeight);
}

void WarmUpWindow::requestHeight(int height)
{
    // Heights of zero or below are ignored, and the width stays at contentWidth.
    if (height > 0)
        resize(contentWidth, height);
}

void centreOnScreen(QWidget* window)
{
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    // Centres the frame, decorations included, and move() takes that frame's top-left.
    QRect frame = window->frameGeometry();
    frame.moveCenter(available.center());
    window->move(frame.topLeft());
}
