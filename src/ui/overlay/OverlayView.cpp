/*
 * Shows a floating card for a voice session and rebuilds its whole child widget tree whenever a
 * session, load-state or look setting changes. Each rebuild takes a snapshot of the inputs,
 * derives the card's conditions and content key, builds a fresh body for one kind of content, and
 * sizes the widget to fit. It then reports that size through sizeReported, fades the content and
 * surface, and chooses a frame source. The card's surface, shadow, border and rims are painted
 * here. m_conditions, m_bars and m_waveform are set during a rebuild and read later by
 * updateLevel, previewFrame and paintEvent. Buttons call back into the session, and left-button
 * drags on the card are reported through dragMoved.
 */
#include "ui/overlay/OverlayView.h"

#include "app/KeyRouteGuidance.h"
#include "app/TextMode.h"
#include "core/Lifetime.h"
#include "core/ReferenceClock.h"
#include "core/UserDefaults.h"
#include "platform/SystemSettings.h"
#include "text/CleanerLoadStates.h"
#include "text/LocalVocabularyStore.h"
#include "ui/overlay/LearnedVocabPopover.h"
#include "ui/overlay/OverlayPieces.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/LoaderViews.h"
#include "ui/theme/PreviewFrameClock.h"
#include "ui/theme/Painting.h"

#include <QClipboard>
#include <QConicalGradient>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

using namespace OverlayRules;
using Kind = VoiceSession::State::Kind;

namespace {
// Builds a row layout installed on owner, with no margins, so nested rows sit flush and only the
// given spacing separates their items.
QHBoxLayout* hbox(QWidget* owner, int spacing)
{
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// The column counterpart of hbox: a layout installed on owner, with zero margins and the given
// spacing.
QVBoxLayout* vbox(QWidget* owner, int spacing)
{
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Hidden but still taking its room (the glyph and chips under the loader while transcribing).
void keepRoomButHide(QWidget* widget)
{
    // With retainSizeWhenHidden set, the layout keeps reserving the widget's space after it is
    // hidden, so the row keeps its height and the card does not resize when the loader takes over.
    QSizePolicy policy = widget->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(policy);
    widget->setVisible(false);
}

// A row whose extra child is laid over it, centred.
// A row whose extra child is laid over it, centred across the row and on the line of its
// first item (the glyph and chips), so that it never covers the notes below.
class OverlaidRow : public QWidget {
public:
    using QWidget::QWidget;
    // A child positioned by hand in resizeEvent and not added to the row's layout; while it is
    // null, resizeEvent does nothing.
    QWidget* overlay = nullptr;
    // The widget whose vertical centre the overlay is centred on; when it is null, the row's own
    // middle is used.
    QWidget* lineOf = nullptr;

protected:
    // Runs on every resize, after the layout has placed lineOf, so mapTo gives its current centre.
    // Example: a row 300 wide, a 21 x 15 overlay and a lineOf centre at y 12 give a top-left of
    // (139, 5). raise keeps the overlay above the layout's children.
    void resizeEvent(QResizeEvent*) override
    {
        if (!overlay)
            return;
        const QSize s = overlay->size();
        const int centreY = lineOf ? lineOf->mapTo(this, lineOf->rect().center()).y() : height() / 2;
        overlay->setGeometry(QRect(QPoint((width() - s.width()) / 2, centreY - s.height() / 2), s));
        overlay->raise();
    }
};
}  // namespace

// Starts with the kiv theme, the standard defaults and the shared load states, and no vocabulary
// store. It ends with rebuild, so the widget has its content and reported size before it is first
// shown.
OverlayView::OverlayView(VoiceSession* session, QWidget* parent)
    : QWidget(parent)
    , m_session(session)
    , m_theme(Theme::theme(ThemeID::kiv))
    , m_defaults(&UserDefaults::standard())
    , m_loadStates(&CleanerLoadStates::shared())
    , m_vocabulary(nullptr)
{
    setObjectName(QStringLiteral("OverlayView"));
    // Leaves the margin around the card transparent, so paintEvent only has to draw the rounded
    // card itself.
    setAttribute(Qt::WA_TranslucentBackground);
    // The whole card background is a drag handle.
    setCursor(Qt::PointingHandCursor);
    BrandFont::ensureLoaded();
    // Used outside preview; each timeout only repaints, and paintEvent reads the chasing rim's
    // angle from the clock.
    m_frameTimer.setInterval(LoaderRules::frameInterval(false));
    connect(&m_frameTimer, &QTimer::timeout, this, qOverload<>(&QWidget::update));

    // Moves m_surfaceOpacity between values that rebuild sets each time the surface target
    // changes.
    m_surfaceFade.setEasingCurve(QEasingCurve::OutCubic);
    m_surfaceFade.setDuration(350);
    connect(&m_surfaceFade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_surfaceOpacity = v.toDouble();
        update();
    });
    // Runs from 0 to 1. rebuild connects its values to the opacity effect of the newest content
    // only.
    m_contentFade.setEasingCurve(QEasingCurve::InOutCubic);
    m_contentFade.setDuration(180);
    m_contentFade.setStartValue(0.0);
    m_contentFade.setEndValue(1.0);
    // Eases m_drawnLevel toward each new target that updateLevel sets.
    m_levelEase.setEasingCurve(QEasingCurve::OutCubic);
    m_levelEase.setDuration(120);
    connect(&m_levelEase, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_drawnLevel = v.toDouble();
        // A preview draws its eased steps on the shared preview tick, not on each of them.
        if (m_preview)
            m_levelUnpainted = true;
        else
            update();
    });

    // Each listed change rebuilds the whole card. Audio levels change far more often, so they take
    // the lighter updateLevel path and do not rebuild.
    if (m_session) {
        for (auto signal : {&VoiceSession::stateChanged, &VoiceSession::selectedModeChanged, &VoiceSession::modeTagChanged,
                 &VoiceSession::appNameChanged, &VoiceSession::dictationContextChanged,
                 &VoiceSession::micIsLowQualityChanged, &VoiceSession::transcriptionChanged,
                 &VoiceSession::lastLearnedWordChanged, &VoiceSession::isTapHintShowingChanged,
                 &VoiceSession::noticeChanged, &VoiceSession::copyPromptChanged,
                 &VoiceSession::taskNotificationChanged, &VoiceSession::micBlockedDeviceNameChanged})
            connect(m_session, signal, this, &OverlayView::rebuild);
        connect(m_session, &VoiceSession::audioLevelChanged, this, &OverlayView::updateLevel);
        connect(m_session, &VoiceSession::previewAudioLevelChanged, this, &OverlayView::updateLevel);
    }
    // The rephrase load state decides whether the warming note appears while transcribing, so a
    // change to it rebuilds the card.
    connect(m_loadStates, &CleanerLoadStates::rephraseLoadStateChanged, this, &OverlayView::rebuild);
    rebuild();
}

