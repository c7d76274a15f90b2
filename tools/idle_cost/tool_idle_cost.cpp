// What the real kiv costs the processor while the user looks at it: CPU clock ticks of the kiv
// process (user and system time, as /proc counts them) over a span of each state, on the private
// test desktop (run it inside tools/with-test-services.sh). The states: the welcome guide's modes
// and "Make it yours" pages and Settings › General with its card preview, on X11 and on the test
// desktop's sway without XWayland; on X11 a held dictation too, on sway Kiv idle and the copy card
// waiting for the user.
//
//   kiv-idle-cost [--seconds S] [--kiv PROGRAM] [--perf FOLDER]
//
// --kiv measures another build of the program (for before-and-after figures); --perf records each
// span with `perf record -g` into FOLDER/span-N.data.
//
// Figures go to standard output, one line per state; progress and failures to standard error.
#include "AccessibleKiv.h"
#include "EndToEndSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

using EndToEnd::AccessibleKiv;
using EndToEnd::Microphone;
using EndToEnd::waitUntil;

QString kivProgram = QStringLiteral(KIV_EXECUTABLE);
int spanSeconds = 10;
QString perfFolder;  // where each span's `perf record` goes, when asked for
int spans = 0;

// utime + stime of a process, in clock ticks; -1 when it cannot be read.
long long cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The command name may hold spaces: fields are counted after its closing parenthesis.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return fields.at(11).toLongLong() + fields.at(12).toLongLong();
}

double loadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The ticks the process spends while `span` runs the event loop, printed with `what`.
void measureWhile(qint64 pid, const QString& what, const std::function<void()>& span)
{
    // Where the time goes, for a look with `perf report`: the span's samples of kiv's threads.
    QProcess perf;
    if (!perfFolder.isEmpty()) {
        perf.start(QStringLiteral("perf"), {QStringLiteral("record"), QStringLiteral("-g"), QStringLiteral("-p"), QString::number(pid),
                                                QStringLiteral("-o"), perfFolder + QStringLiteral("/span-%1.data").arg(++spans)});
        perf.waitForStarted(5000);
        waitUntil([] { return false; }, 500);
    }
    const long long before = cpuTicks(pid);
    QElapsedTimer clock;
    clock.start();
    span();
    const double seconds = clock.elapsed() / 1000.0;
    const long long after = cpuTicks(pid);
    if (perf.state() != QProcess::NotRunning) {
        perf.terminate();
        perf.waitForFinished(20000);
    }
    if (before < 0 || after < 0) {
        std::fprintf(stderr, "could not read the times of %s\n", qPrintable(what));
        return;
    }
    std::printf("%-62s %5lld ticks in %4.1f s (%ld a second), load %.1f\n", qPrintable(what), after - before, seconds,
        sysconf(_SC_CLK_TCK), loadAverage());
    std::fflush(stdout);
}

void measure(qint64 pid, const QString& what, int seconds)
{
    measureWhile(pid, what, [&] { waitUntil([] { return false; }, seconds * 1000); });
}

