// The real kiv program, started as a user would start it, on the private test desktop
// (tools/with-test-services.sh): keys pressed with XTest through xdotool, sound played into the
// pipe microphone of the private sound server, text read back from a window of another process.
// Its speech model is a checkpoint whose decoder always says "Kiv works.", so the test knows what
// must arrive in the field.
#include "AccessibleKiv.h"
#include "EndToEndSupport.h"
#include "SelectionRequestor.h"
#include "SpeakingCheckpoint.h"
#include "platform/linux/ClipboardKeeper.h"
#include "platform/linux/X11SelectionOwnerWatch.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <signal.h>

namespace {

using EndToEnd::AccessibleKiv;
using EndToEnd::Microphone;
using EndToEnd::waitUntil;

const QString spoken = QStringLiteral("Kiv works.");

// One running kiv with its output collected.
class Kiv {
public:
    explicit Kiv(const QProcessEnvironment& environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] { m_output += m_process.readAll(); });
    }
    ~Kiv() { stop(); }

    bool start()
    {
        m_process.start(QStringLiteral(KIV_EXECUTABLE), {});
        return m_process.waitForStarted(10000);
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!waitUntil([this] { return m_process.state() == QProcess::NotRunning; }, 5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    bool waitForLine(const QString& fragment, int milliseconds = 30000)
    {
        return waitUntil([&] { return output().contains(fragment); }, milliseconds);
    }
    bool waitForExit(int milliseconds)
    {
        return waitUntil([this] { return m_process.state() == QProcess::NotRunning; }, milliseconds);
    }
    QString output()
    {
        m_output += m_process.readAll();
        return QString::fromUtf8(m_output);
    }
    qint64 pid() const { return m_process.processId(); }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_output;
};

bool run(const QString& program, const QStringList& arguments, QByteArray* out = nullptr,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        return false;
    if (out)
        *out = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool xdotool(const QStringList& arguments) { return run(QStringLiteral("xdotool"), arguments); }

class KivProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("KIV_TEST_MIC_FIFO"))
            GTEST_SKIP() << "needs the private test desktop";
        ASSERT_TRUE(microphone.readerProblem().isEmpty()) << microphone.readerProblem().toStdString();
        for (const char* name : {"config", "data", "cache", "runtime"}) {
            QDir().mkpath(folder(name));
            QFile::setPermissions(folder(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        ASSERT_TRUE(SpeakingCheckpoint::write(folder("data") + QStringLiteral("/Kiv/Models/openai_whisper-tiny.en"),
            spoken.toLatin1()));
        settings = {{QStringLiteral("onboardingCompleted"), true}, {QStringLiteral("cleanupTranscriptions"), false}};

        helper = EndToEnd::startX11DictationTarget(QStringLiteral(KIV_DICTATION_TARGET));
        ASSERT_TRUE(helper) << "the dictation target did not start";
    }

    void TearDown() override
    {
        xdotool({QStringLiteral("keyup"), QStringLiteral("Control_R")});
        helper.reset();
    }

    QString folder(const char* name) const { return home.path() + QLatin1Char('/') + QLatin1String(name); }
    QString settingsPath() const { return folder("config") + QStringLiteral("/Kiv/defaults.json"); }

    void writeSettings(const QByteArray& bytes)
    {
        QDir().mkpath(folder("config") + QStringLiteral("/Kiv"));
        QFile file(settingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QProcessEnvironment kivEnvironment() const
    {
        QProcessEnvironment env = EndToEnd::kivProfileEnvironment(home.path());
        // As with a screen reader running: Kiv's own controls are on the accessibility bus.
        if (withAssistiveTechnology)
            env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        return env;
    }

    std::unique_ptr<Kiv> startKiv(bool waitUntilReady = true)
    {
        auto kiv = std::make_unique<Kiv>(kivEnvironment());
        EXPECT_TRUE(kiv->start());
        if (waitUntilReady) {
            EXPECT_TRUE(kiv->waitForLine(QStringLiteral("[KIV] ready to dictate"), 60000)) << kiv->output().toStdString();
        }
        return kiv;
    }

    // The user copies something, dictates into the field (the clipboard comes back), then quits Kiv.
    // What the clipboard held goes to `clipboardBefore`.
    void dictateOverACopyAndQuit(std::unique_ptr<Kiv>& kiv, QByteArray& clipboardBefore)
    {
        ASSERT_NO_FATAL_FAILURE(dictateOverACopy(kiv, clipboardBefore));
        kiv->process().terminate();
        ASSERT_TRUE(kiv->waitForExit(15000));
    }
    // The same, Kiv left running: it owns the clipboard it put back.
    void dictateOverACopy(std::unique_ptr<Kiv>& kiv, QByteArray& clipboardBefore)
    {
        ASSERT_EQ(ask("clip"), "ok");
        clipboardBefore = ask("clipread");
        kiv = startKivWithSettings();
        focusField();
        holdAndSpeak(*kiv, QStringLiteral("Control_R"));
        ASSERT_TRUE(waitUntil([&] { return fieldText() == spoken; }, 20000))
            << fieldText().toStdString() << "\n" << kiv->output().toStdString();
        ASSERT_TRUE(waitUntil([&] { return ask("clipread") == clipboardBefore; }, 20000)) << ask("clipread").constData();
    }
    std::unique_ptr<Kiv> startKivWithSettings(bool waitUntilReady = true)
    {
        writeSettings(QJsonDocument(settings).toJson());
        return startKiv(waitUntilReady);
    }

    QByteArray ask(const QByteArray& line) { return helper->ask(line); }
    // The clipboard's text as xclip pastes it; empty when nothing serves it.
    static QByteArray xclipOut()
    {
        QByteArray out;
        run(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
            &out);
        return out;
    }
    QString fieldText()
    {
        const QByteArray hex = ask("read line");
        return hex == "-" ? QString() : QString::fromUtf8(QByteArray::fromHex(hex));
    }
    void focusField() { ASSERT_EQ(ask("focus line"), "ok"); }

    // Whether a window of this kiv is on screen (the card, while nothing else is open), with this
    // name (a regular expression) when one is given.
    static bool hasVisibleWindow(Kiv& kiv, const QString& name = QString())
    {
        QStringList arguments{QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
            QStringLiteral("--pid"), QString::number(kiv.pid())};
        if (!name.isEmpty())
            arguments << QStringLiteral("--name") << name;
        QByteArray out;
        return run(QStringLiteral("xdotool"), arguments, &out) && !out.trimmed().isEmpty();
    }

    // The status window holds the keyboard while it is up: its settings shortcut opens the
    // settings window.
    void openSettingsFromTheStatusWindow(Kiv& kiv)
    {
        ASSERT_TRUE(startAgain());
        ASSERT_TRUE(waitUntil([&] { return hasVisibleWindow(kiv); }, 10000)) << kiv.output().toStdString();
        // The keys reach it once it has its keyboard grab, which nothing outside can see: the
        // shortcut is pressed again until the settings window shows.
        const QString settingsTitle = QStringLiteral("Kiv Settings");
        bool opened = false;
        for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
            ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+comma")}));
            opened = waitUntil([&] { return hasVisibleWindow(kiv, settingsTitle); }, 5000);
        }
        ASSERT_TRUE(opened) << kiv.output().toStdString();
    }

    // How light the settings window looks on screen: the mean lightness of its pixels, 0 to 1;
    // -1 when it could not be photographed.
    static double settingsWindowLightness(Kiv& kiv)
    {
        QByteArray id;
        if (!run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                QString::number(kiv.pid()), QStringLiteral("--name"), QStringLiteral("Kiv Settings")}, &id))
            return -1;
        QByteArray png;
        if (!run(QStringLiteral("import"), {QStringLiteral("-window"), QString::fromLatin1(id.split('\n').first()),
                QStringLiteral("png:-")}, &png))
            return -1;
        const QImage shot = QImage::fromData(png, "PNG");
        if (shot.isNull())
            return -1;
        double sum = 0;
        for (int y = 0; y < shot.height(); y += 4)
            for (int x = 0; x < shot.width(); x += 4)
                sum += shot.pixelColor(x, y).lightnessF();
        return sum / (((shot.height() + 3) / 4) * ((shot.width() + 3) / 4));
    }

    // A later start of Kiv, as a user would start it again; it hands over and ends at once.
    bool startAgain()
    {
        Kiv second(kivEnvironment());
        if (!second.start() || !second.waitForExit(10000))
            return false;
        return second.process().exitStatus() == QProcess::NormalExit && second.process().exitCode() == 0;
    }

    // Holds the key while the microphone plays; `during` runs with the card up.
    void holdAndSpeak(Kiv& kiv, const QString& keysym, const std::function<void()>& during = {})
    {
        ASSERT_TRUE(xdotool({QStringLiteral("keydown"), keysym}));
        ASSERT_TRUE(waitUntil([&] { return hasVisibleWindow(kiv); }, 10000)) << kiv.output().toStdString();
        ASSERT_TRUE(microphone.say()) << microphone.problem().toStdString() << "\n" << kiv.output().toStdString();
        if (during)
            during();
        ASSERT_TRUE(xdotool({QStringLiteral("keyup"), keysym}));
    }

    // A dictation after a cancelled one: once its text is in the field, everything of the
    // cancelled one has been handled, so the field holds the text once and only this one pasted.
    void expectOnlyTheNextDictationLands(Kiv& kiv)
    {
        ASSERT_NO_FATAL_FAILURE(holdAndSpeak(kiv, QStringLiteral("Control_R")));
        EXPECT_TRUE(waitUntil([&] { return fieldText().contains(spoken); }, 20000))
            << fieldText().toStdString() << "\n" << kiv.output().toStdString();
        EXPECT_EQ(fieldText(), spoken) << kiv.output().toStdString();
        // The figure is written once the paste is seen in the field.
        const auto figures = [&] { return kiv.output().count(QStringLiteral("[KIV-PERF] release to paste")); };
        EXPECT_TRUE(waitUntil([&] { return figures() > 0; }, 10000)) << kiv.output().toStdString();
        EXPECT_EQ(figures(), 1) << kiv.output().toStdString();
    }

    QTemporaryDir home;
    QJsonObject settings;
    bool withAssistiveTechnology = false;
    std::unique_ptr<EndToEnd::Program> helper;
    Microphone microphone;
};

TEST_F(KivProcess, RightCtrlDictatesIntoTheFocusedField)
{
    // The user's clipboard: a text and an image, owned by the other application.
    ASSERT_EQ(ask("clip"), "ok");
    const QByteArray clipboardBefore = ask("clipread");
    auto kiv = startKivWithSettings();
    focusField();
    holdAndSpeak(*kiv, QStringLiteral("Control_R"), [&] {
        // The desktop while the card shows, kept for people to look at.
        QDir().mkpath(QStringLiteral(KIV_TEST_ARTIFACTS));
        const QString shot = QStringLiteral(KIV_TEST_ARTIFACTS "/kiv-dictation-card.png");
        QFile::remove(shot);
        EXPECT_TRUE(run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), shot}));
        EXPECT_TRUE(QFileInfo(shot).size() > 0);
    });
    EXPECT_TRUE(waitUntil([&] { return fieldText() == spoken; }, 20000))
        << fieldText().toStdString() << "\n" << kiv->output().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !hasVisibleWindow(*kiv); }, 10000)) << "the card stayed up";
    EXPECT_TRUE(waitUntil([&] { return ask("clipread") == clipboardBefore; }, 20000)) << ask("clipread").constData();
    ASSERT_EQ(kiv->process().state(), QProcess::Running);

    // The end of the session quits it through its shutdown.
    kiv->process().terminate();
    ASSERT_TRUE(kiv->waitForExit(10000));
    EXPECT_EQ(kiv->process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(kiv->process().exitCode(), 0);
    EXPECT_TRUE(kiv->output().contains(QStringLiteral("[KIV] asked to quit")));
}