// The popover is deleted here explicitly; toggleVocab replaces it in the same way.
OverlayView::~OverlayView() { delete m_popover; }

// Unlike the other setters, this one has no equality check, so it always rebuilds.
void OverlayView::setTheme(const Theme& theme)
{
    m_theme = theme;
    rebuild();
}

void OverlayView::setDark(bool dark)
{
    if (dark == m_dark)
        return;
    m_dark = dark;
    rebuild();
}

void OverlayView::setReduceMotion(bool reduceMotion)
{
    if (reduceMotion == m_reduceMotion)
        return;
    m_reduceMotion = reduceMotion;
    rebuild();
}

// Rebuilding recreates the loaders and bars, so they take the new pace and owner pacing from
// loaderView and stateGlyphView.
void OverlayView::setPreview(bool preview)
{
    if (preview == m_preview)
        return;
    m_preview = preview;
    m_frameTimer.setInterval(LoaderRules::frameInterval(preview));
    rebuild();
}

// Only the frame source changes; the content stays as it is, so there is no rebuild.
void OverlayView::setPreviewResting(bool resting)
{
    if (resting == m_previewResting)
        return;
    m_previewResting = resting;
    updateFrameTimer();
    // The still frame, whole: the rim and loaders as they are now.
    update();
}

// In preview the loader is paced by its owner and does not repaint itself; previewFrame updates it
// on the shared tick.
LoaderView* OverlayView::loaderView(LoadingAnimation kind, const QColor& color, double size, QWidget* parent) const
{
    auto* loader = new LoaderView(kind, color, size, m_reduceMotion, parent);
    loader->setFrameInterval(LoaderRules::frameInterval(m_preview));
    loader->setPacedByOwner(m_preview);
    return loader;
}

// A null pointer falls back to the standard defaults.
void OverlayView::setDefaults(UserDefaults* defaults)
{
    m_defaults = defaults ? defaults : &UserDefaults::standard();
    rebuild();
}

// The old source is disconnected first so that its signal no longer rebuilds this card; a null
// pointer falls back to the shared states.
void OverlayView::setLoadStates(CleanerLoadStates* states)
{
    disconnect(m_loadStates, nullptr, this, nullptr);
    m_loadStates = states ? states : &CleanerLoadStates::shared();
    connect(m_loadStates, &CleanerLoadStates::rephraseLoadStateChanged, this, &OverlayView::rebuild);
    rebuild();
}

// Nothing is rebuilt here; the store is read only when toggleVocab creates a popover, and there a
// null store falls back to the shared one.
void OverlayView::setVocabularyStore(LocalVocabularyStore* store) { m_vocabulary = store; }

// Without a session, only components, dark and loader are filled, and every session field keeps
// its default.
CardInputs OverlayView::inputs() const
{
    CardInputs in;
    in.components = OverlayComponents::current(*m_defaults);
    in.dark = m_dark;
    in.loader = LoadingAnimations::selected(*m_defaults);
    if (!m_session)
        return in;
    in.state = m_session->state().kind;
    in.micBlocked = m_session->micBlockedDeviceName().has_value();
    in.tapHint = m_session->isTapHintShowing();
    in.notice = m_session->notice().has_value();
    in.copyPrompt = m_session->copyPrompt().has_value();
    in.taskNotification = m_session->taskNotification().has_value();
    return in;
}

// Returns 0 without a session; otherwise OverlayRules combines the preview level, which may be
// empty, with the live level.
double OverlayView::listeningLevel() const
{
    if (!m_session)
        return 0;
    return OverlayRules::listeningLevel(m_session->previewAudioLevel(), m_session->audioLevel());
}

// While the widget is in its 1 x 1 empty size, the rect is empty, so mouse presses miss it.
// Example: 300 x 40 content with 12 of padding on each side gives a 324 x 64 rect whose corner is
// at (cardMargin, cardMargin).
QRectF OverlayView::cardRect() const
{
    if (m_reportedSize.width() <= 1)
        return {};
    return QRectF(cardMargin, cardMargin, m_contentSize.width() + m_padding.left() + m_padding.right(),
        m_contentSize.height() + m_padding.top() + m_padding.bottom());
}

// Order matters here: inputs and conditions come first, then the old content is torn down, the new
// content is built and laid out, the content and surface fades start, and the frame source is
// chosen last.
void OverlayView::rebuild()
{
    const CardInputs in = inputs();
    const CardConditions c = conditions(in);
    const QString key = contentKey(in);
    const bool keyChanged = key != m_contentKey;
    const double surfaceTarget = surfaceGroupOpacity(in);
    // Read before m_reportedSize is overwritten below; a card that comes up from nothing skips the
    // surface fade and takes its opacity at once.
    const bool wasNothing = m_reportedSize.width() <= 1;
    m_conditions = c;
    // The chip enters when the word changes on a card in view, not each time the content is
    // rebuilt; a card that comes up with the word already set shows the chip in place.
    const auto learned = m_session ? m_session->lastLearnedWord() : std::nullopt;
    // The optionals are compared whole, so a word that appears, changes or goes away each counts
    // as a change.
    if (learned != m_learnedWord) {
        m_learnedWord = learned;
        m_learnedWordSince = isVisible() ? ReferenceClock::now() : 0;
    }

    // Read before the old content is released. The old waveform is only deleted later, so
    // stateGlyphView can still continue from it during this rebuild.
    m_waveformWasInView = m_waveform && m_waveform->isVisible();
    if (m_content) {
        // Deleted later: a button of the old content may be the one being clicked.
        m_content->hide();
        // The content is hidden before it loses its parent so it never appears as a top-level
        // window. Taking the parent away at once keeps findChildren in previewFrame from returning
        // its loaders.
        m_content->setParent(nullptr);
        m_content->deleteLater();
        m_content = nullptr;
    }
    // With nothing to show, the key is cleared, which also keeps the next content from fading in;
    // the widget shrinks to 1 x 1 and the frame timer stops.
    if (c.hasNothingToShow) {
        m_contentKey.clear();
        m_contentSize = {};
        setFixedSize(1, 1);
        m_frameTimer.stop();
        // The size is emitted only when it changes, so listeners are not sent the same size again.
        if (m_reportedSize != QSize(1, 1)) {
            m_reportedSize = QSize(1, 1);
            emit sizeReported(m_reportedSize);
        }
        update();
        return;
    }

    // The content is built without a parent and only then put under this view.
    m_content = buildContent(in, c);
    m_content->setParent(this);
    m_padding = cardPadding(in);
    layoutContent();

    // The fade runs only when the key changed, motion is allowed and there was content before. A
    // card arriving from nothing has an empty key and shows its content at full opacity.
    if (keyChanged && !m_reduceMotion && !m_contentKey.isEmpty()) {
        auto* effect = new QGraphicsOpacityEffect(m_content);
        effect->setOpacity(0);
        m_content->setGraphicsEffect(effect);
        // Removes the value and finished handlers that earlier rebuilds connected to this view,
        // and stops any run in progress, so only the new effect follows the animation.
        m_contentFade.disconnect(this);
        m_contentFade.stop();
        // The effect dies with its content on the next rebuild; the guard then turns null, and the
        // handlers below skip it.
        QPointer<QGraphicsOpacityEffect> guard(effect);
        connect(&m_contentFade, &QVariantAnimation::valueChanged, this, [guard](const QVariant& v) {
            if (guard)
                guard->setOpacity(v.toDouble());
        });
        // Removing the effect once the fade ends deletes it, so the content draws without an
        // opacity pass from then on.
        connect(&m_contentFade, &QVariantAnimation::finished, this, [guard] {
            if (guard && guard->parent())
                static_cast<QWidget*>(guard->parent())->setGraphicsEffect(nullptr);
        });
        m_contentFade.start();
    }
    m_contentKey = key;
    m_content->show();

    if (surfaceTarget != m_surfaceOpacity) {
        m_surfaceFade.stop();
        // Reduced motion, or a card coming up from nothing, jumps straight to the target;
        // otherwise the fade starts from the current value, even mid-fade.
        if (m_reduceMotion || wasNothing) {
            m_surfaceOpacity = surfaceTarget;
        } else {
            m_surfaceFade.setStartValue(m_surfaceOpacity);
            m_surfaceFade.setEndValue(surfaceTarget);
            m_surfaceFade.start();
        }
    }
    // Snaps the rim level to the current level, so a rebuilt card does not ease from a stale
    // value.
    m_drawnLevel = listeningLevel();
    updateFrameTimer();
    update();
}

