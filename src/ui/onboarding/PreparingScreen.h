#pragma once

#include "app/WarmUpCleaner.h"
#include "core/MainQueue.h"
#include "ui/theme/LoadingAnimation.h"
#include "ui/theme/Theme.h"
#include "vocabulary/TranscriptionModel.h"

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class LoaderView;
class MeteredDownloadNotice;
class NetworkStatus;
class QLabel;
class SetupProgress;
class SetupProgressBar;
class UserDefaults;

// Gives a wrapping label the size its text takes at a width, so that the layouts above it never
// guess the height of wrapped lines; shrink: only as wide as the text when that is narrower.
void fitWrappedLabel(QLabel* label, int width, bool shrink);

// What the user sees while the warm-up loads the speech engine and the cleanup model: a progress
// header that turns into a ready state, the download notice while a model downloads or is held
// back, and a pair of chat bubbles with a tip line that change every 7 seconds.
class PreparingScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int preferredHeight = 520;
    static constexpr double tipSeconds = 7;
    static constexpr int barWidth = 320;
    static constexpr int subtitleWidth = 360;
    static constexpr int manualWidth = 460;
    static constexpr int dividerWidth = 260;
    static constexpr int exchangeHeight = 150;
    static constexpr int tipHeight = 44;

    // Empty fields get the process's own.
    struct Sources {
        SetupProgress* progress = nullptr;
        WarmUpCleaner* cleaner = nullptr;
        NetworkStatus* network = nullptr;
        MainQueue* queue = nullptr;       // the tip rotation's sleeps
        UserDefaults* defaults = nullptr; // the overlay loader setting
    };

    // The header and the lines under it for one moment of the warm-up.
    struct Look {
        bool finished = false;
        QString title;
        bool showsBar = false;
        std::optional<double> fraction;  // the bar's; absent draws it indeterminate
        std::optional<QString> subtitle;
        bool showsNotice = false;
        double reassuranceOpacity = 1;
        // The speech model could not be made ready: the title says so and Retry shows.
        bool failed = false;
        // With a failure: how to install the model by hand.
        std::optional<QString> manualInstall = std::nullopt;
        friend bool operator==(const Look&, const Look&) = default;
    };
    // Finished needs the warm-up to have ended and neither model to be loading.
    static bool showsFinished(bool isFinished, WarmUpCleaner::LoadState clean, WarmUpCleaner::LoadState rephrase);
    static bool showsNotice(WarmUpCleaner::LoadState clean, WarmUpCleaner::LoadState rephrase);
    static Look look(const SetupProgress& progress, WarmUpCleaner::LoadState clean, WarmUpCleaner::LoadState rephrase,
        TranscriptionModel selected = TranscriptionModel::tiny);
    // Where the selected model's files go by hand, and which Whisper variant each model is.
    static QString manualInstallText(TranscriptionModel selected);
    // The user's overlay loader, except that the card loader, which draws nothing here, becomes the wave.
    static LoadingAnimation setupLoader(LoadingAnimation selected);
    static QString reassurance();

    PreparingScreen(Sources sources, std::function<void(int height)> onHeight, const Theme& theme, bool dark,
        bool reduceMotion = false, QWidget* parent = nullptr);
    ~PreparingScreen() override;

    Look shown() const { return m_look; }
    bool isRotatingTips() const { return m_tipTask != 0; }
    // Shown after a failure; asks the warm-up to try again.
    QWidget* retryButton() const { return m_retry; }
    // The height the content needs: 520, or more when the held-back card does not fit in that.
    int requiredHeight() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void showTip();
    void scheduleTip();
    void reportHeight();
    void setBubbleWidth(int screenWidth);
    void fitLabels();

    SetupProgress& m_progress;
    WarmUpCleaner& m_cleaner;
    MainQueue& m_queue;
    UserDefaults& m_defaults;
    std::function<void(int)> m_onHeight;
    Theme m_theme;
    bool m_dark;
    bool m_reduceMotion;
    Look m_look;
    bool m_hasLook = false;
    bool m_laidOut = false;
    int m_shownTip = -1;
    int m_reportedHeight = 0;
    MainQueue::Token m_tipTask = 0;

    QWidget* m_checkmark;
    LoaderView* m_loader;
    QLabel* m_title;
    SetupProgressBar* m_bar;
    QLabel* m_subtitle;
    QLabel* m_manual;
    QWidget* m_retry;
    QWidget* m_noticeSlot;
    MeteredDownloadNotice* m_notice;
    QLabel* m_reassurance;
    QWidget* m_exchange;
    QWidget* m_question;
    QWidget* m_answer;
    QLabel* m_tip;
};
