/*
 * Runs the onboarding transcribe page in two phases. The constructor starts the warm-up, either
 * through the services' warmEverything hook or with its own WarmUp built from the services' speech
 * callbacks. While the view reports that models are not ready, sync shows the preparing content
 * made by the services. The first sync after they are ready deletes that content, builds the
 * practice content and starts two main-queue tasks: a delayed focus request and a microphone poll
 * that repeats every second. Later syncs switch between the microphone warning card and the
 * practice row depending on whether the current device counts as poor.
 */
#include "app/KeyRouteGuidance.h"
#include "app/WarmUp.h"
#include "core/MainQueue.h"
#include "platform/KeyEvents.h"
#include "text/TranscriptCleaner.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/onboarding/OnboardingViewParts.h"
#include "ui/onboarding/OnboardingViewSteps.h"
#include "ui/onboarding/PracticeStep.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/DictationKeyText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// The page's ID, passed to the view when practice focus moves here.
const QString transcribeID = QStringLiteral("transcribe");

QString micGateText(const QString& deviceName)
{
    return QStringLiteral("“") + deviceName
        + QStringLiteral("” is a Bluetooth mic (16 kHz) — too muffled for accurate dictation. Kiv needs your "
                         "computer's built-in microphone or a wired/USB mic.");
}

class TranscribeStep : public OnboardingPage {
public:
    explicit TranscribeStep(OnboardingView& view)
        : OnboardingPage(view)
    {
        setObjectName(QStringLiteral("transcribeStep"));
        m_column = new QVBoxLayout(this);
        m_column->setContentsMargins(0, 0, 0, 0);
        m_column->setSpacing(0);
        // Each time the page is shown, whatever is shown on it; it stops when the page goes.
        const auto& services = view.services();
        // A provided hook takes precedence; m_warmUp is set only when the page builds its own
        // warm-up.
        if (services.warmEverything) {
            services.warmEverything();
        } else {
            WarmUp::Environment environment;
            environment.queue = services.queue;
            environment.isSpeechReady = services.isSpeechReady;
            environment.speechDownloadFraction = services.speechDownloadFraction;
            environment.speechFailure = services.speechFailure;
            environment.retrySpeech = services.retrySpeech;
            environment.isSpeechModelOnDisk = services.isSpeechModelOnDisk;
            environment.sendSystemNotification = services.sendSystemNotification;
            m_warmUp = new WarmUp(environment, this);
            m_warmUp->start();
        }
    }

    ~TranscribeStep() override
    {
        // The view may already be half destroyed (it owns this page): use the queue kept at start.
        m_queue->cancel(m_focusTimer);
        m_queue->cancel(m_micTimer);
    }

    // Null until the practice content is built, so callers must handle the preparing phase.
    QWidget* practiceField() const override { return m_row ? m_row->field() : nullptr; }

    void sync() override
    {
        if (!m_view.modelsReady()) {
            // The preparing content is built once. If the services provide no maker, nothing is
            // added, and each later sync tries again.
            if (!m_preparing)
                buildPreparing();
            return;
        }
        // This switch happens once: afterwards m_practice is set, so later syncs only update
        // visibility and the row.
        if (!m_practice) {
            // When no preparing content was ever built, this deletes a null pointer, which does
            // nothing.
            delete m_preparing;
            m_preparing = nullptr;
            buildPractice();
            startPracticeTasks();
        }
        const auto device = m_view.micDevice();
        const bool poor = OnboardingGates::isPoorMicrophone(device);
        // A poor microphone shows only the warning card; otherwise the try line and the practice
        // row show.
        m_card->setVisible(poor);
        m_try->setVisible(!poor);
        m_row->setVisible(!poor);
        if (poor)
            m_cardText->setText(micGateText(device->name));
        m_row->sync();
    }

private:
    void buildPreparing()
    {
        const auto& make = m_view.services().makePreparingContent;
        if (!make)
            return;
        // The height callback can outlive the view; the QPointer turns late calls into no-ops.
        QPointer<OnboardingView> view(&m_view);
        m_preparing = make([view](double height) {
            if (view)
                view->reportPreparingHeight(height);
        });
        if (m_preparing) {
            m_preparing->setObjectName(QStringLiteral("preparingContent"));
            // Stretch 1 lets the preparing content take the page's full height.
            m_column->addWidget(m_preparing, 1);
        }
    }

