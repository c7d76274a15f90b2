#pragma once

#include "core/MainQueue.h"
#include "ui/theme/PreviewPlay.h"
#include "ui/theme/Theme.h"

#include <QFont>
#include <QRectF>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>
#include <array>

// A small animation that teaches the mode gesture without words: the dictation key goes down and
// the first mode tile lights up, a shift cap flashes as the highlight hops to each next tile, and
// after the last one the key is released and everything goes out. It plays one loop each time it
// is shown or the pointer comes over it, then rests with nothing lit. Timed by the main queue's
// clock while it plays; nothing runs while it rests or is hidden.
class ComposeFlowDemo : public QWidget {
    Q_OBJECT
public:
    static constexpr double tileSeconds = 1.1;
    static constexpr double restSeconds = 0.7;
    static constexpr double cycleSeconds = 4 * tileSeconds + restSeconds;  // 5.1
    static constexpr double tileSize = 60;
    static constexpr double minimumGap = 4;
    // Room around the row for the lit key cap and tile, which grow by 5 %.
    static constexpr int growthMargin = 4;

    struct Mode {
        QString label;
        QString icon;
    };
    static const std::array<Mode, 4>& modes();
    // The key the user holds to dictate.
    static QString keyLabel();

    // What is lit: the tile index (-1 none; the shift cap before tile i lights with it) and the key.
    struct Frame {
        int phase = -1;
        bool fnHeld = false;
        friend bool operator==(const Frame&, const Frame&) = default;
    };
    // The frame at a time since the demo was shown, and how long that frame still lasts.
    static Frame frameAt(double seconds);
    static double untilNextFrame(double seconds);
    // How long the change into a frame animates.
    static double transitionSeconds(const Frame& to);

    struct Geometry {
        QRectF keyCap;
        std::array<QRectF, 3> shiftCaps;  // shiftCaps[i - 1] leads to tile i
        std::array<QRectF, 4> tiles;      // the 60 x 60 squares
        std::array<QRectF, 4> labels;
        double height = 0;
    };
    // One row, top-aligned: the key cap, then the tiles with a shift cap between each pair, the
    // leftover width shared by the seven gaps (at least 4 each).
    static Geometry geometry(double width, QSizeF keyCapSize, QSizeF shiftCapSize, double labelHeight);

    ComposeFlowDemo(const Theme& theme, bool dark, MainQueue& queue = MainQueue::shared(), bool reduceMotion = false,
        QWidget* parent = nullptr);
    ~ComposeFlowDemo() override;

    Frame frame() const { return m_frame; }
    bool isRunning() const { return m_task != 0; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void enterEvent(QEnterEvent* event) override;

private:
    // A play of one loop from nothing lit, unless one is under way.
    void play();
    void tick();
    void apply(const Frame& frame);
    Geometry currentGeometry() const;
    QSizeF keyCapSize() const;
    QSizeF shiftCapSize() const;

    Theme m_theme;
    bool m_dark;
    MainQueue& m_queue;
    bool m_reduceMotion;
    QFont m_keyFont;
    QFont m_shiftFont;
    Frame m_frame;
    Frame m_previous;
    double m_blend = 1;  // 0 shows the previous frame, 1 the current one
    double m_shownAt = 0;
    MainQueue::Token m_task = 0;
    PreviewPlay m_play{cycleSeconds};
    QVariantAnimation m_animation;
};