bool runQuietly(const QString& program, const QStringList& arguments, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

class Kiv {
public:
    explicit Kiv(bool guide)
    {
        EndToEnd::prepareReadyProfile(m_home.path(), "Kiv works.");
        if (guide)
            EndToEnd::writeSettings(m_home.path(), QJsonObject{{QStringLiteral("cleanupTranscriptions"), false}});
    }
    ~Kiv() { EndToEnd::stopProcess(m_process, 8000); }

    QProcessEnvironment environment(bool swayNative) const
    {
        QProcessEnvironment env = EndToEnd::kivProfileEnvironment(m_home.path());
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        if (swayNative) {
            env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_SWAY_SOCKET"));
            env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
            env.remove(QStringLiteral("DISPLAY"));
        }
        return env;
    }
    bool start(bool swayNative = false)
    {
        m_env = environment(swayNative);
        m_process.setProcessEnvironment(m_env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(kivProgram, {});
        return m_process.waitForStarted(10000);
    }
    bool command(const QString& option) { return runQuietly(kivProgram, {option}, m_env); }
    // Started again beside itself, as from the desktop's launcher: the running one opens its window.
    void startAgain() { runQuietly(kivProgram, {}, m_env); }
    qint64 pid() const { return m_process.processId(); }
    QString output()
    {
        m_log += m_process.readAll();
        return QString::fromUtf8(m_log);
    }
    bool waitForLine(const QString& line, int milliseconds) { return waitUntil([&] { return output().contains(line); }, milliseconds); }

private:
    QTemporaryDir m_home;
    QProcess m_process;
    QProcessEnvironment m_env;
    QByteArray m_log;
};

bool fail(Kiv& kiv, const char* what)
{
    std::fprintf(stderr, "%s\n%s\n", what, qPrintable(kiv.output()));
    return false;
}

// A dictation as a desktop shortcut drives it: `kiv --toggle`, the microphone speaking once it
// started, `kiv --toggle` again.
bool toggleDictation(Kiv& kiv, Microphone& microphone)
{
    const QString started = QStringLiteral("[KIV] command --toggle: started");
    const QString stopped = QStringLiteral("[KIV] command --toggle: stopped");
    const qsizetype startsBefore = kiv.output().count(started);
    const qsizetype stopsBefore = kiv.output().count(stopped);
    if (!kiv.command(QStringLiteral("--toggle")) || !waitUntil([&] { return kiv.output().count(started) > startsBefore; }, 20000))
        return fail(kiv, "the dictation did not start");
    if (!microphone.say())
        std::fprintf(stderr, "the microphone: %s\n", qPrintable(microphone.problem()));
    if (!kiv.command(QStringLiteral("--toggle")) || !waitUntil([&] { return kiv.output().count(stopped) > stopsBefore; }, 30000))
        return fail(kiv, "the dictation did not stop");
    return true;
}

// The guide from its first page to its end, measured on the pages that move, then Settings ›
// General. `desktop` heads the figures; `dictate` puts the practice dictation into the field.
bool measureGuide(Kiv& kiv, const QString& desktop, const std::function<bool(AccessibleKiv&)>& dictate)
{
    AccessibleKiv ui(kiv.pid());
    const QString next = QStringLiteral("Continue");
    auto pressNext = [&] {
        return waitUntil([&] { return ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON); }, 60000) && ui.press(next, ATSPI_ROLE_PUSH_BUTTON);
    };
    if (!waitUntil([&] { return ui.has(QStringLiteral("Welcome to Kiv")); }, 60000) || !pressNext())
        return fail(kiv, "no welcome page");
    if (!waitUntil([&] { return ui.has(QStringLiteral("Permissions")); }, 20000) || !pressNext())
        return fail(kiv, "no permissions page");
    const bool practice = waitUntil([&] {
        if (ui.fieldText(QStringLiteral("Plain")))
            return true;
        if (ui.has(QStringLiteral("Kiv is ready")) && ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON))
            ui.press(next, ATSPI_ROLE_PUSH_BUTTON);
        return false;
    }, 90000);
    if (!practice)
        return fail(kiv, "no practice page");
    if (!dictate(ui))
        return false;
    if (!waitUntil([&] { return ui.fieldText(QStringLiteral("Plain")).value_or(QString()).contains(QStringLiteral("Kiv works")); }, 60000))
        return fail(kiv, "the practice dictation did not arrive");

    // On through the pages; the modes and "Make it yours" pages are measured.
    const std::pair<QString, QString> measured[] = {
        {QStringLiteral("Four modes"), QStringLiteral("the guide's modes page")},
        {QStringLiteral("Make it yours"), QStringLiteral("the guide's \"Make it yours\" page (card preview)")},
    };
    // Continue pressed page after page until `arrived` says the guide is where it should be.
    auto walkUntil = [&](const std::function<bool()>& arrived) {
        return waitUntil([&] {
            if (arrived())
                return true;
            if (ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON))
                ui.press(next, ATSPI_ROLE_PUSH_BUTTON);
            waitUntil([] { return false; }, 300);
            return false;
        }, 60000);
    };
    for (const auto& [heading, what] : measured) {
        if (!walkUntil([&] { return ui.has(heading); }))
            return fail(kiv, "a page of the guide did not come");
        waitUntil([] { return false; }, 1000);  // its entrance animations over
        measure(kiv.pid(), desktop + QStringLiteral(": ") + what, spanSeconds);
    }
    // The guide finished, then Settings › General through the status window, which starting kiv
    // again opens where no tray shows it already.
    walkUntil([&] { return ui.press(QStringLiteral("Done"), ATSPI_ROLE_PUSH_BUTTON); });
    const bool settings = waitUntil([&] {
        if (ui.press(QStringLiteral("General"), ATSPI_ROLE_PUSH_BUTTON))
            return true;
        if (!ui.enabled(QStringLiteral("Settings..."), ATSPI_ROLE_PUSH_BUTTON))
            kiv.startAgain();
        if (waitUntil([&] { return ui.enabled(QStringLiteral("Settings..."), ATSPI_ROLE_PUSH_BUTTON); }, 5000))
            ui.press(QStringLiteral("Settings..."), ATSPI_ROLE_PUSH_BUTTON);
        return waitUntil([&] { return ui.press(QStringLiteral("General"), ATSPI_ROLE_PUSH_BUTTON); }, 5000);
    }, 60000);
    if (!settings)
        return fail(kiv, "no settings window");
    waitUntil([] { return false; }, 1000);
    measure(kiv.pid(), desktop + QStringLiteral(": Settings › General (card preview in view)"), spanSeconds);
    return true;
}

