// The real kiv program in a Wayland session of the headless sway (tools/with-test-services.sh):
// a dictation started and ended with `kiv --toggle`, pasted through the compositor's virtual
// keyboard into a native Wayland Qt field of another process, with the user's clipboard (a text
// and an image of a third application) read and given back through data control after the field
// took the paste; and the same into a GTK 3 entry drawn natively there.
#include "AccessibleKiv.h"
#include "EndToEndSupport.h"
#include "QtPrinters.h"
#include "SlowPaste.h"
#include "SpeakingCheckpoint.h"
#include "platform/linux/ClipboardKeeper.h"

#include <QCryptographicHash>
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
using EndToEnd::Program;
using EndToEnd::swayClipboard;
using EndToEnd::waitUntil;

const QString spoken = QStringLiteral("Kiv works.");

class KivOnSway : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KIV_TEST_SWAY_SOCKET") || qEnvironmentVariableIsEmpty("KIV_TEST_MIC_FIFO"))
            GTEST_SKIP() << "needs the private test desktop";
        ASSERT_TRUE(microphone.readerProblem().isEmpty()) << microphone.readerProblem().toStdString();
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

    // Runs `kiv --toggle`; what it printed is kept in `said`.
    bool toggle()
    {
        QProcess command;
        command.setProcessEnvironment(kivEnvironment());
        command.start(QStringLiteral(KIV_EXECUTABLE), {QStringLiteral("--toggle")});
        // A stop answers once its dictation has ended.
        if (!command.waitForStarted(10000)
            || !waitUntil([&] { return command.state() == QProcess::NotRunning; }, 20000))
            return false;
        said = QString::fromUtf8(command.readAllStandardOutput() + command.readAllStandardError()).trimmed();
        return command.exitStatus() == QProcess::NormalExit && command.exitCode() == 0;
    }


    // The formats the clipboard of the sway session offers now.
    static QStringList clipboardTypes()
    {
        const std::optional<QByteArray> listed = swayClipboard(QString());
        return listed ? QString::fromUtf8(*listed).split(QLatin1Char('\n'), Qt::SkipEmptyParts) : QStringList();
    }

    // A dictation as a desktop shortcut drives it: toggle, speak, toggle.
    void dictate(Program& kiv)
    {
        ASSERT_TRUE(toggle()) << kiv.output().toStdString();
        ASSERT_TRUE(waitUntil([&] { return kiv.output().count(QStringLiteral("[KIV] command --toggle: started")) > starts; },
            10000))
            << kiv.output().toStdString();
        ++starts;
        ASSERT_TRUE(microphone.say()) << microphone.problem().toStdString() << "\n" << kiv.output().toStdString();
        ASSERT_TRUE(toggle()) << kiv.output().toStdString();
    }

    // A dictation into a field of another program, over the clipboard of a third: the field
    // gets the text, and the clipboard comes back once it has.
    // The user's clipboard (its large format of `largeBytes`), a dictation into the target's line
    // field, and the user's clipboard back.
    void dictateIntoAFieldOverTheUsersClipboard(qsizetype largeBytes)
    {
        ASSERT_NO_FATAL_FAILURE(startWithClipboard(largeBytes));
        ASSERT_NO_FATAL_FAILURE(dictate(*kiv));
        ASSERT_TRUE(lineHoldsTheDictation());
        ASSERT_TRUE(waitUntil([&] { return swayClipboard(QStringLiteral("image/png")) == QByteArray("\x89PNG not really"); },
            20000))
            << kiv->output().toStdString();
    }

    // A slow paste of the clipboard's application/x-large, under way while `meanwhile` happens,
    // arrives whole.
    static void expectPastedWholeAcross(
        const QByteArray& contents, const std::function<void()>& meanwhile, SlowPaste::Pace pace)
    {
        SlowPaste reader({QStringLiteral("wl-paste"), QStringLiteral("--no-newline"), QStringLiteral("--type"),
                             QStringLiteral("application/x-large")},
            EndToEnd::swayEnvironment(), pace);
        ASSERT_TRUE(reader.started());
        ASSERT_TRUE(reader.waitForBytes(64 * 1024)) << reader.bytesRead();
        ASSERT_NO_FATAL_FAILURE(meanwhile());
        const std::optional<QByteArray> pasted = reader.result(120000);
        ASSERT_TRUE(pasted) << "the reader failed";
        EXPECT_EQ(pasted->size(), contents.size());
        EXPECT_TRUE(*pasted == contents);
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
    // Kiv started in the sway session, once it says it is ready to dictate.
    static void expectKivReady(Program& kiv)
    {
        ASSERT_TRUE(kiv.started());
        ASSERT_TRUE(kiv.waitForOutput(QStringLiteral("[KIV] ready to dictate"), 60000)) << kiv.output().toStdString();
    }
    // Another program of the test, started and saying it is ready.
    static void expectReady(Program& program)
    {
        ASSERT_TRUE(program.started());
        ASSERT_EQ(program.line(), "ready");
    }

    QString said;

    // The user's clipboard (the owner helper, its large format of `largeBytes`), Kiv ready to
    // dictate, and the target program's line field focused.
    void startWithClipboard(qsizetype largeBytes)
    {
        owner = std::make_unique<Program>(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER),
            QStringList{QStringLiteral("serve"), QString::number(largeBytes)}, swayClient());
        ASSERT_NO_FATAL_FAILURE(expectReady(*owner));
        kiv = std::make_unique<Program>(QStringLiteral(KIV_EXECUTABLE), QStringList{}, kivEnvironment(),
            QProcess::MergedChannels);
        ASSERT_NO_FATAL_FAILURE(expectKivReady(*kiv));
        target = std::make_unique<Program>(QStringLiteral(KIV_DICTATION_TARGET), QStringList{}, swayClient());
        ASSERT_NO_FATAL_FAILURE(expectReady(*target));
        ASSERT_EQ(target->ask("focus line"), "ok");
    }
    // Whether the target's line field comes to hold the spoken text.
    bool lineHoldsTheDictation()
    {
        QString text;
        const bool held = waitUntil([&] {
            text = QString::fromUtf8(QByteArray::fromHex(target->ask("read line")));
            return text == spoken;
        }, 20000);
        if (!held)
            ADD_FAILURE() << text.toStdString() << "\n" << kiv->output().toStdString();
        return held;
    }
    std::unique_ptr<Program> owner;
    std::unique_ptr<Program> kiv;
    std::unique_ptr<Program> target;
};

