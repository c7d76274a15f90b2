/*
 * Runs the setup warm-up after launch: it polls whether the speech model and, when cleanup is on,
 * the cleanup model are ready, and publishes the step, status, fraction and time estimate to
 * SetupProgress until it emits ready or failed. start begins a loop in which pass reschedules
 * itself every pollInterval until finish or fail. After fail, a slower watch either resumes the
 * loop or retries by itself. Only one queued call is held at a time in m_pending, so cancel and
 * retry can stop it. Elapsed time never runs backwards, even when the queue's clock does.
 */
#include "app/WarmUp.h"

#include "app/KeyRouteGuidance.h"
#include "app/SetupProgress.h"
#include "app/SetupTips.h"
#include "app/WarmUpCleaner.h"
#include "core/UserDefaults.h"
#include "platform/KeyEvents.h"
#include "system/SoundService.h"

#include <QGuiApplication>
#include <cmath>

// Each empty environment field falls back to the shared instance or to the system query, so later
// code calls these functions without checking them.
WarmUp::WarmUp(Environment environment, QObject* parent)
    : QObject(parent)
    , m_env(std::move(environment))
    , m_queue(m_env.queue ? *m_env.queue : MainQueue::shared())
    , m_progress(m_env.progress ? *m_env.progress : SetupProgress::shared())
    , m_cleaner(m_env.cleaner ? *m_env.cleaner : WarmUpCleaner::shared())
    , m_defaults(m_env.defaults ? *m_env.defaults : UserDefaults::standard())
{
    if (!m_env.microphoneAuthorization)
        m_env.microphoneAuthorization = [] { return AudioDevices::shared()->microphoneAuthorization(); };
    if (!m_env.isApplicationActive)
        m_env.isApplicationActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    if (!m_env.playCompletionCue)
        m_env.playCompletionCue = [] { SoundService::shared().play(SoundCue::completion); };
    if (!m_env.wallClock)
        m_env.wallClock = [] { return QDateTime::currentDateTime(); };
}

WarmUp::~WarmUp() { cancel(); }

QString WarmUp::readyTitle() { return QStringLiteral("Kiv is ready"); }

QString WarmUp::readyMessage()
{
    return KeyRouteGuidance::setupFinishedNotice(KeyEvents::shared().keyWatch(), KeyRouteGuidance::currentKeyName());
}

QString WarmUp::downloadFailedText()
{
    return QStringLiteral("Kiv couldn't download its speech model — check your connection");
}

QString WarmUp::loadFailedText() { return QStringLiteral("Kiv couldn't load its speech model"); }

QString WarmUp::timedOutText()
{
    return QStringLiteral("Kiv's speech model is taking too long to download — check your connection");
}

void WarmUp::start()
{
    // Only the first call starts the loop; later calls do nothing.
    if (m_started)
        return;
    m_started = true;
    m_lastNow = m_anchorNow = m_queue.now();
    m_elapsed = m_anchorElapsed = 0;
    m_cleanupStart.reset();
    m_progress.setFinished(false);
    m_progress.setFailure(std::nullopt);
    m_progress.setTriedAt(std::nullopt);
    // The connection is made before the first pass, so a retry pressed in the progress view
    // reaches retry.
    connect(&m_progress, &SetupProgress::retryRequested, this, &WarmUp::retry);
    m_cleanupOn = m_defaults.boolValue(QStringLiteral("cleanupTranscriptions")).value_or(true);
    if (m_cleanupOn)
        m_cleaner.preloadRephrase();
    // Read once: with the question still open the engine cannot load, so it is not waited for.
    m_micUndetermined = m_env.microphoneAuthorization() == MicrophoneAuthorization::notDetermined;
    pass();
}

void WarmUp::retry()
{
    // A retry only acts on a shown failure. The pending watchFailure is cancelled first, so two
    // loops never run side by side.
    if (!m_failed || m_cancelled)
        return;
    if (m_pending)
        m_queue.cancel(m_pending);
    m_pending = 0;
    m_failed = false;
    m_retrying = true;
    m_progress.setFailure(std::nullopt);
    // The time limit counts from the retry.
    m_lastNow = m_anchorNow = m_queue.now();
    m_elapsed = m_anchorElapsed = 0;
    m_cleanupStart.reset();
    if (m_env.retrySpeech)
        m_env.retrySpeech();
    // Step 1 is shown at once rather than after the first poll interval.
    stepOne(0);
    schedule(pollInterval, &WarmUp::pass);
}

