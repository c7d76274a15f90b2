#pragma once

#include "app/VoiceSession.h"
#include "ui/overlay/OverlayRules.h"
#include "ui/theme/Theme.h"

#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

class UserDefaults;
class CleanerLoadStates;
class LocalVocabularyStore;
class LearnedVocabPopover;
class EqualizerBarsView;
class LoaderView;
class WaveformView;

// The dictation card. It keeps no session state: every change of the session rebuilds the
// content chosen by the rules, sizes the card by them and reports the size (18-pixel margin
// included) so that the panel can fit itself around it.
class OverlayView : public QWidget {
    Q_OBJECT
public:
    explicit OverlayView(VoiceSession* session, QWidget* parent = nullptr);
    ~OverlayView() override;

    // A card outside a themed window draws with the Kiv theme in the light appearance.
    void setTheme(const Theme& theme);
    void setDark(bool dark);
    void setReduceMotion(bool reduceMotion);
    // A preview of the card in a window: its loaders move at the preview's frame rate.
    void setPreview(bool preview);
    bool isPreview() const { return m_preview; }
    // A preview at rest draws a still frame: it follows no clock until it plays again.
    void setPreviewResting(bool resting);
    bool isPreviewResting() const { return m_previewResting; }
    // Defaults to the standard stores.
    void setDefaults(UserDefaults* defaults);
    void setLoadStates(CleanerLoadStates* states);
    void setVocabularyStore(LocalVocabularyStore* store);

    const Theme& theme() const { return m_theme; }
    bool isDark() const { return m_dark; }
    bool reduceMotion() const { return m_reduceMotion; }
    VoiceSession* session() const { return m_session; }

    OverlayRules::CardInputs inputs() const;
    QString currentContentKey() const { return m_contentKey; }
    // The last size reported; 1 x 1 when there is nothing to show.
    QSize reportedSize() const { return m_reportedSize; }
    // The visible card inside the margin, in the view's coordinates.
    QRectF cardRect() const;
    // The level the rim and bars draw now (0 to 1).
    double listeningLevel() const;
    double surfaceOpacity() const { return m_surfaceOpacity; }
    bool isFrameTimerActive() const { return m_frameTimer.isActive(); }
    int frameInterval() const { return m_frameTimer.interval(); }
    // A shown preview repaints on the shared preview tick instead of its own timers and eases.
    bool followsPreviewClock() const;
    LearnedVocabPopover* popover() const { return m_popover; }

    // Clears the first pending item (task notification, copy prompt, notice with a reset) or
    // cancels the session, then asks the panel to hide.
    void dismiss();
    void copyToClipboard();
    // Draws the card again from the session and the switches.
    void rebuild();

signals:
    void sizeReported(QSize size);
    void dismissed();
    // A drag on the card's background: the window's new top-left in global coordinates.
    void dragMoved(QPoint globalTopLeft);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QWidget* buildContent(const OverlayRules::CardInputs& in, const OverlayRules::CardConditions& c);
    QWidget* buildDictation(const OverlayRules::CardInputs& in, const OverlayRules::CardConditions& c);
    QWidget* floatingIndicator(const OverlayRules::CardInputs& in, const OverlayRules::CardConditions& c);
    QWidget* compactIndicator(const OverlayRules::CardInputs& in, const OverlayRules::CardConditions& c);
    QWidget* stateGlyphView(VoiceSession::State::Kind state, double size, const QColor& color);
    QWidget* errorView(const QString& message, const OverlayRules::CardConditions& c);
    QWidget* micBlockedContent();
    QWidget* tapHintContent(const OverlayRules::CardConditions& c);
    QWidget* noticeContent(const OverlayRules::CardConditions& c);
    QWidget* copyPromptContent();
    QCoro::Task<> copyThenDismiss();
    static bool escapeReachesKiv();
    QWidget* taskNotificationContent();
    QWidget* framed(QWidget* content);
    QWidget* titleLabel(const QString& text);
    QColor noteInk(const QColor& color, bool onAccentFill) const;
    QWidget* explanationLabel(const QString& text);
    QWidget* buttonRow(const QList<QWidget*>& buttons, int spacing);
    void dictateAnyway();
    void openMicrophoneSettings();
    void toggleVocab();
    void updateLevel();
    void updateFrameTimer();
    void previewFrame();
    LoaderView* loaderView(LoadingAnimation kind, const QColor& color, double size, QWidget* parent = nullptr) const;
    void layoutContent();

    QPointer<VoiceSession> m_session;
    Theme m_theme;
    bool m_dark = false;
    bool m_reduceMotion = false;
    bool m_preview = false;
    bool m_previewResting = false;
    UserDefaults* m_defaults;
    CleanerLoadStates* m_loadStates;
    LocalVocabularyStore* m_vocabulary;

    QWidget* m_content = nullptr;
    QString m_contentKey;
    QSize m_reportedSize;
    QSizeF m_contentSize;
    QMarginsF m_padding;
    OverlayRules::CardConditions m_conditions;
    double m_surfaceOpacity = 1.0;
    double m_drawnLevel = 0;
    bool m_levelUnpainted = false;
    QVariantAnimation m_surfaceFade;
    QVariantAnimation m_contentFade;
    QVariantAnimation m_levelEase;
    QTimer m_frameTimer;
    QPointer<EqualizerBarsView> m_bars;
    QPointer<WaveformView> m_waveform;
    bool m_waveformWasInView = false;
    LearnedVocabPopover* m_popover = nullptr;
    bool m_showVocab = false;
    std::optional<QString> m_learnedWord;
    double m_learnedWordSince = 0;
    std::optional<QPoint> m_grabOffset;
};
