// Shared main of every test binary: an offscreen QApplication and a private home.
#include "TestWatchdog.h"
#include "platform/linux/ClipboardKeeper.h"
#include "platform/linux/PipeWriter.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

int main(int argc, char* argv[])
{
    // A transfer handed on by a test runs our own program as its writer, as Kiv's does.
    if (argc == 2 && std::strcmp(argv[1], PipeWriter::writerOption()) == 0)
        return PipeWriter::runWriter();
    // So does the keeper of the clipboard a test hands on at its end.
    if (argc == 2)
        if (const std::optional<ClipboardKeeper::Display> display = ClipboardKeeper::fromOption(argv[1]))
            return ClipboardKeeper::run(argc, argv, *display);
    // Nothing a test does may touch the real home: every XDG folder points into a fresh temp dir.
    static QTemporaryDir home(QDir::tempPath() + QStringLiteral("/kiv-test-XXXXXX"));
    if (!home.isValid())
        return 2;
    const QByteArray root = home.path().toUtf8();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QByteArray dir = root + '/' + QByteArray(name).toLower();
        QDir().mkpath(QString::fromUtf8(dir));
        QFile::setPermissions(QString::fromUtf8(dir), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(name, dir);
    }
    qputenv("HOME", root);
    // Integration tests that need a real display set KIV_TEST_KEEP_DISPLAY and run under Xvfb. The
    // list of tests, which the build asks for, needs no display, whatever DISPLAY names.
    const bool listing = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--gtest_list_tests") == 0; });
    if (listing || qEnvironmentVariableIsEmpty("KIV_TEST_KEEP_DISPLAY") || qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kiv"));
    ::testing::InitGoogleTest(&argc, argv);
    // One test that waits for good fails by its name, long before the outer limit of the binary.
    // The limit is far beyond what any test takes on a loaded machine.
    const auto limit = TestWatchdog::limitFromEnvironment(std::chrono::seconds(KIV_TEST_WATCHDOG_SECONDS_DEFAULT));
    if (limit.count() > 0)
        ::testing::UnitTest::GetInstance()->listeners().Append(new TestWatchdog(limit));
    return RUN_ALL_TESTS();
}