// The width comes from cardWidth when it gives one, else from the content's size hint. The height
// comes from heightForWidth when wrapping text needs it. Example: width 300 and height 40 with 12
// of padding give a fixed size of 324 + 2·cardMargin by 64 + 2·cardMargin.
void OverlayView::layoutContent()
{
    const CardInputs in = inputs();
    const std::optional<double> fixed = cardWidth(in);
    QSize hint = m_content->sizeHint();
    const int w = fixed ? qRound(*fixed) : hint.width();
    const int h = m_content->hasHeightForWidth() ? m_content->heightForWidth(w) : hint.height();
    m_contentSize = QSizeF(w, h);
    m_content->setGeometry(QRect(qRound(cardMargin + m_padding.left()), qRound(cardMargin + m_padding.top()), w, h));
    // Lay the new content out now, so that it is measured and drawn right even before it is shown.
    if (m_content->layout())
        m_content->layout()->activate();
    // Nested layouts are activated as well, so wrapped text and inner rows have their sizes before
    // the first paint.
    for (QLayout* layout : m_content->findChildren<QLayout*>())
        layout->activate();
    // Rounded up, so fractional padding never clips the card's edge.
    const QSize total(qCeil(w + m_padding.left() + m_padding.right() + 2 * cardMargin),
        qCeil(h + m_padding.top() + m_padding.bottom() + 2 * cardMargin));
    setFixedSize(total);
    if (total != m_reportedSize) {
        m_reportedSize = total;
        emit sizeReported(total);
    }
}

// The bars get the raw level at once. Only the rim level is eased, because that level is what
// paintEvent draws.
void OverlayView::updateLevel()
{
    const double target = listeningLevel();
    if (m_bars && m_session)
        m_bars->setAudioLevel(m_session->previewAudioLevel().value_or(m_session->audioLevel()));
    // When there is no rim to animate, motion is reduced or the view is hidden, the level is set
    // directly and one repaint shows it.
    if (!m_conditions.needsLevelRim || m_reduceMotion || !isVisible()) {
        m_drawnLevel = target;
        update();
        return;
    }
    // Restarts from the value drawn right now, so quick updates carry on from where the last ease
    // stopped, without a jump.
    m_levelEase.stop();
    m_levelEase.setStartValue(m_drawnLevel);
    m_levelEase.setEndValue(target);
    m_levelEase.start();
}

// In preview, the shared PreviewFrameClock drives frames and the own timer stays stopped.
// Otherwise this view leaves the clock, and its timer runs only while the card is the loader and
// is visible, with motion allowed.
void OverlayView::updateFrameTimer()
{
    if (m_preview) {
        m_frameTimer.stop();
        const bool moving = isVisible() && !m_reduceMotion && !m_conditions.hasNothingToShow && !m_previewResting;
        // The clock calls previewFrame while moving is true; a preview at rest follows it with
        // moving false and keeps its still frame.
        PreviewFrameClock::shared().follow(this, moving, [this] { previewFrame(); });
        return;
    }
    PreviewFrameClock::shared().follow(this, false);
    const bool moving = isVisible() && !m_reduceMotion && m_conditions.cardIsTheLoader && !m_conditions.hasNothingToShow;
    // An active timer is left running, because starting it again would restart its interval.
    if (moving && !m_frameTimer.isActive())
        m_frameTimer.start();
    else if (!moving)
        m_frameTimer.stop();
}

// Showing reconsiders the frame source, because updateFrameTimer checks isVisible.
void OverlayView::showEvent(QShowEvent*) { updateFrameTimer(); }

// Both frame sources are dropped while hidden, so a hidden card costs no frames.
void OverlayView::hideEvent(QHideEvent*)
{
    m_frameTimer.stop();
    PreviewFrameClock::shared().follow(this, false);
}

// The callback for each shared preview tick. It repaints the whole card when the rim has an eased
// level not yet painted or the card itself is the loader; otherwise it repaints only bars with a
// change and loaders that are moving and visible.
void OverlayView::previewFrame()
{
    // Only what moved: the whole card for its rim, else just the bars or the loader.
    if (m_levelUnpainted || m_conditions.cardIsTheLoader) {
        update();
        return;
    }
    if (m_bars && m_bars->hasUnpaintedChange())
        m_bars->update();
    for (LoaderView* loader : findChildren<LoaderView*>())
        if (loader->isMoving() && loader->isVisible())
            loader->update();
}

bool OverlayView::followsPreviewClock() const { return PreviewFrameClock::shared().isFollowedBy(this); }