const QString typedAnswer = QStringLiteral("Kiv stopped listening; the text was typed into the focused field.");
const QString cardAnswer = QStringLiteral("Kiv stopped listening; its card offers the text to copy.");

TEST_F(KivOnSway, ToggleDictatesIntoANativeWaylandField)
{
    // The user's clipboard: a text and an image of another application.
    Program owner(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER), {QStringLiteral("serve"), QStringLiteral("0")},
        swayClient());
    ASSERT_NO_FATAL_FAILURE(expectReady(owner));

    Program kiv(QStringLiteral(KIV_EXECUTABLE), {}, kivEnvironment(), QProcess::MergedChannels);
    ASSERT_NO_FATAL_FAILURE(expectKivReady(kiv));
    EXPECT_TRUE(kiv.output().contains(QStringLiteral("[KIV-KEYS] paste and delete through the compositor's virtual keyboard")))
        << kiv.output().toStdString();
    EXPECT_TRUE(kiv.output().contains(QStringLiteral("[KIV-PASTE] clipboard through the compositor's data control")));

    // Started after Kiv: its virtual keyboard is the seat's keyboard that gives the window focus.
    Program target(QStringLiteral(KIV_DICTATION_TARGET), {}, swayClient());
    ASSERT_NO_FATAL_FAILURE(expectReady(target));
    ASSERT_EQ(target.ask("focus line"), "ok");
    const QImage withoutCard = screenshot();
    ASSERT_FALSE(withoutCard.isNull()) << "grim could not read the output";

    ASSERT_NO_FATAL_FAILURE(dictate(kiv));
    // The stop's answer came once the text was in the field.
    EXPECT_EQ(said, typedAnswer) << kiv.output().toStdString();

    QString text;
    EXPECT_TRUE(waitUntil([&] {
        text = QString::fromUtf8(QByteArray::fromHex(target.ask("read line")));
        return text == spoken;
    }, 20000)) << text.toStdString() << "\n" << kiv.output().toStdString();
    // The field holds the dictation, not the user's text: the clipboard went back only after the
    // target had read it, and it went back whole.
    EXPECT_TRUE(waitUntil([&] { return swayClipboard(QStringLiteral("image/png")) == QByteArray("\x89PNG not really"); }, 20000));
    EXPECT_EQ(swayClipboard(QStringLiteral("text/plain")), QByteArray("kept text"));
    EXPECT_FALSE(kiv.output().contains(QStringLiteral("the paste did not arrive"))) << kiv.output().toStdString();
    for (const QString& line : kiv.output().split(QLatin1Char('\n')))
        if (line.contains(QStringLiteral("[KIV-PERF] release to paste")))
            std::printf("%s\n", qPrintable(line));
    EXPECT_TRUE(waitUntil([&] { return !cardShown(withoutCard); }, 10000)) << "the card stayed up";

    // A field that takes digits only refuses the words: the paste went out but never arrived, so
    // the card comes back with the text to copy, and the user's clipboard is still given back.
    ASSERT_EQ(target.ask("focus digits"), "ok");
    ASSERT_NO_FATAL_FAILURE(dictate(kiv));
    EXPECT_EQ(said, cardAnswer) << kiv.output().toStdString();
    EXPECT_TRUE(kiv.waitForOutput(QStringLiteral("[KIV-PASTE] the paste did not arrive"), 20000))
        << kiv.output().toStdString();
    EXPECT_EQ(target.ask("read digits"), "-");
    EXPECT_TRUE(waitUntil([&] { return cardShown(withoutCard); }, 10000)) << "no card offers the text to copy";
    EXPECT_TRUE(waitUntil([&] { return swayClipboard(QStringLiteral("image/png")) == QByteArray("\x89PNG not really"); }, 20000));
}

