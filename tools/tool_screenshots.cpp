// Renders every state of the dictation card, in light and dark, to PNG files for review.
// Usage: kiv-screenshots [output-folder] (default build/screenshots)
#include "app/DisplayOnlySession.h"
#include "app/SetupProgress.h"
#include "app/WarmUpCleaner.h"
#include "core/MainQueue.h"
#include "system/NetworkStatus.h"
#include "core/ReferenceClock.h"
#include "core/JsonFile.h"
#include "core/UserDefaults.h"
#include "text/CleanerLoadStates.h"
#include "text/LocalVocabularyStore.h"
#include "ui/menubar/MenuBarDelegate.h"
#include "ui/menubar/MenuBarView.h"
#include "ui/onboarding/OnboardingView.h"
#include "system/PermissionsService.h"
#include "system/SoundService.h"
#include "text/TranscriptCleaner.h"
#include "platform/LoginItems.h"
#include "platform/linux/XdgAutostart.h"
#include "../tests/support/FakeKeyEvents.h"
#include "../tests/support/FakeMainQueue.h"
#include "ui/overlay/LearnedVocabPopover.h"
#include "platform/LoginItems.h"
#include "system/ActivationHotkey.h"
#include "core/NotificationCenter.h"
#include "ui/settings/GeneralSettingsView.h"
#include "ui/settings/HotkeyRecorderView.h"
#include "ui/settings/SettingsControls.h"
#include "ui/settings/SettingsSections.h"
#include "platform/AudioDevices.h"
#include "speech/ModelDownloadProgress.h"
#include "speech/ModelSource.h"
#include "speech/ModelStore.h"
#include "system/SoundService.h"
#include "system/TranscriptionLog.h"
#include "ui/settings/LogsSection.h"
#include "ui/onboarding/ComposeFlowDemo.h"
#include "ui/onboarding/MeteredDownloadNotice.h"
#include "ui/onboarding/OnboardingGate.h"
#include "ui/onboarding/PreparingScreen.h"
#include "ui/settings/SettingsView.h"
#include "ui/shell/DesktopShell.h"
#include "ui/settings/TranscriptionSection.h"
#include "ui/settings/VocabularySection.h"
#include "ui/overlay/OverlayView.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/ThemeManager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <algorithm>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QEventLoop>
#include <QTimer>
#include <qcoro/qcorotimer.h>
#include <QTemporaryDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <functional>