// Exactly one body builder runs for the content kind. The nothing case also goes to
// buildDictation, which returns an empty box for the idle state.
QWidget* OverlayView::buildContent(const CardInputs& in, const CardConditions& c)
{
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("cardBody"));
    auto* stack = vbox(root, qRound(contentSpacing));
    QWidget* body = nullptr;
    switch (content(in)) {
    case CardContent::micBlocked: body = micBlockedContent(); break;
    case CardContent::tapHint: body = tapHintContent(c); break;
    case CardContent::notice: body = noticeContent(c); break;
    case CardContent::copyPrompt: body = copyPromptContent(); break;
    case CardContent::taskNotification: body = taskNotificationContent(); break;
    case CardContent::dictation:
    case CardContent::nothing: body = buildDictation(in, c); break;
    }
    body->setObjectName(contentName(content(in)));
    // A glyph-only card centres its body; every other kind fills the width of the column.
    if (c.glyphOnly)
        stack->addWidget(body, 0, Qt::AlignCenter);
    else
        stack->addWidget(body);
    return root;
}

// Branches in order: an idle state gives an empty box, an error state gives the error view, a
// non-floating row gives only the compact indicator. The floating row adds the transcript, the
// Copy and Dismiss buttons and the learned-word chip as they apply.
QWidget* OverlayView::buildDictation(const CardInputs& in, const CardConditions& c)
{
    auto* box = new QWidget;
    auto* stack = vbox(box, qRound(contentSpacing));
    if (in.state == Kind::idle)
        return box;
    if (in.state == Kind::error) {
        auto* row = new QWidget;
        auto* h = hbox(row, 12);
        h->addWidget(errorView(m_session->state().text, c), 0, Qt::AlignTop);
        stack->addWidget(row);
        return box;
    }
    if (!c.floatingRow) {
        stack->addWidget(compactIndicator(in, c), 0, Qt::AlignCenter);
        return box;
    }
    stack->addWidget(floatingIndicator(in, c));
    const VoiceSession::State state = m_session->state();
    // The transcript shows only when the state is completed and the text is not empty; the buttons
    // below show for every completed state.
    if (state.kind == Kind::completed && !m_session->transcription().isEmpty()) {
        auto* text = new TranscriptBox(m_session->transcription(), m_theme, m_dark);
        text->setObjectName(QStringLiteral("transcriptionView"));
        stack->addWidget(text);
    }
    if (state.kind == Kind::completed) {
        auto* copy = new BrandButton(QStringLiteral("Copy"), BrandButtonKind::prominent, true, m_theme, m_dark, m_reduceMotion);
        copy->setObjectName(QStringLiteral("copyButton"));
        connect(copy, &QAbstractButton::clicked, this, &OverlayView::copyToClipboard);
        auto* dismissButton = new BrandButton(QStringLiteral("Dismiss"), BrandButtonKind::soft, true, m_theme, m_dark, m_reduceMotion);
        dismissButton->setObjectName(QStringLiteral("dismissButton"));
        connect(dismissButton, &QAbstractButton::clicked, this, &OverlayView::dismiss);
        QWidget* actions = buttonRow({copy, dismissButton}, 12);
        actions->setObjectName(QStringLiteral("actionsView"));
        stack->addWidget(actions);
    }
    // The chip is added in every floating state whenever a learned word is set; m_learnedWordSince
    // tells it whether to animate its entrance.
    if (const auto word = m_session->lastLearnedWord()) {
        auto* chip = new LearnedChip(*word, m_theme, m_dark);
        chip->setEnterStart(m_learnedWordSince, m_reduceMotion);
        connect(chip, &QAbstractButton::clicked, this, &OverlayView::toggleVocab);
        stack->addWidget(chip, 0, Qt::AlignLeft);
    }
    return box;
}

// As a side effect it stores the bars or waveform it creates, so that updateLevel and previewFrame
// can reach the current glyph.
QWidget* OverlayView::stateGlyphView(Kind state, double size, const QColor& color)
{
    switch (OverlayRules::stateGlyph(state)) {
    case StateGlyph::equalizerBars: {
        auto* bars = new EqualizerBarsView(color, LoaderRules::cardBarMultipliers(), size, m_reduceMotion);
        bars->setPacedByOwner(m_preview);
        bars->setAudioLevel(m_session->previewAudioLevel().value_or(m_session->audioLevel()));
        m_bars = bars;
        return bars;
    }
    case StateGlyph::spinnerArc: return loaderView(LoadingAnimation::arc, color, size);
    case StateGlyph::waveform: {
        auto* wave = new WaveformView(m_theme, m_dark, TextMode::icon(m_session->modeTag().value_or(QString())), size,
            m_reduceMotion);
        // The previous waveform is still alive here, so the new one can continue from it, using
        // whether it was in view.
        if (m_waveform)
            wave->continueFrom(*m_waveform, m_waveformWasInView);
        wave->setState(false, m_session->previewAudioLevel().value_or(m_session->audioLevel()));
        m_waveform = wave;
        return wave;
    }
    }
    // Reached only for a glyph kind the switch does not handle; an empty widget keeps the caller's
    // layout intact.
    return new QWidget;
}