void WarmUp::fail(const QString& text)
{
    m_failed = true;
    m_progress.setStep(1);
    m_progress.setFraction(std::nullopt);
    m_progress.setEta(std::nullopt);
    m_progress.setFailure(text);
    m_progress.setTriedAt(m_env.wallClock());
    m_retrying = false;
    // Whether the model files were on disk at the failure, so that watchFailure retries only when
    // files appear afterwards.
    m_onDiskAtFailure = m_env.isSpeechModelOnDisk && m_env.isSpeechModelOnDisk();
    emit failed();
    schedule(failureWatchInterval, &WarmUp::watchFailure);
}

void WarmUp::watchFailure()
{
    if (!m_failed)
        return;
    // Downloaded in Settings and loaded: the warm-up goes on as if it never failed.
    if (m_env.isSpeechReady && m_env.isSpeechReady()) {
        m_failed = false;
        m_progress.setFailure(std::nullopt);
        pass();
        return;
    }
    // Files that appeared since the failure are loaded, as a retry would.
    const bool onDisk = m_env.isSpeechModelOnDisk && m_env.isSpeechModelOnDisk();
    // Files missing at the failure but present now start a retry. Files that were already there
    // and still failed wait for the user or for readiness.
    if (onDisk && !m_onDiskAtFailure) {
        retry();
        return;
    }
    m_onDiskAtFailure = onDisk;
    schedule(failureWatchInterval, &WarmUp::watchFailure);
}

void WarmUp::cancel()
{
    // Does nothing before start, a second time, or once ready. A cancel made while becomeReady is
    // still scheduled drops that call.
    if (!m_started || m_cancelled || m_ready)
        return;
    m_cancelled = true;
    if (m_pending)
        m_queue.cancel(m_pending);
    m_pending = 0;
}

// When the clock goes backwards, the anchor moves so that elapsed time continues from its last
// value. For example, 10 s at now 110, then now 50, gives 10 s anchored at 50, so now 55 gives 15
// s.
double WarmUp::elapsed()
{
    const double now = m_queue.now();
    if (now < m_lastNow) {
        m_anchorElapsed = m_elapsed;
        m_anchorNow = now;
    }
    m_lastNow = now;
    m_elapsed = m_anchorElapsed + (now - m_anchorNow);
    return m_elapsed;
}

void WarmUp::schedule(double delay, void (WarmUp::*next)())
{
    m_pending = m_queue.schedule(delay, [this, next] {
        // The slot is cleared before next runs, because next may schedule the following call into
        // it.
        m_pending = 0;
        if (!m_cancelled)
            (this->*next)();
    });
}

void WarmUp::pass()
{
    const double seconds = elapsed();
    // While the microphone question is open the engine cannot load, so speech counts as ready
    // rather than blocking the warm-up.
    const bool speechReady = m_micUndetermined || (m_env.isSpeechReady && m_env.isSpeechReady());
    // Without the speech model nothing works: a failure is said as one, never as "Ready".
    if (!speechReady && m_env.speechFailure) {
        if (const std::optional<QString> failure = m_env.speechFailure()) {
            // A retry that fails at once still shows, for a moment, that it tried.
            if (m_retrying && seconds < retryShowing) {
                stepOne(seconds);
                schedule(pollInterval, &WarmUp::pass);
                return;
            }
            fail(*failure);
            return;
        }
    }
    // At the time limit, a cleanup model still loading never holds the warm-up back. Only speech
    // that has a readiness check and is not ready makes this a time-out failure.
    if (seconds >= timeLimit) {
        if (speechReady || !m_env.isSpeechReady)
            finish(seconds);
        else
            fail(timedOutText());
        return;
    }
    const auto state = m_cleaner.loadState();
    // A model that failed or cannot run on this machine will not become ready by waiting.
    const bool cleanupPending = m_cleanupOn && state != WarmUpCleaner::LoadState::ready
        && state != WarmUpCleaner::LoadState::failed && state != WarmUpCleaner::LoadState::unsupportedHardware;
    if (cleanupPending) {
        // A metered network blocks the cleanup download, so it is not waited for once speech is
        // ready.
        if (state == WarmUpCleaner::LoadState::blockedByMeteredNetwork && speechReady) {
            finish(seconds);
            return;
        }
        if (!speechReady)
            stepOne(seconds);
        else
            stepTwo(seconds);
    } else {
        if (speechReady) {
            finish(seconds);
            return;
        }
        stepOne(seconds);
    }
    // The estimate has a start only in step 2, so in step 1 estimate returns none and no time left
    // is shown.
    std::optional<double> sinceStageStart;
    if (m_cleanupStart)
        sinceStageStart = seconds - *m_cleanupStart;
    m_progress.setEta(estimate(m_progress.fraction(), sinceStageStart));
    schedule(pollInterval, &WarmUp::pass);
}