namespace {
class WarmingUp : public CleanerLoadStates {
public:
    // Only the rephrase state is overridden, and it reports loading; main hands this object only
    // to shots flagged warmingUp, so those cards are drawn with the rephrase model still loading.
    LoadState rephraseLoadState() const override { return LoadState::loading; }
};

// Fixed model states for the warm-up shots.
class ShotCleaner : public WarmUpCleaner {
public:
    // The fields are public so each warm-up or onboarding shot sets them before handing the
    // cleaner to a view. The overrides just return them, and the preload and retry hooks do
    // nothing, so nothing a view calls can change the picture.
    LoadState clean = LoadState::idle;
    LoadState rephrase = LoadState::idle;
    std::optional<double> cleanFraction;
    std::optional<double> rephraseFraction;
    LoadState loadState() const override { return clean; }
    LoadState rephraseLoadState() const override { return rephrase; }
    std::optional<double> cleanProgress() const override { return cleanFraction; }
    std::optional<double> rephraseProgress() const override { return rephraseFraction; }
    void preloadRephrase() override {}
    void allowMeteredDownloadsAndRetry() override {}
    void retryBlockedDownloads() override {}
};

// A network that reports one fixed path.
class ShotNetwork : public NetworkPathMonitor {
public:
    explicit ShotNetwork(bool metered)
        : m_metered(metered)
    {
    }
    // Calls the handler at once, inside start, with a path built from m_metered and a second field
    // that is always true. A NetworkStatus built on it therefore has its answer before any view
    // reads it.
    void start(std::function<void(const NetworkPath&)> handler) override { handler(NetworkPath{m_metered, true}); }

private:
    bool m_metered;
};

// A queue whose work never runs: the shots show one moment.
class StillQueue : public MainQueue {
public:
    // The clock stays at 0 and schedule drops the work, only handing out rising tokens. Anything
    // timed through this queue therefore stays at its first frame, and cancel has nothing to
    // remove.
    double now() const override { return 0; }
    Token schedule(double, std::function<void()>) override { return ++m_next; }
    void cancel(Token) override {}

private:
    Token m_next = 0;
};

// A queue on a clock the tool moves, to stop an animation at a chosen moment.
class ManualQueue : public MainQueue {
public:
    double now() const override { return m_now; }
    Token schedule(double delay, std::function<void()> work) override
    {
        // The delay is clamped at zero, so a negative delay comes due now rather than in the past.
        // Tokens are pre-incremented and start at 1.
        m_work.append({m_now + std::max(0.0, delay), ++m_next, std::move(work)});
        return m_next;
    }
    void cancel(Token token) override
    {
        // Removes by token; a token that has already run or was never issued matches nothing and
        // changes nothing.
        m_work.removeIf([token](const Item& item) { return item.token == token; });
    }
    // Runs every item due up to now + seconds in order of due time. Before each item the clock is
    // set to that item's due time, so work that reads now() or schedules more sees the right
    // moment. Work scheduled inside the window also runs in this call. Example: at 0 with items
    // due at 1.0 and 3.0, advance(2.5) runs the first with now = 1.0, leaves the second, and ends
    // with now = 2.5.
    void advance(double seconds)
    {
        const double end = m_now + seconds;
        for (;;) {
            // min_element returns the first of equal elements, so items with the same due time run
            // in the order they were scheduled.
            auto first = std::min_element(m_work.begin(), m_work.end(),
                [](const Item& a, const Item& b) { return a.due < b.due; });
            if (first == m_work.end() || first->due > end)
                break;
            m_now = first->due;
            // The work is moved out and erased before it runs, because it may call schedule or
            // cancel. Those change m_work and would leave first pointing at a moved or removed
            // item.
            std::function<void()> work = std::move(first->work);
            m_work.erase(first);
            work();
        }
        // The clock ends at the full span even when the last item ran earlier, so the next advance
        // counts from there.
        m_now = end;
    }

private:
    struct Item {
        double due;
        Token token;
        std::function<void()> work;
    };
    double m_now = 0;
    Token m_next = 0;
    QList<Item> m_work;
};

// One overlay picture. name becomes the file stem, switches are written into a fresh defaults
// file, script sets the session's state, and warmingUp adds the WarmingUp load states.
struct Shot {
    QString name;
    QJsonObject switches;  // settings the card reads
    std::function<void(DisplayOnlySession&)> script;
    bool warmingUp = false;
};

// A login-item record that refuses, for the error under the switch.
class RefusingLoginItems : public LoginItems {
public:
    // Reports not registered, and registerApp always throws. It is installed as the shared login
    // items only for the second General page, so clicking the launch-at-login switch there
    // produces the error.
    LoginItemStatus status() override { return LoginItemStatus::notRegistered; }
    void registerApp() override
    {
        throw LoginItemError(QStringLiteral("Couldn't create the folder “/home/ada/.config/autostart”."));
    }
    void unregisterApp() override {}
};

// A delegate that answers with fixed values for the menu-bar shots.
class ShotDelegate : public MenuBarDelegate {
public:
    // Public fields that each menu-bar shot fills in; the overrides return them, and every action
    // does nothing.
    MenuBarModel::StatusLine status;
    bool dictating = false;
    std::optional<QString> hotkey;
    MenuBarModel::StatusLine menuBarStatus() const override { return status; }
    bool isDictating() const override { return dictating; }
    void toggleMenuDictation() override {}
    void showSettings() override {}
    void promptAccessibility() override {}
    void requestMicrophoneAccess() override {}
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
    QString versionShort() const override { return QStringLiteral("0.1.0"); }
    QString versionBuild() const override { return QStringLiteral("42"); }
    std::optional<QString> customHotkeyDisplay() const override { return hotkey; }
};

QImage backdrop(QSize size, bool dark)
{
    // The image is twice the logical size with a device pixel ratio of 2, so painting in logical
    // coordinates comes out at double resolution. A 100x50 size gives a 200x100 pixel image, and
    // the gradient runs top to bottom over the logical height.
    QImage image(size * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    QPainter p(&image);
    QLinearGradient g(0, 0, 0, size.height());
    g.setColorAt(0, dark ? QColor(0x2b, 0x2d, 0x33) : QColor(0xe9, 0xeb, 0xef));
    g.setColorAt(1, dark ? QColor(0x1d, 0x1f, 0x24) : QColor(0xd8, 0xdc, 0xe3));
    p.fillRect(QRect(QPoint(), size), g);
    return image;
}

// Every picture the tool means to write; a run that wrote fewer has failed.
int g_attempted = 0;

bool save(QWidget& widget, const QString& path, bool dark)
{
    // Counted before anything can fail, so a picture that could not be written still counts
    // against the total that main prints.
    ++g_attempted;
    // The widget first takes its size hint. Then 24 px are added on each side, so a 300x200 widget
    // lands at (24, 24) on a 348x248 backdrop.
    widget.adjustSize();
    const QSize size = widget.size() + QSize(48, 48);
    QImage image = backdrop(size, dark);
    {
        QPainter p(&image);
        // With only DrawChildren and not DrawWindowBackground, the widget's own background is not
        // filled, so any area the widget leaves unpainted shows the gradient.
        widget.render(&p, QPoint(24, 24), QRegion(), QWidget::DrawChildren);
    }
    if (image.save(path))
        return true;
    std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    return false;
}

// Runs the event loop for a while, so queued loads and polls land.
void pump(int ms)
{
    // A nested event loop that quits from a single-shot timer parented to it. Unlike one
    // processEvents call, it also lets timers and queued work that fall due within ms run.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A microphone for the Transcription shots.
class ShotAudioDevices : public AudioDevices {
public:
    std::optional<InputDeviceFacts> defaultInput() override
    {
        // A fixed default input at 48 kHz with the third field false, and microphone access always
        // granted, so the Transcription section has a device to show.
        return InputDeviceFacts{QStringLiteral("Built-in Audio Analog Stereo"), 48000.0, false};
    }
    MicrophoneAuthorization microphoneAuthorization() override { return MicrophoneAuthorization::authorized; }
    bool requestMicrophoneAccess() override { return true; }
};

// Never finishes, so a selected model stays downloading for the shot.
QCoro::Task<bool> downloadForever(TranscriptionModel, CancelToken cancel)
{
    // Checks the cancel token every 20 ms and returns false only once it is cancelled. The
    // Transcription shots cancel it through models.cancel before leaving, which ends the loop.
    while (!cancel.isCancelled())
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    co_return false;
}

// Builds a settings window whose detail factory ignores the section and calls make. It selects
// which, fixes the window to the content size, shows it and pumps 60 ms so queued loads land. Then
// arrange may change the detail, such as scrolling it, and a further 30 ms pass before the save.
// Returns 1 when out/name-light.png or -dark.png was written and 0 otherwise.
int saveSettings(SettingsSection which, const QString& name, const QString& out, bool dark, UserDefaults& defaults,
    const std::function<QWidget*()>& make, const std::function<void(QWidget&)>& arrange = {})
{
    ThemeManager themes(defaults);
    SettingsView settings(themes, dark);
    // The factory holds make by reference; both live until this call returns, and the window is
    // destroyed first.
    settings.setDetailFactory([&make](SettingsSection) { return make(); });
    settings.select(which);
    settings.setFixedSize(SettingsWindow::contentSize);
    settings.show();
    pump(60);
    // arrange defaults to an empty function, in which case the detail is saved as it opened.
    if (arrange)
        arrange(*settings.detail());
    pump(30);
    return save(settings, QStringLiteral("%1/%2-%3.png").arg(out, name, dark ? "dark" : "light"), dark);
}

int settingsSections(const QString& out, bool dark, UserDefaults& defaults)
{
    int written = 0;
    const Theme theme = Theme::theme(ThemeID::kiv);
    {
        // Transcription: tiny installed and in use, Note downloading, Scribe too big for 3 GB.
        // Installed means loadable: tiny's folder holds the synthetic checkpoint the engine's
        // tests load (tools/make-whisper-fixtures.py), as a downloaded model would.
        const QString tiny = ModelSource::localFolder(TranscriptionModel(TranscriptionModel::tiny).whisperVariant());
        // The folder is made before the four checkpoint files are copied in. A copy that fails is
        // reported, but the shots still run.
        QDir().mkpath(tiny);
        for (const char* file : {"config.json", "model.safetensors", "tokenizer.json", "generation_config.json"}) {
            // KIV_TESTS_DIR is a string literal that the compiler joins with the fixture path.
            const QString source = QStringLiteral(KIV_TESTS_DIR "/whisper/fixtures/tiny-en-f16/") + QLatin1String(file);
            if (!QFile::copy(source, tiny + QLatin1Char('/') + QLatin1String(file)))
                std::fprintf(stderr, "could not copy %s\n", qPrintable(source));
        }
        ModelStore models;
        // Swapping in downloadForever means selecting base starts a download that never ends. The
        // pumps let the coroutine start and the 42% report reach the store before the section is
        // built.
        models.setPrefetch(&downloadForever);
        models.select(TranscriptionModel::base);
        pump(20);
        ModelDownloadProgress::report(QStringLiteral("base.en"), 0.42);
        pump(20);
        TranscriptCleaner cleaner;
        SoundService sounds;
        HardwareScan hardware;
        hardware.memoryGB = 3;
        // Each call builds a fresh section from the same services, so both Transcription shots
        // start from the same models, cleaner and hardware.
        const auto make = [&] {
            return new TranscriptionSection({models, cleaner, sounds, std::make_shared<ShotAudioDevices>(), hardware}, theme, dark);
        };
        written += saveSettings(SettingsSection::transcription, QStringLiteral("66-settings-transcription"), out, dark, defaults, make);
        written += saveSettings(SettingsSection::transcription, QStringLiteral("67-settings-transcription-cleanup"), out, dark,
            defaults, make, [](QWidget& section) {
                // Takes the first scroll area under the section and scrolls to its maximum, so the
                // second shot shows the end of the page.
                auto* scroll = section.findChild<QScrollArea*>();
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            });
        // Cancelling ends downloadForever's loop; 60 ms covers its 20 ms polling. Removing the
        // install folder afterwards means the next call, for the other mode, copies tiny into an
        // empty folder again.
        models.cancel(TranscriptionModel::base);
        pump(60);
        QDir(ModelSource::installDirectory()).removeRecursively();
    }
    {
        QTemporaryDir dir;
        // The store opens on an empty temporary folder, which gives the empty Vocabulary shot.
        LocalVocabularyStore store(dir.path());
        written += saveSettings(SettingsSection::vocabulary, QStringLiteral("68-settings-vocabulary-empty"), out, dark, defaults,
            [&] { return new VocabularySection(store, theme, dark); });
        QJsonArray words;
        // Each entry gets a fresh UUID, upper-case and without braces. The set covers
        // right-to-left text, a seed entry, a fractional confidence and a corrected form of 35
        // characters repeated 12 times, that is 420 characters.
        const auto word = [&words](const char* original, const QString& corrected, double confidence, const char* source) {
            VocabularyEntry e;
            e.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
            e.original = QString::fromUtf8(original);
            e.corrected = corrected;
            e.confidence = confidence;
            e.source = QString::fromLatin1(source);
            words.append(e.toJson());
        };
        word("cooper netties", QStringLiteral("Kubernetes"), 3, "learned");
        word("griffon ah", QStringLiteral("Grafana"), 1, "learned");
        word("shalom", QStringLiteral("שלום"), 2, "learned");
        word("Jira", QStringLiteral("Jira"), 0.5, "seed");
        word("postgres", QStringLiteral("Postgres"), 1, "learned");
        word("super", QStringLiteral("Supercalifragilisticexpialidocious-").repeated(12), 4, "learned");
        // The file is written straight into the folder, and a second store is then opened on it
        // for the filled shot; the empty store is left as it was.
        JsonFile::writeBytes(dir.filePath(QStringLiteral("vocabulary.json")), QJsonDocument(words).toJson());
        LocalVocabularyStore filled(dir.path());
        written += saveSettings(SettingsSection::vocabulary, QStringLiteral("69-settings-vocabulary"), out, dark, defaults,
            [&] { return new VocabularySection(filled, theme, dark); });
    }
    {
        QTemporaryDir dir;
        TranscriptionLog log(dir.filePath(QStringLiteral("transcription-log.json")));
        written += saveSettings(SettingsSection::logs, QStringLiteral("70-settings-logs-empty"), out, dark, defaults,
            [&] { return new LogsSection(log, theme, dark); });
        // ReferenceClock is pinned in main, so the ages are fixed. add subtracts seconds from now:
        // 3 * 86400 is three days, 5 * 3600 five hours, 12 * 60 twelve minutes, and the last entry
        // is 20 seconds old.
        const double now = ReferenceClock::now();
        const auto add = [&](double ago, const QString& mode, const QString& captured, const QString& output, double confidence) {
            TranscriptionLogEntry e = TranscriptionLogEntry::make(mode, captured, output, confidence);
            e.createdAt = now - ago;
            log.append(e);
        };
        // The entries cover right-to-left text, a multi-line capture, an empty mode name and an
        // empty output.
        add(3 * 86400, QStringLiteral("Vivid"), QStringLiteral("שלום עולם, מה שלומך היום?"), QStringLiteral("שלום עולם! מה שלומך היום?"), -0.62);
        add(5 * 3600, QStringLiteral("Formal"),
            QStringLiteral("hey can you send me the the report by friday thanks\nalso um the numbers for q3 look off\ncheck the "
                           "second tab\nand the chart\nand the summary\nand the appendix\nand the footnotes"),
            QStringLiteral("Could you send me the report by Friday? The Q3 numbers look off; please check the second tab, "
                           "the chart, the summary, the appendix and the footnotes."),
            -0.41);
        add(12 * 60, QString(), QStringLiteral("so i was thinking we could move the meeting to thursday"),
            QStringLiteral("So I was thinking we could move the meeting to Thursday."), -0.12);
        add(20, QStringLiteral("Plain"), QStringLiteral("buy milk"), QString(), -0.05);
        written += saveSettings(SettingsSection::logs, QStringLiteral("71-settings-logs"), out, dark, defaults,
            [&] { return new LogsSection(log, theme, dark); });
    }
    return written;
}
}  // namespace

int main(int argc, char* argv[])
{
    // Without a chosen platform the offscreen one is used, so the tool runs with no display; a
    // value the caller set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The config, data and cache folders point into a temporary folder, so settings, models and
    // autostart entries land there and the user's own are neither read nor changed. All of this
    // happens before QApplication is built.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        QDir().mkpath(home.filePath(QStringLiteral("runtime")));
        // A runtime folder is made only when none is set, with owner-only permissions (0700).
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", home.filePath(QStringLiteral("runtime")).toUtf8());
    }
    qputenv("XDG_CACHE_HOME", home.filePath(QStringLiteral("cache")).toUtf8());
    QApplication app(argc, argv);
    // Starting at login as the app does it: an XDG autostart entry, here in the temporary
    // configuration folder.
    const auto autostart = std::make_shared<XdgAutostart>();
    // Login items become the XDG autostart writer. The General page swaps it out for a variant and
    // puts it back, and the onboarding and General shots unregister after each page so each starts
    // unregistered.
    LoginItems::setShared(autostart);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screenshots");
    QDir().mkpath(out);
    // Loaders and the chasing rim are drawn a third of the way into their cycles.
    ReferenceClock::setNowForTesting([] { return 800000000.6; });

    using S = VoiceSession::State;
    // allOn is empty, so every overlay setting keeps its default. compact turns off the mode and
    // context, and allOff also turns off the indicator. cardLoader and dotsCompact then add a
    // choice of loading animation.
    const QJsonObject allOn;
    const QJsonObject compact{{"overlayShowsMode", false}, {"overlayShowsContext", false}};
    const QJsonObject allOff{{"overlayShowsMode", false}, {"overlayShowsContext", false}, {"overlayShowsIndicator", false}};
    QJsonObject cardLoader = allOff;
    cardLoader["overlayLoadingAnimation"] = "card";
    QJsonObject dotsCompact = compact;
    dotsCompact["overlayLoadingAnimation"] = "dots";
    // The sentence is 48 characters, so 110 copies make 5280. The 05 shot keeps all of them in the
    // state but hands only the first 5000 to setTranscription.
    const QString longText = QString(QStringLiteral("This is a very long dictation that keeps going. ")).repeated(110);

    // The file stem is the shot name, so the two 08 and the four 19 shots differ only by their
    // suffix and write separate files.
    const QList<Shot> shots{
        {"01-listening", allOn, [](DisplayOnlySession& s) {
             s.setState(S::makeListening());
             s.setModeTag(QStringLiteral("Email"));
             s.setAppName(QStringLiteral("Thunderbird"));
             s.setAudioLevel(0.05f);
         }},
        {"02-listening-notes", allOn, [](DisplayOnlySession& s) {
             s.setState(S::makeListening());
             s.setSelectedMode(DictationMode::makeRephrase(RephraseTone::professional));
             s.setAppName(QStringLiteral("Firefox"));
             s.setMicIsLowQuality(true);
             DictationContext c;
             c.isSecureField = true;
             s.setDictationContext(c);
             s.setAudioLevel(0.02f);
         }},
        {"03-transcribing", allOn, [](DisplayOnlySession& s) {
             // This is the only shot with the trailing true, so only this card is drawn with
             // WarmingUp's rephrase model still loading.
             s.setState(S::makeTranscribing());
             s.setSelectedMode(DictationMode::makeRephrase(RephraseTone::casual));
             s.setModeTag(QStringLiteral("Chat"));
         }, true},
        {"04-completed", allOn, [](DisplayOnlySession& s) {
             // The completed state carries a placeholder, while the text on the card comes from
             // setTranscription.
             s.setState(S::makeCompleted(QStringLiteral("x")));
             s.setModeTag(QStringLiteral("Notes"));
             s.setTranscription(QStringLiteral("Remind me to send the Kubernetes migration plan to Priya before Friday."));
             s.setLastLearnedWord(QStringLiteral("Kubernetes"));
         }},
        {"05-completed-long", allOn, [&longText](DisplayOnlySession& s) {
             s.setState(S::makeCompleted(longText));
             s.setTranscription(longText.left(5000));
         }},
        {"06-completed-rtl-emoji", allOn, [](DisplayOnlySession& s) {
             s.setState(S::makeCompleted(QStringLiteral("x")));
             s.setAppName(QStringLiteral("Signal"));
             s.setTranscription(QStringLiteral("שלום, מה שלומך היום? 👩‍💻🇮🇱👍🏽 مرحبا بالعالم"));
         }},
        {"07-error-mic", allOn, [](DisplayOnlySession& s) {
             s.setState(S::makeError(QStringLiteral("Microphone access is off — open the desktop's sound settings")));
         }},
        {"08-error-other", compact, [](DisplayOnlySession& s) {
             s.setState(S::makeError(QStringLiteral("The speech model could not be loaded. Try another model in Settings.")));
         }},
        {"08-error-model-load", allOn, [](DisplayOnlySession& s) {
             s.setState(S::makeError(QStringLiteral("Failed to load model: Host huggingface.co not found")));
         }},
        {"09-compact-listening", compact, [](DisplayOnlySession& s) {
             s.setState(S::makeListening());
             s.setAudioLevel(0.04f);
         }},
        {"10-compact-transcribing-dots", dotsCompact, [](DisplayOnlySession& s) { s.setState(S::makeTranscribing()); }},
        {"11-compact-password", compact, [](DisplayOnlySession& s) {
             s.setState(S::makeListening());
             DictationContext c;
             c.isSecureField = true;
             s.setDictationContext(c);
         }},
        {"12-empty-listening-rim", allOff, [](DisplayOnlySession& s) {
             s.setState(S::makeListening());
             s.setAudioLevel(0.035f);
         }},
        {"13-empty-transcribing-card-loader", cardLoader, [](DisplayOnlySession& s) { s.setState(S::makeTranscribing()); }},
        {"14-notice", allOn, [](DisplayOnlySession& s) {
             s.setNotice(VoiceSession::Notice{QStringLiteral("Didn't catch that"), QStringLiteral("mic.slash")});
         }},
        {"15-notice-compact", compact, [](DisplayOnlySession& s) {
             s.setNotice(VoiceSession::Notice{QStringLiteral("Didn't catch that"), QStringLiteral("mic.slash")});
         }},
        {"16-notice-password", allOn, [](DisplayOnlySession& s) {
             s.setNotice(VoiceSession::Notice{QStringLiteral("Couldn't insert — nothing saved"), QStringLiteral("lock.fill")});
         }},
        {"17-mic-blocked", allOn, [](DisplayOnlySession& s) { s.setMicBlockedDeviceName(QStringLiteral("WH-1000XM4")); }},
        {"18-tap-hint", allOn, [](DisplayOnlySession& s) { s.setTapHintShowing(true); }},
        {"19-copy-prompt", allOn, [](DisplayOnlySession& s) {
             s.setState(S::makeCompleted(QStringLiteral("x")));
             s.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("Let's move the stand-up to 10:30 tomorrow.")});
         }},
        {"19-copy-prompt-not-pasted", allOn, [](DisplayOnlySession& s) {
             s.setState(S::makeCompleted(QStringLiteral("x")));
             s.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("Let's move the stand-up to 10:30 tomorrow."),
                 VoiceSession::CopyPrompt::Reason::notPasted});
         }},
        {"19-copy-prompt-clipboard-too-large", allOn, [](DisplayOnlySession& s) {
             s.setState(S::makeCompleted(QStringLiteral("x")));
             s.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("Let's move the stand-up to 10:30 tomorrow."),
                 VoiceSession::CopyPrompt::Reason::notPasted, Pasteboard::Shortfall::tooLarge});
         }},
        {"19-copy-prompt-not-copied", allOn, [](DisplayOnlySession& s) {
             s.setState(S::makeCompleted(QStringLiteral("x")));
             s.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("Let's move the stand-up to 10:30 tomorrow."),
                 VoiceSession::CopyPrompt::Reason::notCopied});
         }},
        {"20-task", allOn, [](DisplayOnlySession& s) {
             s.setTaskNotification(VoiceSession::TaskNotification{QStringLiteral("Reminder set"),
                 QStringLiteral("Kiv will remind you at 4 pm.")});
         }},
        {"21-mic-blocked-long-name", compact, [](DisplayOnlySession& s) {
             s.setMicBlockedDeviceName(QStringLiteral("Jabra Evolve2 85 Wireless Office Headset"));
         }},
        {"22-task-long", allOn, [](DisplayOnlySession& s) {
             s.setTaskNotification(VoiceSession::TaskNotification{QStringLiteral("Reminder set for the quarterly planning review"),
                 QStringLiteral("Kiv will remind you on Thursday at 4 pm, fifteen minutes before the review starts, "
                                "and again when it begins.")});
         }},
    };

    // One instance serves every warmingUp shot; the view is only given its address.
    WarmingUp warming;
    int written = 0;
    // The whole set is rendered twice, light and then dark, and each file name ends in -light or
    // -dark.
    for (const bool dark : {false, true}) {
        for (const Shot& shot : shots) {
            // Each shot gets its own temporary defaults file, so one shot's switches never carry
            // into the next, and keys a shot does not set keep their defaults.
            QTemporaryDir dir;
            UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
            for (auto it = shot.switches.begin(); it != shot.switches.end(); ++it)
                defaults.setValue(it.key(), it.value());
            DisplayOnlySession session;
            OverlayView view(&session);
            view.setDefaults(&defaults);
            if (shot.warmingUp)
                view.setLoadStates(&warming);
            view.setDark(dark);
            // The script runs before rebuild, so the view is built once from the session's final
            // state.
            shot.script(session);
            view.rebuild();
            const QString path = QStringLiteral("%1/%2-%3.png").arg(out, shot.name, dark ? "dark" : "light");
            if (save(view, path, dark))
                ++written;
        }
        // The learned-words popover, with entries and empty.
        QTemporaryDir dir;
        LocalVocabularyStore store(dir.path());
        // Three preferred spellings fill the first popover. The second uses the ocean theme and a
        // store on an empty folder.
        for (const auto& pair : {std::pair{"Kubernetes", "cooper netties"}, std::pair{"Priya", "pria"},
                 std::pair{"PostgreSQL", "post grass equal"}})
            store.savePreferred(QString::fromUtf8(pair.first), QString::fromUtf8(pair.second));
        LearnedVocabPopover popover(Theme::theme(ThemeID::kiv), dark, &store);
        popover.reload();
        written += save(popover, QStringLiteral("%1/30-learned-words-%2.png").arg(out, dark ? "dark" : "light"), dark);
        QTemporaryDir emptyDir;
        LocalVocabularyStore emptyStore(emptyDir.path());
        LearnedVocabPopover emptyPopover(Theme::theme(ThemeID::ocean), dark, &emptyStore);
        emptyPopover.reload();
        written += save(emptyPopover, QStringLiteral("%1/31-learned-words-empty-%2.png").arg(out, dark ? "dark" : "light"), dark);
        // Brand marks and buttons in every theme.
        QWidget sheet;
        auto* row = new QHBoxLayout(&sheet);
        // One row per theme, with a mark, a prominent button with the theme's name and a soft
        // button, and a key badge at the end of the row.
        for (ThemeID id : ThemeIDs::allCases()) {
            row->addWidget(new KivMark(Theme::theme(id), dark, 40));
            row->addWidget(new BrandButton(Theme::theme(id).name, BrandButtonKind::prominent, true, Theme::theme(id), dark));
            row->addWidget(new BrandButton(QStringLiteral("Soft"), BrandButtonKind::soft, true, Theme::theme(id), dark));
        }
        row->addWidget(new KeyBadge(Theme::theme(ThemeID::kiv), dark, QStringLiteral("fn"), 11));
        written += save(sheet, QStringLiteral("%1/40-brand-%2.png").arg(out, dark ? "dark" : "light"), dark);

        // The menu-bar window: ready, a blocking permission with its remedy, loading while dictating
        // with a custom hotkey, a failed model, and before start-up finished.
        using MS = MenuBarModel::Status;
        using RK = MenuBarModel::Remedy::Kind;
        // Each entry holds the file stem, the status line, whether dictation is running, the
        // custom hotkey and the flag passed to setPlatformAnalyzerAvailable.
        const QList<std::tuple<QString, MenuBarModel::StatusLine, bool, std::optional<QString>, bool>> menus{
            {"50-menubar-ready", {QStringLiteral("Ready"), MS::ok, {}}, false, {}, false},
            {"51-menubar-mic-off", {QStringLiteral("Microphone access off"), MS::error, MenuBarModel::Remedy{RK::microphone, {}}},
                false, {}, false},
            {"52-menubar-preparing-dictating", {QStringLiteral("Preparing model…"), MS::warning, {}}, true,
                QStringLiteral("Ctrl+Alt+K"), false},
            {"54-menubar-model-failed", {QStringLiteral("Model failed to load"), MS::error, MenuBarModel::Remedy{RK::kivSettings, {}}},
                false, {}, false},
            {"52-menubar-preparing-notice", {QStringLiteral("Preparing model…"), MS::warning, {}}, true, QStringLiteral("Ctrl+Alt+K"), true},
        };
        for (const auto& [name, status, dictating, hotkey, notice] : menus) {
            QTemporaryDir dir;
            UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
            ShotDelegate delegate;
            delegate.status = status;
            delegate.dictating = dictating;
            delegate.hotkey = hotkey;
            MenuBarView view(&delegate, defaults);
            view.setTheme(Theme::theme(ThemeID::kiv), dark);
            view.setPlatformAnalyzerAvailable(notice);
            written += save(view, QStringLiteral("%1/%2-%3.png").arg(out, name, dark ? "dark" : "light"), dark);
        }
        {
            // sway, where no key reaches Kiv: the held key bound in its config, and the toggle command.
            auto keys = std::make_shared<FakeKeyEvents>();
            // The shared key events and SWAYSOCK are saved and restored after this shot. Later
            // shots therefore see what they had before, and an empty saved socket is restored as
            // unset.
            keys->watch = KeyWatch::none;
            const std::shared_ptr<KeyEvents> previous = KeyEvents::setShared(keys);
            const QByteArray swaySocket = qgetenv("SWAYSOCK");
            qputenv("SWAYSOCK", "/run/user/1000/sway-ipc.sock");
            QTemporaryDir dir;
            UserDefaults defaults(dir.filePath(QStringLiteral("defaults.json")));
            ShotDelegate delegate;
            delegate.status = {QStringLiteral("Ready"), MS::ok, {}};
            MenuBarView view(&delegate, defaults);
            view.setTheme(Theme::theme(ThemeID::kiv), dark);
            written += save(view, QStringLiteral("%1/55-menubar-sway-%2.png").arg(out, dark ? "dark" : "light"), dark);
            if (swaySocket.isEmpty())
                qunsetenv("SWAYSOCK");
            else
                qputenv("SWAYSOCK", swaySocket);
            KeyEvents::setShared(previous);
        }
        QTemporaryDir dir2;
        UserDefaults defaults2(dir2.filePath(QStringLiteral("defaults.json")));
        // A menu-bar view with no delegate. It is saved further down, after the settings frames,
        // as 53-menubar-unavailable.
        MenuBarView orphan(nullptr, defaults2);
        orphan.setTheme(Theme::theme(ThemeID::ocean), dark);
        // The settings window frame, on General before a choice and on Logs after one.
        for (const auto& [name, section] : {std::pair{"60-settings-frame", std::optional<SettingsSection>{}},
                 std::pair{"61-settings-frame-logs", std::optional<SettingsSection>{SettingsSection::logs}}}) {
            // An empty optional selects no section, which gives the frame before a choice.
            ThemeManager themes(defaults2);
            SettingsView settings(themes, dark);
            settings.select(section);
            settings.setFixedSize(SettingsWindow::contentSize);
            written += save(settings, QStringLiteral("%1/%2-%3.png").arg(out, QString::fromLatin1(name), dark ? "dark" : "light"), dark);
        }
        written += save(orphan, QStringLiteral("%1/53-menubar-unavailable-%2.png").arg(out, dark ? "dark" : "light"), dark);

        // The tray icon at the sizes trays ask for.
        QWidget tray;
        auto* icons = new QHBoxLayout(&tray);
        // One icon is drawn at each size a tray may ask for, side by side in a row.
        const QIcon trayIcon = kivStatusIcon(dark);
        for (int size : {16, 22, 24, 32, 48, 64}) {
            auto* label = new QLabel;
            label->setPixmap(trayIcon.pixmap(size, size));
            icons->addWidget(label);
        }
        written += save(tray, QStringLiteral("%1/90-tray-icon-%2.png").arg(out, dark ? "dark" : "light"), dark);
        // The onboarding flow, page by page, with the states a user meets on each.
        struct OnboardingShot {
            QString name;
            int step;
            std::function<void(OnboardingView&, PermissionsService&, FakeMainQueue&)> script;
        };
        // Splits the time into ten steps and processes Qt events after each, so anything the
        // queue's work posts runs before the next step. For example, 0.2 s becomes ten steps of
        // 0.02 s.
        const auto settle = [](FakeMainQueue& queue, double seconds) {
            for (int i = 0; i < 10; ++i) {
                queue.advance(seconds / 10);
                QCoreApplication::processEvents();
            }
        };
        // step is the page index the view opens on. Scripts then press through it, feed text or
        // settle the clock; the practice shot ends by moving to step 3.
        const QList<OnboardingShot> onboarding{
            {"100-onboarding-welcome", 0, {}},
            {"101-onboarding-permissions", 1, [](OnboardingView&, PermissionsService& perms, FakeMainQueue&) {
                 perms.setMicrophone(PermissionState::granted);
                 perms.setNotifications(PermissionState::granted);
             }},
            {"102-onboarding-preparing", 2, {}},
            {"103-onboarding-transcribe", 2, [settle](OnboardingView& view, PermissionsService&, FakeMainQueue& queue) {
                 view.pressPrimary();
                 view.setTranscribeText(OnboardingView::composeTrySample);
                 settle(queue, 0.2);
             }},
            {"104-onboarding-mic-gate", 2, [](OnboardingView& view, PermissionsService&, FakeMainQueue&) {
                 view.pressPrimary();
                 view.setMicDevice(AudioInputInfo::Device{QStringLiteral("Bluetooth Headset"), 16000, true});
             }},
            {"105-onboarding-practice", 2, [settle](OnboardingView& view, PermissionsService&, FakeMainQueue& queue) {
                 view.pressPrimary();
                 view.setTranscribeText(OnboardingView::composeTrySample);
                 settle(queue, 1.5);
                 view.setStep(3);
             }},
            {"106-onboarding-sound", 4, {}},
            {"107-onboarding-modes", 5, {}},
            {"108-onboarding-appearance", 6, {}},
            {"109-onboarding-login", 7, [](OnboardingView& view, PermissionsService&, FakeMainQueue&) {
                 view.changeLaunchAtLogin(true);
             }},
        };
        for (const OnboardingShot& shot : onboarding) {
            // Resetting the standard defaults keeps one page's choices out of the next.
            UserDefaults::resetStandardForTesting();
            FakeMainQueue queue;
            // Kept for the whole run: its refreshes may still come back after the shot.
            PermissionsService& perms = *new PermissionsService;
            perms.setAccessibility(true);
            TranscriptCleaner cleaner;
            // The warm-up has finished, except on the page that shows it preparing.
            const bool preparing = shot.name == QLatin1String("102-onboarding-preparing");
            // The preparing page gets an unfinished step 1 with no fraction and idle models; every
            // other page gets a finished setup at 1.0 with ready models.
            SetupProgress setup;
            setup.setFinished(!preparing);
            setup.setStep(1);
            setup.setStatus(preparing ? QStringLiteral("Giving Kiv its ears") : QStringLiteral("Ready"));
            setup.setFraction(preparing ? std::optional<double>() : 1.0);
            ShotCleaner warmCleaner;
            warmCleaner.clean = preparing ? WarmUpCleaner::LoadState::idle : WarmUpCleaner::LoadState::ready;
            warmCleaner.rephrase = warmCleaner.clean;
            NetworkStatus network(std::make_unique<ShotNetwork>(false));
            QTemporaryDir warmDir;
            UserDefaults warmDefaults(warmDir.filePath(QStringLiteral("defaults.json")));
            OnboardingView::Services services;
            services.setup = &setup;
            services.perms = &perms;
            services.cleaner = &cleaner;
            services.queue = &queue;
            services.currentMicrophone = [] { return AudioInputInfo::Device{QStringLiteral("Built-in"), 48000, false}; };
            // Canned rewrites for the professional and casual tones; any other tone returns the
            // text unchanged, and the cancel token is not read.
            services.rewrite = [](QString text, RephraseTone tone, CancelToken) -> QCoro::Task<QString> {
                if (tone == RephraseTone::professional)
                    co_return QStringLiteral("Could we move tomorrow's lunch to Thursday? Something came up at the last minute.");
                if (tone == RephraseTone::casual)
                    co_return QStringLiteral("Hey, can we push lunch to Thursday? Something just came up!");
                co_return text;
            };
            // The same warm-up views as the app's, on the shot's clock and sources.
            OnboardingWarmUpSources sources;
            sources.theme = [] { return Theme::theme(ThemeID::kiv); };
            sources.dark = [dark] { return dark; };
            sources.reduceMotion = [] { return false; };
            sources.progress = &setup;
            sources.cleaner = &warmCleaner;
            sources.network = &network;
            sources.queue = &queue;
            sources.defaults = &warmDefaults;
            provideWarmUpViews(services, sources);
            OnboardingView view(services, Theme::theme(ThemeID::kiv), dark, {}, {});
            view.setStep(shot.step);
            if (shot.script)
                shot.script(view, perms, queue);
            // Shown as the window shows it: a widget never shown lays out its wrapped text at no width.
            view.show();
            pump(30);
            // The switches are drawn where they come to rest (the shot's clock stands still).
            for (auto* t : view.findChildren<BrandToggle*>())
                t->jumpTo(t->isChecked());
            // The natural height is clamped to 460 to 860 px: a page wanting 1000 px is cut to
            // 860, and one wanting 300 px grows to 460.
            view.setFixedHeight(std::clamp(view.naturalHeight(), 460, 860));
            pump(30);
            written += save(view, QStringLiteral("%1/%2-%3.png").arg(out, shot.name, dark ? "dark" : "light"), dark);
            view.hide();
            // Every page starts from a user who has not chosen to start at login.
            autostart->unregisterApp();
        }
        const QString mode = dark ? QStringLiteral("dark") : QStringLiteral("light");
        // The version fields hold fixed values, so the pictures do not change between builds.
        const GeneralSettingsActions general{{}, [] {}, {}, QStringLiteral("0.1.0"), QStringLiteral("42")};
        // The settings window on General, as it opens.
        {
            // Removing the stored overlay choice lets General open showing its default.
            UserDefaults::standard().remove(QStringLiteral("overlayEnabled"));
            ThemeManager themes(defaults2);
            SettingsView settings(themes, dark);
            installSettingsSections(settings, {general});
            settings.setFixedSize(SettingsWindow::contentSize);
            settings.show();
            written += save(settings, QStringLiteral("%1/62-settings-general-%2.png").arg(out, mode), dark);
            // And scrolled to its end.
            if (auto* scroll = settings.detail()->findChild<QScrollArea*>()) {
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
                written += save(settings, QStringLiteral("%1/62-settings-general-end-%2.png").arg(out, mode), dark);
            }
            settings.hide();
        }
        // The whole General page, unscrolled: the defaults, then the card off with the login
        // error shown, a custom hotkey that failed to register and the fn key freed.
        for (const bool variant : {false, true}) {
            QTemporaryDir dir;
            UserDefaults store(dir.filePath(QStringLiteral("defaults.json")));
            ThemeManager themes(store);
            themes.setSelected(variant ? ThemeID::ocean : ThemeID::kiv);
            // Clearing the stored key code makes the defaults variant show the default hotkey.
            UserDefaults::standard().remove(ActivationHotkey::keyCodeKey);
            // The mode picker names the mode the picture is drawn in.
            if (!variant)
                store.setString(QStringLiteral("appearance"), dark ? QStringLiteral("dark") : QStringLiteral("light"));
            if (variant) {
                store.setBool(QStringLiteral("overlayEnabled"), false);
                store.setBool(QStringLiteral("overlayShowsMode"), false);
                store.setString(QStringLiteral("appearance"), QStringLiteral("auto"));
                // The off variant saves a custom hotkey shown as Space, and its failure is posted
                // after the page is shown.
                ActivationHotkey::save({0x31, 0x80000 | 0x100000, QStringLiteral("Space")});
                LoginItems::setShared(std::make_shared<RefusingLoginItems>());
            }
            // On the window's surface, as the settings window draws it.
            QWidget surface;
            surface.setAutoFillBackground(true);
            QPalette pal = surface.palette();
            // The surface is painted with the selected theme's card colour, so the page is saved
            // on the colour the settings window gives it.
            pal.setColor(QPalette::Window, Theme::theme(themes.selected()).cardSurface().resolve(dark));
            surface.setPalette(pal);
            auto* surfaceLayout = new QVBoxLayout(&surface);
            surfaceLayout->setContentsMargins(24, 18, 12, 18);
            auto* pageWidget = new GeneralSettingsView(Theme::theme(themes.selected()), dark, general,
                GeneralSettingsServices{&store, &themes, nullptr, nullptr, nullptr, false});
            GeneralSettingsView& page = *pageWidget;
            surfaceLayout->addWidget(pageWidget);
            // A fixed width of 656 px, with 1330 px of height for the defaults and 1480 px for the
            // off variant.
            page.setFixedSize(656, variant ? 1480 : 1330);
            surface.show();
            if (variant) {
                // Clicking the switch calls RefusingLoginItems::registerApp, which throws, and the
                // failed-hotkey notice is posted; both happen after show so the page lays out what
                // they add.
                page.findChild<QAbstractButton*>(QStringLiteral("launchAtLogin"))->click();
                NotificationCenter::defaultCenter().post(NotificationName::activationHotkeyRegistrationFailed);
            }
            // Let the layouts take in the rows that appeared.
            QCoreApplication::processEvents();
            // The switches are drawn where they come to rest.
            for (auto* t : page.findChildren<BrandToggle*>())
                t->jumpTo(t->isChecked());
            written += save(surface,
                QStringLiteral("%1/%2-%3.png").arg(out, variant ? "64-settings-general-off" : "63-settings-general-full", mode),
                dark);
            surface.hide();
            // Putting back the autostart writer, unregistering and clearing the hotkey returns the
            // shared state to where the next variant and the dark pass expect it.
            LoginItems::setShared(autostart);
            autostart->unregisterApp();
            ActivationHotkey::clear();
        }
        // The controls on their own: switches on, off and disabled, the swatches, the hotkey
        // recorder while recording.
        {
            QWidget sheet;
            sheet.setFixedWidth(560);
            sheet.setAutoFillBackground(true);
            QPalette sheetPalette = sheet.palette();
            sheetPalette.setColor(QPalette::Window, Theme::theme(ThemeID::kiv).cardSurface().resolve(dark));
            sheet.setPalette(sheetPalette);
            auto* column = new QVBoxLayout(&sheet);
            const Theme theme = Theme::theme(ThemeID::kiv);
            // Each tuple is a label, the checked state and whether the row is enabled, covering
            // all four combinations.
            for (const auto& [label, on, enabled] : {std::tuple{"On", true, true}, std::tuple{"Off", false, true},
                     std::tuple{"Disabled, on", true, false}, std::tuple{"Disabled, off", false, false}}) {
                auto* row = new BrandToggleRow(QString::fromLatin1(label), theme, dark);
                row->setInitialChecked(on);
                row->setEnabled(enabled);
                column->addWidget(row);
            }
            auto* swatches = new QHBoxLayout;
            swatches->setSpacing(16);
            for (const Theme& t : ThemeManager::allThemes())
                swatches->addWidget(new ThemeSwatch(t, t.id == ThemeID::forest, dark, {}));
            swatches->addStretch(1);
            column->addLayout(swatches);
            auto* recorder = new HotkeyRecorderView(theme, dark);
            column->addWidget(recorder);
            sheet.show();
            // Recording starts after show, and events are processed so the recording state is
            // drawn. It is stopped once the picture is saved.
            recorder->startRecording();
            QCoreApplication::processEvents();
            written += save(sheet, QStringLiteral("%1/65-settings-controls-%2.png").arg(out, mode), dark);
            recorder->stopRecording();
        }
        // The Transcription, Vocabulary and Logs sections, for this mode, on the same theme
        // defaults as the frames.
        written += settingsSections(out, dark, defaults2);
        // The warm-up window: each moment of the preparing screen.
        using LS = WarmUpCleaner::LoadState;
        struct WarmShot {
            const char* name;
            bool finished;
            int step;
            const char* status;
            std::optional<QString> eta;
            std::optional<double> fraction;
            LS clean;
            LS rephrase;
            std::optional<double> cleanFraction;
            bool metered;
            int tipIndex;
        };
        // Each row holds the file stem, finished, step, status, ETA, fraction, the clean and
        // rephrase model states, the clean download fraction, whether the network is metered and
        // how many times to advance the tip.
        const WarmShot warmShots[] = {
            {"80-warmup-speech-engine", false, 1, "Giving Kiv its ears", {}, {}, LS::idle, LS::idle, {}, false, 0},
            {"81-warmup-step-two-estimate", false, 2, "Practising punctuation, so you never have to — 64%",
                QStringLiteral("about 2 minutes left"), 0.64, LS::failed, LS::ready, {}, false, 4},
            {"82-warmup-downloading", false, 2, "Learning where your commas go — 42%", {}, 0.42, LS::loading, LS::idle,
                0.42, false, 8},
            {"83-warmup-held-back", false, 1, "Getting ready to listen", {}, {}, LS::blockedByMeteredNetwork, LS::idle,
                {}, true, 13},
            {"84-warmup-ready-held-back", true, 1, "Ready", {}, 1.0, LS::blockedByMeteredNetwork, LS::idle, {}, true, 3},
            {"85-warmup-ready", true, 2, "Ready", {}, 1.0, LS::ready, LS::ready, {}, false, 25},
            {"86-warmup-ready-resume", true, 1, "Ready", {}, 1.0, LS::ready, LS::blockedByMeteredNetwork, {}, false, 5},
        };
        for (const WarmShot& w : warmShots) {
            QTemporaryDir warmDir;
            UserDefaults warmDefaults(warmDir.filePath(QStringLiteral("defaults.json")));
            SetupProgress progress;
            progress.setFinished(w.finished);
            progress.setStep(w.step);
            progress.setStatus(QString::fromUtf8(w.status));
            progress.setEta(w.eta);
            progress.setFraction(w.fraction);
            // The tip is advanced tipIndex times from its start, so 25 calls land on whichever tip
            // that count reaches.
            for (int i = 0; i < w.tipIndex; ++i)
                progress.advanceTip();
            ShotCleaner cleaner;
            cleaner.clean = w.clean;
            cleaner.rephrase = w.rephrase;
            cleaner.cleanFraction = w.cleanFraction;
            NetworkStatus network(std::make_unique<ShotNetwork>(w.metered));
            // Events are processed before the gate is built, so anything the new network status
            // queued is delivered first.
            QCoreApplication::processEvents();
            // The still queue keeps the gate's animations at their first frame, and the height is
            // set to what the preparing screen needs for this state.
            StillQueue still;
            OnboardingGate::Environment env;
            env.warmUp.queue = &still;
            env.warmUp.progress = &progress;
            env.warmUp.cleaner = &cleaner;
            env.warmUp.defaults = &warmDefaults;
            env.network = &network;
            OnboardingGate gate({}, {}, false, env, Theme::theme(ThemeID::kiv), dark, true);
            gate.setFixedWidth(540);
            gate.setFixedHeight(gate.preparing()->requiredHeight());
            written += save(gate, QStringLiteral("%1/%2-%3.png").arg(out, QString::fromLatin1(w.name), dark ? "dark" : "light"), dark);
        }

        // The compose-flow demo on the first tile, on the third, and at rest.
        {
            // The clocks outlive the demos that read them.
            QList<std::shared_ptr<ManualQueue>> clocks;
            QWidget sheet;
            auto* column = new QVBoxLayout(&sheet);
            column->setSpacing(16);
            for (int i = 0; i < 3; ++i) {
                clocks.append(std::make_shared<ManualQueue>());
                auto* demo = new ComposeFlowDemo(Theme::theme(ThemeID::forest), dark, *clocks.last(), true);
                demo->setFixedWidth(460);
                column->addWidget(demo);
            }
            sheet.show();
            // The first demo stays at its opening frame. Advancing runs every step scheduled up to
            // that moment, so the second and third stand where 2.5 s and 4.6 s of play leave them.
            clocks[1]->advance(2.5);
            clocks[2]->advance(4.6);
            written += save(sheet, QStringLiteral("%1/87-compose-demo-%2.png").arg(out, dark ? "dark" : "light"), dark);
            sheet.hide();
        }
    }
    std::printf("wrote %d of %d screenshots to %s\n", written, g_attempted, qPrintable(out));
    // Succeeds only when at least one picture was written and every attempted one was; a save that
    // failed, or a run that wrote nothing, exits with 1.
    return written > 0 && written == g_attempted ? 0 : 1;
}