// Lays out a 24 x 24 glyph on the left and a column with the chip row and notes on the right.
// While transcribing, a loader is overlaid centred on the chip row's line.
QWidget* OverlayView::floatingIndicator(const CardInputs& in, const CardConditions& c)
{
    const VoiceSession::State state = m_session->state();
    const bool transcribing = state.kind == Kind::transcribing;
    const QColor glyph = glyphColor(m_theme, m_dark, c.onAccentFill);
    auto* row = new OverlaidRow;
    row->setObjectName(QStringLiteral("listeningIndicator"));
    auto* h = hbox(row, 12);
    if (in.components.showsIndicator) {
        auto* holder = new QWidget;
        holder->setObjectName(QStringLiteral("stateGlyph"));
        holder->setFixedSize(24, 24);
        auto* inner = hbox(holder, 0);
        QWidget* g = stateGlyphView(state.kind, stateGlyphSize(true), glyph);
        g->setFixedSize(24, 24);
        inner->addWidget(g);
        h->addWidget(holder, 0, Qt::AlignVCenter);
        // The glyph, and below it the chips, keep their room while hidden, so the card neither
        // shrinks nor shifts when transcribing starts.
        if (transcribing)
            keepRoomButHide(holder);
    }
    auto* column = new QWidget;
    auto* v = vbox(column, 3);
    auto* chips = new QWidget;
    chips->setObjectName(QStringLiteral("chipRow"));
    chips->setMinimumHeight(24);
    // The visible chips may be switched off by the components, so the accessible name gives the
    // full guided line.
    chips->setAccessibleName(guidedLine(state, m_session->selectedMode(), m_session->modeTag()));
    auto* chipLayout = hbox(chips, 6);
    if (in.components.showsMode) {
        auto* mode = new Chip(modeName(m_session->selectedMode()), QString(), m_theme, m_dark, c.onAccentFill);
        mode->setObjectName(QStringLiteral("modeChip"));
        chipLayout->addWidget(mode, 0, Qt::AlignVCenter);
    }
    if (in.components.showsContext) {
        if (const auto text = contextPillText(m_session->modeTag(), m_session->appName())) {
            auto* pill = new Chip(*text, TextMode::icon(*text), m_theme, m_dark, c.onAccentFill);
            pill->setObjectName(QStringLiteral("contextPill"));
            chipLayout->addWidget(pill, 0, Qt::AlignVCenter);
        }
    }
    // The trailing stretch keeps the chips packed to the left.
    chipLayout->addStretch();
    v->addWidget(chips);
    if (transcribing)
        keepRoomButHide(chips);
    // The warming note applies only while transcribing and while the rephrase load state is
    // loading.
    const bool warming = transcribing
                         && m_loadStates->rephraseLoadState() == CleanerLoadStates::LoadState::loading;
    for (const Note& note : floatingNotes(warming, m_session->micIsLowQuality(), m_session->dictationContext().isSecureField)) {
        const AdaptiveColor& base = note.role == Note::warning ? m_theme.warning : m_theme.textSecondary;
        auto* label = new NoteLabel(note.text, note.symbol, noteInk(noteColor(base, m_dark, c.onAccentFill), c.onAccentFill));
        label->setProperty("colorRole", note.role == Note::warning ? QStringLiteral("warning") : QStringLiteral("textSecondary"));
        v->addWidget(label);
    }
    h->addWidget(column, 1);
    if (transcribing) {
        const LoadingAnimation loader = in.loader;
        // Parented to the row but kept out of its layout; OverlaidRow centres it across the row
        // and on the chips' line. Example: a 15 x 15 frame sits at (3, 0) in the 21 x 15 slot.
        auto* holder = new QWidget(row);
        holder->setObjectName(QStringLiteral("loaderSlot"));
        holder->setFixedSize(21, 15);
        auto* l = loaderView(loader, glyph, 15, holder);
        const QSizeF f = LoaderView::frameSize(loader, 15);
        l->setGeometry(QRectF(QPointF((21 - f.width()) / 2, (15 - f.height()) / 2), f).toRect());
        row->overlay = holder;
        row->lineOf = chips;
    }
    return row;
}

// The compact form: one centred glyph area that holds a loader, a state glyph or nothing, plus the
// password note for a secure field.
QWidget* OverlayView::compactIndicator(const CardInputs& in, const CardConditions& c)
{
    const VoiceSession::State state = m_session->state();
    const QColor glyph = glyphColor(m_theme, m_dark, c.onAccentFill);
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("listeningIndicator"));
    auto* v = vbox(box, 4);
    auto* row = new QWidget;
    row->setAccessibleName(statusText(state, m_session->selectedMode()));
    row->setAccessibleDescription(statusSubtext(state, m_session->selectedMode()));
    row->setObjectName(QStringLiteral("glyphRow"));
    auto* h = hbox(row, 8);
    const CompactGlyphArea area = compactGlyphArea(in.components.showsIndicator, state.kind == Kind::transcribing, in.loader);
    auto* slot = new QWidget;
    slot->setObjectName(QStringLiteral("glyphArea"));
    slot->setFixedSize(area.frame.toSize().expandedTo(QSize(1, 1)));
    slot->setMinimumSize(qCeil(area.frame.width()), qCeil(area.frame.height()));
    // This last call decides the slot's size, rounding the frame up, so a fractional frame is not
    // clipped: 18 x 14.4 becomes 18 x 15.
    slot->setFixedSize(qCeil(area.frame.width()), qCeil(area.frame.height()));
    QWidget* inner = nullptr;
    if (area.holds == CompactGlyphArea::loader) {
        inner = loaderView(in.loader, glyph, area.loaderSize, slot);
        inner->setProperty("frame", area.loaderFrame);
        const QSizeF f = LoaderView::frameSize(in.loader, area.loaderSize);
        inner->setGeometry(QRectF(QPointF((slot->width() - f.width()) / 2, (slot->height() - f.height()) / 2), f).toRect());
    } else if (area.holds == CompactGlyphArea::stateGlyph) {
        inner = stateGlyphView(state.kind, stateGlyphSize(false), glyph);
        inner->setParent(slot);
        inner->setObjectName(inner->objectName().isEmpty() ? QStringLiteral("stateGlyph") : inner->objectName());
        inner->setProperty("role", QStringLiteral("stateGlyph"));
        // The glyph draws at 18 inside the 18 x 14.4 frame.
        inner->setGeometry(QRect(0, (slot->height() - 18) / 2, 18, 18));
    }
    h->addWidget(slot, 0, Qt::AlignCenter);
    v->addWidget(row, 0, Qt::AlignCenter);
    // Secure fields get the password warning in the compact form as well.
    if (m_session->dictationContext().isSecureField) {
        const Note& note = passwordNote();
        auto* label = new NoteLabel(note.text, note.symbol, noteInk(noteColor(m_theme.warning, m_dark, c.onAccentFill), c.onAccentFill));
        label->setProperty("colorRole", QStringLiteral("warning"));
        v->addWidget(label, 0, Qt::AlignCenter);
    }
    return box;
}

// Stretches on both sides centre the buttons in the row.
QWidget* OverlayView::buttonRow(const QList<QWidget*>& buttons, int spacing)
{
    auto* row = new QWidget;
    auto* h = hbox(row, spacing);
    h->addStretch();
    for (QWidget* b : buttons)
        h->addWidget(b);
    h->addStretch();
    return row;
}

