/*
 * Runs the built kiv executable as a child process in a temporary home and checks its exit code,
 * standard output, standard error and the files it leaves behind. runKiv is the one launcher every
 * test uses, and most cases get a fresh QTemporaryDir so nothing carries over from one run to the
 * next. Help and version must answer with exit 0 and create no files. Unknown arguments must exit
 * 2 before the lock file exists. The dictation commands must exit 1 when no Kiv is running.
 */
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// exitCode stays -1 when the process timed out or did not exit normally, so those runs can never
// pass an exit-code check.
struct KivRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// The real kiv with no display of any kind and a fresh home: what it answers, and what it leaves.
KivRun runKiv(const QString& home, const QStringList& arguments, bool withPlatform = false)
{
    // Built from an empty environment rather than the runner's, so no display variable reaches
    // kiv; only the variables inserted below exist.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("HOME"), home);
    // Each XDG variable points at a subdirectory of home named after it, such as
    // home/XDG_RUNTIME_DIR. These are not created here, so anything kiv writes under them shows up
    // as a new entry in home.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        environment.insert(QString::fromLatin1(name), home + QLatin1Char('/') + QString::fromLatin1(name));
    // The offscreen platform lets Qt start without any display; only the unknown-argument test
    // asks for it.
    if (withPlatform)
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess kiv;
    kiv.setProcessEnvironment(environment);
    kiv.start(QStringLiteral(KIV_EXECUTABLE), arguments);
    KivRun run;
    // After 30 seconds the child is killed and reaped, so no process outlives the test; the
    // failure is recorded and the run comes back with exitCode -1.
    if (!kiv.waitForFinished(30000)) {
        kiv.kill();
        kiv.waitForFinished();
        ADD_FAILURE() << "kiv did not finish";
        return run;
    }
    // A crash gives -1, because exitCode() carries no meaning unless the exit was normal.
    run.exitCode = kiv.exitStatus() == QProcess::NormalExit ? kiv.exitCode() : -1;
    run.out = QString::fromUtf8(kiv.readAllStandardOutput());
    run.err = QString::fromUtf8(kiv.readAllStandardError());
    return run;
}

TEST(CommandLine, HelpAndVersionAnswerWithoutADisplayAndTouchNothing)
{
    struct Case {
        QStringList arguments;
        QString stdoutPattern;
    };
    const QList<Case> cases = {
        {{QStringLiteral("--version")}, QStringLiteral("^kiv \\(Kiv\\) \\d+\\.\\d+\\.\\d+\\n$")},
        {{QStringLiteral("--help")}, QStringLiteral("^Usage: kiv \\[OPTION\\]\\.\\.\\.\\n(.*\\n)*  -h, --help .*\\n      --version .*\\n")},
        {{QStringLiteral("-h")}, QStringLiteral("^Usage: kiv ")},
        // The first of the two answers, as a GNU program does.
        {{QStringLiteral("--version"), QStringLiteral("--help")}, QStringLiteral("^kiv \\(Kiv\\) ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        // A new home per case, so files left by one case cannot hide or fake a result in the next.
        QTemporaryDir home;
        const KivRun run = runKiv(home.path(), c.arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_TRUE(QRegularExpression(c.stdoutPattern).match(run.out).hasMatch()) << run.out.toStdString();
        EXPECT_EQ(run.err, QString());
        // Hidden makes dotfiles count and NoDotAndDotDot drops . and .., so any file or directory
        // at all fails the check.
        EXPECT_EQ(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList())
            << "no settings, data or lock files are made";
    }
}

TEST(CommandLine, UnknownArgumentsAreRefusedBeforeAnythingStarts)
{
    struct Case {
        QStringList arguments;
        QString message;
    };
    const QList<Case> cases = {
        {{QStringLiteral("--frobnicate")}, QStringLiteral("kiv: unrecognized option '--frobnicate'\n")},
        {{QStringLiteral("notes.txt")}, QStringLiteral("kiv: unexpected argument 'notes.txt'\n")},
        // Qt's own options are taken by Qt; what follows them is still checked.
        {{QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("-x")},
            QStringLiteral("kiv: unrecognized option '-x'\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        QTemporaryDir home;
        // Every case runs with a usable platform, so Qt itself can start and the refusal has to
        // come from kiv's own argument check.
        const KivRun run = runKiv(home.path(), c.arguments, true);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("Try 'kiv --help' for more information."))) << run.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(home.path() + QStringLiteral("/XDG_RUNTIME_DIR/kiv.lock")))
            << "refused before the single-instance lock is taken";
    }
}

// The commands a desktop shortcut runs never start a Kiv of their own: with none running they say
// so and fail, without a display and without taking the lock.
TEST(CommandLine, DictationCommandsWithNoKivRunningSaySoAndFail)
{
    for (const QString& option : {QStringLiteral("--toggle"), QStringLiteral("--start"), QStringLiteral("--stop")}) {
        SCOPED_TRACE(option.toStdString());
        QTemporaryDir home;
        // The runtime directory is created first, so a lock or socket kiv made there would show up
        // in the emptiness check below.
        QDir().mkpath(home.path() + QStringLiteral("/XDG_RUNTIME_DIR"));
        const KivRun run = runKiv(home.path(), {option});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, QStringLiteral("kiv: Kiv is not running; start it first, then %1 reaches it\n").arg(option));
        EXPECT_EQ(run.out, QString());
        EXPECT_EQ(QDir(home.path() + QStringLiteral("/XDG_RUNTIME_DIR")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            QStringList());
        EXPECT_FALSE(QFileInfo::exists(home.path() + QStringLiteral("/XDG_CONFIG_HOME"))) << "no settings were made";
    }
    QTemporaryDir home;
    // Any argument after --toggle is a usage error with exit 2, not a second command.
    const KivRun extra = runKiv(home.path(), {QStringLiteral("--toggle"), QStringLiteral("--start")});
    EXPECT_EQ(extra.exitCode, 2);
    EXPECT_TRUE(extra.err.startsWith(QStringLiteral("kiv: --toggle takes no other arguments\n"))) << extra.err.toStdString();

    // The help text must list all three commands in the long-only option column, indented six
    // spaces.
    const KivRun help = runKiv(home.path(), {QStringLiteral("--help")});
    for (const char* option : {"      --toggle ", "      --start ", "      --stop "})
        EXPECT_TRUE(help.out.contains(QLatin1String(option))) << option;
}

}  // namespace
