/*
 * Shows progress while Kiv sets up its speech model, with a rotating tip in chat-bubble form
 * beneath it. look() is a pure function that turns SetupProgress, the two cleaner load states and
 * the selected model into a Look. refresh() runs on each change signal from progress or cleaner
 * and applies a Look only when it differs from the last one. While the screen is shown,
 * scheduleTip keeps a queue task that advances the progress's tip index every tipSeconds, and
 * tipIndexChanged drives showTip. reportHeight passes the layout's required height to the onHeight
 * callback whenever it changes while the screen is visible. Each source passed as null falls back
 * to its shared instance.
 */
#include "ui/onboarding/PreparingScreen.h"

#include "app/SetupProgress.h"
#include "app/SetupTips.h"
#include "core/UserDefaults.h"
#include "system/NetworkStatus.h"
#include "ui/onboarding/MeteredDownloadNotice.h"
#include "ui/onboarding/OnboardingViewParts.h"
#include "ui/onboarding/SetupProgressBar.h"
#include "ui/settings/TranscriptionSection.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/LoaderViews.h"
#include "ui/theme/Painting.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QFontMetricsF>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {
using LS = WarmUpCleaner::LoadState;

// Both constants feed setBubbleWidth: the inset is the exchange block's side margin, and the gap
// is the room a bubble leaves on its far side.
constexpr int exchangeInset = 28;
constexpr int bubbleGap = 40;

// The label starts empty; callers set its text later.
QLabel* textLabel(const QString& name, const QFont& font, const QColor& color, Qt::Alignment alignment)
{
    QLabel* label = OnboardingParts::label(QString(), font, color);
    label->setObjectName(name);
    label->setAlignment(alignment);
    return label;
}

}  // namespace

// Measures the wrapped text in the label's font at the given width minus the margins, never less
// than 10 px, and fixes the label to that height. With shrink, the width also narrows to the text
// plus margins plus 1. For example, at width 400 with no margins and text 250.3 px wide, the label
// becomes 252 px wide.
void fitWrappedLabel(QLabel* label, int width, bool shrink)
{
    const QMargins m = label->contentsMargins();
    const QFontMetricsF metrics(label->font());
    const double text = std::max(10, width - m.left() - m.right());
    // A height of 1e6 leaves the height unconstrained, so only the width decides where lines
    // break.
    const QRectF bounds = metrics.boundingRect(QRectF(0, 0, text, 1e6), Qt::TextWordWrap, label->text());
    if (shrink)
        width = std::min(width, static_cast<int>(std::ceil(bounds.width())) + m.left() + m.right() + 1);
    label->setFixedSize(width, static_cast<int>(std::ceil(bounds.height())) + m.top() + m.bottom());
}

namespace {

// Sets WindowText in the palette and makes it the foreground role, so the label paints in that
// color.
void setTextColor(QLabel* label, const QColor& color)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
    label->setForegroundRole(QPalette::WindowText);
}

// Fades a widget in; nothing in reduced motion.
void fadeIn(QWidget* widget, int milliseconds, bool reduceMotion)
{
    // With reduced motion, no effect is attached and the widget shows at full opacity at once.
    if (reduceMotion)
        return;
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(0);
    widget->setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", effect);
    animation->setDuration(milliseconds);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    // Setting a null effect deletes the opacity effect, which also deletes the animation it
    // parents, and the widget then paints without an effect.
    QObject::connect(animation, &QPropertyAnimation::finished, widget, [widget] { widget->setGraphicsEffect(nullptr); });
    animation->start();
}