TEST_F(KivProcess, EscapeDuringADictationCancelsIt)
{
    auto kiv = startKivWithSettings();
    focusField();
    holdAndSpeak(*kiv, QStringLiteral("Control_R"), [&] {
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        EXPECT_TRUE(kiv->waitForLine(QStringLiteral("[KIV-CANCEL] reason=escape"), 20000)) << kiv->output().toStdString();
        EXPECT_TRUE(waitUntil([&] { return !hasVisibleWindow(*kiv); }, 20000));
    });
    ASSERT_NO_FATAL_FAILURE(expectOnlyTheNextDictationLands(*kiv));
}

TEST_F(KivProcess, TypingDuringADictationCancelsIt)
{
    auto kiv = startKivWithSettings();
    focusField();
    holdAndSpeak(*kiv, QStringLiteral("Control_R"), [&] {
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("a")}));
        EXPECT_TRUE(kiv->waitForLine(QStringLiteral("[KIV-CANCEL] reason=typing key=0"), 20000))
            << kiv->output().toStdString();
        EXPECT_TRUE(waitUntil([&] { return !hasVisibleWindow(*kiv); }, 20000));
    });
    ASSERT_NO_FATAL_FAILURE(expectOnlyTheNextDictationLands(*kiv));
}

// Right Ctrl + C is the user's copy, not a dictation: nothing starts, so nothing is cancelled.
// The dictation after it is the sync point: by then every event of the shortcut was handled.
// Speech from the moment of the press, with the microphone cold (nothing recorded since Kiv
// started): a press becomes a dictation only 0.3 s later, yet the recording keeps what was said
// meanwhile. Here the first 0.2 s is a loud tone, louder than anything after it: the loudest
// sample of the recording, as Kiv logs it, is the tone's.
TEST_F(KivProcess, WordsSaidRightAtAColdPressAreRecorded)
{
    auto kiv = startKivWithSettings();
    focusField();
    ASSERT_FALSE(kiv->output().contains(QStringLiteral("[KIV-AUDIO] engine start"))) << "the microphone was warm";
    std::vector<qint16> pcm(std::size_t(0.2 * 48000));
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = qint16(std::lround(0.9 * 32767 * std::sin(2 * M_PI * 880 * double(i) / 48000)));
    const std::vector<qint16> speech = EndToEnd::speechLikeSound(1.3);  // peaks near 0.4
    pcm.insert(pcm.end(), speech.begin(), speech.end());

    // A real microphone's sound is gone when nobody records it; the pipe source keeps what is
    // written until someone reads, unless another recorder keeps it running, as here.
    QProcess otherRecorder;
    otherRecorder.start(QStringLiteral("parec"), {QStringLiteral("-d"), QStringLiteral("mic"), QStringLiteral("--raw"),
                                                  QStringLiteral("--latency-msec=20")});
    ASSERT_TRUE(otherRecorder.waitForStarted(5000));
    QObject::connect(&otherRecorder, &QProcess::readyReadStandardOutput, [&] { otherRecorder.readAllStandardOutput(); });
    ASSERT_TRUE(waitUntil([&] {
        QByteArray outputs;
        return run(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")},
                   &outputs) && !outputs.trimmed().isEmpty();
    }));

    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("Control_R")}));
    microphone.play(pcm, true);
    ASSERT_TRUE(microphone.waitUntilHeard()) << microphone.problem().toStdString();
    ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("Control_R")}));
    EXPECT_TRUE(waitUntil([&] { return fieldText() == spoken; }, 20000))
        << fieldText().toStdString() << "\n" << kiv->output().toStdString();

    const QStringList stops = kiv->output().split(QLatin1Char('\n')).filter(QStringLiteral("[KIV-AUDIO] stopRecording "));
    ASSERT_EQ(stops.size(), 1) << kiv->output().toStdString();
    const QRegularExpressionMatch peak = QRegularExpression(QStringLiteral(" rawPeak=([0-9.]+)")).match(stops.first());
    ASSERT_TRUE(peak.hasMatch()) << stops.first().toStdString();
    EXPECT_GT(peak.captured(1).toDouble(), 0.8) << stops.first().toStdString();
    std::printf("%s\n", qPrintable(stops.first()));
    otherRecorder.kill();
    otherRecorder.waitForFinished(5000);
}

// The model's download failed (no network); the user then put its files where the set-up page
// says. A press loads them (unless the window that said so found them first) and dictates: its
// words are inserted, and the old failure is not shown. A press that comes while a load of them
// runs is told to try again in a moment, rightly, and the user presses again once it is ready.
TEST_F(KivProcess, APressAfterTheModelWasPutInPlaceByHandDictates)
{
    withAssistiveTechnology = true;
    const QString model = folder("data") + QStringLiteral("/Kiv/Models/openai_whisper-tiny.en");
    ASSERT_TRUE(QDir(model).removeRecursively());
    auto kiv = startKivWithSettings(false);
    AccessibleKiv ui(kiv->pid());
    ASSERT_TRUE(kiv->waitForLine(QStringLiteral("Failed to load model"), 60000)) << kiv->output().toStdString();
    // The window that says so comes up (and takes the keyboard, as a new window does); the user
    // puts the files in place, then clicks into the field.
    ASSERT_TRUE(waitUntil([&] { return hasVisibleWindow(*kiv); }, 30000)) << kiv->output().toStdString();
    ASSERT_TRUE(SpeakingCheckpoint::write(model, spoken.toLatin1()));
    focusField();
    // That window holds the X input focus (no window manager moves it here): the user's click
    // into the field gives it to the field's window.
    QByteArray windows;
    ASSERT_TRUE(run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                               QString::number(helper->pid())}, &windows));
    const QByteArray window = windows.split('\n').first().trimmed();
    ASSERT_FALSE(window.isEmpty());
    ASSERT_TRUE(run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(window)}));
    const auto toldToTryAgain = [&] { return ui.names().join(QLatin1Char(' ')).contains(QStringLiteral("try again in a moment")); };
    for (int press = 1;; ++press) {
        SCOPED_TRACE(press);
        ASSERT_NO_FATAL_FAILURE(holdAndSpeak(*kiv, QStringLiteral("Control_R")));
        ASSERT_TRUE(waitUntil([&] { return fieldText() == spoken || toldToTryAgain(); }, 30000))
            << fieldText().toStdString() << "\n" << kiv->output().toStdString();
        if (fieldText() == spoken)
            break;
        // Only a load already under way says so, and only once.
        ASSERT_EQ(press, 1) << kiv->output().toStdString();
        ASSERT_TRUE(kiv->waitForLine(QStringLiteral("[KIV] ready to dictate"), 60000)) << kiv->output().toStdString();
    }
    EXPECT_TRUE(waitUntil([&] { return !hasVisibleWindow(*kiv, QStringLiteral("^Kiv$")); }, 10000)) << "the card stayed up";
}