// GTK 3 matches Ctrl+V through its key bindings, which look the key up in the keymap of the
// keyboard that sent it: Kiv's virtual keyboard's.
TEST_F(KivOnSway, ToggleDictatesIntoANativeGtkEntry)
{
    Program kiv(QStringLiteral(KIV_EXECUTABLE), {}, kivEnvironment(), QProcess::MergedChannels);
    ASSERT_NO_FATAL_FAILURE(expectKivReady(kiv));

    // Nothing on the output yet, so no field has the focus: the card offers the text, and the stop
    // says so.
    dictate(kiv);
    EXPECT_EQ(said, cardAnswer) << kiv.output().toStdString();
    EXPECT_TRUE(kiv.output().contains(QStringLiteral("[KIV] command --toggle: stopped-to-card")))
        << kiv.output().toStdString();

    QProcessEnvironment gtk = swayClient();
    gtk.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
    gtk.remove(QStringLiteral("DISPLAY"));
    Program entry(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KIV_GTK_FIELD_WINDOW)}, gtk);
    ASSERT_NO_FATAL_FAILURE(expectReady(entry));

    ASSERT_NO_FATAL_FAILURE(dictate(kiv));
    EXPECT_EQ(said, typedAnswer) << kiv.output().toStdString();

    // The entry says "Search mail": a search query keeps no closing full stop.
    QString text;
    EXPECT_TRUE(waitUntil([&] {
        text = QString::fromUtf8(QByteArray::fromHex(entry.ask("read")));
        return text == QStringLiteral("Kiv works");
    }, 20000)) << text.toStdString() << "\n" << kiv.output().toStdString();
    EXPECT_FALSE(kiv.output().contains(QStringLiteral("the paste did not arrive"))) << kiv.output().toStdString();
}

// The user copied in another program, dictated, and quit Kiv: the clipboard still holds what
// they copied, every format of it, for any program to paste; it is served on only until another
// program takes the clipboard.
TEST_F(KivOnSway, TheUsersClipboardOutlivesKiv)
{
    ASSERT_NO_FATAL_FAILURE(dictateIntoAFieldOverTheUsersClipboard(0));
    Program& kiv = *this->kiv;
    const QStringList given = clipboardTypes();

    ASSERT_TRUE(kiv.stop()) << kiv.output().toStdString();
    const qint64 keeper = EndToEnd::clipboardKeeper(kiv.output());
    EXPECT_GT(keeper, 0) << kiv.output().toStdString();
    EXPECT_EQ(clipboardTypes(), given);
    EXPECT_EQ(swayClipboard(QStringLiteral("text/plain")), QByteArray("kept text"));
    EXPECT_EQ(swayClipboard(QStringLiteral("image/png")), QByteArray("\x89PNG not really"));
    EXPECT_EQ(swayClipboard(QStringLiteral("application/x-large")), QByteArray());

    // The user copies something else: that is the clipboard now, and nothing of Kiv stays.
    Program next(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER), {QStringLiteral("serve"), QStringLiteral("3")},
        swayClient());
    ASSERT_NO_FATAL_FAILURE(expectReady(next));
    EXPECT_EQ(swayClipboard(QStringLiteral("application/x-large")), QByteArray("xxx"));
    if (keeper > 0) {
        EXPECT_TRUE(waitUntil([&] { return EndToEnd::processGone(keeper); }, 10000))
            << "the keeper went on after another program took the clipboard";
    }
    EndToEnd::endLeftover(keeper);
}

