#pragma once

#include "ui/overlay/OverlayView.h"
#include "ui/theme/PreviewPlay.h"
#include "ui/theme/Theme.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QColor>
#include <QPointer>
#include <QRectF>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>

class QLabel;
class QPainter;
class MainQueue;
class UserDefaults;
class DisplayOnlySession;

// A picker in the window's colours rather than the platform's white box, with its own chevron and
// an accent border while it holds the focus. Every picker of the settings and onboarding uses it.
class ThemedComboBox : public QComboBox {
public:
    ThemedComboBox(const Theme& theme, bool dark, const QFont& font, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Theme m_theme;
    bool m_dark;
};

// The look of the settings window's switch, as plain rules.
namespace BrandToggleStyle {
inline constexpr double trackWidth = 38;
inline constexpr double trackHeight = 22;
inline constexpr double knobInset = 2;
inline constexpr int animationMs = 160;
inline constexpr double disabledOpacity = 0.45;
inline constexpr int minimumSpacer = 12;

// The accent when on, the secondary colour at 0.28 when off; in between while sliding.
QColor trackColor(const Theme& theme, bool dark, double onProgress);
// The knob's disc inside a track rectangle: at the leading end at 0, the trailing end at 1.
QRectF knobRect(const QRectF& track, double onProgress);
double opacity(bool enabled);
}  // namespace BrandToggleStyle

// The switch itself: a capsule with a sliding knob. Only the capsule takes clicks; a change of
// the checked state, by a click or from code, slides the knob over 0.16 s.
class BrandToggle : public QAbstractButton {
    Q_OBJECT
public:
    BrandToggle(const Theme& theme, bool dark, QWidget* parent = nullptr);

    // Changes the state without the toggled signal (the knob still slides).
    void setCheckedQuietly(bool checked);
    // The knob placed for a state at once, with no slide (a value shown when the control is made).
    void jumpTo(bool on);
    // 0 off, 1 on; between the two while sliding.
    double onProgress() const { return m_progress; }
    bool isSliding() const { return m_slide.state() == QAbstractAnimation::Running; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void slideTo(bool on);
    void paintSwitch(QPainter& painter);

    Theme m_theme;
    bool m_dark;
    double m_progress = 0;
    QVariantAnimation m_slide;
};

// A labelled switch: the label, a flexible space of at least 12 pixels, the switch. Clicking the
// label does not flip it.
class BrandToggleRow : public QWidget {
    Q_OBJECT
public:
    BrandToggleRow(const QString& label, const Theme& theme, bool dark, QWidget* parent = nullptr);
    BrandToggle* toggle() const { return m_toggle; }
    QLabel* label() const { return m_label; }
    bool isChecked() const;
    // The value shown when the row is made: no toggled signal, no slide.
    void setInitialChecked(bool checked);

protected:
    void changeEvent(QEvent* event) override;

private:
    QLabel* m_label;
    BrandToggle* m_toggle;
    Theme m_theme;
    bool m_dark;
};

// "&" in a button's title is shown as it is, never taken as a keyboard mnemonic.
QString escapeMnemonics(const QString& title);

// The window's push button: a rounded bezel in the theme's muted surface.
class SettingsPushButton : public QAbstractButton {
    Q_OBJECT
public:
    SettingsPushButton(const QString& title, const Theme& theme, bool dark, QWidget* parent = nullptr);
    // The title as shown (text() holds it with "&" escaped).
    QString title() const { return m_title; }
    void setTitle(const QString& title);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title;
    Theme m_theme;
    bool m_dark;
};

// A button drawn as a link: the title in the accent colour, no bezel.
class LinkButton : public QAbstractButton {
    Q_OBJECT
public:
    LinkButton(const QString& title, const Theme& theme, bool dark, QWidget* parent = nullptr);
    QString title() const { return m_title; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title;
    Theme m_theme;
    bool m_dark;
};

// A borderless button showing one symbol.
class SymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    SymbolButton(const QString& symbol, const QColor& color, double pixelSize, QWidget* parent = nullptr);
    QString symbol() const { return m_symbol; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    QColor m_color;
    double m_pixelSize;
};

// A row of mutually exclusive segments, each with a title and the value it stands for. A value
// that no segment has selects none.
class SegmentedPicker : public QWidget {
    Q_OBJECT
public:
    SegmentedPicker(const QList<std::pair<QString, QString>>& segments, const Theme& theme, bool dark,
        QWidget* parent = nullptr);
    // The selected segment's value; none when no segment is selected.
    std::optional<QString> value() const;
    void setValue(const QString& value);
    QList<QAbstractButton*> segments() const { return m_buttons; }

signals:
    // A segment was chosen by the user.
    void activated(const QString& value);

private:
    QList<QString> m_values;
    QList<QAbstractButton*> m_buttons;
    int m_selected = -1;
    bool m_settingValue = false;
};

// How a swatch draws for a theme.
struct ThemeSwatchLook {
    QColor outer;  // accentSoft disc
    QColor inner;  // accent disc, inset 7
    QColor ring;
    double ringWidth;
    QColor name;
    bool checkmark;
};

// A round, selectable colour swatch with the theme's name under it.
class ThemeSwatch : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr double badgeSize = 40;
    static constexpr double innerInset = 7;
    static constexpr int spacing = 6;

