// Photographs the running kiv program as a user meets it, on the private test desktop
// (tools/with-test-services.sh): a first start without a speech model through every onboarding
// page, the status window, every settings pane, and the card during and after a dictation; in
// light and dark, without a compositing manager and with xcompmgr. Keys go in through XTest
// (xdotool), controls are pressed through the accessibility bus, sound through the pipe
// microphone, and each picture is the whole screen (import -window root). Then the first start in
// a sway session, where no key can be watched. Exits non-zero when a
// picture it meant to take is missing.
#include "AccessibleKiv.h"
#include "EndToEndSupport.h"
#include "SpeakingCheckpoint.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

using EndToEnd::AccessibleKiv;
using EndToEnd::Microphone;
using EndToEnd::waitUntil;

bool run(const QString& program, const QStringList& arguments, QByteArray* out = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(15000))
        return false;
    if (out)
        *out = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void pause(int milliseconds)
{
    waitUntil([] { return false; }, milliseconds);
}

// Where Kiv runs: the test X server; a Wayland session of the test desktop's sway (Kiv's windows
// on XWayland, for which the test X server stands in); that sway as Debian's stock sway is, without
// XWayland (Kiv's windows native there); the test desktop's mutter as GNOME with its 1.16 portal
// front end, which gives Kiv no way to type (Kiv's windows on XWayland).
enum class Desktop { x11, sway, swayNative, gnome };

// One profile of the program: its own folders, one kiv at a time.
class Session {
public:
    Session(const QString& appearance, Desktop desktop = Desktop::x11)
        : m_desktop(desktop)
    {
        for (const char* name : {"config/Kiv", "data", "cache", "runtime"}) {
            QDir().mkpath(folder(name));
        }
        QFile::setPermissions(folder("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile settings(folder("config/Kiv") + QStringLiteral("/defaults.json"));
        if (settings.open(QIODevice::WriteOnly))
            settings.write(QJsonDocument(QJsonObject{{QStringLiteral("appearance"), appearance}}).toJson());
    }
    ~Session() { stop(); }

    QString folder(const char* name) const { return m_home.path() + QLatin1Char('/') + QLatin1String(name); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), folder("config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), folder("data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), folder("cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder("runtime"));
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Nothing leaves the machine: the first start's download fails as it would offline.
        env.insert(QStringLiteral("KIV_MODEL_HOST"), QStringLiteral("http://127.0.0.1:1/models"));
        env.insert(QStringLiteral("KIV_HF_ENDPOINT"), QStringLiteral("http://127.0.0.1:1"));
        env.insert(QStringLiteral("HF_ENDPOINT"), QStringLiteral("http://127.0.0.1:1"));
        for (const char* name : {"KIV_TEST_KEEP_DISPLAY", "KIV_RESOURCES_DIR", "KIV_TEST_HOST"})
            env.remove(QLatin1String(name));
        // As with a screen reader running: the tool presses Kiv's controls on the accessibility bus.
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        if (m_desktop != Desktop::x11) {
            const bool gnome = m_desktop == Desktop::gnome;
            env.insert(QStringLiteral("WAYLAND_DISPLAY"),
                qEnvironmentVariable(gnome ? "KIV_TEST_MUTTER_SOCKET" : "KIV_TEST_SWAY_SOCKET"));
            env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));  // Kiv's own choice
            if (gnome)
                env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME"));
            else  // as sway sets it for what it starts
                env.insert(QStringLiteral("SWAYSOCK"), qEnvironmentVariable("KIV_TEST_SWAYSOCK"));
        }
        if (m_desktop == Desktop::swayNative)
            env.remove(QStringLiteral("DISPLAY"));
        return env;
    }