TEST_F(KivProcess, RightCtrlShortcutStartsNoDictation)
{
    auto kiv = startKivWithSettings();
    focusField();
    // One xdotool run, so that C follows Right Ctrl as closely as a user's shortcut does.
    ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("Control_R"), QStringLiteral("key"),
        QStringLiteral("c"), QStringLiteral("keyup"), QStringLiteral("Control_R")}));
    holdAndSpeak(*kiv, QStringLiteral("Control_R"));
    EXPECT_TRUE(waitUntil([&] { return fieldText() == spoken; }, 20000))
        << fieldText().toStdString() << "\n" << kiv->output().toStdString();
    EXPECT_FALSE(kiv->output().contains(QStringLiteral("[KIV-CANCEL]"))) << kiv->output().toStdString();
}

TEST_F(KivProcess, ACustomHotkeyDictatesTheSameWay)
{
    settings.insert(QStringLiteral("activationHotkeyKeyCode"), 0x64);  // F8
    settings.insert(QStringLiteral("activationHotkeyModifiers"), 0);
    settings.insert(QStringLiteral("activationHotkeyLabel"), QStringLiteral("F8"));
    auto kiv = startKivWithSettings();
    focusField();
    holdAndSpeak(*kiv, QStringLiteral("F8"));
    EXPECT_TRUE(waitUntil([&] { return fieldText() == spoken; }, 20000))
        << fieldText().toStdString() << "\n" << kiv->output().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !hasVisibleWindow(*kiv); }, 10000));
}

// The test desktop shows no tray icons: a second start during a held dictation brings the window
// up (its "Stop & Insert" is the way out of a dictation started from it), and the window goes once
// recognition starts, so the paste still reaches the field.
TEST_F(KivProcess, ASecondStartDuringADictationLeavesItAlone)
{
    auto kiv = startKivWithSettings();
    focusField();
    holdAndSpeak(*kiv, QStringLiteral("Control_R"), [&] {
        ASSERT_TRUE(startAgain());
        EXPECT_EQ(kiv->process().state(), QProcess::Running);
    });
    EXPECT_TRUE(waitUntil([&] { return fieldText() == spoken; }, 20000))
        << fieldText().toStdString() << "\n" << kiv->output().toStdString();
}

// A finished paste is no dictation under way: a later start opens the status window (the test
// desktop shows no tray, so that start is the only way to it), at once and again later.
TEST_F(KivProcess, ASecondStartAfterAPastedDictationOpensTheStatusWindow)
{
    auto kiv = startKivWithSettings();
    focusField();
    holdAndSpeak(*kiv, QStringLiteral("Control_R"));
    ASSERT_TRUE(waitUntil([&] { return fieldText() == spoken; }, 20000))
        << fieldText().toStdString() << "\n" << kiv->output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !hasVisibleWindow(*kiv); }, 10000)) << "the card stayed up";

    ASSERT_TRUE(startAgain());
    EXPECT_TRUE(waitUntil([&] { return hasVisibleWindow(*kiv); }, 10000)) << kiv->output().toStdString();
    EXPECT_FALSE(kiv->output().contains(QStringLiteral("nothing opened"))) << kiv->output().toStdString();
}

// The status window is a popup (it keeps the focus where a dictation goes), which Qt leaves out of
// the accessibility tree: Kiv lists it there, so a screen reader finds it and its actions. It is
// a window named Kiv, each row says its keys, and no text carries the joiners that only hold a
// command on one line on screen.
TEST_F(KivProcess, AScreenReaderFindsTheStatusWindowAndItsActions)
{
    withAssistiveTechnology = true;
    auto kiv = startKivWithSettings();
    AccessibleKiv ui(kiv->pid());
    ASSERT_TRUE(startAgain());
    ASSERT_TRUE(waitUntil([&] { return hasVisibleWindow(*kiv); }, 10000)) << kiv->output().toStdString();
    const QStringList actions{QStringLiteral("Start Listening"), QStringLiteral("Settings..."), QStringLiteral("Quit Kiv")};
    for (const QString& action : actions)
        EXPECT_TRUE(waitUntil([&] { return ui.enabled(action, ATSPI_ROLE_PUSH_BUTTON); }, 15000))
            << action.toStdString() << ": " << ui.names().join(QLatin1Char('|')).toStdString();

    std::optional<AccessibleKiv::Window> status;
    for (const AccessibleKiv::Window& window : ui.windows())
        for (const AccessibleKiv::Node& node : window.shown)
            if (node.role == ATSPI_ROLE_PUSH_BUTTON && node.name == QLatin1String("Start Listening"))
                status = window;
    ASSERT_TRUE(status) << ui.names().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(status->own.role == ATSPI_ROLE_FRAME || status->own.role == ATSPI_ROLE_WINDOW) << status->own.role;
    EXPECT_EQ(status->own.name.toStdString(), "Kiv");
    QStringList names;
    for (const AccessibleKiv::Node& node : status->shown) {
        names << node.name;
        for (const QString& text : {node.name, node.description, node.text})
            EXPECT_FALSE(text.contains(QChar(0x2060))) << text.toStdString();
    }
    // Each row, then its keys, which are read as text: nothing inside the window is a window.
    for (const auto& [row, keys] : {std::pair{"Talk", "hold Right Ctrl"}, {"Switch modes", "shift"}, {"Cancel", "esc"}}) {
        const qsizetype at = names.indexOf(QString::fromLatin1(row));
        ASSERT_GE(at, 0) << row << ": " << names.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(names.mid(at + 1, 3).contains(QString::fromLatin1(keys))) << row << ": " << names.join(QLatin1Char('|')).toStdString();
        for (const AccessibleKiv::Node& node : status->shown)
            if (node.name == QLatin1String(keys))
                EXPECT_EQ(node.role, ATSPI_ROLE_LABEL) << keys;
    }
    for (const AccessibleKiv::Node& node : status->shown)
        EXPECT_TRUE(node.role != ATSPI_ROLE_FRAME && node.role != ATSPI_ROLE_WINDOW) << node.name.toStdString();
    // Pressed as a screen reader presses it, the action runs.
    ASSERT_TRUE(ui.press(QStringLiteral("Settings..."), ATSPI_ROLE_PUSH_BUTTON));
    EXPECT_TRUE(waitUntil([&] { return hasVisibleWindow(*kiv, QStringLiteral("Kiv Settings")); }, 10000))
        << kiv->output().toStdString();
}

// Accessibility off as Kiv starts stays off until the user turns it on; turned on later (a screen
// reader started after Kiv, or the guide's Grant), Kiv's windows come onto the bus without a restart.
TEST_F(KivProcess, AScreenReaderStartedAfterKivFindsItsWindows)
{
    EndToEnd::AccessibilityOff off;
    ASSERT_TRUE(off.isOff());
    auto kiv = startKivWithSettings();
    AccessibleKiv ui(kiv->pid());
    // Kiv started with the guide done: it asks (its notification, its window's row) and leaves the
    // desktop's switch as the user set it until Grant. Its window open shows the start is behind it.
    ASSERT_TRUE(startAgain());
    ASSERT_TRUE(waitUntil([&] { return hasVisibleWindow(*kiv); }, 10000)) << kiv->output().toStdString();
    EXPECT_EQ(EndToEnd::AccessibilityOff::isEnabled(), std::optional(false)) << kiv->output().toStdString();
    EXPECT_FALSE(kiv->output().contains(QStringLiteral("turn accessibility on"))) << kiv->output().toStdString();
    ASSERT_TRUE(waitUntil([&] {
        xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
        return waitUntil([&] { return !hasVisibleWindow(*kiv); }, 1000);
    }, 10000)) << "the status window stayed up";

    ASSERT_TRUE(off.turnOn());
    EXPECT_TRUE(waitUntil([&] { return ui.registered(); }, 15000)) << ui.names().join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(startAgain());
    EXPECT_TRUE(waitUntil([&] { return ui.enabled(QStringLiteral("Start Listening"), ATSPI_ROLE_PUSH_BUTTON); }, 15000))
        << ui.names().join(QLatin1Char('|')).toStdString() << "\n" << kiv->output().toStdString();
}

// `kiv --toggle`, `--start` and `--stop` as a desktop shortcut runs them: a process of their own
// that reaches the running Kiv and ends. What each printed and how it ended.
struct CommandRun {
    int exitCode = -1;
    QString out;
    QString err;
};