    void buildPractice()
    {
        const Theme& theme = m_view.theme();
        const bool dark = m_view.isDark();
        m_practice = new QWidget;
        m_practice->setObjectName(QStringLiteral("transcribePractice"));
        auto* column = new QVBoxLayout(m_practice);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addWidget(OnboardingParts::editorialHeader(
            theme, dark, QStringLiteral("02"), QStringLiteral("Speak, and Kiv writes"),
            KeyEvents::shared().keyWatch() == KeyWatch::none
                ? QStringLiteral("Press your %1 shortcut, speak the sample out loud (or say anything you like), then "
                                 "press it again.")
                      .arg(KeyRouteGuidance::toggleCommand)
                : QStringLiteral("Hold %1 and speak the sample out loud (or say anything you like).")
                      .arg(DictationKeyText::current().keyName())));

        // The card is always built; sync decides whether it shows.
        m_card = new RoundedBox(22, theme.warning.resolve(dark, 0.12), theme.warning.resolve(dark, 0.5));
        m_card->setObjectName(QStringLiteral("micGateCard"));
        auto* card = new QVBoxLayout(m_card);
        card->setContentsMargins(16, 16, 16, 16);
        card->setSpacing(12);
        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(6);
        titleRow->addWidget(new SymbolGlyph(QStringLiteral("exclamationmark.triangle.fill"), 16, theme.warning.resolve(dark),
                                            QSize(18, 18)));
        titleRow->addWidget(OnboardingParts::label(QStringLiteral("Use a good microphone"), BrandFont::headline(),
                                                   theme.warning.resolve(dark), false), 1);
        card->addLayout(titleRow);
        m_cardText = OnboardingParts::label(QString(), BrandFont::text(12), OnboardingParts::secondary(theme, dark));
        m_cardText->setObjectName(QStringLiteral("micGateText"));
        card->addWidget(m_cardText);
        auto* open = new BrandButton(QStringLiteral("Open Sound Settings"), BrandButtonKind::prominent, true, theme, dark);
        open->setObjectName(QStringLiteral("openSoundSettings"));
        open->setCursor(Qt::PointingHandCursor);
        connect(open, &QAbstractButton::clicked, this, [this] { m_view.services().openSoundSettings(); });
        card->addWidget(open, 0, Qt::AlignLeft);
        // The button shows only when a sound settings page exists.
        open->setVisible(m_view.services().hasSettingsPage(SettingsPane::sound));
        card->addWidget(OnboardingParts::label(
            QStringLiteral("Tip: keep Bluetooth headphones for audio output — just set Input to your built-in mic."),
            BrandFont::caption(), OnboardingParts::tertiary(theme, dark)));
        column->addWidget(m_card);

        QFont italic = BrandFont::callout();
        italic.setItalic(true);
        m_try = OnboardingParts::label(QStringLiteral("Try: “") + OnboardingView::composeTrySample + QStringLiteral("”"),
                                       italic, OnboardingParts::secondary(theme, dark));
        m_try->setObjectName(QStringLiteral("trySample"));
        m_try->setContentsMargins(0, 4, 0, 0);
        column->addWidget(m_try);
        m_row = new PracticeRow(m_view, DictationMode::makeClean(), false);
        column->addWidget(m_row);
        m_column->addWidget(m_practice);
        // The stretch below the practice content keeps it at the top of the page.
        m_column->addStretch(1);
    }

    void startPracticeTasks()
    {
        // The cleaner is preloaded once the practice content appears, before the first dictation.
        m_view.services().cleaner->preload();
        QPointer<TranscribeStep> self(this);
        // After 0.2 seconds focus moves to the practice field, but only if the row is visible,
        // since a poor microphone hides it. The QPointer skips the task if the page is gone.
        m_focusTimer = m_view.services().queue->schedule(0.2, [self] {
            if (!self)
                return;
            // The token is cleared once the task has run, so the destructor does not cancel a task
            // that is already spent.
            self->m_focusTimer = 0;
            self->m_view.setPracticeFocus(transcribeID);
            if (self->m_row && self->m_row->isVisible())
                self->m_row->field()->setFocus(Qt::OtherFocusReason);
        });
        pollMicrophone();
    }

    // Once a second: the default input device, from the sound server's cached answer.
    void pollMicrophone()
    {
        m_view.setMicDevice(m_view.services().currentMicrophone());
        QPointer<TranscribeStep> self(this);
        // Each run reschedules itself and overwrites the token, so the destructor cancels the one
        // pending poll.
        m_micTimer = m_view.services().queue->schedule(1.0, [self] {
            if (self)
                self->pollMicrophone();
        });
    }

    QVBoxLayout* m_column;
    QWidget* m_preparing = nullptr;
    QWidget* m_practice = nullptr;
    RoundedBox* m_card = nullptr;
    QLabel* m_cardText = nullptr;
    QLabel* m_try = nullptr;
    PracticeRow* m_row = nullptr;
    WarmUp* m_warmUp = nullptr;
    // Taken from the view during construction, so the destructor does not need the view to reach
    // the queue.
    MainQueue* m_queue = m_view.services().queue;
    MainQueue::Token m_focusTimer = 0;
    MainQueue::Token m_micTimer = 0;
};

}  // namespace

OnboardingPage* makeTranscribeStep(OnboardingView& view) { return new TranscribeStep(view); }