    bool start()
    {
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(environment());
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(QStringLiteral(KIV_EXECUTABLE), {});
        return m_process->waitForStarted(10000);
    }
    // A later start, as a user starts Kiv again: it hands over to the running one and ends.
    bool startAgain()
    {
        QProcess again;
        again.setProcessEnvironment(environment());
        again.start(QStringLiteral(KIV_EXECUTABLE), {});
        return again.waitForFinished(10000) && again.exitCode() == 0;
    }
    void stop()
    {
        if (!m_process || m_process->state() == QProcess::NotRunning)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(8000))
            m_process->kill();
        m_process->waitForFinished(2000);
    }
    qint64 pid() const { return m_process ? m_process->processId() : 0; }
    QString output()
    {
        if (m_process)
            m_output += m_process->readAll();
        return QString::fromUtf8(m_output);
    }
    bool waitForLine(const QString& fragment, int milliseconds)
    {
        return waitUntil([&] { return output().contains(fragment); }, milliseconds);
    }
    // This kiv's mapped windows whose title is exactly `name`. xdotool's --name is a pattern
    // that also lets through a window with an empty WM_NAME (the status popup), so each
    // window's own title is read back and compared.
    QStringList windows(const QString& name)
    {
        QByteArray out;
        if (!run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                               QString::number(pid()), QStringLiteral("--name"), name},
                &out))
            return {};
        QStringList matching;
        for (const QByteArray& id : out.split('\n')) {
            QByteArray title;
            if (!id.trimmed().isEmpty() && run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), QString::fromLatin1(id.trimmed())}, &title)
                && QString::fromUtf8(title).trimmed() == name)
                matching << QString::fromLatin1(id.trimmed());
        }
        return matching;
    }
    bool hasWindow(const QString& name) { return !windows(name).isEmpty(); }
    // Keys to the named window of this kiv.
    bool keyTo(const QString& window, const QString& key)
    {
        const QStringList ids = windows(window);
        return !ids.isEmpty()
            && run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), ids.first(), QStringLiteral("key"), key});
    }
    // Raised by hand, as a click on it would: no window manager stacks it.
    bool raise(const QString& window)
    {
        const QStringList ids = windows(window);
        return !ids.isEmpty() && run(QStringLiteral("xdotool"), {QStringLiteral("windowraise"), ids.first()});
    }

private:
    Desktop m_desktop = Desktop::x11;
    QTemporaryDir m_home;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
};

class Photographer {
public:
    explicit Photographer(QString out)
        : m_out(std::move(out))
    {
    }
    // The whole screen as it is now.
    void shot(const QString& name)
    {
        ++m_attempted;
        pause(700);  // painted, animations settled
        const QString path = m_out + QLatin1Char('/') + name + QStringLiteral(".png");
        QFile::remove(path);
        if (run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path}) && QFileInfo(path).size() > 0) {
            ++m_written;
            std::printf("  %s\n", qPrintable(name));
        } else {
            std::fprintf(stderr, "could not take %s\n", qPrintable(name));
        }
    }
    // A picture that could not be taken because the program did not get there.
    void missed(const QString& name, const QString& why)
    {
        ++m_attempted;
        std::fprintf(stderr, "missing %s: %s\n", qPrintable(name), qPrintable(why));
    }
    int attempted() const { return m_attempted; }
    int written() const { return m_written; }
    // A picture another tool takes: counted here, then reported written.
    Photographer& operator++()
    {
        ++m_attempted;
        return *this;
    }
    QString path(const QString& name) const { return m_out + QLatin1Char('/') + name + QStringLiteral(".png"); }
    void written(const QString& name)
    {
        ++m_written;
        std::printf("  %s\n", qPrintable(name));
    }

private:
    QString m_out;
    int m_attempted = 0;
    int m_written = 0;
};

// Starts kiv for a first start and photographs the welcome and permissions pages; false when
// the onboarding did not come up.
bool photographFirstPages(Photographer& camera, const QString& prefix, Session& session)
{
    const QString welcome = QStringLiteral("Welcome to Kiv");
    if (!session.start() || !waitUntil([&] { return session.hasWindow(welcome); }, 30000)) {
        camera.missed(prefix + QStringLiteral("-01-welcome"), QStringLiteral("no onboarding window"));
        return false;
    }
    camera.shot(prefix + QStringLiteral("-01-welcome"));
    session.keyTo(welcome, QStringLiteral("Return"));
    pause(800);
    camera.shot(prefix + QStringLiteral("-02-permissions"));
    return true;
}