CommandRun sendCommand(const QProcessEnvironment& environment, const QString& option)
{
    QProcess command;
    command.setProcessEnvironment(environment);
    command.start(QStringLiteral(KIV_EXECUTABLE), {option});
    CommandRun result;
    if (!command.waitForFinished(20000)) {
        command.kill();
        command.waitForFinished();
        return result;
    }
    result.exitCode = command.exitStatus() == QProcess::NormalExit ? command.exitCode() : -1;
    result.out = QString::fromUtf8(command.readAllStandardOutput());
    result.err = QString::fromUtf8(command.readAllStandardError());
    return result;
}

// Where no key can be watched, the desktop's own shortcut runs `kiv --toggle`: once to start,
// again to insert. --start and --stop do only their half; the keys of the shortcut itself are no
// typing that cancels; with Kiv gone the command says so.
TEST_F(KivProcess, ToggleCommandStartsADictationAndTheNextInsertsIt)
{
    auto kiv = startKivWithSettings();
    focusField();
    const QProcessEnvironment environment = kivEnvironment();
    auto expectAnswer = [&](const QString& option, const QString& printed) {
        const CommandRun run = sendCommand(environment, option);
        EXPECT_EQ(run.exitCode, 0) << option.toStdString() << ": " << run.err.toStdString() << "\n"
                                   << kiv->output().toStdString();
        EXPECT_EQ(run.out, printed + QLatin1Char('\n')) << option.toStdString();
    };

    expectAnswer(QStringLiteral("--stop"), QStringLiteral("Kiv is not listening; nothing to stop."));
    expectAnswer(QStringLiteral("--toggle"), QStringLiteral("Kiv is listening."));
    ASSERT_TRUE(waitUntil([&] { return hasVisibleWindow(*kiv); }, 10000)) << kiv->output().toStdString();
    ASSERT_TRUE(microphone.say()) << microphone.problem().toStdString();
    expectAnswer(QStringLiteral("--start"), QStringLiteral("Kiv is already listening."));
    expectAnswer(QStringLiteral("--toggle"), QStringLiteral("Kiv stopped listening; the text was typed into the focused field."));
    EXPECT_TRUE(waitUntil([&] { return fieldText() == spoken; }, 20000))
        << fieldText().toStdString() << "\n" << kiv->output().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !hasVisibleWindow(*kiv); }, 10000)) << "the card stayed up";

    // --start and --stop, with the shortcut's own keys reaching the key watch in between.
    expectAnswer(QStringLiteral("--start"), QStringLiteral("Kiv is listening."));
    ASSERT_TRUE(microphone.say()) << microphone.problem().toStdString();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+d")}));
    expectAnswer(QStringLiteral("--stop"), QStringLiteral("Kiv stopped listening; the text was typed into the focused field."));
    EXPECT_TRUE(waitUntil([&] { return fieldText().count(spoken) == 2; }, 20000))
        << fieldText().toStdString() << "\n" << kiv->output().toStdString();
    EXPECT_FALSE(kiv->output().contains(QStringLiteral("[KIV-CANCEL]"))) << kiv->output().toStdString();
    EXPECT_TRUE(kiv->output().contains(QStringLiteral("[KIV] command --toggle: started")));

    kiv->stop();
    const CommandRun late = sendCommand(environment, QStringLiteral("--toggle"));
    EXPECT_EQ(late.exitCode, 1);
    EXPECT_EQ(late.err, QStringLiteral("kiv: Kiv is not running; start it first, then --toggle reaches it\n"));
}

// The user copied in another program, dictated, and quit Kiv: with no clipboard manager on the
// desktop, the clipboard still holds what they copied, every format, served by a process that
// holds nothing else of Kiv's and ends once another program takes the clipboard.
TEST_F(KivProcess, TheUsersClipboardOutlivesKiv)
{
    std::unique_ptr<Kiv> kiv;
    QByteArray clipboardBefore;
    ASSERT_NO_FATAL_FAILURE(dictateOverACopyAndQuit(kiv, clipboardBefore));
    EXPECT_EQ(kiv->process().exitCode(), 0);
    const qint64 keeper = EndToEnd::clipboardKeeper(kiv->output());
    EXPECT_GT(keeper, 0) << kiv->output().toStdString();
    EXPECT_EQ(ask("clipread"), clipboardBefore);
    // ps and top show it by its process name: it is Kiv's, whatever path it was started from.
    if (keeper > 0) {
        QFile name(QStringLiteral("/proc/%1/comm").arg(keeper));
        EXPECT_TRUE(name.open(QIODevice::ReadOnly));
        EXPECT_EQ(name.readAll().trimmed(), "kiv");
    }
    // It took the contents out of the file in memory they came in, and let that file go.
    EXPECT_EQ(EndToEnd::openFiles(keeper).filter(QStringLiteral("memfd:")), QStringList());
    // Kiv has ended: its single-instance socket did not go with the keeper.
    const CommandRun late = sendCommand(kivEnvironment(), QStringLiteral("--toggle"));
    EXPECT_EQ(late.exitCode, 1) << late.err.toStdString();

    ASSERT_EQ(ask("clip"), "ok");
    if (keeper > 0) {
        EXPECT_TRUE(waitUntil([&] { return EndToEnd::processGone(keeper); }, 10000))
            << "the keeper went on after another program took the clipboard";
    }
    EndToEnd::endLeftover(keeper);
}

