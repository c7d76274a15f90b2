#pragma once

#include "core/MainQueue.h"
#include "platform/AudioDevices.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class SetupProgress;
class UserDefaults;
class WarmUpCleaner;

// Waits until the speech engine and the cleanup model are loaded, telling the user what is
// happening through SetupProgress, and ends with a ready notice. It polls every 0.2 s for at most
// 600 s; a download held back by a metered network, or a cleanup model that failed or cannot run
// here, counts as done. The speech model is what dictation needs: when it fails (or is still not
// ready at the time limit) the run stops with the failure in SetupProgress, never "Ready", and
// goes on when the user asks to retry, or by itself once the model has come some other way (a
// download in Settings, files put in place by hand). Main thread only; one object runs at most
// one warm-up.
class WarmUp : public QObject {
    Q_OBJECT
public:
    static constexpr double pollInterval = 0.2;
    static constexpr double timeLimit = 600;
    static constexpr double minimumShowing = 10;  // the preparing screen stays up at least this long
    static constexpr double labelSeconds = 14;    // each stage label shows this long
    // A retry shows that it is trying at least this long before it tells the result.
    static constexpr double retryShowing = 1.5;
    // After a failure: how often it looks whether the model has come some other way.
    static constexpr double failureWatchInterval = 1.0;

    // What a warm-up stands on. Empty fields get the process's own, except the two the
    // application delegate lends: without them the speech engine never counts as ready and no
    // system notification is sent.
    struct Environment {
        MainQueue* queue = nullptr;             // clock and sleeps; none: MainQueue::shared()
        SetupProgress* progress = nullptr;      // none: SetupProgress::shared()
        WarmUpCleaner* cleaner = nullptr;       // none: WarmUpCleaner::shared()
        UserDefaults* defaults = nullptr;       // none: UserDefaults::standard()
        std::function<MicrophoneAuthorization()> microphoneAuthorization;  // none: AudioDevices
        std::function<bool()> isApplicationActive;  // none: one of our windows has the focus
        std::function<void()> playCompletionCue;    // none: the sound service's completion cue
        // From the application delegate.
        std::function<bool()> isSpeechReady;
        // The selected speech model's download, while one runs.
        std::function<std::optional<double>()> speechDownloadFraction;
        // Set when the speech model failed to download or load: the text the user reads.
        std::function<std::optional<QString>()> speechFailure;
        // Starts loading the speech model again (after a failure).
        std::function<void()> retrySpeech;
        // The selected speech model's files are on disk (downloaded in Settings, or put there by
        // hand); none: never.
        std::function<bool()> isSpeechModelOnDisk;
        // The time a failed attempt is told with; none: the computer's clock.
        std::function<QDateTime()> wallClock;
        std::function<void(const QString& title, const QString& message)> sendSystemNotification;
    };

    explicit WarmUp(Environment environment, QObject* parent = nullptr);
    // Cancels a run still going.
    ~WarmUp() override;

    // Starts the one run of this object; later calls do nothing.
    void start();
    // Stops at once: no further writes to the progress record, no cue, no notification, no ready().
    void cancel();

    bool hasStarted() const { return m_started; }
    bool isRunning() const { return m_started && !m_cancelled && !m_ready; }
    bool isReady() const { return m_ready; }
    bool hasFailed() const { return m_failed; }
    // After a failure: clears it, starts the speech model again and waits afresh.
    void retry();

    // The stage line: the step's label for the time elapsed since the start, with the
    // percentage when a fraction above 0 is known.
    static QString percentage(std::optional<double> fraction, int step, double elapsed);
    // The remaining-time text from the stage's fraction and the seconds since the stage began.
    static std::optional<QString> estimate(std::optional<double> fraction, std::optional<double> secondsSinceStart);
    // The texts of the system notification at the end of a warm-up in the background; the message
    // names the gesture of this session's key route.
    static QString readyTitle();
    static QString readyMessage();
    // The failure shown when the speech model is not ready: a download that failed, one that
    // never finished in time, or a model on disk that would not load.
    static QString downloadFailedText();
    static QString loadFailedText();
    static QString timedOutText();

signals:
    // The run ended and the preparing screen has been up long enough.
    void ready();
    // The speech model could not be made ready; SetupProgress holds why.
    void failed();

private:
    double elapsed();
    void pass();
    void stepOne(double elapsed);
    void stepTwo(double elapsed);
    void finish(double elapsed);
    void schedule(double delay, void (WarmUp::*next)());
    void becomeReady();
    void fail(const QString& text);
    void watchFailure();

    Environment m_env;
    MainQueue& m_queue;
    SetupProgress& m_progress;
    WarmUpCleaner& m_cleaner;
    UserDefaults& m_defaults;

    bool m_started = false;
    bool m_cancelled = false;
    bool m_ready = false;
    bool m_failed = false;
    bool m_retrying = false;         // a retry runs, until it is ready or fails
    bool m_onDiskAtFailure = false;  // the model's files were there when it failed
    bool m_cleanupOn = true;
    bool m_micUndetermined = false;
    MainQueue::Token m_pending = 0;
    // Elapsed time keeps moving forward when the clock steps back: it goes on from what it had,
    // counted from the reading after the step.
    double m_lastNow = 0;
    double m_anchorNow = 0;
    double m_anchorElapsed = 0;
    double m_elapsed = 0;
    std::optional<double> m_cleanupStart;  // elapsed seconds at which this run's cleanup stage began
};
