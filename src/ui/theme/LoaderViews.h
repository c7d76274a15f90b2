#pragma once

#include "ui/theme/LoadingAnimation.h"
#include "ui/theme/Theme.h"

#include <QColor>
#include <QList>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

// A processing loader of one kind, drawn from the reference clock. While shown and not in
// reduced motion a timer repaints it every frame interval (the card's unless set); otherwise it
// is drawn once at its fixed phase.
class LoaderView : public QWidget {
    Q_OBJECT
public:
    LoaderView(LoadingAnimation kind, QColor tint, double size, bool reduceMotion, QWidget* parent = nullptr);

    LoadingAnimation kind() const { return m_kind; }
    bool isTicking() const { return m_timer.isActive(); }
    int frameInterval() const { return m_timer.interval(); }
    void setFrameInterval(int milliseconds) { m_timer.setInterval(milliseconds); }
    // Repainted by its owner's frame tick instead of a timer of its own.
    void setPacedByOwner(bool paced) { m_pacedByOwner = paced; }
    bool isMoving() const { return !m_reduceMotion && m_kind != LoadingAnimation::card; }
    QSize sizeHint() const override;

    // The frame the loader takes for a size: 1.4 x size by size (the spinner 0.66 x size square
    // inside it); nothing for the card loader.
    static QSizeF frameSize(LoadingAnimation kind, double size);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    LoadingAnimation m_kind;
    QColor m_tint;
    double m_size;
    bool m_reduceMotion;
    bool m_pacedByOwner = false;
    QTimer m_timer;
};

// Sound bars following the input level.
class EqualizerBarsView : public QWidget {
    Q_OBJECT
public:
    EqualizerBarsView(QColor tint, QList<double> multipliers, double size, bool reduceMotion, QWidget* parent = nullptr);
    void setAudioLevel(float level);
    // Heights as drawn right now (they ease towards the level's heights over 0.12 s).
    QList<double> drawnHeights() const { return m_drawn; }
    // Eased steps left for the owner's frame tick to draw instead of repainting on each one.
    void setPacedByOwner(bool paced) { m_pacedByOwner = paced; }
    bool hasUnpaintedChange() const { return m_unpainted; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_tint;
    QList<double> m_multipliers;
    double m_size;
    bool m_reduceMotion;
    float m_level = 0;
    QList<double> m_drawn;
    QList<double> m_from;
    bool m_pacedByOwner = false;
    bool m_unpainted = false;
    QVariantAnimation m_animation;
};

// Rings around a symbol: the rings follow the level while animating and fade in and out over
// 0.25 s of the reference clock; a new symbol replaces the old one with a short swap.
class WaveformView : public QWidget {
    Q_OBJECT
public:
    WaveformView(const Theme& theme, bool dark, QString iconName, double size, bool reduceMotion, QWidget* parent = nullptr);
    void setState(bool isAnimating, float level);
    // Swaps the symbols when in view; otherwise the new one simply takes the old one's place.
    void setIconName(const QString& iconName);
    // Carries a replaced view's symbol, swap and fade over to this one (the card builds a new
    // view on every change); a symbol change swaps only if the old view was in view.
    void continueFrom(const WaveformView& previous, bool wasInView);
    QString iconName() const { return m_icon; }
    QString previousIconName() const { return m_previousIcon; }
    // The rings' opacity factor and the swap as drawn now.
    double ringsOpacity() const;
    LoaderRules::SymbolSwap swap() const;
    bool isTicking() const { return m_timer.isActive(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void updateTimer();
    void swapTo(const QString& iconName, bool animated);

    Theme m_theme;
    bool m_dark;
    QString m_icon;
    QString m_previousIcon;
    double m_size;
    bool m_reduceMotion;
    bool m_animating = false;
    double m_level = 0;
    LoaderRules::ClockTween m_ringsFade;
    LoaderRules::ClockTween m_swap{1, 1, 0, 0};
    QTimer m_timer;
};