// The text the user copied from the card stays on the clipboard after Kiv, as a copy made in any
// other program would, on a desktop without a clipboard manager.
TEST_F(KivProcess, TextCopiedFromTheCardOutlivesKiv)
{
    withAssistiveTechnology = true;
    // No window to type into: the dictation waits on the card.
    helper.reset();
    auto kiv = startKivWithSettings();
    AccessibleKiv ui(kiv->pid());
    ASSERT_NO_FATAL_FAILURE(holdAndSpeak(*kiv, QStringLiteral("Control_R")));
    ASSERT_TRUE(waitUntil([&] { return ui.press(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 30000))
        << kiv->output().toStdString();
    const QByteArray copied = spoken.toUtf8();
    ASSERT_TRUE(waitUntil([&] { return xclipOut() == copied; }, 10000)) << xclipOut().constData();

    kiv->process().terminate();
    ASSERT_TRUE(kiv->waitForExit(15000));
    EXPECT_EQ(kiv->process().exitCode(), 0);
    const qint64 keeper = EndToEnd::clipboardKeeper(kiv->output());
    EXPECT_GT(keeper, 0) << kiv->output().toStdString();
    EXPECT_EQ(xclipOut(), copied) << kiv->output().toStdString();
    EndToEnd::endLeftover(keeper);
}

// The card as a screen reader finds it: a window, not a filler, whose title and reason are read as
// text, not as windows of their own.
TEST_F(KivProcess, AScreenReaderReadsTheCardAsAWindowWithItsTexts)
{
    withAssistiveTechnology = true;
    // No window to type into: the dictation waits on the card.
    helper.reset();
    auto kiv = startKivWithSettings();
    AccessibleKiv ui(kiv->pid());
    ASSERT_NO_FATAL_FAILURE(holdAndSpeak(*kiv, QStringLiteral("Control_R")));
    ASSERT_TRUE(waitUntil([&] { return ui.has(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 30000))
        << kiv->output().toStdString();
    std::optional<AccessibleKiv::Window> card;
    for (const AccessibleKiv::Window& window : ui.windows())
        for (const AccessibleKiv::Node& node : window.shown)
            if (node.role == ATSPI_ROLE_PUSH_BUTTON && node.name == QLatin1String("Copy"))
                card = window;
    ASSERT_TRUE(card) << ui.names().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(card->own.role == ATSPI_ROLE_FRAME || card->own.role == ATSPI_ROLE_WINDOW) << card->own.role;
    EXPECT_EQ(card->own.name.toStdString(), "Kiv");
    for (const char* text : {"No text field focused", "Couldn't insert here. Copy it to the clipboard instead?"}) {
        std::optional<AtspiRole> role;
        for (const AccessibleKiv::Node& node : card->shown)
            if (node.name == QLatin1String(text))
                role = node.role;
        EXPECT_EQ(role, std::optional(ATSPI_ROLE_LABEL)) << text;
    }
    for (const AccessibleKiv::Node& node : card->shown)
        EXPECT_TRUE(node.role != ATSPI_ROLE_FRAME && node.role != ATSPI_ROLE_WINDOW) << node.name.toStdString();
}

// The session's end (SIGTERM) or Ctrl+C (SIGINT) while Settings is open and the card offers a
// dictation that found no field, after the text of an earlier one was copied from the card: the
// first signal ends Kiv, and the clipboard it served goes on being served by the keeper.
class KivProcessSignal : public KivProcess, public ::testing::WithParamInterface<int> {};

TEST_P(KivProcessSignal, OneSignalEndsKivWithSettingsOpenAndTheCardUp)
{
    const int signal = GetParam();
    withAssistiveTechnology = true;
    // No window to type into: the dictation waits on the card.
    helper.reset();
    const QString card = QStringLiteral("^Kiv$");
    const QByteArray copied = spoken.toUtf8();
    // A dictation into nothing: the card comes up and stays, offering its text to copy.
    auto dictateIntoNoField = [&](Kiv& kiv, AccessibleKiv& ui) {
        ASSERT_TRUE(xdotool({QStringLiteral("keydown"), QStringLiteral("Control_R")}));
        ASSERT_TRUE(waitUntil([&] { return hasVisibleWindow(kiv, card); }, 10000)) << kiv.output().toStdString();
        ASSERT_TRUE(microphone.say()) << microphone.problem().toStdString();
        ASSERT_TRUE(xdotool({QStringLiteral("keyup"), QStringLiteral("Control_R")}));
        ASSERT_TRUE(waitUntil([&] { return ui.enabled(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 30000))
            << kiv.output().toStdString();
    };
    auto kiv = startKivWithSettings();
    AccessibleKiv ui(kiv->pid());
    ASSERT_NO_FATAL_FAILURE(openSettingsFromTheStatusWindow(*kiv));
    ASSERT_TRUE(waitUntil([&] { return !hasVisibleWindow(*kiv, card); }, 10000)) << "the status window stayed up";

    // Copy puts the text on the clipboard and closes the card.
    ASSERT_NO_FATAL_FAILURE(dictateIntoNoField(*kiv, ui));
    ASSERT_TRUE(ui.press(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON)) << ui.names().join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(waitUntil([&] { return xclipOut() == copied; }, 10000)) << xclipOut().constData();
    ASSERT_TRUE(waitUntil([&] { return !hasVisibleWindow(*kiv, card); }, 10000)) << kiv->output().toStdString();
    // The next dictation finds no field either: its card waits for the user, who signals instead.
    ASSERT_NO_FATAL_FAILURE(dictateIntoNoField(*kiv, ui));
    ASSERT_TRUE(hasVisibleWindow(*kiv, card)) << kiv->output().toStdString();
    ASSERT_TRUE(hasVisibleWindow(*kiv, QStringLiteral("^Kiv Settings$"))) << kiv->output().toStdString();

    ASSERT_EQ(::kill(pid_t(kiv->pid()), signal), 0);
    EXPECT_TRUE(kiv->waitForExit(15000)) << kiv->output().toStdString();
    EXPECT_EQ(kiv->output().count(QStringLiteral("[KIV] asked to quit")), 1) << kiv->output().toStdString();
    const qint64 keeper = EndToEnd::clipboardKeeper(kiv->output());
    EXPECT_GT(keeper, 0) << kiv->output().toStdString();
    EXPECT_EQ(xclipOut(), copied);
    EndToEnd::endLeftover(keeper);
}

// The order in which a quit asks the windows to close changes from one run to the next, and a
// window that refused called the quit off only when asked before the card: each signal twice,
// each run a test of its own.
INSTANTIATE_TEST_SUITE_P(EachSignalTwice, KivProcessSignal, ::testing::Values(SIGTERM, SIGINT, SIGTERM, SIGINT),
    [](const ::testing::TestParamInfo<int>& info) {
        return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT") + std::to_string(info.index / 2 + 1);
    });

// A paste in pieces (a format larger than Kiv serves in one reply) that another application
// has begun is served to its end when Kiv quits: a reader cut off there would be left with part of
// the user's item, ended as if it were whole.
TEST_F(KivProcess, APasteInPiecesUnderWayIsServedWholeWhenKivQuits)
{
    // Kiv serves a format past 1 MiB in pieces of its own, three here: the reader takes one before
    // the quit and the rest after. The user's copy comes in one reply, so that Kiv reads it whole
    // far inside its waits for the clipboard however busy the machine is; they are not what this tests.
    const qsizetype size = qsizetype(3) << 20;
    QProcess owner;
    owner.start(QStringLiteral(KIV_CLIPBOARD_OWNER), {QStringLiteral("serve"), QString::number(size)});
    ASSERT_TRUE(waitUntil([&] { return owner.canReadLine(); }, 10000)) << "the user's copy never came up";
    ASSERT_EQ(owner.readLine().trimmed(), "ready");
    const QByteArray clipboardBefore = ask("clipread");
    auto kiv = startKivWithSettings();
    focusField();
    holdAndSpeak(*kiv, QStringLiteral("Control_R"));
    ASSERT_TRUE(waitUntil([&] { return fieldText() == spoken; }, 20000))
        << fieldText().toStdString() << "\n" << kiv->output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return ask("clipread") == clipboardBefore; }, 20000)) << kiv->output().toStdString();

    SelectionRequestor reader;
    ASSERT_TRUE(reader.isConnected());
    ASSERT_TRUE(reader.beginPieces("application/x-large", std::chrono::seconds(10))) << kiv->output().toStdString();
    QByteArray pasted;
    const std::optional<QByteArray> first = reader.nextPiece(std::chrono::seconds(10));
    ASSERT_TRUE(first && !first->isEmpty());
    pasted += *first;
    // The reader pauses until Kiv has handed the clipboard on and is ending.
    kiv->process().terminate();
    ASSERT_TRUE(waitUntil([&] { return EndToEnd::clipboardKeeper(kiv->output()) > 0; }, 15000))
        << kiv->output().toStdString();
    // Meanwhile a command hears that Kiv is ending, not that it is starting, nor that it could
    // not start listening.
    for (const QString& option : {QStringLiteral("--toggle"), QStringLiteral("--stop")}) {
        const CommandRun during = sendCommand(kivEnvironment(), option);
        EXPECT_EQ(during.exitCode, 1) << option.toStdString();
        EXPECT_EQ(during.err, QStringLiteral("kiv: Kiv is ending.\n")) << option.toStdString();
    }
    for (;;) {
        const std::optional<QByteArray> piece = reader.nextPiece(std::chrono::seconds(10));
        ASSERT_TRUE(piece) << "the paste was cut off after " << pasted.size() << " of " << size << " bytes";
        if (piece->isEmpty())
            break;
        pasted += *piece;
    }
    EXPECT_EQ(pasted.size(), size);
    EXPECT_TRUE(pasted == QByteArray(size, 'x'));
    EXPECT_TRUE(kiv->waitForExit(15000));
    EXPECT_EQ(kiv->process().exitCode(), 0);
    EndToEnd::endLeftover(EndToEnd::clipboardKeeper(kiv->output()));
    EndToEnd::stopProcess(owner);
}

// After a dictation Kiv owns the user's clipboard, and after Kiv its keeper: another application
// asking either for several formats at once with a list that is not whole pairs, or far too
// long, is refused, and the user's clipboard stays served.
TEST_F(KivProcess, AMalformedRequestForSeveralFormatsLeavesTheUsersClipboardServed)
{
    std::unique_ptr<Kiv> kiv;
    QByteArray clipboardBefore;
    ASSERT_NO_FATAL_FAILURE(dictateOverACopy(kiv, clipboardBefore));
    SelectionRequestor requestor;
    ASSERT_TRUE(requestor.isConnected());
    const quint32 unknown = requestor.atom("KIV_TEST_UNKNOWN");
    auto askMalformed = [&](const char* owner, qint64 pid) {
        for (const int count : {3, 11, 100000}) {
            // Targets that are no format of ours: each costs Qt a round trip to the server.
            const QList<quint32> atoms(count, unknown);
            EXPECT_EQ(requestor.askMultiple(atoms, std::chrono::seconds(20)), SelectionRequestor::Answer::refused)
                << owner << ", " << count << " atoms";
            EXPECT_EQ(ask("clipread"), clipboardBefore) << owner << ", " << count << " atoms";
            ASSERT_FALSE(EndToEnd::processGone(pid)) << owner << ", " << count << " atoms\n" << kiv->output().toStdString();
        }
    };
    ASSERT_NO_FATAL_FAILURE(askMalformed("kiv", kiv->pid()));

    kiv->process().terminate();
    ASSERT_TRUE(kiv->waitForExit(15000));
    const qint64 keeper = EndToEnd::clipboardKeeper(kiv->output());
    ASSERT_GT(keeper, 0) << kiv->output().toStdString();
    EXPECT_NO_FATAL_FAILURE(askMalformed("keeper", keeper));
    EndToEnd::endLeftover(keeper);
}

// Another application rewrites, from a connection of its own, the list of the requests for several
// formats it makes of Kiv and then of its keeper, with lists of every length: each is answered
// from one reading of the list, neither process ends, and the user's clipboard stays served.
TEST_F(KivProcess, ARequestForSeveralFormatsWhoseListIsRewrittenMeanwhileLeavesTheUsersClipboardServed)
{
    std::unique_ptr<Kiv> kiv;
    QByteArray clipboardBefore;
    ASSERT_NO_FATAL_FAILURE(dictateOverACopy(kiv, clipboardBefore));
    SelectionRequestor requestor;
    ASSERT_TRUE(requestor.isConnected());
    const quint32 utf8 = requestor.atom("UTF8_STRING");
    const quint32 first = requestor.atom("KIV_TEST_FIRST");
    auto askWhileRewritten = [&](const char* owner, qint64 pid) {
        PropertyChurn churn(requestor.window(), "KIV_TEST_MULTIPLE", PropertyChurn::listsOfEveryLength(utf8, first),
            std::chrono::milliseconds(0));
        for (int i = 0; i < 300; ++i) {
            ASSERT_NE(requestor.askMultiple({utf8, first}, std::chrono::seconds(20)), SelectionRequestor::Answer::none)
                << owner << ": request " << i << " was not answered\n" << kiv->output().toStdString();
            ASSERT_FALSE(EndToEnd::processGone(pid)) << owner << ": ended at request " << i << "\n" << kiv->output().toStdString();
        }
        EXPECT_EQ(ask("clipread"), clipboardBefore) << owner;
    };
    ASSERT_NO_FATAL_FAILURE(askWhileRewritten("kiv", kiv->pid()));

    kiv->process().terminate();
    ASSERT_TRUE(kiv->waitForExit(15000));
    const qint64 keeper = EndToEnd::clipboardKeeper(kiv->output());
    ASSERT_GT(keeper, 0) << kiv->output().toStdString();
    EXPECT_NO_FATAL_FAILURE(askWhileRewritten("keeper", keeper));
    EndToEnd::endLeftover(keeper);
}

// After a dictation Kiv serves the user's clipboard, and after Kiv its keeper: one client sends
// each of them twenty thousand requests at once. Each is answered or refused, a command to Kiv right
// after is answered, and the user's clipboard stays served.
TEST_F(KivProcess, ABurstOfRequestsLeavesKivAnsweringAndTheUsersClipboardServed)
{
    std::unique_ptr<Kiv> kiv;
    QByteArray clipboardBefore;
    ASSERT_NO_FATAL_FAILURE(dictateOverACopy(kiv, clipboardBefore));
    SelectionRequestor requestor;
    ASSERT_TRUE(requestor.isConnected());
    const QList<quint32> targets
        = {requestor.atom("image/png"), requestor.atom("UTF8_STRING"), requestor.atom("TARGETS")};
    const int count = 20000;
    EXPECT_EQ(requestor.burst(targets, count, std::chrono::seconds(60)), count) << kiv->output().toStdString();
    const CommandRun stop = sendCommand(kivEnvironment(), QStringLiteral("--stop"));
    EXPECT_EQ(stop.exitCode, 0) << stop.err.toStdString() << "\n" << kiv->output().toStdString();
    EXPECT_EQ(stop.out, QStringLiteral("Kiv is not listening; nothing to stop.\n"));
    EXPECT_EQ(ask("clipread"), clipboardBefore);

    kiv->process().terminate();
    ASSERT_TRUE(kiv->waitForExit(15000));
    const qint64 keeper = EndToEnd::clipboardKeeper(kiv->output());
    ASSERT_GT(keeper, 0) << kiv->output().toStdString();
    EXPECT_EQ(requestor.burst(targets, count, std::chrono::seconds(60)), count);
    EXPECT_EQ(ask("clipread"), clipboardBefore);
    EXPECT_FALSE(EndToEnd::processGone(keeper));
    EndToEnd::endLeftover(keeper);
}

// The application that owns the user's clipboard is paused (stopped, swapped out, busy) while a
// dictation reads it: Kiv gives up, pastes nothing and offers the text on the card. When the owner
// goes on it answers the request Kiv gave up on, and that must not cost the user their clipboard:
// xclip, like many owners, ends on an error from a request whose window is gone.
TEST_F(KivProcess, AnOwnerPausedWhileADictationReadsTheClipboardKeepsItOnceItGoesOn)
{
    const QByteArray copied("the user's copy");
    QProcess owner;
    owner.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                             QStringLiteral("clipboard"), QStringLiteral("-t"), QStringLiteral("UTF8_STRING")});
    ASSERT_TRUE(owner.waitForStarted(10000)) << "xclip is missing (tools/setup-debian.sh installs it)";
    owner.write(copied);
    owner.closeWriteChannel();
    const QByteArray served = copied.toHex() + " -";
    ASSERT_TRUE(waitUntil([&] { return ask("clipread") == served; }, 10000)) << ask("clipread").constData();
    auto kiv = startKivWithSettings();
    focusField();

    ASSERT_EQ(::kill(pid_t(owner.processId()), SIGSTOP), 0);
    auto resume = qScopeGuard([&] { ::kill(pid_t(owner.processId()), SIGCONT); });
    ASSERT_NO_FATAL_FAILURE(holdAndSpeak(*kiv, QStringLiteral("Control_R")));
    ASSERT_TRUE(kiv->waitForLine(QStringLiteral("[KIV-PASTE] the clipboard's owner stopped sending its contents; not pasting")))
        << kiv->output().toStdString();
    resume.dismiss();
    ASSERT_EQ(::kill(pid_t(owner.processId()), SIGCONT), 0);

    // The owner answers in the order it was asked: Kiv's question before this one.
    EXPECT_EQ(ask("clipread"), served);
    EXPECT_EQ(owner.state(), QProcess::Running) << owner.readAllStandardError().constData();
    EXPECT_EQ(fieldText(), QString());
    EXPECT_FALSE(EndToEnd::processGone(kiv->pid())) << kiv->output().toStdString();
    EndToEnd::stopProcess(owner);
}

// A keeper ends as soon as the clipboard is no longer its own, whoever took it: another owner, or
// a client that left it without one (as a clear before a copy does for a moment).
TEST_F(KivProcess, AKeeperEndsOnceAnotherClientTakesOrClearsTheClipboard)
{
    const ClipboardKeeper::Formats formats = {{QStringLiteral("text/plain"), QByteArray("kept text")}};
    for (const QString& manner : {QStringLiteral("serve"), QStringLiteral("clear")}) {
        SCOPED_TRACE(manner.toStdString());
        QProcess keeper;
        keeper.setProcessEnvironment(kivEnvironment());
        keeper.start(QStringLiteral(KIV_EXECUTABLE), {ClipboardKeeper::option(ClipboardKeeper::Display::x11)});
        ASSERT_TRUE(keeper.waitForStarted(10000));
        keeper.write(ClipboardKeeper::encode(formats));
        keeper.closeWriteChannel();
        ASSERT_TRUE(waitUntil([&] { return keeper.canReadLine(); }, 10000)) << "the keeper never took the clipboard";
        ASSERT_EQ(keeper.readLine(), "ready\n");
        ASSERT_TRUE(ask("clipread").startsWith(QByteArray("kept text").toHex() + ' '));

        QProcess other;
        other.start(QStringLiteral(KIV_CLIPBOARD_OWNER), {manner});
        ASSERT_TRUE(waitUntil([&] { return other.canReadLine(); }, 10000));
        ASSERT_EQ(other.readLine().trimmed(), "ready");
        EXPECT_TRUE(waitUntil([&] { return keeper.state() == QProcess::NotRunning; }, 10000))
            << "the keeper went on without the clipboard";
        EXPECT_EQ(keeper.exitCode(), 0);
        EndToEnd::stopProcess(other);
        EndToEnd::stopProcess(keeper);
    }
}

// Each start of Kiv takes the clipboard over from the keeper the last one left, and that keeper
// ends: dictating and quitting again and again leaves one keeper. Through every paste and restore
// the clipboard goes from one owner straight to the next, never through none, which a keeper or
// a clipboard manager would take for the end.
TEST_F(KivProcess, DictatingAndQuittingAgainAndAgainLeavesOneKeeperAndTheClipboardNeverWithoutOwner)
{
    ASSERT_EQ(ask("clip"), "ok");
    const QByteArray clipboardBefore = ask("clipread");
    X11SelectionOwnerWatch watch;
    ASSERT_TRUE(watch.isAvailable());
    QList<unsigned long> owners;
    QObject::connect(&watch, &X11SelectionOwnerWatch::ownerChanged, [&](unsigned long owner) { owners << owner; });
    QList<qint64> keepers;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        auto kiv = startKivWithSettings();
        focusField();
        holdAndSpeak(*kiv, QStringLiteral("Control_R"));
        ASSERT_TRUE(waitUntil([&] { return fieldText().count(spoken) == round; }, 20000))
            << fieldText().toStdString() << "\n" << kiv->output().toStdString();
        ASSERT_TRUE(waitUntil([&] { return ask("clipread") == clipboardBefore; }, 20000)) << ask("clipread").constData();
        kiv->process().terminate();
        ASSERT_TRUE(kiv->waitForExit(15000));
        keepers << EndToEnd::clipboardKeeper(kiv->output());
        ASSERT_GT(keepers.last(), 0) << kiv->output().toStdString();
        EXPECT_EQ(ask("clipread"), clipboardBefore);
        for (qsizetype i = 0; i + 1 < keepers.size(); ++i)
            EXPECT_TRUE(waitUntil([&] { return EndToEnd::processGone(keepers[i]); }, 10000))
                << "the keeper of round " << i + 1 << " went on after Kiv took the clipboard from it";
    }
    // Every change up to the last keeper's taking has been seen.
    EXPECT_TRUE(waitUntil([&] { return !owners.isEmpty() && owners.last() == watch.owner(); }, 10000));
    EXPECT_FALSE(owners.contains(0UL)) << "the clipboard was without an owner on the way";
    for (qint64 keeper : keepers)
        EndToEnd::endLeftover(keeper);
}

