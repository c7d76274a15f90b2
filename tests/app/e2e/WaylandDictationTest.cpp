// The real kiv program in a Wayland session of the headless sway (tools/with-test-services.sh):
// a dictation started and ended with `kiv --toggle`, pasted through the compositor's virtual
// keyboard into a native Wayland Qt field of another process, with the user's clipboard (a text
// and an image of a third application) read and given back through data control after the field
// took the paste; and the same into a GTK 3 entry drawn natively there.
#include "EndToEndSupport.h"
#include "SpeakingCheckpoint.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

using EndToEnd::Microphone;
using EndToEnd::swayClipboard;
using EndToEnd::waitUntil;

const QString spoken = QStringLiteral("Kiv works.");

// Another program, talked to line by line while our event loop runs.
class Program {
public:
    Program(const QString& path, const QStringList& arguments, const QProcessEnvironment& environment,
        QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(channels);
        m_process.start(path, arguments);
        m_started = m_process.waitForStarted(10000);
    }
    ~Program()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!waitUntil([this] { return m_process.state() == QProcess::NotRunning; }, 5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    bool started() const { return m_started; }
    qint64 pid() const { return m_process.processId(); }
    QByteArray line()
    {
        if (!waitUntil([&] { return m_process.canReadLine(); }, 10000))
            return QByteArray();
        return m_process.readLine().trimmed();
    }
    QByteArray ask(const QByteArray& command)
    {
        m_process.write(command + '\n');
        return line();
    }
    // Everything it printed so far (a program started with merged channels).
    QString output()
    {
        m_output += m_process.readAll();
        return QString::fromUtf8(m_output);
    }
    bool waitForOutput(const QString& fragment, int milliseconds = 30000)
    {
        return waitUntil([&] { return output().contains(fragment); }, milliseconds);
    }

private:
    QProcess m_process;
    QByteArray m_output;
    bool m_started = false;
};

class KivOnSway : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KIV_TEST_SWAY_SOCKET") || qEnvironmentVariableIsEmpty("KIV_TEST_MIC_FIFO"))
            GTEST_SKIP() << "needs the private test desktop";
        ASSERT_TRUE(EndToEnd::prepareReadyProfile(home.path(), spoken.toLatin1()));
    }

    QString folder(const char* name) const { return home.path() + QLatin1Char('/') + QLatin1String(name); }

    // A client of the headless sway, drawing natively there.
    static QProcessEnvironment swayClient()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_SWAY_SOCKET"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        env.remove(QStringLiteral("KIV_TEST_KEEP_DISPLAY"));
        return env;
    }

    // Kiv as a user of that Wayland session starts it; its windows stay on the test X server, out
    // of the way of the compositor's focus, and its card goes to sway's overlay layer.
    QProcessEnvironment kivEnvironment() const
    {
        QProcessEnvironment env = EndToEnd::kivProfileEnvironment(home.path());
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_SWAY_SOCKET"));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        return env;
    }

    bool toggle()
    {
        QProcess command;
        command.setProcessEnvironment(kivEnvironment());
        command.start(QStringLiteral(KIV_EXECUTABLE), {QStringLiteral("--toggle")});
        if (!command.waitForStarted(10000)
            || !waitUntil([&] { return command.state() == QProcess::NotRunning; }, 10000))
            return false;
        return command.exitStatus() == QProcess::NormalExit && command.exitCode() == 0;
    }


    // A dictation as a desktop shortcut drives it: toggle, speak, toggle.
    void dictate(Program& kiv)
    {
        ASSERT_TRUE(toggle()) << kiv.output().toStdString();
        ASSERT_TRUE(waitUntil([&] { return kiv.output().count(QStringLiteral("[KIV] command --toggle: started")) > starts; },
            10000))
            << kiv.output().toStdString();
        ++starts;
        microphone.play(1.5);
        ASSERT_TRUE(waitUntil([&] { return microphone.done(); }));
        waitUntil([] { return false; }, 300);  // the last buffers reach the capture
        ASSERT_TRUE(toggle()) << kiv.output().toStdString();
    }

    QImage screenshot() const { return EndToEnd::swayScreenshot(home.filePath(QStringLiteral("output.png"))); }

    // Whether the card is on the output: the bottom of the screen, where the card sits on the
    // compositor's overlay layer, differs from the picture taken while it was down. The target's
    // fields and their caret are at the top.
    bool cardShown(const QImage& without) const
    {
        const QImage now = screenshot();
        if (now.isNull() || now.size() != without.size())
            return false;
        return !EndToEnd::changedBox(without, now, QRect(0, now.height() - 260, now.width(), 260)).isEmpty();
    }

    QTemporaryDir home;
    Microphone microphone;
    int starts = 0;
};