// The Open Settings button appears only when the error look offers settings and the microphone
// pane can be opened on this system; Dismiss is always present.
QWidget* OverlayView::errorView(const QString& message, const CardConditions& c)
{
    const ErrorLook look = errorLook(message, c.floatingRow);
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("dictationErrorView"));
    auto* h = hbox(box, 12);
    h->addWidget(new IconChip(look.symbol, m_theme.warning.resolve(m_dark), look.chipSize), 0, Qt::AlignTop);
    auto* column = new QWidget;
    auto* v = vbox(column, 8);
    auto* text = new TextLine(message, CardFonts::subheadline(), m_theme.textPrimary.resolve(m_dark), TextLine::Wrap::wrapping);
    text->setObjectName(QStringLiteral("errorMessage"));
    v->addWidget(text);
    if (look.advice) {
        auto* advice = new TextLine(*look.advice, CardFonts::caption(), m_theme.textSecondary.resolve(m_dark),
            TextLine::Wrap::wrapping);
        advice->setObjectName(QStringLiteral("errorAdvice"));
        v->addWidget(advice);
    }
    auto* buttons = new QWidget;
    auto* bh = hbox(buttons, 10);
    if (look.offersSettings && SystemSettings::shared().canOpen(SettingsPane::microphone)) {
        auto* open = new BrandButton(QStringLiteral("Open Settings"), BrandButtonKind::prominent, true, m_theme, m_dark, m_reduceMotion);
        open->setObjectName(QStringLiteral("openSettingsButton"));
        connect(open, &QAbstractButton::clicked, this, &OverlayView::openMicrophoneSettings);
        bh->addWidget(open);
    }
    auto* dismissButton = new BrandButton(QStringLiteral("Dismiss"), BrandButtonKind::soft, true, m_theme, m_dark, m_reduceMotion);
    dismissButton->setObjectName(QStringLiteral("dismissButton"));
    connect(dismissButton, &QAbstractButton::clicked, this, &OverlayView::dismiss);
    bh->addWidget(dismissButton);
    bh->addStretch();
    v->addWidget(buttons);
    h->addWidget(column, 1);
    return box;
}

// Adds 8 above and below the content, with no side margins.
QWidget* OverlayView::framed(QWidget* content)
{
    auto* frame = new QWidget;
    auto* v = vbox(frame, 0);
    v->setContentsMargins(0, 8, 0, 8);
    v->addWidget(content);
    return frame;
}

QColor OverlayView::noteInk(const QColor& color, bool onAccentFill) const
{
    // On the plain surface a note (a warning's orange) is darkened or lightened until it reads;
    // the accent fill is shaded for its white instead.
    return onAccentFill ? color : Painting::readableOn(color, m_theme.cardSurface().resolve(m_dark));
}

// Titles and explanations wrap and are centred, in the primary and secondary text colours.
QWidget* OverlayView::titleLabel(const QString& text)
{
    auto* label = new TextLine(text, BrandFont::headline(), m_theme.textPrimary.resolve(m_dark), TextLine::Wrap::wrapping,
        Qt::AlignHCenter);
    label->setObjectName(QStringLiteral("title"));
    return label;
}

QWidget* OverlayView::explanationLabel(const QString& text)
{
    auto* label = new TextLine(text, CardFonts::caption(), m_theme.textSecondary.resolve(m_dark), TextLine::Wrap::wrapping,
        Qt::AlignHCenter);
    label->setObjectName(QStringLiteral("explanation"));
    return label;
}

namespace {
// Full-size buttons when both fit the card's width, else the compact size.
bool regularButtonsFit(const QStringList& titles, int spacing, double width)
{
    // One title adds no spacing. Example: two titles with spacing 10, advances of 80 and 60 and
    // padding 16 need 10 + 112 + 92 = 214.
    double total = spacing * (titles.size() - 1);
    const BrandButtonMetrics m = brandButtonMetrics(false);
    const QFontMetricsF fm(BrandFont::text(m.fontPixels, static_cast<QFont::Weight>(m.fontWeight)));
    for (const QString& t : titles)
        total += fm.horizontalAdvance(t) + 2 * m.horizontalPadding;
    return total <= width;
}
}  // namespace

// The IconChip, title and explanation come first, then the buttons, sized compact when they would
// not fit the fixed card width less 16, then the escape hint.
QWidget* OverlayView::micBlockedContent()
{
    auto* content = new QWidget;
    auto* v = vbox(content, 12);
    v->addWidget(new IconChip(QStringLiteral("airpods"), m_theme.warning.resolve(m_dark), 44), 0, Qt::AlignHCenter);
    v->addWidget(titleLabel(QStringLiteral("Low-quality microphone")));
    v->addWidget(explanationLabel(micBlockedExplanation(m_session->micBlockedDeviceName())));
    // Without a sound settings page on this desktop, only what works is offered.
    const bool canOpen = SystemSettings::shared().canOpen(SettingsPane::sound);
    const QStringList titles = canOpen ? QStringList{QStringLiteral("Open Sound Settings"), QStringLiteral("Dictate anyway")}
                                       : QStringList{QStringLiteral("Dictate anyway")};
    const bool compact = !regularButtonsFit(titles, 10, fixedCardWidth(inputs()) - 16);
    QList<QWidget*> row;
    if (canOpen) {
        auto* open = new BrandButton(titles[0], BrandButtonKind::prominent, compact, m_theme, m_dark, m_reduceMotion);
        open->setObjectName(QStringLiteral("openSoundSettingsButton"));
        // Opens the sound pane and leaves the card as it is.
        connect(open, &QAbstractButton::clicked, this, [] { SystemSettings::shared().open(SettingsPane::sound); });
        row << open;
    }
    // When it is the only button, Dictate anyway becomes the prominent one.
    auto* anyway = new BrandButton(titles.last(), canOpen ? BrandButtonKind::soft : BrandButtonKind::prominent, compact,
        m_theme, m_dark, m_reduceMotion);
    anyway->setObjectName(QStringLiteral("dictateAnywayButton"));
    connect(anyway, &QAbstractButton::clicked, this, &OverlayView::dictateAnyway);
    row << anyway;
    v->addWidget(buttonRow(row, 10));
    if (escapeReachesKiv()) {
        QWidget* hint = makeEscapeHint(QStringLiteral("to dismiss"), m_theme, m_dark);
        hint->setContentsMargins(0, 2, 0, 0);
        v->addWidget(hint);
    }
    return framed(content);
}

QWidget* OverlayView::tapHintContent(const CardConditions& c)
{
    // The hand symbol is drawn at 60% of its box; a box of 24 gives a 14.4 symbol.
    const double g = tapHintGlyphSize(c.floatingRow);
    auto* row = new QWidget;
    auto* h = hbox(row, 12);
    h->addWidget(new SymbolView(QStringLiteral("hand.tap.fill"), 0.6 * g, m_theme.accent.resolve(m_dark), QSizeF(g, g)),
        0, Qt::AlignVCenter);
    auto* words = new QWidget;
    auto* w = hbox(words, 6);
    const QColor primary = m_theme.textPrimary.resolve(m_dark);
    w->addWidget(new TextLine(QStringLiteral("Hold"), CardFonts::headlineStyle(), primary, TextLine::Wrap::oneLineShrinking));
    w->addWidget(new KeyBadge(m_theme, m_dark, dictationKeyCap(), 11));
    w->addWidget(new TextLine(QStringLiteral("to speak"), CardFonts::headlineStyle(), primary, TextLine::Wrap::oneLineShrinking));
    h->addWidget(words, 0, Qt::AlignVCenter);
    h->addStretch();
    return row;
}

