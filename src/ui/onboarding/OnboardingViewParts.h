#pragma once

#include "ui/theme/Theme.h"

#include <QPlainTextEdit>
#include <QWidget>
#include <optional>

class QLabel;

// Small widgets every onboarding page draws with.
namespace OnboardingParts {

// Plain text (outside text never becomes markup), wrapping unless told otherwise.
QLabel* label(const QString& text, const QFont& font, const QColor& color, bool wrap = true, QWidget* parent = nullptr);

// The header of every page after the welcome: number, title, a rule and an optional line.
QWidget* editorialHeader(const Theme& theme, bool dark, const QString& number, const QString& title,
                         const std::optional<QString>& subtitle);

// The "secondary" and "tertiary" foreground of the flow.
QColor secondary(const Theme& theme, bool dark);
QColor tertiary(const Theme& theme, bool dark);

}  // namespace OnboardingParts

// One symbol glyph centred in a fixed box.
class SymbolGlyph : public QWidget {
    Q_OBJECT
public:
    SymbolGlyph(const QString& name, double pixelSize, const QColor& color, QSize box, QWidget* parent = nullptr);
    QString symbolName() const { return m_name; }
    QColor color() const { return m_color; }
    QSize sizeHint() const override { return m_box; }
    void setSymbol(const QString& name, const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_name;
    double m_pixelSize;
    QColor m_color;
    QSize m_box;
};

// A rounded rectangle with a fill and an inner border; its children lie in its layout.
class RoundedBox : public QWidget {
    Q_OBJECT
public:
    RoundedBox(double radius, QColor fill, QColor border, double borderWidth = 1.0, QWidget* parent = nullptr);
    void setColors(QColor fill, QColor border);
    QColor fillColor() const { return m_fill; }
    QColor borderColor() const { return m_border; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_radius;
    QColor m_fill;
    QColor m_border;
    double m_borderWidth;
};

// A frameless text field that grows with its text from minLines to maxLines, then scrolls.
class GrowingTextField : public QPlainTextEdit {
    Q_OBJECT
public:
    GrowingTextField(int minLines, int maxLines, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // Placeholder drawn in this colour while empty.
    void setPlaceholderColor(const QColor& color);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int linesFor(int width) const;
    void updateScrollBar();
    int m_minLines;
    int m_maxLines;
    mutable int m_cachedWidth = -1;
    mutable QString m_cachedText;
    mutable int m_cachedLines = 1;
};