// On X11 the practice page idle and a held dictation into it are measured too.
bool measureX11(Microphone& microphone)
{
    Kiv kiv(true);
    if (!kiv.start())
        return fail(kiv, "kiv did not start");
    return measureGuide(kiv, QStringLiteral("X11"), [&](AccessibleKiv& ui) {
        measure(kiv.pid(), QStringLiteral("X11: the guide's practice page, idle"), spanSeconds);
        // A held dictation into the practice field: Right Ctrl down through XTest, the microphone
        // speaking for five seconds, then released, until the text is in the field.
        bool arrived = false;
        measureWhile(kiv.pid(), QStringLiteral("X11: a held dictation (5 s held, speaking, until pasted)"), [&] {
            runQuietly(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QStringLiteral("Control_R")});
            // Held past the tap limit before the first words, as a user holds it.
            kiv.waitForLine(QStringLiteral("[KIV-AUDIO] engine start"), 10000);
            waitUntil([] { return false; }, 600);
            microphone.play(EndToEnd::speechLikeSound(5), true);
            if (!microphone.waitUntilHeard())
                std::fprintf(stderr, "the microphone: %s\n", qPrintable(microphone.problem()));
            runQuietly(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("Control_R")});
            arrived = waitUntil([&] { return ui.fieldText(QStringLiteral("Plain")).value_or(QString()).contains(QStringLiteral("Kiv works")); }, 60000);
        });
        return arrived || fail(kiv, "the practice dictation did not arrive");
    });
}

// Stock sway without XWayland: the guide (its practice dictation through `kiv --toggle`, into the
// field that holds the caret), then in another run Kiv idle and the copy card of a dictation with
// no field focused.
bool measureSway(Microphone& microphone)
{
    bool guided = false;
    {
        Kiv kiv(true);
        if (!kiv.start(true))
            return fail(kiv, "kiv did not start on sway");
        guided = measureGuide(kiv, QStringLiteral("sway"), [&](AccessibleKiv& ui) {
            if (!waitUntil([&] { return ui.focused(QStringLiteral("Plain")); }, 15000))
                return fail(kiv, "the practice field did not take the caret");
            return toggleDictation(kiv, microphone);
        });
    }
    Kiv kiv(false);
    if (!kiv.start(true))
        return fail(kiv, "kiv did not start on sway");
    if (!kiv.waitForLine(QStringLiteral("[KIV] ready to dictate"), 60000))
        return fail(kiv, "kiv was not ready on sway");
    waitUntil([] { return false; }, 1000);
    measure(kiv.pid(), QStringLiteral("sway: nothing shown"), spanSeconds);
    if (!toggleDictation(kiv, microphone))
        return false;
    waitUntil([] { return false; }, 1500);  // recognised, the card faded in
    measure(kiv.pid(), QStringLiteral("sway: the copy card waiting for Copy or Dismiss"), spanSeconds);
    return guided;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("KIV_TEST_MIC_FIFO")) {
        std::fprintf(stderr, "run inside tools/with-test-services.sh (needs its display and pipe microphone)\n");
        return 2;
    }
    const QStringList arguments = app.arguments();
    for (int i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QStringLiteral("--seconds"))
            spanSeconds = qMax(2, arguments.at(i + 1).toInt());
        else if (arguments.at(i) == QStringLiteral("--kiv"))
            kivProgram = arguments.at(i + 1);
        else if (arguments.at(i) == QStringLiteral("--perf"))
            perfFolder = arguments.at(i + 1);
    }
    Microphone microphone;
    bool ok = measureX11(microphone);
    if (!qEnvironmentVariableIsEmpty("KIV_TEST_SWAY_SOCKET"))
        ok = measureSway(microphone) && ok;
    else
        std::fprintf(stderr, "the test desktop has no sway\n");
    return ok ? 0 : 1;
}
