/*
 * Gives the views' custom buttons keyboard behaviour and a focus look. A single shared event
 * filter turns unmodified Return and Enter presses on a watched button into clicks. Two helpers
 * draw or style a focus ring in the theme's accent colour.
 */
#include "ui/theme/KeyboardFocus.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace KeyboardFocus {

namespace {

class ReturnPresses : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        // Any modifier other than the keypad flag lets the key through: Ctrl+Return reaches the
        // window, while keypad Enter, which carries KeypadModifier, still counts.
        if (key->modifiers() & ~Qt::KeypadModifier)
            return false;
        // The filter is only installed through pressOnReturn, so the watched object is always a
        // button.
        auto* button = static_cast<QAbstractButton*>(watched);
        // Taken even when disabled: the window behind must not act on a key meant for the button.
        if (button->isEnabled() && !key->isAutoRepeat())
            button->click();
        return true;
    }
};

ReturnPresses& returnPresses()
{
    // One static filter serves every button, so installing it allocates nothing per button and no
    // button owns it.
    static ReturnPresses filter;
    return filter;
}

}  // namespace

void makeTabbable(QAbstractButton* button)
{
    button->setFocusPolicy(Qt::TabFocus);
    pressOnReturn(button);
}

void pressOnReturn(QAbstractButton* button) { button->installEventFilter(&returnPresses()); }

void drawRing(QPainter& painter, const QPainterPath& outline, const Theme& theme, bool dark)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(1.0);
    painter.setPen(QPen(theme.accent.resolve(dark), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);
    painter.restore();
}

QString ringStyle(const QString& selector, const Theme& theme, bool dark, int radius)
{
    // The first arg call fills %1 with the selector and %2 with the colour, and the second fills
    // %3 with the radius; the transparent border keeps the focused and unfocused sizes equal.
    return QStringLiteral("%1 { border: 1px solid transparent; border-radius: %3px; } "
                          "%1:focus { border: 1px solid %2; }")
        .arg(selector, theme.accent.resolve(dark).name(QColor::HexArgb))
        .arg(radius);
}

}  // namespace KeyboardFocus