void WarmUp::stepOne(double seconds)
{
    m_progress.setStep(1);
    // Only a download of the model has a fraction; loading it from disk has none.
    std::optional<double> fraction;
    if (m_env.speechDownloadFraction)
        fraction = m_env.speechDownloadFraction();
    m_progress.setStatus(percentage(fraction, 1, seconds));
    m_progress.setFraction(fraction);
}

void WarmUp::stepTwo(double seconds)
{
    // The record outlives runs: a run that finds step 2 already set still needs a start of its own.
    if (m_progress.step() != 2 || !m_cleanupStart) {
        m_progress.setStep(2);
        m_cleanupStart = seconds;
    }
    const std::optional<double> fraction = m_cleaner.cleanProgress();
    m_progress.setStatus(percentage(fraction, 2, seconds));
    m_progress.setFraction(fraction);
}

void WarmUp::finish(double seconds)
{
    // The cue and the system notification are used only when the application is not in front,
    // where the progress view may go unseen.
    if (!m_env.isApplicationActive()) {
        m_env.playCompletionCue();
        if (m_env.sendSystemNotification)
            m_env.sendSystemNotification(readyTitle(), readyMessage());
    }
    m_retrying = false;
    m_progress.setTriedAt(std::nullopt);
    m_progress.setStatus(QStringLiteral("Ready"));
    m_progress.setFraction(1.0);
    m_progress.setEta(std::nullopt);
    m_progress.setFinished(true);
    // The finished state stays on screen for at least minimumShowing seconds: finishing at s
    // seconds waits minimumShowing − s more before ready.
    if (seconds < minimumShowing)
        schedule(minimumShowing - seconds, &WarmUp::becomeReady);
    else
        becomeReady();
}

void WarmUp::becomeReady()
{
    m_ready = true;
    emit ready();
}

QString WarmUp::percentage(std::optional<double> fraction, int step, double elapsed)
{
    const QStringList& labels = SetupTips::stageLabels(step);
    if (labels.isEmpty())
        return {};
    // Negative or non-finite time reads as the start.
    const double seconds = std::isfinite(elapsed) && elapsed > 0 ? elapsed : 0;
    // The label changes every labelSeconds and cycles through the list. With three labels, the
    // fourth interval shows the first label again.
    const auto index = static_cast<qsizetype>(std::fmod(std::floor(seconds / labelSeconds), double(labels.size())));
    const QString& label = labels[index];
    // A missing, zero, negative or NaN fraction shows the label alone. Otherwise the percent is
    // truncated, so 0.427 gives "— 42%".
    if (!fraction || !(*fraction > 0))
        return label;
    const double percent = *fraction * 100;
    return QStringLiteral("%1 — %2%").arg(label).arg(static_cast<long long>(std::trunc(percent)));
}

std::optional<QString> WarmUp::estimate(std::optional<double> fraction, std::optional<double> secondsSinceStart)
{
    // An estimate needs a fraction strictly between 0.05 and 1 and a stage start. For example,
    // 0.25 after 60 s leaves 60 × 3 = 180 s, which reads "about 3 minutes left".
    if (!fraction || !secondsSinceStart || !(*fraction > 0.05 && *fraction < 1))
        return std::nullopt;
    const double remaining = std::max(0.0, *secondsSinceStart) * (1.0 / *fraction - 1.0);
    if (remaining < 45)
        return QStringLiteral("less than a minute left");
    const auto minutes = static_cast<long long>(std::round(remaining / 60.0));
    // The plural needs at least 90 s. For example, 0.5 after 50 s leaves 50 s, which rounds to 1
    // and reads "about 1 minute left".
    return QStringLiteral("about %1 minute%2 left").arg(minutes).arg(remaining >= 90 ? QStringLiteral("s") : QString());
}