// One pass: a fresh profile in one appearance, photographed from the first start to a dictation.
void photographRun(Photographer& camera, const QString& prefix, const QString& appearance)
{
    Session session(appearance);
    const QString welcome = QStringLiteral("Welcome to Kiv");
    if (!photographFirstPages(camera, prefix, session))
        return;
    AccessibleKiv ui(session.pid());
    session.keyTo(welcome, QStringLiteral("Return"));
    // No speech model: the page downloads it, which fails on this desktop (no network).
    if (waitUntil([&] { return ui.has(QStringLiteral("Retry")); }, 40000))
        camera.shot(prefix + QStringLiteral("-03-download-failed"));
    else
        camera.missed(prefix + QStringLiteral("-03-download-failed"), QStringLiteral("no failure shown"));

    // Retry, still offline: the page shows that it tries, then the result with its time.
    ui.press(QStringLiteral("Retry"));
    if (waitUntil([&] { return ui.has(QStringLiteral("Trying again…")); }, 5000))
        camera.shot(prefix + QStringLiteral("-03-retrying"));
    else
        camera.missed(prefix + QStringLiteral("-03-retrying"), QStringLiteral("no sign of trying"));
    if (waitUntil([&] { return ui.has(QStringLiteral("Retry")); }, 40000))
        camera.shot(prefix + QStringLiteral("-03-retried"));
    else
        camera.missed(prefix + QStringLiteral("-03-retried"), QStringLiteral("no failure shown after the retry"));

    // The model put in place by hand, as the failure page says: Kiv notices it without a Retry.
    SpeakingCheckpoint::write(session.folder("data") + QStringLiteral("/Kiv/Models/openai_whisper-tiny.en"), "Kiv works.");
    // The preparing screen stays up its minimum time, then the practice field shows.
    if (waitUntil([&] { return ui.has(QStringLiteral("Kiv is ready")); }, 60000)) {
        camera.shot(prefix + QStringLiteral("-04-ready"));
        session.keyTo(welcome, QStringLiteral("Return"));
        pause(1200);
        camera.shot(prefix + QStringLiteral("-04-practice"));
    } else {
        camera.missed(prefix + QStringLiteral("-04-practice"), QStringLiteral("the model did not load"));
    }

    // A dictation into the practice field.
    Microphone microphone;
    run(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QStringLiteral("Control_R")});
    pause(600);
    microphone.play(1.5);
    waitUntil([&] { return microphone.done(); });
    camera.shot(prefix + QStringLiteral("-05-card-listening"));
    run(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("Control_R")});
    waitUntil([&] { return session.output().contains(QStringLiteral("[KIV-PERF] release to paste")); }, 20000);
    camera.shot(prefix + QStringLiteral("-06-practice-done"));

    const char* pages[] = {"07-next", "08-sounds", "09-modes", "10-appearance", "11-login"};
    for (const char* page : pages) {
        if (!session.hasWindow(welcome))
            break;
        session.keyTo(welcome, QStringLiteral("Return"));
        pause(900);
        camera.shot(prefix + QLatin1Char('-') + QLatin1String(page));
    }
    // Done: without a tray the status window shows once.
    if (session.hasWindow(welcome)) {
        ui.press(QStringLiteral("Done"), ATSPI_ROLE_PUSH_BUTTON);
        if (!waitUntil([&] { return !session.hasWindow(welcome); }, 5000))
            session.keyTo(welcome, QStringLiteral("Return"));
        // Closing takes a while on a busy machine; the limit is generous.
        if (!waitUntil([&] { return !session.hasWindow(welcome); }, 20000))
            camera.missed(prefix + QStringLiteral("-12-done"), QStringLiteral("onboarding did not finish"));
        pause(1200);
    }
    camera.shot(prefix + QStringLiteral("-12-after-done"));

    // The settings window's panes, reached from the status window as a user would.
    // The status window is a popup, which Qt leaves off the accessibility tree: its settings
    // shortcut opens the settings window.
    for (int attempt = 0; attempt < 2 && (attempt == 0 || !session.hasWindow(QStringLiteral("Kiv Settings"))); ++attempt) {
        session.startAgain();
        pause(1000);
        run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+comma")});
        waitUntil([&] { return session.hasWindow(QStringLiteral("Kiv Settings")); }, 8000);
    }
    if (session.hasWindow(QStringLiteral("Kiv Settings"))) {
        session.raise(QStringLiteral("Kiv Settings"));
        for (const char* pane : {"General", "Transcription", "Vocabulary", "Logs"}) {
            waitUntil([&] { return ui.press(QString::fromLatin1(pane), ATSPI_ROLE_PUSH_BUTTON); }, 10000);
            camera.shot(prefix + QStringLiteral("-14-settings-") + QString::fromLatin1(pane).toLower());
        }
    } else {
        camera.missed(prefix + QStringLiteral("-14-settings"), QStringLiteral("no settings window"));
    }

    // The status window again, then a dictation into nothing focused: the card during and after.
    session.startAgain();
    pause(800);
    camera.shot(prefix + QStringLiteral("-15-status-window"));
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    run(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QStringLiteral("Control_R")});
    pause(600);
    microphone.play(1.5);
    waitUntil([&] { return microphone.done(); });
    camera.shot(prefix + QStringLiteral("-16-card-listening"));
    run(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("Control_R")});
    pause(300);
    camera.shot(prefix + QStringLiteral("-17-card-after"));
    session.stop();
}