// A chat bubble: as wide as its text up to the width it is given, wrapping beyond that.
class Bubble : public QWidget {
public:
    // A spoken bubble uses secondary text, italics and a faint fill; an answer uses primary text
    // on a light accent fill.
    Bubble(const QString& name, bool spoken, const Theme& theme, bool dark)
        : m_spoken(spoken)
        , m_font(BrandFont::callout())
        , m_text(spoken ? theme.textSecondary.resolve(dark) : theme.textPrimary.resolve(dark))
        , m_fill(spoken ? theme.textSecondary.resolve(dark, 0.1) : theme.accent.resolve(dark, 0.14))
    {
        setObjectName(name);
        m_font.setItalic(spoken);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    void setText(const QString& text)
    {
        // Spoken text is wrapped in curly quotes, and the "text" property holds exactly what is
        // drawn.
        m_shown = m_spoken ? QStringLiteral("“%1”").arg(text) : text;
        setProperty("text", m_shown);
        updateGeometry();
        update();
    }
    void setAvailableWidth(int width)
    {
        // Skipping an unchanged width avoids a new layout pass when resize events repeat the same
        // width.
        if (width == m_available)
            return;
        m_available = width;
        updateGeometry();
    }
    QSize sizeHint() const override
    {
        const QFontMetricsF metrics(m_font);
        // The text gets at least 40 px. For example, 444 px available gives 420 px for text, and
        // the hint is the wrapped bounds plus 24 × 16 px of padding.
        const double maxText = std::max(40.0, m_available - 2.0 * padX);
        const QRectF bounds = metrics.boundingRect(QRectF(0, 0, maxText, 10000), Qt::TextWordWrap, m_shown);
        return QSize(static_cast<int>(std::ceil(bounds.width() + 2 * padX)), static_cast<int>(std::ceil(bounds.height() + 2 * padY)));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The bubble's background is a rounded shape with a 14 px corner radius, drawn under the
        // text.
        p.fillPath(Painting::continuousRoundedRect(QRectF(rect()), 14), m_fill);
        p.setFont(m_font);
        p.setPen(m_text);
        p.drawText(QRectF(rect()).adjusted(padX, padY, -padX, -padY), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, m_shown);
    }

private:
    static constexpr double padX = 12;
    static constexpr double padY = 8;
    bool m_spoken;
    QFont m_font;
    QColor m_text;
    QColor m_fill;
    QString m_shown;
    int m_available = 400;
};

class Checkmark : public QWidget {
public:
    explicit Checkmark(QColor color)
        : m_color(color)
    {
        setObjectName(QStringLiteral("checkmark"));
        setFixedSize(30, 30);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        Painting::drawSymbol(p, QRectF(rect()), QStringLiteral("checkmark.circle.fill"), 24, m_color);
    }

private:
    QColor m_color;
};

class Divider : public QWidget {
public:
    explicit Divider(QColor color)
        : m_color(color)
    {
        setObjectName(QStringLiteral("divider"));
        // The divider is a 1 px line, and its width comes from PreparingScreen::dividerWidth.
        setFixedSize(PreparingScreen::dividerWidth, 1);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), m_color); }

private:
    QColor m_color;
};
}  // namespace

bool PreparingScreen::showsFinished(bool isFinished, LS clean, LS rephrase)
{
    // Finished progress still does not count as finished while either model is loading.
    return isFinished && clean != LS::loading && rephrase != LS::loading;
}

bool PreparingScreen::showsNotice(LS clean, LS rephrase)
{
    // The notice covers both a download held back by a metered network and a model still loading.
    return clean == LS::blockedByMeteredNetwork || rephrase == LS::blockedByMeteredNetwork || clean == LS::loading
        || rephrase == LS::loading;
}

QString PreparingScreen::manualInstallText(TranscriptionModel selected)
{
    // Each other model is listed as "name is variant" and joined by commas, inside the closing
    // parentheses.
    QStringList others;
    for (TranscriptionModel model : TranscriptionModel::allCases())
        if (model != selected)
            others << QStringLiteral("%1 is %2").arg(model.displayName(), model.whisperVariant());
    // The folder on a line of its own, so that it never breaks at its hyphen.
    return QStringLiteral("No connection? Put the files of Whisper %1, the %2 model (config.json, model.safetensors, "
                          "tokenizer.json), in\n%3\nand Kiv goes on by itself. (%4.)")
        .arg(selected.whisperVariant(), selected.displayName(), ModelRows::manualFolder(selected),
            others.join(QStringLiteral(", ")));
}

