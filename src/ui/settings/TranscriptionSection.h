#pragma once

#include "app/HardwareScan.h"
#include "speech/ModelStore.h"
#include "system/SoundTheme.h"
#include "text/TranscriptCleaner.h"
#include "ui/settings/SectionStyle.h"
#include "ui/theme/Theme.h"
#include "vocabulary/RephraseTone.h"
#include "vocabulary/TranscriptionModel.h"

#include <QPointer>
#include <QStringList>
#include <functional>
#include <qcoro/qcorotask.h>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>

class AudioDevices;
class QAbstractButton;
class QComboBox;
class QLabel;
#include <QMessageBox>
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class SoundService;

// The fixed texts and rules of the Whisper model rows.
namespace ModelRows {
struct Presentation {
    QString name;
    QString accuracy;
    QString size;
    QString speedAppleSilicon;
    QString speedElsewhere;
    int memoryGB = 0;
};
Presentation presentation(TranscriptionModel model);
// The Whisper variant a model is, as the files and the README name it: "Whisper tiny.en".
QString variantText(TranscriptionModel model);
// The folder a model's files go in when installed by hand, the home folder written "~".
QString manualFolder(TranscriptionModel model);
// Where model files go by hand, and which variant each model is.
QString manualInstallText();
// The speed column that applies on this machine (the first on 64-bit Arm).
QString speed(TranscriptionModel model, bool appleSilicon);
// The machine has at least the model's memory figure.
bool fits(TranscriptionModel model, const HardwareScan& hardware);
// Remaining download time: "59s", "1 min", "1 min 1s".
QString etaText(qint64 seconds);
// The download percentage: the fraction times 100, truncated, with "%".
QString percentText(double fraction);

struct Caption {
    QString text;
    bool warning = false;  // drawn in the theme's warning colour
};
Caption caption(TranscriptionModel model, const ModelStore::Phase& phase, bool selected, bool fits, bool appleSilicon);

// download: the selected model is not on this computer; its button starts the download.
enum class Trailing { percentAndCancel, nothing, retry, downloadHint, trash, download };
Trailing trailing(TranscriptionModel model, const ModelStore::Phase& phase, bool selected, bool fits);
// A click on the row starts a selection for a fitting model that is not selected, or that is
// selected but not installed (which downloads it).
bool clickSelects(bool selected, bool fits, bool installed);
constexpr double dimmedOpacity = 0.45;
}  // namespace ModelRows

// The texts and rules of the sound and cleanup groups.
namespace CleanupRows {
struct SoundChoice {
    SoundTheme theme;
    QString pickerText;
    QString description;
};
QList<SoundChoice> soundChoices();
// The description of the set a stored value names; empty for any other text.
QString soundDescription(const QString& stored);

struct ModeChoice {
    QString text;
    QString stored;
};
QList<ModeChoice> defaultModeChoices();

struct Status {
    QString text;
    QString symbol;  // empty: text only
    enum class Color { secondary, success, warning } color = Color::secondary;
    bool spinner = false;
};
Status status(TranscriptCleaner::LoadState state, bool cleanupOn);
// The first tone tab: the default mode's tone when it is a rewrite, else the selected tone.
RephraseTone initialToneTab();
QString rewritingNote(bool modelDownloaded);
}  // namespace CleanupRows

// The texts of the dictation-language group.
namespace LanguageRows {
// The locale's name in the user's language ("French (France)"); the identifier when unnamed.
QString displayName(const QString& identifier);
QString pendingText(const QString& pending, const QString& stored);
QString failureText(const QString& language, const QString& error, const QString& stored);
QString idleText();
}  // namespace LanguageRows