// The text the user copied from the card stays on the clipboard after Kiv, as a copy made in any
// other program would, served by a keeper that holds no second copy of it in the file it came in.
TEST_F(KivOnSway, TextCopiedFromTheCardOutlivesKiv)
{
    QProcessEnvironment environment = kivEnvironment();
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    Program kiv(QStringLiteral(KIV_EXECUTABLE), {}, environment, QProcess::MergedChannels);
    ASSERT_NO_FATAL_FAILURE(expectKivReady(kiv));
    // Nothing on the output, so no field has the focus: the dictation waits on the card.
    ASSERT_NO_FATAL_FAILURE(dictate(kiv));
    ASSERT_EQ(said, cardAnswer) << kiv.output().toStdString();
    EndToEnd::AccessibleKiv ui(kiv.pid());
    ASSERT_TRUE(waitUntil([&] { return ui.press(QStringLiteral("Copy"), ATSPI_ROLE_PUSH_BUTTON); }, 30000))
        << kiv.output().toStdString();
    const QByteArray copied = spoken.toUtf8();
    ASSERT_TRUE(waitUntil([&] { return swayClipboard(QStringLiteral("text/plain")) == copied; }, 10000))
        << kiv.output().toStdString();

    ASSERT_TRUE(kiv.stop()) << kiv.output().toStdString();
    const qint64 keeper = EndToEnd::clipboardKeeper(kiv.output());
    EXPECT_GT(keeper, 0) << kiv.output().toStdString();
    EXPECT_EQ(swayClipboard(QStringLiteral("text/plain")), copied) << kiv.output().toStdString();
    if (keeper > 0)
        EXPECT_EQ(EndToEnd::openFiles(keeper).filter(QStringLiteral("memfd:")), QStringList());
    EndToEnd::endLeftover(keeper);
}

// A paste that a slow program has begun is served whole when Kiv quits: one cut off there would
// end as if it were whole. The program reads in bursts with pauses of seconds between them; Kiv's
// quit does not wait for it, and a writer process serves it the rest.
TEST_F(KivOnSway, APasteUnderWayIsServedWholeWhenKivQuits)
{
    // Far more than the pipes and the reader's own copying hold at once.
    const int size = 1 << 20;
    ASSERT_NO_FATAL_FAILURE(dictateIntoAFieldOverTheUsersClipboard(size));
    Program& kiv = *this->kiv;
    expectPastedWholeAcross(QByteArray(size, 'x'), [&] { ASSERT_TRUE(kiv.stop()) << kiv.output().toStdString(); },
        {256 << 10, std::chrono::milliseconds(6500)});
    EXPECT_TRUE(kiv.output().contains(QStringLiteral("goes on in a writer process"))) << kiv.output().toStdString();
    EndToEnd::endLeftover(EndToEnd::clipboardKeeper(kiv.output()));
}

// The keeper lets the clipboard go to another program, and a paste under way, by a program that
// reads in bursts with pauses of seconds between them, is still served whole.
TEST_F(KivOnSway, APasteUnderWayIsServedWholeWhenTheKeeperLetsGo)
{
    QByteArray large(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char('a' + (i * 7 + i / 4096) % 26);
    QProcess keeper;
    keeper.setProcessEnvironment(kivEnvironment());
    keeper.start(QStringLiteral(KIV_EXECUTABLE), {ClipboardKeeper::option(ClipboardKeeper::Display::wayland)});
    ASSERT_TRUE(keeper.waitForStarted(10000));
    keeper.write(ClipboardKeeper::encode({{QStringLiteral("application/x-large"), large}}));
    keeper.closeWriteChannel();
    ASSERT_TRUE(waitUntil([&] { return keeper.canReadLine(); }, 10000)) << "the keeper never took the clipboard";
    ASSERT_EQ(keeper.readLine(), "ready\n");

    std::unique_ptr<Program> next;
    expectPastedWholeAcross(large, [&] {
        next = std::make_unique<Program>(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER),
            QStringList{QStringLiteral("serve"), QStringLiteral("3")}, swayClient());
        expectReady(*next);
        // The keeper ends without waiting for the paste.
        EXPECT_TRUE(waitUntil([&] { return keeper.state() == QProcess::NotRunning; }, 10000))
            << "the keeper went on after another program took the clipboard";
    }, {256 << 10, std::chrono::milliseconds(6500)});
    EXPECT_EQ(keeper.exitCode(), 0);
    EndToEnd::stopProcess(keeper);
}

