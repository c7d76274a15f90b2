#pragma once

#include "ui/theme/Theme.h"

#include <QAbstractButton>
#include <QPainterPath>
#include <QVariantAnimation>
#include <QWidget>

class QPainter;

// Geometry of the logo at a size.
struct KivMarkGeometry {
    double cornerRadius;
    double strokeWidth;
    double shadowRadius;
    double shadowOffsetY;
    QPointF highlightCenter;
    double highlightRadius;
};
KivMarkGeometry kivMarkGeometry(double size);
// The letter mark: open strokes inside a size x size square.
QPainterPath kShape(double size);
// Paints the logo into square: the brand gradient in a rounded square, a soft highlight and the
// stroked letter, with the shadow below when asked (it falls outside square). The letter is at
// least minimumStroke wide, so that it stays legible at a few pixels.
void paintKivMark(QPainter& painter, const QRectF& square, const Theme& theme, bool dark, bool withShadow,
    double minimumStroke = 0);

// The logo: the brand gradient in a rounded square, a soft highlight and a stroked letter. The
// widget is exactly size by size; its shadow falls outside that box, onto the parent.
class KivMark : public QWidget {
    Q_OBJECT
public:
    KivMark(const Theme& theme, bool dark, double size, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // How far the shadow reaches past the square on each side: the room a parent leaves around it.
    static double shadowMargin(double size);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Theme m_theme;
    bool m_dark;
    double m_size;
};

// A key cap ("fn", "esc") in the accent colours.
class KeyBadge : public QWidget {
    Q_OBJECT
public:
    KeyBadge(const Theme& theme, bool dark, QString label, double size, QWidget* parent = nullptr);
    QString label() const { return m_label; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    static QFont font(double size);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Theme m_theme;
    bool m_dark;
    QString m_label;
    double m_size;
};

struct BrandButtonMetrics {
    double fontPixels;
    int fontWeight;  // QFont::Weight
    double horizontalPadding;
    double verticalPadding;
    double cornerRadius;
};
enum class BrandButtonKind { prominent, soft };
BrandButtonMetrics brandButtonMetrics(bool compact);
// 0.35 disabled (pressed or not), else 0.7 pressed and 1 at rest.
double brandButtonOpacity(bool enabled, bool pressed);

// The branded push button: accent-filled (prominent) or an accent outline (soft).
class BrandButton : public QAbstractButton {
    Q_OBJECT
public:
    BrandButton(const QString& text, BrandButtonKind kind, bool compact, const Theme& theme, bool dark,
        bool reduceMotion = false, QWidget* parent = nullptr);
    BrandButtonKind kind() const { return m_kind; }
    double drawnOpacity() const { return m_opacity; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void updateLook();

    BrandButtonKind m_kind;
    bool m_compact;
    Theme m_theme;
    bool m_dark;
    bool m_reduceMotion;
    double m_opacity = 1.0;
    QVariantAnimation m_fade;
};