// Where the desktop runs a clipboard manager, quitting Kiv hands the user's clipboard to it, as
// any application's ending does; no keeper of ours stays.
TEST_F(KivProcess, AClipboardManagerTakesTheUsersClipboardOverFromKiv)
{
    QProcess manager;
    manager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    manager.start(QStringLiteral(KIV_CLIPBOARD_OWNER), {QStringLiteral("manager")});
    ASSERT_TRUE(manager.waitForStarted(10000));
    ASSERT_TRUE(waitUntil([&] { return manager.canReadLine(); }, 10000)) << "the manager never started";
    ASSERT_EQ(manager.readLine().trimmed(), "ready");
    std::unique_ptr<Kiv> kiv;
    QByteArray clipboardBefore;
    ASSERT_NO_FATAL_FAILURE(dictateOverACopyAndQuit(kiv, clipboardBefore));
    EXPECT_TRUE(waitUntil([&] { return manager.canReadLine(); }, 20000)) << kiv->output().toStdString();
    EXPECT_TRUE(manager.readLine().startsWith("saved ")) << kiv->output().toStdString();
    EXPECT_EQ(EndToEnd::clipboardKeeper(kiv->output()), 0) << kiv->output().toStdString();
    EXPECT_EQ(ask("clipread"), clipboardBefore);
    EndToEnd::stopProcess(manager);
}