PreparingScreen::Look PreparingScreen::look(const SetupProgress& progress, LS clean, LS rephrase, TranscriptionModel selected)
{
    Look l;
    const std::optional<QDateTime> triedAt = progress.triedAt();
    // A failure returns early. The reassurance is hidden, no bar is shown, and the manual-install
    // text is set.
    if (const std::optional<QString> failure = progress.failure()) {
        // Nothing is ready and nothing is coming without the user: no bar, no "Ready".
        l.failed = true;
        l.title = *failure;
        QString subtitle;
        // Only the time of the attempt is shown, in the locale's short format.
        if (triedAt)
            subtitle = QStringLiteral("Tried at %1. ").arg(QLocale().toString(triedAt->time(), QLocale::ShortFormat));
        l.subtitle = subtitle + QStringLiteral("Kiv needs its speech model to dictate. It is downloaded once, then "
                                               "everything runs on your computer.");
        l.manualInstall = manualInstallText(selected);
        l.reassuranceOpacity = 0;
        return l;
    }
    l.finished = showsFinished(progress.isFinished(), clean, rephrase);
    l.showsNotice = showsNotice(clean, rephrase);
    // After a failed attempt, the user's retry is what runs.
    const bool retrying = triedAt && !l.finished;
    l.title = l.finished ? QStringLiteral("Kiv is ready")
        : retrying       ? QStringLiteral("Trying again…")
                         : QStringLiteral("Getting Kiv ready for you");
    // The fraction is set only when the bar shows; otherwise it keeps the Look's default.
    l.showsBar = !l.finished && !l.showsNotice;
    if (l.showsBar)
        l.fraction = progress.fraction();
    // While a model loads, the notice tells the progress.
    if (clean != LS::loading && rephrase != LS::loading) {
        if (l.finished) {
            const bool heldBack = clean == LS::blockedByMeteredNetwork || rephrase == LS::blockedByMeteredNetwork;
            // Said only when it is so: a cleanup model that failed is not on this computer.
            const bool cleanupMissing = clean == LS::failed;
            // A held-back download is reported before a missing cleanup model when both are true.
            l.subtitle = heldBack        ? QStringLiteral("Kiv can dictate now. The rest is waiting on the connection.")
                : cleanupMissing ? QStringLiteral("Kiv can dictate now. Its cleanup model couldn't be downloaded, so "
                                                  "dictations arrive as spoken until it is.")
                                 : QStringLiteral("Everything it needs is on your computer.");
        } else {
            // For example: "Step 1 of 2 · status", with " · " and the ETA appended when one
            // exists.
            QString line = QStringLiteral("Step %1 of 2 · %2").arg(progress.step()).arg(progress.status());
            if (progress.eta())
                line += QStringLiteral(" · ") + *progress.eta();
            l.subtitle = line;
        }
    }
    // The reassurance fades out once setup is finished, and the failure path also sets it to 0.
    l.reassuranceOpacity = l.finished ? 0 : 1;
    return l;
}

LoadingAnimation PreparingScreen::setupLoader(LoadingAnimation selected)
{
    // The card animation is swapped for the wave here; every other selection passes through
    // unchanged.
    return selected == LoadingAnimation::card ? LoadingAnimation::wave : selected;
}

QString PreparingScreen::reassurance()
{
    return QStringLiteral(
        "Just this once. Kiv is settling in — after today everything runs on your computer, instantly and offline.");
}

