// The wait a user feels after a dictation: the real kiv program on the private test desktop
// (run it inside tools/with-test-services.sh), Right Ctrl pressed and released through XTest,
// a recording played into the pipe microphone while the key is held, and the time from the
// key's release to the accessibility bus's text-changed event of the field the text lands in (a
// Qt line edit in another process). The speech model has the published tiny.en widths and depths;
// its decoder says "Kiv works." whatever it hears (the speaking test checkpoint), so every round
// decodes the same 14 steps. The app takes one thread per core it may run on, so the process is
// pinned to 1, 4 and 8 cores in turn (taskset).
//
//   kiv-release-to-paste [--rounds N] [--seconds S] [--cores 1,4,8] [--kiv PROGRAM]
//   kiv-release-to-paste --memory N [--seconds S] [--kiv PROGRAM]
//
// --kiv runs another build of the program (a copy kept beside the built one, so it finds the same
// resources) for before-and-after comparisons.
//
// --memory N is a working day instead: N dictations on every core, each over a fresh copy of
// three formats (text, an image and a large binary item, from tests/helpers/ClipboardOwner.cpp)
// that Kiv reads aside and puts back, with kiv's resident memory printed after the first round
// and every 25th.
//
// Figures go to standard output, progress and kiv's own output on failure to standard error.
#include "EndToEndSupport.h"
#include "SpeakingCheckpoint.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using EndToEnd::Microphone;

const QByteArray kSpoken = "Kiv works.";

// Runs the event loop (Qt's, which also serves the accessibility bus's GLib sources) until the
// condition holds or the limit passes; wakes for every event, so a callback's clock is prompt.
bool waitFor(const std::function<bool()>& condition, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    QTimer tick;
    tick.start(20);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void pause(int milliseconds)
{
    waitFor([] { return false; }, milliseconds);
}

// Text inserted into a field of the target process, stamped when the bus delivered it.
struct Insertions {
    qint64 pid = 0;
    int count = 0;
    Clock::time_point last;
};
Insertions insertions;

void onTextChanged(AtspiEvent* event, void*)
{
    if (event->source && atspi_accessible_get_process_id(event->source, nullptr) == guint(insertions.pid)) {
        insertions.last = Clock::now();
        ++insertions.count;
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// A resident set size in KiB, from /proc; 0 when the process is gone.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// Another program's copy on the X11 clipboard, made anew before each dictation of a working day.
class RichCopy {
public:
    ~RichCopy() { end(); }
    bool make()
    {
        end();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(KIV_CLIPBOARD_OWNER), {QStringLiteral("serve"), QStringLiteral("1048576")});
        return m_process.waitForStarted(10000)
            && waitFor([&] { return m_process.canReadLine(); }, 10000) && m_process.readLine().trimmed() == "ready";
    }

private:
    void end()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QProcess m_process;
};

bool run(const QString& program, const QStringList& arguments, QByteArray* out = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        return false;
    if (out)
        *out = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The window with the field, answering one line per command (tests/helpers/DictationTarget.cpp).
class Target {
public:
    bool start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(KIV_DICTATION_TARGET), {});
        return m_process.waitForStarted(10000) && readLine() == "ready";
    }
    ~Target()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }
    QByteArray ask(const QByteArray& line)
    {
        m_process.write(line + '\n');
        return readLine();
    }
    QString text()
    {
        const QByteArray hex = ask("read line");
        return hex == "-" ? QString() : QString::fromUtf8(QByteArray::fromHex(hex));
    }
    qint64 pid() const { return m_process.processId(); }

private:
    QByteArray readLine()
    {
        if (!waitFor([&] { return m_process.canReadLine(); }, 10000))
            return QByteArray();
        return m_process.readLine().trimmed();
    }
    QProcess m_process;
};