// The settings window of the running program, reached from the status window: every pane, with
// its controls.
TEST_F(KivProcess, TheSettingsWindowOffersEveryPane)
{
    withAssistiveTechnology = true;
    auto kiv = startKivWithSettings();
    AccessibleKiv ui(kiv->pid());
    openSettingsFromTheStatusWindow(*kiv);
    const QString title = QStringLiteral("Kiv Settings");
    ASSERT_TRUE(waitUntil([&] { return hasVisibleWindow(*kiv, title); }, 10000)) << kiv->output().toStdString();
    // Every pane is there, with its controls.
    for (const char* pane : {"Transcription", "Vocabulary", "Logs", "General"}) {
        const QString name = QString::fromLatin1(pane);
        ASSERT_TRUE(waitUntil([&] { return ui.press(name, ATSPI_ROLE_PUSH_BUTTON); }, 15000))
            << pane << ": " << ui.names().join(QLatin1Char('|')).toStdString();
        // The sidebar's row and the page's title.
        ASSERT_TRUE(waitUntil([&] { return ui.count(name) >= 2; }, 15000))
            << pane << ": " << ui.names().join(QLatin1Char('|')).toStdString();
    }
    ASSERT_TRUE(waitUntil([&] { return ui.has(QStringLiteral("Replay welcome & permissions guide")); }, 15000))
        << ui.names().join(QLatin1Char('|')).toStdString();
    // Each pane's own controls, as the running program builds them.
    const QStringList controls{QStringLiteral("Click to record"), QStringLiteral("Replay welcome & permissions guide")};
    for (const QString& control : controls)
        EXPECT_TRUE(ui.has(control)) << control.toStdString();
    // A window to a screen reader, not a filler; its box named by its row, not by what it holds.
    std::optional<AtspiRole> role;
    for (const AccessibleKiv::Window& window : ui.windows())
        if (window.own.name == title)
            role = window.own.role;
    EXPECT_TRUE(role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_DIALOG) << (role ? int(*role) : -1);
    EXPECT_TRUE(ui.has(QStringLiteral("While processing"), ATSPI_ROLE_COMBO_BOX))
        << ui.names().join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(ui.press(QStringLiteral("Transcription"), ATSPI_ROLE_PUSH_BUTTON));
    for (const QString& control : {QStringLiteral("Clean up transcriptions (on-device AI)"), QStringLiteral("Sound set"),
             QStringLiteral("Glance"), QStringLiteral("Preview")})
        EXPECT_TRUE(waitUntil([&] { return ui.has(control); }, 20000)) << control.toStdString();
}

// Settings > General > Mode set as a screen reader sets it, by the control's own action on the
// accessibility bus: exactly one mode shows as selected, it is saved, and the windows take it.
TEST_F(KivProcess, AScreenReaderSetsTheModeInSettings)
{
    withAssistiveTechnology = true;
    settings.insert(QStringLiteral("appearance"), QStringLiteral("dark"));
    auto kiv = startKivWithSettings();
    AccessibleKiv ui(kiv->pid());
    openSettingsFromTheStatusWindow(*kiv);
    ASSERT_TRUE(waitUntil([&] { return ui.press(QStringLiteral("General"), ATSPI_ROLE_PUSH_BUTTON); }, 15000))
        << ui.names().join(QLatin1Char('|')).toStdString();
    const QStringList modes{QStringLiteral("Auto"), QStringLiteral("Light"), QStringLiteral("Dark")};
    ASSERT_TRUE(waitUntil([&] { return ui.checked(QStringLiteral("Dark")) == true; }, 15000))
        << ui.names().join(QLatin1Char('|')).toStdString();
    const double darkWindow = settingsWindowLightness(*kiv);
    auto savedMode = [&] {
        QFile file(settingsPath());
        return file.open(QIODevice::ReadOnly)
            ? QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("appearance")).toString()
            : QString();
    };
    auto selected = [&] {
        QStringList on;
        for (const QString& mode : modes)
            if (ui.checked(mode) == true)
                on << mode;
        return on;
    };
    for (const QString& mode : {QStringLiteral("Light"), QStringLiteral("Auto"), QStringLiteral("Light")}) {
        ASSERT_TRUE(ui.press(mode)) << mode.toStdString() << ": " << ui.names().join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(waitUntil([&] { return savedMode() == mode.toLower(); }, 10000))
            << mode.toStdString() << " saved as " << savedMode().toStdString() << "\n" << kiv->output().toStdString();
        EXPECT_TRUE(waitUntil([&] { return selected() == QStringList{mode}; }, 10000))
            << mode.toStdString() << ": " << selected().join(QLatin1Char(',')).toStdString();
    }
    // Light is the mode now: the settings window shows it.
    double lightWindow = 0;
    EXPECT_TRUE(waitUntil([&] {
        lightWindow = settingsWindowLightness(*kiv);
        return lightWindow > darkWindow + 0.3;
    }, 10000)) << darkWindow << " then " << lightWindow;
}

// Cleanup switched on in the settings window of the running program: the next dictation goes
// through the language-model runtime, on a checkpoint whose greedy answer to any prompt is
// "Kiv works." while the speech model hears "um Kiv<tab>works" (each byte of its text names one
// step, so the words are parted by a space and a tab). Only the cleanup can make the one into the other.
TEST_F(KivProcess, CleanupSwitchedOnInSettingsCleansTheNextDictation)
{
    withAssistiveTechnology = true;
    const QString models = folder("data") + QStringLiteral("/Kiv/Models/openai_whisper-tiny.en");
    QDir(models).removeRecursively();
    ASSERT_TRUE(SpeakingCheckpoint::write(models, QByteArrayLiteral("um Kiv\tworks")));
    const QString cleanup = folder("cache") + QStringLiteral("/models/mlx-community/Qwen2.5-1.5B-Instruct-4bit");
    ASSERT_TRUE(QDir().mkpath(cleanup));
    const QString source = QStringLiteral(KIV_TESTS_DIR "/lm/fixtures/qwen2-speaking");
    for (const QString& f : QDir(source).entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(source + QLatin1Char('/') + f, cleanup + QLatin1Char('/') + f));

    auto kiv = startKivWithSettings();
    AccessibleKiv ui(kiv->pid());
    openSettingsFromTheStatusWindow(*kiv);
    ASSERT_TRUE(waitUntil([&] { return ui.press(QStringLiteral("Transcription"), ATSPI_ROLE_PUSH_BUTTON); }, 10000))
        << ui.names().join(QLatin1Char('|')).toStdString();
    const QString toggle = QStringLiteral("Clean up transcriptions (on-device AI)");
    ASSERT_TRUE(waitUntil([&] { return ui.press(toggle); }, 10000)) << ui.names().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(waitUntil(
        [&] {
            QFile file(settingsPath());
            return file.open(QIODevice::ReadOnly)
                && QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("cleanupTranscriptions")).toBool();
        },
        10000))
        << kiv->output().toStdString();
    // The settings window stays open; the field of the other program takes the keyboard.
    focusField();
    holdAndSpeak(*kiv, QStringLiteral("Control_R"));
    EXPECT_TRUE(waitUntil([&] { return fieldText() == QStringLiteral("Kiv works."); }, 60000))
        << fieldText().toStdString() << "\n" << kiv->output().toStdString();
}