PreparingScreen::PreparingScreen(Sources sources, std::function<void(int)> onHeight, const Theme& theme, bool dark,
    bool reduceMotion, QWidget* parent)
    : QWidget(parent)
    , m_progress(sources.progress ? *sources.progress : SetupProgress::shared())
    , m_cleaner(sources.cleaner ? *sources.cleaner : WarmUpCleaner::shared())
    , m_queue(sources.queue ? *sources.queue : MainQueue::shared())
    , m_defaults(sources.defaults ? *sources.defaults : UserDefaults::standard())
    , m_onHeight(std::move(onHeight))
    , m_theme(theme)
    , m_dark(dark)
    , m_reduceMotion(reduceMotion)
{
    setObjectName(QStringLiteral("PreparingScreen"));
    setMinimumHeight(preferredHeight);
    NetworkStatus& network = sources.network ? *sources.network : NetworkStatus::shared();
    UserDefaults& defaults = m_defaults;
    const QColor primary = theme.textPrimary.resolve(dark);
    const QColor secondary = theme.textSecondary.resolve(dark);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(18);
    stack->addStretch(1);

    auto* header = new QVBoxLayout;
    header->setSpacing(10);
    auto* iconSlot = new QWidget;
    iconSlot->setFixedHeight(30);
    auto* iconRow = new QHBoxLayout(iconSlot);
    iconRow->setContentsMargins(0, 0, 0, 0);
    m_checkmark = new Checkmark(theme.accent.resolve(dark));
    iconRow->addWidget(m_checkmark, 0, Qt::AlignCenter);
    // The loader's style comes from the user's saved loading animation, passed through
    // setupLoader.
    m_loader = new LoaderView(setupLoader(LoadingAnimations::selected(defaults)), theme.accent.resolve(dark), 20, reduceMotion);
    m_loader->setObjectName(QStringLiteral("loader"));
    m_loader->setFixedSize(28, 20);
    iconRow->addWidget(m_loader, 0, Qt::AlignCenter);
    header->addWidget(iconSlot);

    m_title = textLabel(QStringLiteral("title"), BrandFont::headline(), primary, Qt::AlignHCenter);
    header->addWidget(m_title, 0, Qt::AlignHCenter);
    m_bar = new SetupProgressBar(theme.accent.resolve(dark), theme.accent.resolve(dark, 0.18), reduceMotion);
    m_bar->setObjectName(QStringLiteral("progressBar"));
    m_bar->setFixedWidth(barWidth);
    header->addWidget(m_bar, 0, Qt::AlignHCenter);
    m_subtitle = textLabel(QStringLiteral("subtitle"), BrandFont::callout(), secondary, Qt::AlignHCenter);
    m_subtitle->setMaximumWidth(subtitleWidth);
    header->addWidget(m_subtitle, 0, Qt::AlignHCenter);
    m_manual = textLabel(QStringLiteral("manualInstall"), BrandFont::caption(), secondary, Qt::AlignHCenter);
    m_manual->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_manual->setContentsMargins(24, 0, 24, 0);
    header->addWidget(m_manual, 0, Qt::AlignHCenter);
    auto* retry = new BrandButton(QStringLiteral("Retry"), BrandButtonKind::prominent, true, theme, dark, reduceMotion);
    retry->setObjectName(QStringLiteral("retry"));
    retry->setCursor(Qt::PointingHandCursor);
    // Retry only asks the progress to try again. The screen then changes through the changed
    // signal and refresh.
    connect(retry, &QAbstractButton::clicked, this, [this] { m_progress.requestRetry(); });
    m_retry = retry;
    header->addWidget(m_retry, 0, Qt::AlignHCenter);
    m_noticeSlot = new QWidget;
    m_noticeSlot->setObjectName(QStringLiteral("noticeSlot"));
    auto* noticeLayout = new QVBoxLayout(m_noticeSlot);
    noticeLayout->setContentsMargins(0, 6, 0, 0);
    // The notice is built once here; refresh only toggles its slot's visibility.
    m_notice = new MeteredDownloadNotice(m_cleaner, network, theme, dark, reduceMotion);
    noticeLayout->addWidget(m_notice, 0, Qt::AlignHCenter);
    header->addWidget(m_noticeSlot, 0, Qt::AlignHCenter);
    stack->addLayout(header);

    m_reassurance = textLabel(QStringLiteral("reassurance"), BrandFont::caption(), secondary, Qt::AlignHCenter);
    m_reassurance->setText(reassurance());
    m_reassurance->setContentsMargins(40, 0, 40, 0);
    stack->addWidget(m_reassurance);
    stack->addWidget(new Divider(theme.border().resolve(dark)), 0, Qt::AlignHCenter);

    m_exchange = new QWidget;
    m_exchange->setObjectName(QStringLiteral("exchange"));
    m_exchange->setFixedHeight(exchangeHeight);
    auto* rows = new QVBoxLayout(m_exchange);
    rows->setContentsMargins(exchangeInset, 0, exchangeInset, 0);
    rows->setSpacing(10);
    auto* questionRow = new QHBoxLayout;
    auto* question = new Bubble(QStringLiteral("question"), true, theme, dark);
    questionRow->addWidget(question, 0, Qt::AlignTop);
    questionRow->addStretch(1);
    auto* answerRow = new QHBoxLayout;
    answerRow->addStretch(1);
    auto* answer = new Bubble(QStringLiteral("answer"), false, theme, dark);
    answerRow->addWidget(answer, 0, Qt::AlignTop);
    rows->addLayout(questionRow);
    rows->addLayout(answerRow);
    rows->addStretch(1);
    stack->addWidget(m_exchange);
    m_question = question;
    m_answer = answer;
    // The initial 540 px width matches the width fitLabels assumes before the first resize.
    setBubbleWidth(540);

    m_tip = textLabel(QStringLiteral("tip"), BrandFont::caption(), secondary, Qt::AlignHCenter | Qt::AlignTop);
    m_tip->setFixedHeight(tipHeight);
    m_tip->setContentsMargins(32, 0, 32, 0);
    stack->addWidget(m_tip);
    stack->addStretch(1);

    // refresh and showTip run once right away, so the first frame already shows the current state
    // and tip.
    connect(&m_progress, &SetupProgress::changed, this, &PreparingScreen::refresh);
    connect(&m_cleaner, &WarmUpCleaner::changed, this, &PreparingScreen::refresh);
    connect(&m_progress, &SetupProgress::tipIndexChanged, this, &PreparingScreen::showTip);
    refresh();
    showTip();
}