// The Transcription section: microphone, Whisper models, feedback sounds and on-device cleanup.
// Every setting lives in the standard settings store; the section keeps only what it shows.
class TranscriptionSection : public QWidget {
    Q_OBJECT
public:
    struct Services {
        ModelStore& models;
        TranscriptCleaner& cleaner;
        SoundService& sounds;
        std::shared_ptr<AudioDevices> audio;
        HardwareScan hardware;
        // The platform speech analyzer's locales; none where there is no analyzer (the model
        // group shows instead of the language group).
        std::function<QCoro::Task<QStringList>()> supportedLanguages = {};
        // Installs the analyzer's asset for a locale; throws with a readable message.
        std::function<QCoro::Task<>(QString)> installLanguage = {};
    };
    static constexpr int microphonePollMs = 1500;

    TranscriptionSection(Services services, const Theme& theme, bool dark, QWidget* parent = nullptr);
    ~TranscriptionSection() override;

    std::optional<QString> micName() const { return m_micName; }
    RephraseTone toneTab() const { return m_toneTab; }
    void setToneTab(RephraseTone tone);
    // The removal confirmation while it is up.
    QMessageBox* removalConfirmation() const;
    std::optional<TranscriptionModel> pendingDelete() const { return m_pendingDelete; }
    // Reads the default input's name now, off the main thread; the answer lands on the main thread.
    void pollMicrophone();
    bool languageSectionShown() const { return !m_supportedLanguages.isEmpty(); }
    std::optional<QString> pendingLanguage() const { return m_pendingLanguage; }
    std::optional<QString> languageError() const { return m_languageError; }
    // Starts installing a dictation language; ignored for the stored one and while one is pending.
    void selectLanguage(const QString& identifier);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class ModelRow;

    QWidget* microphoneGroup();
    QWidget* languageGroup();
    void refreshLanguage();
    QWidget* modelGroup();
    QWidget* soundGroup();
    QWidget* cleanupGroup();
    QWidget* toneOptionsBlock();
    QAbstractButton* boundToggle(const QString& text, const QString& key, bool fallback, const QString& name);
    void refreshModelRows();
    void refreshCleanup();
    void refreshToneOptions();
    void soundThemeChosen(int index);
    void playPreview();
    void askToRemove(TranscriptionModel model);
    void loadLanguages();
    void settingChanged(const QString& key);
    bool cleanupOn() const;

    Services m_services;
    Theme m_theme;
    bool m_dark;
    SectionPalette m_palette;
    bool m_cleanupCanRun;

    std::optional<QString> m_micName;
    bool m_micReadInFlight = false;
    QTimer m_micTimer;
    QLabel* m_micLabel = nullptr;
    QStringList m_supportedLanguages;
    std::optional<QString> m_pendingLanguage;
    std::optional<QString> m_languageError;
    QWidget* m_languageSection = nullptr;
    QComboBox* m_languagePicker = nullptr;
    QWidget* m_languageSpinner = nullptr;
    QLabel* m_languageText = nullptr;
    QWidget* m_modelSection = nullptr;

    QList<ModelRow*> m_modelRows;
    std::optional<TranscriptionModel> m_pendingDelete;
    QPointer<QMessageBox> m_confirm;

    QComboBox* m_soundTheme = nullptr;
    QLabel* m_soundDescription = nullptr;
    QAbstractButton* m_preview = nullptr;

    QAbstractButton* m_cleanupToggle = nullptr;
    QComboBox* m_defaultMode = nullptr;
    QList<QAbstractButton*> m_toneTabs;
    QWidget* m_toneTabsPicker = nullptr;
    QList<QAbstractButton*> m_toneOptions;
    QLabel* m_toneNote = nullptr;
    QLabel* m_rewritingNote = nullptr;
    QAbstractButton* m_numbers = nullptr;
    QAbstractButton* m_fillers = nullptr;
    QWidget* m_personal = nullptr;
    QPlainTextEdit* m_extension = nullptr;
    QWidget* m_toneBlock = nullptr;
    QWidget* m_status = nullptr;
    QLabel* m_statusText = nullptr;
    QPushButton* m_cleanupRetry = nullptr;
    QLabel* m_cleanupReason = nullptr;
    RephraseTone m_toneTab;
    int m_toneOptRefresh = 0;
};

// The Transcription section over the process-wide services.
QWidget* makeTranscriptionSection(const Theme& theme, bool dark);