// The first start in a Wayland session whose desktop offers Kiv no way to watch a key: the
// onboarding's permissions page shows how to bind the toggle command instead.
void photographWaylandFirstStart(Photographer& camera, const QString& appearance)
{
    const QString prefix = QStringLiteral("sway-") + appearance;
    Session session(appearance, Desktop::sway);
    photographFirstPages(camera, prefix, session);
    session.stop();
}

// GNOME where no app may type into another: the permissions page says so and lets the user on.
void photographGnomeFirstStart(Photographer& camera, const QString& appearance)
{
    const QString prefix = QStringLiteral("gnome-") + appearance;
    Session session(appearance, Desktop::gnome);
    photographFirstPages(camera, prefix, session);
    session.stop();
}

// Stock sway without XWayland, the speech model in place: the guide walked to its practice page
// through the accessibility bus, and a dictation into it with `kiv --toggle`; pictures from grim.
void photographSwayPractice(Photographer& camera, const QString& appearance)
{
    const QString name = QStringLiteral("sway-native-") + appearance + QStringLiteral("-practice-done");
    Session session(appearance, Desktop::swayNative);
    SpeakingCheckpoint::write(session.folder("data") + QStringLiteral("/Kiv/Models/openai_whisper-tiny.en"), "Kiv works.");
    if (!session.start()) {
        camera.missed(name, QStringLiteral("kiv did not start"));
        return;
    }
    AccessibleKiv ui(session.pid());
    const QString next = QStringLiteral("Continue");
    auto pressNext = [&] { return waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 30000) && ui.press(next, ATSPI_ROLE_PUSH_BUTTON); };
    if (!pressNext() || !waitUntil([&] { return ui.has(QStringLiteral("Permissions")); }, 10000) || !pressNext()) {
        camera.missed(name, QStringLiteral("the guide did not get past its permissions"));
        return;
    }
    auto grim = [&](const QString& picture) {
        ++camera;
        const QString path = camera.path(picture);
        QFile::remove(path);
        if (!EndToEnd::swayScreenshot(path).isNull())
            camera.written(picture);
        else
            std::fprintf(stderr, "could not take %s\n", qPrintable(picture));
    };
    // The speech model ready: the page as it offers Continue.
    if (!waitUntil([&] { return ui.has(QStringLiteral("Kiv is ready")) && ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 90000)) {
        camera.missed(name, QStringLiteral("the speech model never got ready"));
        return;
    }
    pause(600);
    grim(QStringLiteral("sway-native-") + appearance + QStringLiteral("-ready"));
    const bool practice = waitUntil([&] {
        if (ui.fieldText(QStringLiteral("Plain")))
            return true;
        if (ui.has(QStringLiteral("Kiv is ready")) && ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON))
            ui.press(next, ATSPI_ROLE_PUSH_BUTTON);
        return false;
    }, 90000);
    if (!practice) {
        camera.missed(name, QStringLiteral("no practice field"));
        return;
    }
    pause(1000);
    grim(QStringLiteral("sway-native-") + appearance + QStringLiteral("-practice"));
    auto toggle = [&] {
        QProcess command;
        command.setProcessEnvironment(session.environment());
        command.start(QStringLiteral(KIV_EXECUTABLE), {QStringLiteral("--toggle")});
        command.waitForFinished(20000);
    };
    Microphone microphone;
    toggle();
    pause(400);
    microphone.play(1.5);
    waitUntil([&] { return microphone.done(); });
    pause(300);
    toggle();
    waitUntil([&] { return ui.fieldText(QStringLiteral("Plain")).value_or(QString()) == QStringLiteral("Kiv works."); }, 30000);
    pause(1500);  // the card has gone
    grim(name);
    // The pages after the practice, each as the output shows it, with the footer in view.
    const std::pair<const char*, const char*> pages[] = {{"Four modes", "four-modes"}, {"Pick your sound", "sound"},
        {"Kiv reads the room", "modes"}, {"Make it yours", "appearance"}, {"Ready when you are", "login"}};
    for (const auto& [title, picture] : pages) {
        const QString shot = QStringLiteral("sway-native-%1-%2").arg(appearance, QLatin1String(picture));
        if (!pressNext() || !waitUntil([&] { return ui.has(QLatin1String(title)); }, 10000)) {
            camera.missed(shot, QStringLiteral("the guide did not reach it"));
            break;
        }
        pause(800);
        grim(shot);
    }
    session.stop();
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("KIV_TEST_MIC_FIFO")) {
        std::fprintf(stderr, "run inside tools/with-test-services.sh (needs its display and pipe microphone)\n");
        return 2;
    }
    // Options: --wayland-only (just the sway and GNOME pictures); after the folder, a name photographs
    // only the X11 runs whose name starts with it ("plain-light", "plain").
    QStringList arguments = app.arguments().mid(1);
    const bool waylandOnly = arguments.removeAll(QStringLiteral("--wayland-only")) > 0;
    const QString out = !arguments.isEmpty() ? arguments.first() : QStringLiteral("build/screenshots/app");
    const QString only = arguments.size() > 1 ? arguments.at(1) : QString();
    QDir().mkpath(out);
    Photographer camera(out);
    for (bool composited : {false, true}) {
        if (waylandOnly)
            break;
        std::unique_ptr<QProcess> compositor;
        if (composited) {
            if (QStandardPaths::findExecutable(QStringLiteral("xcompmgr")).isEmpty()) {
                camera.missed(QStringLiteral("composited"), QStringLiteral("xcompmgr is not installed"));
                continue;
            }
            compositor = std::make_unique<QProcess>();
            compositor->start(QStringLiteral("xcompmgr"), {});
            compositor->waitForStarted(5000);
            pause(500);
        }
        for (const char* appearance : {"light", "dark"}) {
            const QString prefix = QStringLiteral("%1-%2").arg(composited ? "xcompmgr" : "plain", appearance);
            if (!prefix.startsWith(only))
                continue;
            std::printf("%s\n", qPrintable(prefix));
            photographRun(camera, prefix, QString::fromLatin1(appearance));
        }
        if (compositor) {
            compositor->terminate();
            compositor->waitForFinished(3000);
        }
    }
    if (!only.isEmpty()) {
        // A chosen run only.
    } else if (!qEnvironmentVariableIsEmpty("KIV_TEST_SWAY_SOCKET")) {
        for (const char* appearance : {"light", "dark"}) {
            photographWaylandFirstStart(camera, QString::fromLatin1(appearance));
            photographSwayPractice(camera, QString::fromLatin1(appearance));
        }
    } else {
        camera.missed(QStringLiteral("sway"), QStringLiteral("the test desktop has no sway"));
    }
    if (!qEnvironmentVariableIsEmpty("KIV_TEST_MUTTER_SOCKET")) {
        for (const char* appearance : {"light", "dark"})
            photographGnomeFirstStart(camera, QString::fromLatin1(appearance));
    } else {
        camera.missed(QStringLiteral("gnome"), QStringLiteral("the test desktop has no mutter"));
    }
    std::printf("wrote %d of %d pictures of the running program to %s\n", camera.written(), camera.attempted(),
        qPrintable(out));
    return camera.written() > 0 && camera.written() == camera.attempted() ? 0 : 1;
}