// One kiv, pinned to the first `cores` processors, with its own profile.
class Kiv {
public:
    Kiv(const QString& program, const QString& home, int cores)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"config", "data", "cache", "runtime"})
            env.insert(QStringLiteral("XDG_%1_HOME").arg(QString::fromLatin1(name).toUpper()),
                       home + QLatin1Char('/') + QLatin1String(name));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
        env.remove(QStringLiteral("XDG_RUNTIME_HOME"));
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Nothing may leave the machine.
        env.insert(QStringLiteral("KIV_MODEL_HOST"), QStringLiteral("http://127.0.0.1:1/models"));
        env.insert(QStringLiteral("HF_ENDPOINT"), QStringLiteral("http://127.0.0.1:1"));
        for (const char* name : {"KIV_TEST_KEEP_DISPLAY", "KIV_RESOURCES_DIR", "KIV_TEST_HOST"})
            env.remove(QLatin1String(name));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] { m_output += m_process.readAll(); });
        m_process.start(QStringLiteral("taskset"),
                        {QStringLiteral("-c"), QStringLiteral("0-%1").arg(cores - 1), program});
    }
    ~Kiv()
    {
        m_process.terminate();
        if (!waitFor([this] { return m_process.state() == QProcess::NotRunning; }, 10000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    bool waitForLine(const QString& fragment, int milliseconds)
    {
        return waitFor([&] { return output().contains(fragment); }, milliseconds);
    }
    QString output()
    {
        m_output += m_process.readAll();
        return QString::fromUtf8(m_output);
    }
    qint64 pid() const { return m_process.processId(); }
    bool hasVisibleWindow()
    {
        QByteArray out;
        return run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                               QStringLiteral("--pid"), QString::number(m_process.processId())},
                   &out)
               && !out.trimmed().isEmpty();
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

struct Figures {
    std::optional<double> first;
    std::vector<double> rounds;
    std::vector<double> reported;     // the app's own "[KIV-PERF] release to paste" figures
    std::vector<double> recognition;  // the app's own recognition times
    double load = 0.0;                // the one-minute load average after the rounds
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The app's own figures in its output, in order, in milliseconds: "release to paste 123 ms", or
// the recognition's part, "stt=0.12s".
std::vector<double> reportedFigures(const QString& output, bool recognition = false)
{
    std::vector<double> out;
    static const QRegularExpression paste(QStringLiteral("release to paste ([0-9.]+) ms"));
    static const QRegularExpression stt(QStringLiteral(" stt=([0-9.]+)s"));
    for (const QRegularExpressionMatch& m : (recognition ? stt : paste).globalMatch(output))
        out.push_back(m.captured(1).toDouble() * (recognition ? 1000.0 : 1.0));
    return out;
}

// The median of the figures after the first; "-" when there are none.
QString laterMedian(const std::vector<double>& figures)
{
    if (figures.size() < 2)
        return QStringLiteral("-");
    return QString::number(median(std::vector<double>(figures.begin() + 1, figures.end())), 'f', 0);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 5;
    double seconds = 5.0;
    QList<int> coreCounts{1, 4, 8};
    QString program = QStringLiteral(KIV_EXECUTABLE);
    int memoryRounds = 0;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--rounds"))
            rounds = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--seconds"))
            seconds = std::max(0.5, args[i + 1].toDouble());
        else if (args[i] == QLatin1String("--kiv"))
            program = args[i + 1];
        else if (args[i] == QLatin1String("--memory"))
            memoryRounds = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--cores")) {
            coreCounts.clear();
            for (const QString& n : args[i + 1].split(QLatin1Char(',')))
                if (n.toInt() > 0)
                    coreCounts << n.toInt();
        }
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("KIV_TEST_MIC_FIFO")) {
        std::fprintf(stderr, "kiv-release-to-paste: run it inside tools/with-test-services.sh\n");
        return 2;
    }
    const int available = QThread::idealThreadCount();
    if (memoryRounds > 0) {
        rounds = memoryRounds - 1;
        coreCounts = {available};
    }

    QTemporaryDir home;
    for (const char* name : {"config", "data", "cache", "runtime"}) {
        const QString folder = home.path() + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    if (!SpeakingCheckpoint::write(home.path() + QStringLiteral("/data/Kiv/Models/openai_whisper-tiny.en"), kSpoken,
                                   SpeakingCheckpoint::Shape{384, 1536, 4, 4, 6})) {
        std::fprintf(stderr, "kiv-release-to-paste: cannot write the speech model\n");
        return 1;
    }
    QDir().mkpath(home.path() + QStringLiteral("/config/Kiv"));
    QFile settings(home.path() + QStringLiteral("/config/Kiv/defaults.json"));
    if (!settings.open(QIODevice::WriteOnly)
        || settings.write(QJsonDocument(QJsonObject{{QStringLiteral("onboardingCompleted"), true},
                                                    {QStringLiteral("cleanupTranscriptions"), false}})
                              .toJson())
               < 0)
        return 1;
    settings.close();

    // The listener is registered before the field's program starts, which then sends the events.
    atspi_init();
    AtspiEventListener* listener = atspi_event_listener_new(onTextChanged, nullptr, nullptr);
    GError* error = nullptr;
    if (!atspi_event_listener_register(listener, "object:text-changed:insert", &error)) {
        std::fprintf(stderr, "kiv-release-to-paste: no accessibility events: %s\n", error ? error->message : "?");
        return 1;
    }
    Target target;
    if (!target.start()) {
        std::fprintf(stderr, "kiv-release-to-paste: the target window did not start\n");
        return 1;
    }
    insertions.pid = target.pid();

    Display* display = XOpenDisplay(nullptr);
    int eventBase, errorBase, major, minor;
    if (!display || !XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        std::fprintf(stderr, "kiv-release-to-paste: no XTest on the display\n");
        return 1;
    }
    const KeyCode rightCtrl = XKeysymToKeycode(display, XK_Control_R);

    std::vector<std::pair<int, Figures>> all;
    for (int cores : coreCounts) {
        if (cores > available) {
            std::fprintf(stderr, "kiv-release-to-paste: %d cores asked, %d available; skipped\n", cores, available);
            continue;
        }
        std::fprintf(stderr, "kiv-release-to-paste: kiv on %d cores\n", cores);
        Kiv kiv(program, home.path(), cores);
        if (!kiv.waitForLine(QStringLiteral("[KIV] ready to dictate"), 120000)) {
            std::fprintf(stderr, "kiv did not get ready:\n%s\n", qPrintable(kiv.output()));
            return 1;
        }
        if (target.ask("focus line") != "ok") {
            std::fprintf(stderr, "kiv-release-to-paste: the field did not take the focus\n");
            return 1;
        }
        Figures figures;
        Microphone microphone;
        RichCopy copy;
        std::vector<std::pair<int, qint64>> resident;  // after the round of that number (from 1)
        // The first round after the start, then the timed ones.
        for (int round = 0; round <= rounds; ++round) {
            if (memoryRounds > 0 && !copy.make()) {
                std::fprintf(stderr, "kiv-release-to-paste: the clipboard owner did not start\n");
                return 1;
            }
            XTestFakeKeyEvent(display, rightCtrl, True, CurrentTime);
            XSync(display, False);
            if (!waitFor([&] { return kiv.hasVisibleWindow(); }, 10000)) {
                std::fprintf(stderr, "kiv showed no card:\n%s\n", qPrintable(kiv.output()));
                return 1;
            }
            microphone.play(seconds);
            waitFor([&] { return microphone.done(); }, int(seconds * 1000) + 30000);
            pause(300);  // the last buffers reach the capture
            const int before = insertions.count;
            const QString textBefore = target.text();
            const Clock::time_point released = Clock::now();
            XTestFakeKeyEvent(display, rightCtrl, False, CurrentTime);
            XSync(display, False);
            if (!waitFor([&] { return insertions.count > before; }, 60000)) {
                std::fprintf(stderr, "no text arrived in the field:\n%s\n", qPrintable(kiv.output()));
                return 1;
            }
            const double ms = std::chrono::duration<double, std::milli>(insertions.last - released).count();
            // The card goes and the field holds the words before the next round.
            waitFor([&] { return target.text().size() >= textBefore.size() + kSpoken.size(); }, 10000);
            waitFor([&] { return !kiv.hasVisibleWindow(); }, 10000);
            if (!target.text().endsWith(QString::fromLatin1(kSpoken))) {
                std::fprintf(stderr, "the field holds %s\n", qPrintable(target.text()));
                return 1;
            }
            if (round == 0)
                figures.first = ms;
            else
                figures.rounds.push_back(ms);
            std::fprintf(stderr, "  round %d: %.0f ms\n", round, ms);
            pause(500);
            if (memoryRounds > 0 && (round == 0 || (round + 1) % 25 == 0 || round == rounds)) {
                // The restore and the correction watch settle first.
                pause(2000);
                resident.emplace_back(round + 1, residentKiB(kiv.pid()));
                std::printf("after dictation %3d: kiv resident %.1f MB\n", round + 1, resident.back().second / 1024.0);
                std::fflush(stdout);
            }
        }
        if (memoryRounds > 0) {
            double load[3] = {};
            getloadavg(load, 3);
            std::printf("%d dictations over a copy of text, image/png and 1 MiB of application/x-large; "
                        "resident %.1f MB after the first, %.1f MB after the last; load average %.2f\n",
                        memoryRounds, resident.front().second / 1024.0, resident.back().second / 1024.0, load[0]);
            return 0;
        }
        figures.reported = reportedFigures(kiv.output());
        figures.recognition = reportedFigures(kiv.output(), true);
        double load[3] = {};
        getloadavg(load, 3);
        figures.load = load[0];
        all.emplace_back(cores, figures);
    }
    XCloseDisplay(display);
    atspi_event_listener_deregister(listener, "object:text-changed:insert", nullptr);

    double load[3] = {};
    getloadavg(load, 3);
    std::printf("Key release (XTest) to text-changed in the target field (AT-SPI), %.1f s recording, tiny.en shape, "
                "%d rounds after a first one; load average %.2f %.2f %.2f\n",
                seconds, rounds, load[0], load[1], load[2]);
    std::printf("%6s %10s %10s %18s %14s %18s %6s\n", "cores", "first ms", "median ms", "range ms", "app's median",
                "its recognition", "load");
    for (const auto& [cores, f] : all) {
        const auto [lo, hi] = std::minmax_element(f.rounds.begin(), f.rounds.end());
        std::printf("%6d %10.0f %10.0f %8.0f - %-7.0f %14s %18s %6.2f\n", cores, f.first.value_or(0), median(f.rounds),
                    *lo, *hi, qPrintable(laterMedian(f.reported)), qPrintable(laterMedian(f.recognition)), f.load);
    }
    return 0;
}