// The compact form shows only the glyph. The floating form adds the notice text and, when there is
// a notice, an AutoDismissBar 120 wide in the tint colour.
QWidget* OverlayView::noticeContent(const CardConditions& c)
{
    const std::optional<VoiceSession::Notice> notice = m_session->notice();
    // On the accent fill both the glyph and the text are white; otherwise the glyph takes the
    // warning colour and the text the primary colour.
    const QColor tint = c.onAccentFill ? QColor(Qt::white) : m_theme.warning.resolve(m_dark);
    const QColor textColor = c.onAccentFill ? QColor(Qt::white) : m_theme.textPrimary.resolve(m_dark);
    const NoticeGlyph ng = noticeGlyph(notice ? std::optional<QString>(notice->systemImage) : std::nullopt, c.emptyCard,
        c.floatingRow);
    QWidget* glyph = ng.kind == NoticeGlyph::line ? SymbolView::line(ng.lineSize, tint, ng.box)
                                                   : new SymbolView(ng.symbolName, ng.symbolSize, tint, ng.box);
    glyph->setObjectName(QStringLiteral("noticeGlyph"));
    if (!c.floatingRow) {
        auto* holder = new QWidget;
        hbox(holder, 0)->addWidget(glyph);
        return holder;
    }
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("noticeContentGuided"));
    auto* h = hbox(row, 12);
    h->addWidget(glyph, 0, Qt::AlignVCenter);
    auto* column = new QWidget;
    auto* v = vbox(column, 4);
    if (notice) {
        auto* text = new TextLine(notice->text, CardFonts::label(), textColor, TextLine::Wrap::oneLineShrinking);
        text->setObjectName(QStringLiteral("noticeText"));
        v->addWidget(text);
        auto* bar = new AutoDismissBar(2.5, tint, m_reduceMotion);
        bar->setFixedWidth(120);
        auto* barHolder = new QWidget;
        auto* bv = vbox(barHolder, 0);
        bv->setContentsMargins(0, 4, 0, 0);
        bv->addWidget(bar, 0, Qt::AlignLeft);
        v->addWidget(barHolder);
    }
    h->addWidget(column, 0, Qt::AlignVCenter);
    h->addStretch();
    return row;
}

// Dropped by the caller: the card closes once the clipboard has the text. A prompt that stays did
// not reach it, and the card keeps its text.
QCoro::Task<> OverlayView::copyThenDismiss()
{
    if (!m_session) {
        dismiss();
        co_return;
    }
    // Without a session the card closes at once; otherwise it waits for the copy and closes only
    // when the copy succeeds.
    const bool copied = co_await guarded(this, m_session->copyPendingText());
    if (copied)
        dismiss();
}

// The card asks for no key that does not reach Kiv from the app in front.
bool OverlayView::escapeReachesKiv() { return KeyRouteGuidance::modifierKeysReachKiv(KeyEvents::shared().keyWatch()); }

QWidget* OverlayView::copyPromptContent()
{
    auto* content = new QWidget;
    auto* v = vbox(content, 12);
    v->addWidget(new IconChip(QStringLiteral("doc.on.clipboard"), m_theme.warning.resolve(m_dark), 44), 0, Qt::AlignHCenter);
    // A missing prompt falls back to a default CopyPrompt, so the card can still be built.
    const VoiceSession::CopyPrompt prompt = m_session->copyPrompt().value_or(VoiceSession::CopyPrompt{});
    v->addWidget(titleLabel(OverlayRules::copyPromptTitle(prompt)));
    auto* pending = new TranscriptBox(prompt.text, m_theme, m_dark);
    pending->setObjectName(QStringLiteral("pendingText"));
    v->addWidget(pending);
    v->addWidget(explanationLabel(OverlayRules::copyPromptExplanation(prompt)));
    const QStringList titles{QStringLiteral("Copy"), QStringLiteral("Dismiss")};
    const bool compact = !regularButtonsFit(titles, 12, fixedCardWidth(inputs()) - 16);
    auto* copy = new BrandButton(titles[0], BrandButtonKind::prominent, compact, m_theme, m_dark, m_reduceMotion);
    copy->setObjectName(QStringLiteral("copyButton"));
    // The returned task is dropped; the coroutine finishes or closes the card on its own.
    connect(copy, &QAbstractButton::clicked, this, [this] { copyThenDismiss(); });
    auto* dismissButton = new BrandButton(titles[1], BrandButtonKind::soft, compact, m_theme, m_dark, m_reduceMotion);
    dismissButton->setObjectName(QStringLiteral("dismissButton"));
    connect(dismissButton, &QAbstractButton::clicked, this, &OverlayView::dismiss);
    v->addWidget(buttonRow({copy, dismissButton}, 12));
    if (escapeReachesKiv())
        v->addWidget(makeEscapeHint(QStringLiteral("to dismiss"), m_theme, m_dark));
    return framed(content);
}

QWidget* OverlayView::taskNotificationContent()
{
    auto* content = new QWidget;
    auto* v = vbox(content, 12);
    v->addWidget(new IconChip(QStringLiteral("checkmark.seal.fill"), m_theme.success.resolve(m_dark), 44), 0, Qt::AlignHCenter);
    // The title and message appear only when a notification is set; the icon and the hint are
    // always shown.
    if (const auto task = m_session->taskNotification()) {
        v->addWidget(titleLabel(task->title));
        auto* message = new TextLine(task->message, CardFonts::body(), m_theme.textSecondary.resolve(m_dark),
            TextLine::Wrap::wrapping, Qt::AlignHCenter);
        message->setObjectName(QStringLiteral("message"));
        v->addWidget(message);
    }
    if (escapeReachesKiv())
        v->addWidget(makeEscapeHint(QStringLiteral("to close"), m_theme, m_dark));
    return framed(content);
}

// Clears one thing, in priority order: a task notification, then a copy prompt, then a notice,
// which also resets the session; if none is set, it cancels the session. dismissed is emitted in
// every case, even without a session.
void OverlayView::dismiss()
{
    if (m_session) {
        if (m_session->taskNotification()) {
            m_session->setTaskNotification(std::nullopt);
        } else if (m_session->copyPrompt()) {
            m_session->setCopyPrompt(std::nullopt);
        } else if (m_session->notice()) {
            m_session->setNotice(std::nullopt);
            m_session->reset();
        } else {
            m_session->cancelSession(QStringLiteral("overlay-dismiss"));
        }
    }
    emit dismissed();
}

