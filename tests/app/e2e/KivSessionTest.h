#pragma once

#include "AccessibleKiv.h"
#include "EndToEndSupport.h"

#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>

namespace EndToEnd {

// What `kiv <option>` beside the running Kiv answered: its exit code (-1 when it did not end
// normally in time) and what it printed ("(no answer)" when it did not end).
struct KivCommand {
    int exitCode = -1;
    QString said;
};

// The real kiv with a ready profile of its own, as a user of one of the test desktop's Wayland
// sessions starts it, driven the way a desktop shortcut drives it: `kiv --toggle`.
class KivSessionTest : public ::testing::Test {
protected:
    // socketVariable names the variable that holds the compositor's Wayland socket.
    explicit KivSessionTest(const char* socketVariable)
        : m_socketVariable(socketVariable)
    {
    }

    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty(m_socketVariable) || qEnvironmentVariableIsEmpty("KIV_TEST_MIC_FIFO"))
            GTEST_SKIP() << "needs the private test desktop";
        ASSERT_TRUE(microphone.readerProblem().isEmpty()) << microphone.readerProblem().toStdString();
        ASSERT_TRUE(prepareReadyProfile(home.path(), spoken.toLatin1()));
        prepareSession();
    }
    void TearDown() override { stopProcess(kiv, 8000); }
    // What a fixture sets up beside Kiv's profile, once that is in place; each test starts Kiv.
    virtual void prepareSession() {}

    // Kiv in a Wayland session on that compositor, on the accessibility bus.
    virtual QProcessEnvironment kivEnvironment() const
    {
        QProcessEnvironment env = kivProfileEnvironment(home.path());
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable(m_socketVariable));
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        return env;
    }

    void startKiv()
    {
        kiv.setProcessEnvironment(kivEnvironment());
        kiv.setProcessChannelMode(QProcess::MergedChannels);
        kiv.start(QStringLiteral(KIV_EXECUTABLE), {});
        ASSERT_TRUE(kiv.waitForStarted(10000));
    }
    void startKivUntilReady()
    {
        ASSERT_NO_FATAL_FAILURE(startKiv());
        ASSERT_TRUE(waitUntil([&] { return output().contains(QStringLiteral("[KIV] ready to dictate")); }, 60000))
            << output().toStdString();
    }
    // Everything the running Kiv printed so far.
    QString output()
    {
        log += kiv.readAll();
        return QString::fromUtf8(log);
    }
    // What the test shows when it fails: the output and Kiv's showing controls.
    std::string failure()
    {
        return (output() + QStringLiteral("\nshowing: ")
                   + AccessibleKiv(kiv.processId()).names().join(QStringLiteral(" | ")))
            .toStdString();
    }

    KivCommand command(const QString& option) const
    {
        QProcess run;
        run.setProcessEnvironment(kivEnvironment());
        run.start(QStringLiteral(KIV_EXECUTABLE), {option});
        if (!run.waitForFinished(20000)) {
            run.kill();
            run.waitForFinished();
            return {-1, QStringLiteral("(no answer)")};
        }
        return {run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1,
            QString::fromUtf8(run.readAllStandardOutput() + run.readAllStandardError()).trimmed()};
    }
    KivCommand toggle() const { return command(QStringLiteral("--toggle")); }

    // The user speaks into the microphone, and the sound server takes it all.
    void speak() { ASSERT_TRUE(microphone.say()) << microphone.problem().toStdString() << "\n" << output().toStdString(); }
    // A dictation as a desktop shortcut drives it: toggle, speak once it started, toggle.
    void dictate()
    {
        const QString started = QStringLiteral("[KIV] command --toggle: started");
        const qsizetype startsBefore = output().count(started);
        ASSERT_EQ(toggle().exitCode, 0) << output().toStdString();
        ASSERT_TRUE(waitUntil([&] { return output().count(started) > startsBefore; }, 10000)) << output().toStdString();
        ASSERT_NO_FATAL_FAILURE(speak());
        stopped = toggle();
        ASSERT_EQ(stopped.exitCode, 0) << output().toStdString();
    }

    // The welcome guide on to its practice field: past the speech model's loading, Continue
    // pressed once it says it is ready.
    bool reachPractice(AccessibleKiv& ui, const QString& field, const QString& next)
    {
        return waitUntil([&] {
            if (ui.fieldText(field))
                return true;
            if (ui.has(QStringLiteral("Kiv is ready")) && ui.enabled(next, ATSPI_ROLE_PUSH_BUTTON))
                ui.press(next, ATSPI_ROLE_PUSH_BUTTON);
            return false;
        }, 90000);
    }

    // Presses the guide's next button, and waits for the page it opens: what shows has changed.
    bool nextPage(AccessibleKiv& ui, const QString& next)
    {
        const QStringList before = ui.names();
        return ui.press(next, ATSPI_ROLE_PUSH_BUTTON) && waitUntil([&] { return ui.names() != before; }, 15000);
    }

    // A dictation into the guide's practice field, which then holds what was said.
    void dictateIntoField(AccessibleKiv& ui, const QString& field)
    {
        ASSERT_NO_FATAL_FAILURE(dictate());
        QString text;
        EXPECT_TRUE(waitUntil([&] {
            text = ui.fieldText(field).value_or(QString());
            return text == spoken;
        }, 30000)) << text.toStdString() << "\n" << failure();
        // The stop answered once it knew where the text went.
        EXPECT_EQ(stopped.said, QStringLiteral("Kiv stopped listening; the text was typed into the focused field."))
            << failure();
    }

    const QString spoken = QStringLiteral("Kiv works.");
    KivCommand stopped;  // what the last dictation's stop answered
    QTemporaryDir home;
    QProcess kiv;
    QByteArray log;
    Microphone microphone;

private:
    const char* m_socketVariable;
};

}  // namespace EndToEnd
