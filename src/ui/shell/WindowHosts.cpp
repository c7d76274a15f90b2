#include "ui/shell/WindowHosts.h"

#include "app/AppDelegate.h"
#include "app/VoiceSessionCoordinator.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/ThemeManager.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

std::optional<QRect> onboardingFrame(const QRect& current, int requestedHeight)
{
    const int height = std::clamp(requestedHeight, OnboardingHostWindow::minimumHeight, OnboardingHostWindow::maximumHeight);
    if (std::abs(current.height() - height) <= 1)
        return std::nullopt;
    return QRect(current.left(), current.top(), current.width(), height);
}

namespace {
QWidget* plainContent(const QString& heading, const QString& body, const QString& button,
    std::function<void()> onFinish, bool dark)
{
    const Theme theme = Theme::theme(ThemeManager::shared().selected());
    auto* widget = new QWidget;
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, dark ? QColor(0x1c, 0x1c, 0x1e) : QColor(0xf5, 0xf5, 0xf7));
    palette.setColor(QPalette::WindowText, dark ? QColor(0xf2, 0xf2, 0xf7) : QColor(0x1c, 0x1c, 0x1e));
    widget->setPalette(palette);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(40, 48, 40, 36);
    layout->setSpacing(16);
    layout->addWidget(new KivMark(theme, dark, 56), 0, Qt::AlignHCenter);
    auto* title = new QLabel(heading);
    title->setFont(BrandFont::text(26, QFont::DemiBold));
    title->setAlignment(Qt::AlignHCenter);
    auto* text = new QLabel(body);
    text->setObjectName(QStringLiteral("body"));
    text->setFont(BrandFont::text(15));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignHCenter);
    layout->addWidget(title);
    layout->addWidget(text);
    layout->addStretch(1);
    if (!button.isEmpty()) {
        auto* done = new BrandButton(button, BrandButtonKind::prominent, false, theme, dark);
        QObject::connect(done, &QAbstractButton::clicked, widget, [onFinish] {
            if (onFinish)
                onFinish();
        });
        layout->addWidget(done, 0, Qt::AlignHCenter);
    }
    return widget;
}
}  // namespace

OnboardingContent& OnboardingContent::shared()
{
    static OnboardingContent content{
        [](std::function<void()> onFinish, std::function<void(int)>, bool dark) {
            QWidget* widget = plainContent(QStringLiteral("Setting up Kiv"),
                QStringLiteral("Kiv is getting its speech model ready. This window closes by itself when it is done."),
                QString(), {}, dark);
            // Preparation has ended when the speech engine is ready; a failed load says why.
            if (AppDelegate* app = AppDelegate::shared()) {
                QLabel* body = widget->findChild<QLabel*>(QStringLiteral("body"));
                QObject::connect(app, &AppDelegate::statusChanged, widget, [app, onFinish, body] {
                    const SpeechToTextService::State state = app->voiceCoordinator().speechToTextService().state();
                    if (state.kind() == SpeechToTextService::State::ready && onFinish)
                        onFinish();
                    else if (state.kind() == SpeechToTextService::State::error && body)
                        body->setText(QStringLiteral("The speech model could not be prepared: %1 Choose or download "
                                                     "a model in Settings, then close this window.")
                                          .arg(state.message()));
                });
            }
            return widget;
        },
        [](std::function<void()> onFinish, std::function<void(int)>, bool dark) {
            return plainContent(QStringLiteral("Welcome to Kiv"),
                QStringLiteral("Hold Right Ctrl, speak, and let go: Kiv types what you said where your cursor is. "
                               "Press Shift while holding to change the mode, Escape to cancel."),
                QStringLiteral("Get Started"), std::move(onFinish), dark);
        },
    };
    return content;
}

HostWindow::HostWindow(const QString& title, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setWindowTitle(title);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void HostWindow::setContent(QWidget* content)
{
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
    setAutoFillBackground(true);
}

void HostWindow::closeQuietly()
{
    m_quiet = true;
    close();
}

void HostWindow::closeEvent(QCloseEvent* event)
{
    if (!m_quiet && userClosed)
        userClosed();
    QWidget::closeEvent(event);
}

void OnboardingHostWindow::keyPressEvent(QKeyEvent* event)
{
    // Escape is the close button.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    HostWindow::keyPressEvent(event);
}

OnboardingHostWindow::OnboardingHostWindow(QWidget* parent)
    : HostWindow(QStringLiteral("Welcome to Kiv"), parent)
{
    setObjectName(QStringLiteral("OnboardingWindow"));
    resize(contentWidth, initialHeight);
}

void OnboardingHostWindow::requestHeight(int height)
{
    const QRect current = geometry();
    const std::optional<QRect> frame = onboardingFrame(current, height);
    if (!frame)
        return;
    if (!m_sized) {
        setGeometry(*frame);
        centreOnScreen(this);
        m_sized = true;
        return;
    }
    auto* animation = new QPropertyAnimation(this, "geometry", this);
    animation->setDuration(200);
    animation->setEndValue(*frame);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

WarmUpWindow::WarmUpWindow(QWidget* parent)
    : HostWindow(QStringLiteral("Setting up Kiv"), parent)
{
    setObjectName(QStringLiteral("WarmUpWindow"));
    resize(contentWidth, initialHeight);
}

void WarmUpWindow::requestHeight(int height)
{
    if (height > 0)
        resize(contentWidth, height);
}

void centreOnScreen(QWidget* window)
{
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    QRect frame = window->frameGeometry();
    frame.moveCenter(available.center());
    window->move(frame.topLeft());
}