// The pending tip task captures this, so it is cancelled before the screen goes away.
PreparingScreen::~PreparingScreen()
{
    if (m_tipTask)
        m_queue.cancel(m_tipTask);
}

void PreparingScreen::refresh()
{
    // The model comes from the "transcriptionModel" default. A missing or unknown raw value falls
    // back to tiny.
    const TranscriptionModel selected
        = TranscriptionModel::fromRawValue(m_defaults.stringForKey(QStringLiteral("transcriptionModel")).value_or(QString()))
              .value_or(TranscriptionModel::tiny);
    const Look next = look(m_progress, m_cleaner.loadState(), m_cleaner.rephraseLoadState(), selected);
    // An unchanged Look skips all the work. finishedChanged is computed before m_look is
    // overwritten and stays false on the first refresh.
    if (m_hasLook && next == m_look)
        return;
    const bool finishedChanged = m_hasLook && next.finished != m_look.finished;
    m_look = next;
    m_hasLook = true;
    m_checkmark->setVisible(next.finished);
    // The loader shows only while neither finished nor failed, so a failure shows the Retry button
    // instead.
    m_loader->setVisible(!next.finished && !next.failed);
    m_retry->setVisible(next.failed);
    m_title->setText(next.title);
    m_bar->setVisible(next.showsBar);
    m_bar->setFraction(next.fraction);
    m_subtitle->setVisible(next.subtitle.has_value());
    m_subtitle->setText(next.subtitle.value_or(QString()));
    m_manual->setVisible(next.manualInstall.has_value());
    m_manual->setText(next.manualInstall.value_or(QString()));
    // The labels are refitted after their texts change, so their fixed sizes match the new
    // wrapping.
    fitLabels();
    m_noticeSlot->setVisible(next.showsNotice);
    // Kept in the layout when faded out, so nothing below it moves.
    setTextColor(m_reassurance, m_theme.textSecondary.resolve(m_dark, 0.8 * next.reassuranceOpacity));
    // The fade plays only when the finished state flips, never on the first refresh.
    if (finishedChanged)
        fadeIn(next.finished ? m_checkmark : static_cast<QWidget*>(m_loader), 350, m_reduceMotion);
    reportHeight();
}