void OverlayView::copyToClipboard()
{
    if (!m_session)
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Clears the clipboard before setting the transcription.
    clipboard->clear();
    clipboard->setText(m_session->transcription());
}

// The override and the cleared device name are set before dismiss runs, so dismiss acts on the
// session without the blocked device.
void OverlayView::dictateAnyway()
{
    if (!m_session)
        return;
    m_session->setLowQualityMicOverridden(true);
    m_session->setMicBlockedDeviceName(std::nullopt);
    dismiss();
}

void OverlayView::openMicrophoneSettings()
{
    SystemSettings::shared().open(SettingsPane::microphone);
}

// A visible popover is closed, which works as a toggle. Otherwise a fresh popover is built each
// time and pointed at the clicked chip's top centre, 2 above it, or at the card's top centre when
// no chip sent the click. A point off every screen gets an empty area.
void OverlayView::toggleVocab()
{
    if (m_popover && m_popover->isVisible()) {
        m_popover->close();
        m_showVocab = false;
        return;
    }
    delete m_popover;
    m_popover = new LearnedVocabPopover(m_theme, m_dark,
        m_vocabulary ? m_vocabulary : &LocalVocabularyStore::shared());
    m_showVocab = true;
    // Closing the popover by any means clears the flag.
    connect(m_popover, &LearnedVocabPopover::closed, this, [this] { m_showVocab = false; });
    auto* chip = sender() ? qobject_cast<QWidget*>(sender()) : nullptr;
    const QPoint anchor = chip ? chip->mapToGlobal(QPoint(chip->width() / 2, -2)) : mapToGlobal(QPoint(width() / 2, 0));
    QScreen* screen = QGuiApplication::screenAt(anchor);
    m_popover->pointAt(anchor, screen ? screen->availableGeometry() : QRect());
    m_popover->show();
}

// Draws in layers: an opaque base at full opacity, then at m_surfaceOpacity a shadow (only for a
// non-opaque surface), the fill with its shade or border, the level rim and the loader rim.
void OverlayView::paintEvent(QPaintEvent*)
{
    // Cleared first, so the next preview tick knows the eased level has been drawn.
    m_levelUnpainted = false;
    if (m_conditions.hasNothingToShow)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = cardRect();
    const QPainterPath surface = Painting::continuousRoundedRect(card, cornerRadius);
    const bool opaque = property("opaqueSurface").toBool();
    if (opaque)
        p.fillPath(surface, opaqueBase(m_theme, m_dark));
    // Everything drawn after this point fades with the surface; only the opaque base above stays
    // at full strength.
    p.setOpacity(m_surfaceOpacity);
    if (!opaque) {
        const Shadow shadow = cardShadow(m_conditions);
        Painting::drawShadow(p, surface, m_theme.accent.resolve(m_dark, shadow.opacity), shadow.radius,
            QPointF(0, shadow.offsetY));
    }
    if (m_conditions.onAccentFill) {
        p.fillPath(surface, Painting::brandGradient(card, m_theme, m_dark));
        // Deep enough for its white texts to read.
        p.fillPath(surface, QColor::fromRgbF(0, 0, 0, float(accentFillShade(m_theme, m_dark))));
    } else {
        p.fillPath(surface, m_theme.cardSurface().resolve(m_dark));
        // The border is inset by half a pixel so its 1-wide line falls inside the card's edge.
        p.setPen(QPen(m_theme.border().resolve(m_dark), 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(Painting::continuousRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5));
    }
    const QColor rimColor = m_conditions.onAccentFill ? QColor(Qt::white) : m_theme.accent.resolve(m_dark);
    if (m_conditions.needsLevelRim) {
        const LevelRim rim = levelRim(m_drawnLevel);
        QColor c = rimColor;
        // Clamped, so a rim opacity outside 0 to 1 still gives a valid alpha.
        c.setAlphaF(static_cast<float>(std::clamp(rim.opacity, 0.0, 1.0)));
        const RimPath path = rimPath(card, rim.outset, rim.lineWidth, opaque);
        Painting::drawBlurredStroke(p, Painting::continuousRoundedRect(path.rect, path.radius), c, rim.lineWidth,
            rim.blurRadius);
    }
    if (m_conditions.cardIsTheLoader) {
        if (m_reduceMotion) {
            const StillRim rim = reducedMotionRim();
            QColor c = rimColor;
            c.setAlphaF(static_cast<float>(rim.opacity));
            const RimPath path = rimPath(card, rim.outset, rim.lineWidth, opaque);
            Painting::drawBlurredStroke(p, Painting::continuousRoundedRect(path.rect, path.radius), c, rim.lineWidth,
                rim.blurRadius);
        } else {
            // The angle comes from the clock, not from a counter, so the frame timer or preview
            // tick only has to repaint.
            const double angle = chasingRimAngle(ReferenceClock::now());
            // Qt's conical gradient turns counter-clockwise: mirror the stops and the angle.
            QConicalGradient gradient(card.center(), -angle);
            for (const RimStop& stop : chasingRimStops()) {
                QColor c = rimColor;
                c.setAlphaF(static_cast<float>(stop.opacity));
                // Locations are mirrored to match the mirrored angle; a stop at 0.25 lands at
                // 0.75.
                gradient.setColorAt(1.0 - stop.location, c);
            }
            // The chasing rim uses a fixed outset of 2, a line width of 5 and a blur of 3.
            const RimPath path = rimPath(card, 2, 5, opaque);
            Painting::drawBlurredStroke(p, Painting::continuousRoundedRect(path.rect, path.radius), gradient, 5, 3);
        }
    }
}

// A press with another button, or outside the card, is ignored and goes to the parent. Otherwise
// it stores the cursor's offset from the window's frame corner for the drag.
void OverlayView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !cardRect().contains(event->position())) {
        event->ignore();
        return;
    }
    m_grabOffset = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
    event->accept();
}

void OverlayView::mouseMoveEvent(QMouseEvent* event)
{
    // Drags only after an accepted press and while the left button is held. Example: a cursor at
    // (500, 300) with an offset of (40, 20) reports (460, 280) as the new window corner.
    if (!m_grabOffset || !(event->buttons() & Qt::LeftButton))
        return;
    emit dragMoved(event->globalPosition().toPoint() - *m_grabOffset);
}

// Any release ends the drag, so later moves report nothing until the next press.
void OverlayView::mouseReleaseEvent(QMouseEvent*) { m_grabOffset.reset(); }
