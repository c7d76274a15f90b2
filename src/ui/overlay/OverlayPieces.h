#pragma once

#include "ui/theme/Theme.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QTextEdit>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

class QScrollBar;

// Small painted pieces of the dictation card. Each shows plain text only.

// How a one-line label fits: shrink down to minScale, then cut with an ellipsis.
struct TextFit {
    double scale;
    bool elided;
};
TextFit fitOneLine(double naturalWidth, double availableWidth, double minScale = 0.7);

// Text sizes of the card, in pixels.
namespace CardFonts {
QFont body();         // transcripts
QFont subheadline();  // error messages
QFont headlineStyle(); // the tap hint
QFont caption();
QFont caption2();     // notes
QFont label();        // chips and notice text: 10 px semibold
}  // namespace CardFonts

// A single-line label that shrinks to 70 % before it truncates; or a wrapping one.
class TextLine : public QWidget {
    Q_OBJECT
public:
    enum class Wrap { oneLineShrinking, wrapping };
    TextLine(const QString& text, const QFont& font, const QColor& color, Wrap wrap,
        Qt::Alignment alignment = Qt::AlignLeft, QWidget* parent = nullptr);
    QString text() const { return m_text; }
    QColor color() const { return m_color; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return m_wrap == Wrap::wrapping; }
    int heightForWidth(int width) const override;
    // What the label drew at its current width.
    TextFit currentFit() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QFont m_font;
    QColor m_color;
    Wrap m_wrap;
    Qt::Alignment m_alignment;
};

// A symbol glyph, or a flat capsule line, centred in a fixed box.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(const QString& symbol, double symbolSize, const QBrush& brush, QSizeF box, QWidget* parent = nullptr);
    // A flat line of lineSize instead of a symbol.
    static SymbolView* line(QSizeF lineSize, const QColor& color, QSizeF box, QWidget* parent = nullptr);
    QSize sizeHint() const override { return m_box.toSize(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    double m_symbolSize = 0;
    QBrush m_brush;
    QSizeF m_box;
    QSizeF m_line;
};

// A round tinted chip holding a symbol.
class IconChip : public QWidget {
    Q_OBJECT
public:
    IconChip(const QString& symbol, const QColor& tint, double size, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    QColor m_tint;
    double m_size;
};

// A small capsule with an optional symbol and a label.
class Chip : public QWidget {
    Q_OBJECT
public:
    Chip(const QString& text, const QString& icon, const Theme& theme, bool dark, bool onAccentFill, QWidget* parent = nullptr);
    QString text() const { return m_text; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QString m_icon;
    QColor m_foreground;
    QColor m_background;
};

// A note under the chip row: symbol and text, one line, shrinking then truncating.
class NoteLabel : public QWidget {
    Q_OBJECT
public:
    NoteLabel(const QString& text, const QString& symbol, const QColor& color, QWidget* parent = nullptr);
    QString text() const { return m_text; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QString m_symbol;
    QColor m_color;
};

// Selectable plain text on a muted rounded box; long texts scroll inside a bounded height.
class TranscriptBox : public QWidget {
    Q_OBJECT
public:
    TranscriptBox(const QString& text, const Theme& theme, bool dark, QWidget* parent = nullptr);
    QString text() const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QTextEdit* editor() const { return m_edit; }

    static constexpr int padding = 10;
    static constexpr int maximumTextHeight = 180;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QTextEdit* m_edit;
    QColor m_fill;
};

// The countdown bar of a notice: drains towards the leading edge over its duration.
class AutoDismissBar : public QWidget {
    Q_OBJECT
public:
    AutoDismissBar(double duration, const QColor& tint, bool reduceMotion, QWidget* parent = nullptr);
    double fraction() const { return m_fraction; }
    QSize sizeHint() const override { return QSize(120, 3); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QColor m_tint;
    double m_fraction = 1.0;
    QVariantAnimation m_drain;
};

// A thin, arrowless scroll bar in a faint theme colour, as on the card's own surfaces.
void styleThinScrollBar(QScrollBar* bar, const QColor& handle);

// "Press [Esc] to dismiss".
QWidget* makeEscapeHint(const QString& text, const Theme& theme, bool dark, QWidget* parent = nullptr);

// The chip of a freshly learned word; a click toggles the learned-words popover.
class LearnedChip : public QAbstractButton {
    Q_OBJECT
public:
    LearnedChip(const QString& word, const Theme& theme, bool dark, QWidget* parent = nullptr);
    QSize sizeHint() const override;

    static constexpr double enterDuration = 0.3;
    // The word appeared at this reference-clock time: the chip rises from its bottom edge and
    // fades in until enterDuration has passed. Reduced motion shows it at once.
    void setEnterStart(double start, bool reduceMotion);
    // 0 (just appeared) to 1 (in place), eased.
    double enterProgress() const;
    bool isTicking() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateTimer();

    QString m_word;
    Theme m_theme;
    bool m_dark;
    double m_enterStart = 0;
    bool m_reduceMotion = true;
    QTimer m_timer;
};