// The user's clipboard holds a text and an image of 30 MB: a dictation pastes and gives it back
// whole. Then another program's clipboard stalls part-way through a format as Kiv reads it: Kiv
// leaves it untouched, pastes nothing, offers the text on the card and says why.
TEST_F(KivOnSway, ALargeClipboardComesBackWholeAndAStalledOneIsLeftAlone)
{
    const qsizetype large = qsizetype(30) << 20;
    // The large format's digest as the clipboard gives it now: its bytes are too many to carry
    // through the test's event loop.
    const auto largeDigest = [] {
        QProcess reader;
        reader.setProcessEnvironment(EndToEnd::swayEnvironment());
        reader.start(QStringLiteral("sh"),
            {QStringLiteral("-c"), QStringLiteral("wl-paste --no-newline --type application/x-large | sha256sum")});
        if (!reader.waitForStarted(10000) || !waitUntil([&] { return reader.state() == QProcess::NotRunning; }, 120000))
            return QByteArray();
        return reader.readAllStandardOutput().left(64);
    };
    const QByteArray expected = QCryptographicHash::hash(QByteArray(large, 'x'), QCryptographicHash::Sha256).toHex();

    ASSERT_NO_FATAL_FAILURE(startWithClipboard(large));
    Program& kiv = *this->kiv;

    ASSERT_NO_FATAL_FAILURE(dictate(kiv));
    // Read whole within the wait the user is given, it is pasted over and put back; a machine too
    // busy to read 30 MB in that wait leaves it alone and offers the text. Either way it stays whole.
    if (said == typedAnswer) {
        EXPECT_TRUE(lineHoldsTheDictation());
        EXPECT_FALSE(kiv.output().contains(QStringLiteral("not pasting"))) << kiv.output().toStdString();
    } else {
        EXPECT_EQ(said, cardAnswer) << kiv.output().toStdString();
        EXPECT_TRUE(kiv.output().contains(
            QStringLiteral("[KIV-PASTE] the clipboard's contents take too long to read; not pasting")))
            << kiv.output().toStdString();
        EXPECT_TRUE(QByteArray::fromHex(target->ask("read line")).isEmpty());
    }
    const QByteArray lineAfterwards = target->ask("read line");
    EXPECT_TRUE(waitUntil([&] { return swayClipboard(QStringLiteral("text/plain")) == QByteArray("kept text"); }, 20000))
        << kiv.output().toStdString();
    EXPECT_EQ(swayClipboard(QStringLiteral("image/png")), QByteArray("\x89PNG not really"));
    EXPECT_EQ(largeDigest(), expected);

    Program staller(QStringLiteral(KIV_WAYLAND_CLIPBOARD_OWNER), {QStringLiteral("stall"), QString::number(1 << 20)},
        swayClient());
    ASSERT_NO_FATAL_FAILURE(expectReady(staller));
    ASSERT_NO_FATAL_FAILURE(dictate(kiv));
    EXPECT_EQ(said, cardAnswer) << kiv.output().toStdString();
    EXPECT_TRUE(kiv.waitForOutput(
        QStringLiteral("[KIV-PASTE] the clipboard's owner stopped sending its contents; not pasting"), 20000))
        << kiv.output().toStdString();
    EXPECT_EQ(target->ask("read line"), lineAfterwards) << "the field changed";
    // Still the staller's clipboard: it answers what it can, and nobody took the clipboard from it.
    EXPECT_EQ(swayClipboard(QStringLiteral("text/plain")), QByteArray("kept text"));
    EXPECT_FALSE(staller.output().contains(QStringLiteral("cancelled")));
}

}  // namespace