TEST_F(KivOnSway, ToggleDictatesIntoANativeWaylandField)
{
    // The user's clipboard: a text and an image of another application.
    Program owner(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER), {QStringLiteral("serve"), QStringLiteral("0")},
        swayClient());
    ASSERT_TRUE(owner.started());
    ASSERT_EQ(owner.line(), "ready");

    Program kiv(QStringLiteral(KIV_EXECUTABLE), {}, kivEnvironment(), QProcess::MergedChannels);
    ASSERT_TRUE(kiv.started());
    ASSERT_TRUE(kiv.waitForOutput(QStringLiteral("[KIV] ready to dictate"), 60000)) << kiv.output().toStdString();
    EXPECT_TRUE(kiv.output().contains(QStringLiteral("[KIV-KEYS] paste and delete through the compositor's virtual keyboard")))
        << kiv.output().toStdString();
    EXPECT_TRUE(kiv.output().contains(QStringLiteral("[KIV-PASTE] clipboard through the compositor's data control")));

    // Started after Kiv: its virtual keyboard is the seat's keyboard that gives the window focus.
    Program target(QStringLiteral(KIV_DICTATION_TARGET), {}, swayClient());
    ASSERT_TRUE(target.started());
    ASSERT_EQ(target.line(), "ready");
    ASSERT_EQ(target.ask("focus line"), "ok");
    const QImage withoutCard = screenshot();
    ASSERT_FALSE(withoutCard.isNull()) << "grim could not read the output";

    dictate(kiv);

    QString text;
    EXPECT_TRUE(waitUntil([&] {
        text = QString::fromUtf8(QByteArray::fromHex(target.ask("read line")));
        return text == spoken;
    }, 20000)) << text.toStdString() << "\n" << kiv.output().toStdString();
    // The field holds the dictation, not the user's text: the clipboard went back only after the
    // target had read it, and it went back whole.
    EXPECT_TRUE(waitUntil([&] { return swayClipboard(QStringLiteral("image/png")) == QByteArray("\x89PNG not really"); }, 5000));
    EXPECT_EQ(swayClipboard(QStringLiteral("text/plain")), QByteArray("kept text"));
    EXPECT_FALSE(kiv.output().contains(QStringLiteral("the paste did not arrive"))) << kiv.output().toStdString();
    for (const QString& line : kiv.output().split(QLatin1Char('\n')))
        if (line.contains(QStringLiteral("[KIV-PERF] release to paste")))
            std::printf("%s\n", qPrintable(line));
    EXPECT_TRUE(waitUntil([&] { return !cardShown(withoutCard); }, 10000)) << "the card stayed up";

    // A field that takes digits only refuses the words: the paste went out but never arrived, so
    // the card comes back with the text to copy, and the user's clipboard is still given back.
    ASSERT_EQ(target.ask("focus digits"), "ok");
    dictate(kiv);
    EXPECT_TRUE(kiv.waitForOutput(QStringLiteral("[KIV-PASTE] the paste did not arrive"), 20000))
        << kiv.output().toStdString();
    EXPECT_EQ(target.ask("read digits"), "-");
    EXPECT_TRUE(waitUntil([&] { return cardShown(withoutCard); }, 10000)) << "no card offers the text to copy";
    EXPECT_TRUE(waitUntil([&] { return swayClipboard(QStringLiteral("image/png")) == QByteArray("\x89PNG not really"); }, 5000));
}

// GTK 3 matches Ctrl+V through its key bindings, which look the key up in the keymap of the
// keyboard that sent it: Kiv's virtual keyboard's.
TEST_F(KivOnSway, ToggleDictatesIntoANativeGtkEntry)
{
    Program kiv(QStringLiteral(KIV_EXECUTABLE), {}, kivEnvironment(), QProcess::MergedChannels);
    ASSERT_TRUE(kiv.started());
    ASSERT_TRUE(kiv.waitForOutput(QStringLiteral("[KIV] ready to dictate"), 60000)) << kiv.output().toStdString();

    QProcessEnvironment gtk = swayClient();
    gtk.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
    gtk.remove(QStringLiteral("DISPLAY"));
    Program entry(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KIV_GTK_FIELD_WINDOW)}, gtk);
    ASSERT_TRUE(entry.started());
    ASSERT_EQ(entry.line(), "ready");

    dictate(kiv);

    // The entry says "Search mail": a search query keeps no closing full stop.
    QString text;
    EXPECT_TRUE(waitUntil([&] {
        text = QString::fromUtf8(QByteArray::fromHex(entry.ask("read")));
        return text == QStringLiteral("Kiv works");
    }, 20000)) << text.toStdString() << "\n" << kiv.output().toStdString();
    EXPECT_FALSE(kiv.output().contains(QStringLiteral("the paste did not arrive"))) << kiv.output().toStdString();
}

}  // namespace
