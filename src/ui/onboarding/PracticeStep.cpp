/*
 * Shows the same sample text written in each dictation mode. PracticeRow presents a single mode:
 * an editable row pushes every edit to the view through setTranscribeText and reports its focus,
 * while a read-only row gets its text from PracticeRules using the view's samples and the
 * cleaner's rephrase state. In both cases sync() pulls state from the view and never writes back.
 * PracticeStep stacks four read-only rows under an optional compose demo, and its sync() refreshes
 * every row and adds or removes a metered-network notice.
 */
#include "ui/onboarding/PracticeStep.h"

#include "app/KeyRouteGuidance.h"
#include "platform/KeyEvents.h"
#include "text/TranscriptCleaner.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/onboarding/OnboardingViewParts.h"
#include "ui/onboarding/OnboardingViewSteps.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/Painting.h"
#include "ui/theme/DictationKeyText.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// The platform's text-field background.
QColor textBackground(bool dark) { return dark ? QColor(30, 30, 32) : QColor(255, 255, 255); }

// This list fixes both the order of the rows and their number: clean first, then the professional,
// casual and imaginative rephrases.
QList<DictationMode> rowModes()
{
    return {DictationMode::makeClean(), DictationMode::makeRephrase(RephraseTone::professional),
            DictationMode::makeRephrase(RephraseTone::casual), DictationMode::makeRephrase(RephraseTone::imaginative)};
}

}  // namespace

PracticeRow::PracticeRow(OnboardingView& view, const DictationMode& mode, bool readOnly, QWidget* parent)
    : QWidget(parent)
    , m_view(view)
    , m_id(mode.persistID())
    , m_readOnly(readOnly)
{
    // The mode's persist ID makes each row's object name distinct, for example "practiceRow."
    // followed by that ID.
    setObjectName(QStringLiteral("practiceRow.") + m_id);
    const Theme& theme = view.theme();
    const bool dark = view.isDark();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    // The font asks for the "monospace" family, and the style hint lets the font matcher fall back
    // to any monospace face.
    QFont labelFont(QStringLiteral("monospace"));
    labelFont.setStyleHint(QFont::Monospace);
    labelFont.setPixelSize(11);
    labelFont.setBold(true);
    // The accent, deepened where it would not read on the field's background.
    auto* label = OnboardingParts::label(mode.displayName(), labelFont,
        Painting::readableOn(theme.accent.resolve(dark), theme.cardSurface().resolve(dark)), false);
    label->setObjectName(QStringLiteral("modeLabel"));
    // A fixed label width lines up the text boxes of every row. The top margin brings the label
    // down toward the field's first line.
    label->setFixedWidth(92);
    label->setContentsMargins(0, 10, 0, 0);
    row->addWidget(label, 0, Qt::AlignTop);

    m_box = new RoundedBox(10, textBackground(dark), theme.border().resolve(dark, 0.6));
    m_box->setMinimumHeight(38);
    auto* inside = new QVBoxLayout(m_box);
    inside->setContentsMargins(10, 9, 10, 9);
    m_field = new GrowingTextField(1, 6);
    m_field->setObjectName(readOnly ? QStringLiteral("practiceText") : QStringLiteral("practiceField"));
    m_field->setFont(BrandFont::text(13));
    m_field->setAccessibleName(mode.displayName());
    QPalette pal = m_field->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, theme.textPrimary.resolve(dark));
    pal.setColor(QPalette::PlaceholderText, OnboardingParts::tertiary(theme, dark));
    m_field->setPalette(pal);
    // A read-only field can still be selected but never takes focus. It therefore never becomes
    // the view's practice focus, and no event filter is installed on it.
    if (readOnly) {
        m_field->setReadOnly(true);
        m_field->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        m_field->setFocusPolicy(Qt::NoFocus);
    } else {
        m_field->setPlaceholderText(KeyRouteGuidance::practicePlaceholder(
            KeyEvents::shared().keyWatch(), DictationKeyText::current().keyName()));
        // The filter is installed only on the editable field, so only that field can report focus
        // through eventFilter.
        m_field->installEventFilter(this);
        // Every edit is sent to the view as the transcribe text. sync blocks this signal when it
        // refills the field from the view.
        connect(m_field, &QPlainTextEdit::textChanged, this, [this] { m_view.setTranscribeText(m_field->toPlainText()); });
    }
    inside->addWidget(m_field);
    row->addWidget(m_box, 1);
    // The first sync takes the initial text and border color from the view's state.
    sync();
}

QString PracticeRow::shownText() const { return m_field->toPlainText(); }

bool PracticeRow::eventFilter(QObject* watched, QEvent* event)
{
    // The event is only observed: the base class's result is returned, so focus still reaches the
    // field.
    if (watched == m_field && event->type() == QEvent::FocusIn)
        m_view.setPracticeFocus(m_id);
    return QWidget::eventFilter(watched, event);
}

