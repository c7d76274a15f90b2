// Needs the sound server of tools/with-test-services.sh: the Transcription section names the
// default source as PulseAudio describes it, and follows a change of the default.
#include "FakeSoundOutput.h"
#include "ScopedHook.h"
#include "TestSupport.h"

#include "platform/linux/PulseAudioDevices.h"
#include "speech/ModelStore.h"
#include "system/SoundService.h"
#include "text/TranscriptCleaner.h"
#include "ui/settings/TranscriptionSection.h"

#include <QLabel>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

namespace {

bool pactl(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    // True only if pactl ends normally with exit code 0 within 10 s.
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool waitUntil(const std::function<bool()>& condition)
{
    // At most 1000 rounds of 10 ms, about 10 s, with one last check at the end.
    for (int i = 0; i < 1000 && !condition(); ++i)
        QTest::qWait(10);
    return condition();
}

TEST(TranscriptionSectionPulse, MicrophoneRowNamesTheDefaultSource)
{
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        GTEST_SKIP() << "needs the sound server of tools/with-test-services.sh";
    TestSupport::resetDefaults();
    // The default starts out as "mic", so the first expected name is known.
    ASSERT_TRUE(pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")}));
    const TestSupport::ScopedShared<SoundOutput> sharedSoundOutput{std::make_shared<FakeSoundOutput>()};
    ModelStore models;
    TranscriptCleaner cleaner;
    SoundService sounds;
    HardwareScan hardware;
    hardware.memoryGB = 8;
    {
        TranscriptionSection section({models, cleaner, sounds, std::make_shared<PulseAudioDevices>(), hardware},
            Theme::theme(ThemeID::kiv), false);
        section.resize(640, 560);
        section.show();
        auto* name = section.findChild<QLabel*>(QStringLiteral("microphoneName"));
        // The pipe sources are described by their FIFO's path.
        ASSERT_TRUE(waitUntil([&] { return name->text().contains(QStringLiteral("mic.fifo")); })) << name->text().toStdString();

        ASSERT_TRUE(pactl({QStringLiteral("set-default-source"), QStringLiteral("mic16k")}));
        ASSERT_TRUE(waitUntil([&] {
            // Each round asks the section to read the microphone again, so the wait does not rely
            // on any timer of its own.
            section.pollMicrophone();
            return name->text().contains(QStringLiteral("mic16k.fifo"));
        })) << name->text().toStdString();
    }
    pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")});
}

}  // namespace
