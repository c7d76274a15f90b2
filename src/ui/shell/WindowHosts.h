#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>
#include <optional>

// The frame an onboarding window takes when its content asks for height: clamped to 460-860,
// the top edge and width kept; none when nothing changes (a request within a point of the current
// height keeps it). Where the window would run past the bottom of `available` (the screen's free
// area, when given), it moves up as far as it must to stay whole on screen, never above its top,
// and is never taller than that area (the page scrolls instead).
std::optional<QRect> onboardingFrame(const QRect& current, int requestedHeight, const QRect& available = QRect());

// The one height of an onboarding window the desktop does not let Kiv move (Wayland: it is placed
// once, where the desktop likes, and would grow downwards off screen): tall enough for every page
// where the screen allows, and short enough beside the desktop's bars and title bar. Taller pages
// scroll above the footer.
int steadyOnboardingHeight(const QRect& available);

// What the warm-up and onboarding windows show: the warm-up gate and the first-run flow. onFinish
// ends the window's purpose; onHeight asks for a content height. Tests put their own in.
struct OnboardingContent {
    using Builder = std::function<QWidget*(std::function<void()> onFinish, std::function<void(int)> onHeight, bool dark)>;
    Builder warmUp;
    Builder onboarding;

    static OnboardingContent& shared();
};

// A window that hosts one content widget and forgets it on close.
class HostWindow : public QWidget {
    Q_OBJECT
public:
    explicit HostWindow(const QString& title, QWidget* parent = nullptr);
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }
    void setDark(bool dark);

    // Closing ends the window either way; userClosed runs only when the user closed it.
    std::function<void()> userClosed;
    // Close without counting as the user's.
    void closeQuietly();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QPointer<QWidget> m_content;
    bool m_quiet = false;
};

// Onboarding's window: Escape closes it like its close button; resizes follow the content.
class OnboardingHostWindow : public HostWindow {
    Q_OBJECT
public:
    static constexpr int contentWidth = 540;
    static constexpr int initialHeight = 560;
    static constexpr int minimumHeight = 460;
    static constexpr int maximumHeight = 860;
    // The tallest page, for windows that keep one height.
    static constexpr int steadyHeight = 720;
    // Kept free for the desktop's bars and the title bar it draws, which the screen's free area
    // does not count on Wayland.
    static constexpr int desktopAllowance = 64;

    explicit OnboardingHostWindow(QWidget* parent = nullptr);
    // The content's height request: the first sets the frame at once and centres the window,
    // later ones animate. Where windows cannot be moved, the first sets the one steady height
    // and later ones change nothing.
    void requestHeight(int height);
    // Whether this session lets Kiv place its windows (not so on Wayland).
    static bool canPlaceWindows();
    bool isSized() const { return m_sized; }
    // Escape in the guide: the card above it, when it shows something to dismiss, goes first
    // (it says "Press Esc to dismiss", and where no key reaches Kiv but through this window, this
    // is the only Escape it gets); otherwise the window closes as its close button does.
    void escape();
    // Dismisses what the card shows; false when no card is up.
    std::function<bool()> cardTakesEscape;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool m_sized = false;
};

// The warm-up window: 540 wide, as tall as its content asks.
class WarmUpWindow : public HostWindow {
    Q_OBJECT
public:
    static constexpr int contentWidth = 540;
    static constexpr int initialHeight = 420;
    explicit WarmUpWindow(QWidget* parent = nullptr);
    void requestHeight(int height);
};

// Puts a window in the middle of the screen it is on (the primary one when unknown).
void centreOnScreen(QWidget* window);