void PracticeRow::sync()
{
    const Theme& theme = m_view.theme();
    const bool dark = m_view.isDark();
    const bool focused = m_view.practiceFocus() == m_id;
    // The border takes the accent only while this row's ID equals the view's practice focus;
    // otherwise it is the 0.6 border.
    m_box->setColors(textBackground(dark), focused ? theme.accent.resolve(dark) : theme.border().resolve(dark, 0.6));
    const QString value = m_view.toneSamples().value(m_id);
    if (!m_readOnly) {
        // Refilling the field from the state is not an edit: no new rewrite starts.
        if (m_field->toPlainText() != value) {
            const QSignalBlocker block(m_field);
            m_field->setPlainText(value);
            m_field->moveCursor(QTextCursor::End);
        }
        return;
    }
    const TranscriptCleaner* cleaner = m_view.services().cleaner;
    // A read-only row passes its ID, its tone sample, the plain sample, the rephrase load state
    // and progress, and the tones being generated to PracticeRules, which returns the text to show
    // and whether to show it in secondary color.
    const auto shown = PracticeRules::readOnlyRow(m_id, value, m_view.plainSample(), cleaner->rephraseLoadState(),
                                                  cleaner->rephraseProgress(), m_view.generatingTones());
    QPalette pal = m_field->palette();
    pal.setColor(QPalette::Text, shown.secondary ? theme.textSecondary.resolve(dark) : theme.textPrimary.resolve(dark));
    m_field->setPalette(pal);
    if (m_field->toPlainText() != shown.text)
        m_field->setPlainText(shown.text);
    // The secondary flag is also stored as a widget property, next to the palette color.
    m_field->setProperty("secondary", shown.secondary);
}

namespace {

class PracticeStep : public OnboardingPage {
public:
    explicit PracticeStep(OnboardingView& view)
        : OnboardingPage(view)
    {
        setObjectName(QStringLiteral("practiceStep"));
        const Theme& theme = view.theme();
        const bool dark = view.isDark();
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addWidget(OnboardingParts::editorialHeader(
            theme, dark, QStringLiteral("03"), QStringLiteral("Four modes"),
            QStringLiteral("Here's what you just said, written four ways. You use one mode per dictation.")));
        // The demo shows Shift stepping through the modes: not where Shift does not reach Kiv.
        const auto& make = view.services().makeComposeDemo;
        // The demo appears only when the services provide a factory and modifier keys reach Kiv. A
        // factory that returns null adds no demo and no spacing.
        if (make && KeyRouteGuidance::modifierKeysReachKiv(KeyEvents::shared().keyWatch())) {
            if (QWidget* demo = make()) {
                demo->setObjectName(QStringLiteral("composeFlowDemo"));
                column->addSpacing(2);
                column->addWidget(demo, 0, Qt::AlignHCenter);
                column->addSpacing(2);
            }
        }
        column->addSpacing(4);
        column->addWidget(OnboardingParts::label(
            QStringLiteral("The same message, each way — shown together only to compare. In daily use you get just the "
                           "one mode you're in."),
            BrandFont::caption(), OnboardingParts::secondary(theme, dark)));
        // The rows are kept in m_rows, in rowModes order, so that sync can reach each of them.
        for (const DictationMode& mode : rowModes()) {
            auto* row = new PracticeRow(view, mode, true);
            column->addWidget(row);
            m_rows << row;
        }
        // The holder starts empty and hidden space; sync adds or removes the notice inside it.
        m_noticeHolder = new QWidget;
        m_noticeHolder->setObjectName(QStringLiteral("meteredNoticeHolder"));
        auto* noticeLayout = new QVBoxLayout(m_noticeHolder);
        noticeLayout->setContentsMargins(0, 8, 0, 0);
        column->addWidget(m_noticeHolder);
        column->addSpacing(8);
        column->addWidget(OnboardingParts::label(
            QStringLiteral("Dictation always starts in Plain. You can set a different default anytime in Settings → Transcription."),
            BrandFont::caption(), OnboardingParts::secondary(theme, dark)));
        column->addStretch(1);
    }

    void sync() override
    {
        for (PracticeRow* row : m_rows)
            row->sync();
        const bool blocked
            = m_view.services().cleaner->rephraseLoadState() == TranscriptCleaner::LoadState::blockedByMeteredNetwork;
        auto* layout = m_noticeHolder->layout();
        // A notice is added only while the holder is empty, so repeated syncs never stack several.
        // Once the block lifts, each widget and its layout item are deleted, and a later block
        // builds a fresh notice.
        if (blocked && layout->count() == 0) {
            if (const auto& make = m_view.services().makeMeteredNotice)
                if (QWidget* notice = make())
                    layout->addWidget(notice);
        } else if (!blocked) {
            while (QLayoutItem* item = layout->takeAt(0)) {
                delete item->widget();
                delete item;
            }
        }
        // Shown only while blocked and a notice exists; an empty factory or a null notice leaves
        // the holder hidden.
        m_noticeHolder->setVisible(blocked && layout->count() > 0);
    }

private:
    QList<PracticeRow*> m_rows;
    QWidget* m_noticeHolder;
};

}  // namespace

OnboardingPage* makePracticeStep(OnboardingView& view) { return new PracticeStep(view); }