// A desktop with a tray: a StatusNotifierWatcher on the session bus (python-dbusmock) with a host.
TEST_F(KivProcess, TheTrayIconOpensTheMenuBarWindow)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
    const QString watcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
    QProcess watcher;
    watcher.setProcessChannelMode(QProcess::MergedChannels);
    watcher.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"),
                                                          watcherName, QStringLiteral("/StatusNotifierWatcher"), watcherInterface});
    ASSERT_TRUE(watcher.waitForStarted(10000));
    ASSERT_TRUE(waitUntil([&] { return bus.interface()->isServiceRegistered(watcherName).value(); }, 20000))
        << watcher.readAll().constData();
    auto mock = [&](const QString& method, const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(watcherName, QStringLiteral("/StatusNotifierWatcher"),
            QStringLiteral("org.freedesktop.DBus.Mock"), method);
        message.setArguments(arguments);
        return bus.call(message, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
    };
    QVariantMap properties{{QStringLiteral("IsStatusNotifierHostRegistered"), true},
        {QStringLiteral("ProtocolVersion"), 0}, {QStringLiteral("RegisteredStatusNotifierItems"), QStringList()}};
    ASSERT_TRUE(mock(QStringLiteral("AddProperties"), {watcherInterface, properties}));
    ASSERT_TRUE(mock(QStringLiteral("AddMethod"), {watcherInterface, QStringLiteral("RegisterStatusNotifierItem"),
                                                      QStringLiteral("s"), QString(), QString()}));
    ASSERT_TRUE(mock(QStringLiteral("AddMethod"), {watcherInterface, QStringLiteral("RegisterStatusNotifierHost"),
                                                      QStringLiteral("s"), QString(), QString()}));

    auto kiv = startKivWithSettings();
    // The item registers under the name its tray connection has on the bus.
    auto registeredItem = [&]() -> QString {
        QDBusMessage message = QDBusMessage::createMethodCall(watcherName, QStringLiteral("/StatusNotifierWatcher"),
            QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"));
        message.setArguments({QStringLiteral("RegisterStatusNotifierItem")});
        const QDBusMessage reply = bus.call(message, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        QString name;
        const QDBusArgument rows = reply.arguments().constFirst().value<QDBusArgument>();
        rows.beginArray();
        while (!rows.atEnd()) {
            qulonglong stamp = 0;
            rows.beginStructure();
            rows >> stamp;
            rows.beginArray();
            while (!rows.atEnd()) {
                QDBusVariant value;
                rows >> value;
                name = value.variant().toString();
            }
            rows.endArray();
            rows.endStructure();
        }
        rows.endArray();
        return name;
    };
    QString item;
    EXPECT_TRUE(waitUntil(
        [&] {
            item = registeredItem();
            return !item.isEmpty();
        },
        10000))
        << kiv->output().toStdString();
    EXPECT_FALSE(kiv->output().contains(QStringLiteral("no tray icons")));
    ASSERT_FALSE(item.isEmpty());
    EXPECT_FALSE(hasVisibleWindow(*kiv));

    // A click on the icon.
    QDBusMessage activate = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
        QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
    activate.setArguments({20, 20});
    bus.call(activate, QDBus::NoBlock);
    EXPECT_TRUE(waitUntil([&] { return hasVisibleWindow(*kiv); }, 10000)) << kiv->output().toStdString();
    QDir().mkpath(QStringLiteral(KIV_TEST_ARTIFACTS));
    EXPECT_FALSE(EndToEnd::settledPicture([] {
        return EndToEnd::xScreenshot(QStringLiteral(KIV_TEST_ARTIFACTS "/kiv-menu-bar-window.png"));
    }).isNull()) << "the screen did not settle";
    // Its settings shortcut opens the settings window.
    EXPECT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+comma")}));
    EXPECT_TRUE(waitUntil([&] { return hasVisibleWindow(*kiv, QStringLiteral("Kiv Settings")); }, 10000))
        << kiv->output().toStdString();
    kiv->stop();
    watcher.terminate();
    watcher.waitForFinished(5000);
}

// A fresh profile: the first-run window, through its pages to the practice field, and a real
// dictation into that field of Kiv's own window.
TEST_F(KivProcess, AFirstLaunchWalksOnboardingToAWorkingDictation)
{
    settings = {{QStringLiteral("cleanupTranscriptions"), false}};
    withAssistiveTechnology = true;
    auto kiv = startKivWithSettings(false);
    AccessibleKiv ui(kiv->pid());
    const QString title = QStringLiteral("Welcome to Kiv");
    const QString next = QStringLiteral("Continue");
    ASSERT_TRUE(waitUntil([&] { return hasVisibleWindow(*kiv, title); }, 20000)) << kiv->output().toStdString();
    // A window to a screen reader, named by its title, not a filler.
    EXPECT_TRUE(waitUntil([&] {
        for (const AccessibleKiv::Window& window : ui.windows())
            if (window.own.name == title)
                return window.own.role == ATSPI_ROLE_FRAME;
        return false;
    }, 15000)) << ui.names().join(QLatin1Char('|')).toStdString();
    // Return on the guide's window once its Continue can be used; the page it opens shows other things.
    auto pressReturn = [&] {
        ASSERT_TRUE(waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 30000))
            << ui.names().join(QLatin1Char('|')).toStdString();
        const QStringList before = ui.names();
        ASSERT_TRUE(xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
            QString::number(kiv->pid()), QStringLiteral("--name"), title, QStringLiteral("windowfocus"),
            QStringLiteral("--sync"), QStringLiteral("key"), QStringLiteral("Return")}));
        ASSERT_TRUE(waitUntil([&] { return ui.names() != before; }, 15000))
            << "Return left the page as it was: " << before.join(QLatin1Char('|')).toStdString();
    };
    ASSERT_NO_FATAL_FAILURE(pressReturn());  // Welcome → permissions (granted on the test desktop)
    ASSERT_NO_FATAL_FAILURE(pressReturn());  // → the transcribe page, which warms the speech model
    // The page's warm-up loads the speech model; then it says so.
    ASSERT_TRUE(kiv->waitForLine(QStringLiteral("[KIV] ready to dictate"), 60000)) << kiv->output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return ui.has(QStringLiteral("Kiv is ready")); }, 30000))
        << ui.names().join(QLatin1Char('|')).toStdString();
    ASSERT_NO_FATAL_FAILURE(pressReturn());  // → the practice page, whose field takes the caret
    ASSERT_TRUE(waitUntil([&] { return ui.focused(QStringLiteral("Plain")); }, 15000))
        << ui.names().join(QLatin1Char('|')).toStdString();
    holdAndSpeak(*kiv, QStringLiteral("Control_R"));
    EXPECT_TRUE(waitUntil([&] { return kiv->output().contains(QStringLiteral("[KIV-PASTE] typed into Kiv's own field")); },
        20000))
        << kiv->output().toStdString();
    // The paste went to our own field, not to the helper's.
    EXPECT_NE(fieldText(), spoken);
    QFile log(folder("data") + QStringLiteral("/Kiv/transcription-log.json"));
    EXPECT_TRUE(waitUntil([&] { return log.exists(); }, 20000));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains(spoken.toUtf8()));
    EXPECT_EQ(kiv->process().state(), QProcess::Running);
}

TEST_F(KivProcess, AnUnreadableSettingsFileIsKeptAsideAndDefaultsUsed)
{
    writeSettings("{\"onboardingCompleted\": tru");
    auto kiv = startKiv(false);
    // Defaults: onboarding was never completed, so it opens.
    EXPECT_TRUE(waitUntil([&] { return hasVisibleWindow(*kiv, QStringLiteral("Welcome to Kiv")); }, 20000))
        << kiv->output().toStdString();
    const QStringList aside = QDir(folder("config") + QStringLiteral("/Kiv"))
                                  .entryList({QStringLiteral("defaults.json.unreadable-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile kept(folder("config") + QStringLiteral("/Kiv/") + aside.first());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{\"onboardingCompleted\": tru"));
    EXPECT_EQ(kiv->process().state(), QProcess::Running);
}

TEST_F(KivProcess, LosingTheDisplayEndsKivCleanly)
{
    // A display of its own, so that the test desktop stays.
    QProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                          QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                          QStringLiteral("1024x768x24")});
    ASSERT_TRUE(xvfb.waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return xvfb.canReadLine(); }, 10000));
    const QString display = QStringLiteral(":") + QString::fromLatin1(xvfb.readLine().trimmed());
    writeSettings(QJsonDocument(settings).toJson());
    QProcessEnvironment env = kivEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    Kiv kiv(env);
    ASSERT_TRUE(kiv.start());
    ASSERT_TRUE(kiv.waitForLine(QStringLiteral("[KIV] ready to dictate"), 60000)) << kiv.output().toStdString();
    xvfb.terminate();
    ASSERT_TRUE(xvfb.waitForFinished(5000));
    ASSERT_TRUE(kiv.waitForExit(15000)) << kiv.output().toStdString();
    // It ends at once with status 1 and says why: no signal, no core, no destructors run under
    // its threads still at work.
    EXPECT_EQ(kiv.process().exitStatus(), QProcess::NormalExit) << kiv.output().toStdString();
    EXPECT_EQ(kiv.process().exitCode(), 1) << kiv.output().toStdString();
    const QString output = kiv.output();
    EXPECT_TRUE(output.contains(QStringLiteral("[KIV] the X display went away; Kiv ends"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("Segmentation"))) << output.toStdString();
}

}  // namespace