void PreparingScreen::showTip()
{
    const int index = m_progress.tipIndex();
    if (index == m_shownTip)
        return;
    // The first tip, with m_shownTip still negative, is set without a fade.
    const bool first = m_shownTip < 0;
    m_shownTip = index;
    const SetupTips::Exchange& exchange = SetupTips::exchange(index);
    static_cast<Bubble*>(m_question)->setText(exchange.question);
    static_cast<Bubble*>(m_answer)->setText(exchange.answer);
    m_tip->setText(SetupTips::tip(index));
    if (!first) {
        fadeIn(m_exchange, 400, m_reduceMotion);
        fadeIn(m_tip, 400, m_reduceMotion);
    }
}

void PreparingScreen::scheduleTip()
{
    // Each firing clears m_tipTask, advances the tip and schedules the next one, so a nonzero
    // m_tipTask always means a firing is pending.
    m_tipTask = m_queue.schedule(tipSeconds, [this] {
        m_tipTask = 0;
        m_progress.advanceTip();
        scheduleTip();
    });
}

int PreparingScreen::requiredHeight() const
{
    // The flexible space above and below keeps some room when the content decides the height.
    return std::max(preferredHeight, layout()->sizeHint().height() + 2 * 24);
}

void PreparingScreen::reportHeight()
{
    // The height is reported only while visible and only when it differs from the last report.
    // showEvent resets m_reportedHeight to 0 to force a report.
    if (!m_onHeight || !isVisible())
        return;
    const int height = requiredHeight();
    if (height == m_reportedHeight)
        return;
    m_reportedHeight = height;
    m_onHeight(height);
}

void PreparingScreen::fitLabels()
{
    // Before the first layout the screen has no width of its own yet: the window's is assumed.
    const int w = m_laidOut ? width() : 540;
    fitWrappedLabel(m_title, w, true);
    // The subtitle is capped at subtitleWidth and shrinks to its text. The manual-install label
    // keeps its full width, so its centered lines share one block.
    fitWrappedLabel(m_subtitle, std::min(subtitleWidth, w), true);
    fitWrappedLabel(m_manual, std::min(manualWidth, w), false);
    fitWrappedLabel(m_reassurance, w, false);
}

void PreparingScreen::setBubbleWidth(int screenWidth)
{
    // The bubbles wrap inside the exchange block, less the gap the other side keeps.
    const int available = screenWidth - 2 * exchangeInset - bubbleGap;
    static_cast<Bubble*>(m_question)->setAvailableWidth(available);
    static_cast<Bubble*>(m_answer)->setAvailableWidth(available);
}

void PreparingScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The flag is set before fitLabels, so fitting uses the real width from here on.
    m_laidOut = true;
    setBubbleWidth(event->size().width());
    fitLabels();
    reportHeight();
}

void PreparingScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A chain is started only if none is pending, so repeated show events never double the tip
    // rate.
    if (!m_tipTask)
        scheduleTip();
    m_reportedHeight = 0;
    reportHeight();
}

void PreparingScreen::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (m_tipTask)
        m_queue.cancel(m_tipTask);
    // Clearing the handle lets the next showEvent start a fresh chain.
    m_tipTask = 0;
}