    ThemeSwatch(const Theme& theme, bool isSelected, bool dark, std::function<void()> action, QWidget* parent = nullptr);

    static ThemeSwatchLook look(const Theme& theme, bool isSelected, bool dark);
    const Theme& theme() const { return m_theme; }
    bool isSelected() const { return m_selected; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Theme m_theme;
    bool m_selected;
    bool m_dark;
};

// The dashed "No overlay while dictating" placeholder of a switched-off card.
class OverlayOffPreview : public QWidget {
    Q_OBJECT
public:
    static constexpr int boxWidth = 220;
    static constexpr int padding = 14;
    static constexpr double radius = 22;
    OverlayOffPreview(const Theme& theme, bool dark, QWidget* parent = nullptr);
    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Theme m_theme;
    bool m_dark;
    QLabel* m_label;
};

// A live preview of the dictation card in the listening or the processing state, drawn by the
// real card over display-only sessions that never record or insert. It plays for playSeconds each
// time it is shown or the pointer comes over it: the listening session gets a random level every
// 0.18 s so that its sound bars move, and the card's loaders and rim move. Then it rests on a still
// frame until the next look.
class OverlayPreviewCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int previewHeight = 96;
    static constexpr int padding = 8;
    static constexpr double playSeconds = 4.0;
    // After the last level, for the bars and the rim to ease to it before the card stands still.
    static constexpr double settleSeconds = 0.25;
    static constexpr double levelInterval = 0.18;
    static constexpr float levelMin = 0.004f;
    static constexpr float levelMax = 0.08f;

    // defaults: the store the card reads its switches from; queue: where the level loop waits.
    OverlayPreviewCard(bool enabled, bool transcribing, const Theme& theme, bool dark, UserDefaults& defaults,
        MainQueue& queue, QWidget* parent = nullptr);
    ~OverlayPreviewCard() override;

    bool isCardEnabled() const { return m_enabled; }
    bool isTranscribing() const { return m_transcribing; }
    // The card turned on or off keeps the sessions.
    void setCardEnabled(bool enabled);
    // The card without cross-fades, rim animation or moving loaders.
    void setReduceMotion(bool reduceMotion);

    DisplayOnlySession* coordinator() const { return m_coordinator; }
    DisplayOnlySession* transcribingCoordinator() const { return m_transcribingCoordinator; }
    // The card shown, or null while the placeholder is.
    OverlayView* card() const { return m_card; }
    OverlayOffPreview* offPreview() const { return m_off; }
    bool isLevelLoopRunning() const { return m_levelToken != 0; }
    // Playing, or settling after a play; false at rest and while hidden.
    bool isMoving() const { return m_levelToken != 0 || m_restToken != 0; }
    // Replaces the uniform random source of the level (tests).
    void setLevelSource(std::function<float()> source) { m_levelSource = std::move(source); }
    static float randomLevel();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void enterEvent(QEnterEvent* event) override;

private:
    void rebuildContent();
    // A look: a play starts unless one is under way.
    void play();
    void scheduleLevel(double delay);
    void stopLevelLoop();
    void setCardResting(bool resting);

    bool m_enabled;
    bool m_transcribing;
    Theme m_theme;
    bool m_dark;
    bool m_reduceMotion = false;
    UserDefaults& m_defaults;
    MainQueue& m_queue;
    DisplayOnlySession* m_coordinator;
    DisplayOnlySession* m_transcribingCoordinator;
    QPointer<OverlayView> m_card;
    QPointer<OverlayOffPreview> m_off;
    quint64 m_levelToken = 0;
    quint64 m_restToken = 0;  // the card's rest, once the play's last level has settled
    bool m_cardResting = true;
    PreviewPlay m_play{playSeconds};
    std::function<float()> m_levelSource;
};
