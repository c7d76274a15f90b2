/*
 * Tests how sound themes are chosen from the stored setting, how each cue's file is found among
 * bundled resources or a desktop sound theme, how SoundService makes, reuses and drops players,
 * and how SoundFile decodes or refuses files. The fixture installs a FakeSoundOutput as the shared
 * SoundOutput, so every player the service makes lands in `output->made` for inspection. It also
 * builds a throwaway freedesktop "stereo" theme of Ogg Vorbis tones and points XDG_DATA_DIRS at it
 * for the test's lifetime. Tests then select a theme, construct a SoundService, play cues and
 * check which players exist and what state they are in.
 */
#include "FakeSoundOutput.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include "system/SoundFile.h"
#include "system/SoundService.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <optional>

namespace {

// Writes a short tone with libsndfile in the given container.
bool writeTone(const QString& path, int format, double seconds = 0.2, int rate = 44100)
{
    // Zero-initialised so the fields libsndfile reads in write mode hold only what is set here.
    // With the defaults, 0.2 s × 44100 Hz gives 8820 frames.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = format;
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::vector<float> frames;
    // Stereo is interleaved: each frame pushes the same sample twice, so the 8820 frames become
    // 17640 floats with equal left and right channels.
    for (int i = 0; i < int(seconds * rate); ++i) {
        // A 660 Hz sine at half amplitude, audible but well below clipping.
        const float x = 0.5f * float(std::sin(2 * M_PI * 660 * i / rate));
        frames.push_back(x);
        frames.push_back(x);
    }
    // Frames, not floats: the interleaved count is divided by the two channels. The write's result
    // is not checked, so success here only means the file opened.
    sf_writef_float(file, frames.data(), sf_count_t(frames.size() / 2));
    sf_close(file);
    return true;
}

class SoundServiceTest : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<SoundOutput>> sharedSoundOutput;

    void SetUp() override
    {
        TestSupport::resetDefaults();
        // The fake output must exist before it is installed below, because tests read its `made`
        // list to see every player the service created.
        output = std::make_shared<FakeSoundOutput>();
        sharedSoundOutput.emplace(output);
        // Saved before it is overwritten so TearDown can put the caller's value back.
        savedDataDirs = qgetenv("XDG_DATA_DIRS");
        // A desktop sound theme of our own making, lacking the file that stands for "Tink".
        stereo = dataDirs.path() + QStringLiteral("/sounds/freedesktop/stereo/");
        QDir().mkpath(stereo);
        // Six names are written, and the one that "Tink" maps to is left out. A later test writes
        // it as audio-volume-change.oga to show that a missing cue is looked up again.
        for (const char* name : {"service-login", "bell", "message", "device-added", "complete", "device-removed"})
            ASSERT_TRUE(writeTone(stereo + QLatin1String(name) + QStringLiteral(".oga"), SF_FORMAT_OGG | SF_FORMAT_VORBIS));
        // Points the desktop sound lookup at the temporary directory only, so the host's installed
        // themes cannot satisfy a lookup.
        qputenv("XDG_DATA_DIRS", QFile::encodeName(dataDirs.path()));
    }
    void TearDown() override
    {
        qputenv("XDG_DATA_DIRS", savedDataDirs);
    }

    // Stores the raw string exactly as the settings window would. A SoundService reads it when
    // constructed or reloaded, not when the value changes.
    void selectTheme(const QString& raw) { UserDefaults::standard().setString(QStringLiteral("soundTheme"), raw); }

    std::shared_ptr<FakeSoundOutput> output;
    QTemporaryDir dataDirs;
    QString stereo;
    QByteArray savedDataDirs;
};

}  // namespace

TEST_F(SoundServiceTest, SelectedThemeReadsTheRawValue)
{
    const struct {
        const char* name;
        std::optional<QJsonValue> stored;
        SoundTheme expected;
    } cases[] = {
        {"absent", std::nullopt, SoundTheme::bubble},
        {"empty", QJsonValue(QString()), SoundTheme::bubble},
        {"case name instead of raw value", QJsonValue(QStringLiteral("warm")), SoundTheme::bubble},
        {"hum", QJsonValue(QStringLiteral("hum")), SoundTheme::warm},
        {"beep", QJsonValue(QStringLiteral("beep")), SoundTheme::beep},
        {"none", QJsonValue(QStringLiteral("none")), SoundTheme::none},
        {"not a text", QJsonValue(1), SoundTheme::bubble},
    };
    for (const auto& c : cases) {
        // Each case starts from cleared defaults, so a value stored by the previous case cannot
        // decide this one.
        TestSupport::resetDefaults();
        if (c.stored)
            UserDefaults::standard().setValue(QStringLiteral("soundTheme"), *c.stored);
        EXPECT_EQ(SoundTheme::selected(), c.expected) << c.name;
    }
    QStringList raw;
    for (SoundTheme theme : SoundTheme::allCases())
        raw << theme.rawValue();
    // allCases order is bubble, beep, warm, none. Warm's raw value is "hum", which is why storing
    // "warm" above falls back to bubble.
    EXPECT_EQ(raw, (QStringList{"bubble", "beep", "hum", "none"}));
    EXPECT_EQ(SoundTheme::fromRawValue(QStringLiteral("hum")), SoundTheme(SoundTheme::warm));
    // Raw lookup is case-sensitive: "Beep" matches nothing.
    EXPECT_EQ(SoundTheme::fromRawValue(QStringLiteral("Beep")), std::nullopt);
}

TEST_F(SoundServiceTest, ThemeFilesComeFromResourcesOrTheDesktopSoundTheme)
{
    const struct {
        SoundTheme theme;
        SoundCue cue;
        QString file;  // empty: no file
    } cases[] = {
        {SoundTheme::bubble, SoundCue::startup, "sounds/activation.aif"},
        {SoundTheme::bubble, SoundCue::activation, "sounds/listen-start.aif"},
        {SoundTheme::bubble, SoundCue::completion, "sounds/transcription-complete.aif"},
        {SoundTheme::bubble, SoundCue::noInput, "sounds/no-input.aif"},
        {SoundTheme::beep, SoundCue::startup, "service-login.oga"},
        {SoundTheme::beep, SoundCue::activation, ""},  // "Tink" is not installed here
        {SoundTheme::beep, SoundCue::completion, "bell.oga"},
        {SoundTheme::beep, SoundCue::noInput, "message.oga"},
        {SoundTheme::warm, SoundCue::startup, "message.oga"},
        {SoundTheme::warm, SoundCue::activation, "device-added.oga"},
        {SoundTheme::warm, SoundCue::completion, "complete.oga"},
        {SoundTheme::warm, SoundCue::noInput, "device-removed.oga"},
        {SoundTheme::none, SoundCue::startup, ""},
        {SoundTheme::none, SoundCue::completion, ""},
    };
    for (const auto& c : cases) {
        const std::optional<QString> file = c.theme.fileURL(c.cue);
        if (c.file.isEmpty()) {
            EXPECT_EQ(file, std::nullopt) << c.theme.rawValue().toStdString() << " " << int(c.cue);
            continue;
        }
        ASSERT_TRUE(file) << c.file.toStdString();
        EXPECT_TRUE(file->endsWith(c.file)) << file->toStdString();
        EXPECT_TRUE(QFile::exists(*file));
    }
    EXPECT_EQ(SoundTheme::systemSoundFile(QStringLiteral("Basso")), std::nullopt);  // not one of ours
}

TEST_F(SoundServiceTest, PlayersArePreparedOnceAndRewoundOnEveryPlay)
{
    SoundService service;  // bubble, from the absent setting
    service.play(SoundCue::startup);
    service.play(SoundCue::completion);
    service.play(SoundCue::completion);
    // Two cues were played, so exactly two players exist. The second completion play reused its
    // player rather than making a third.
    ASSERT_EQ(output->made.size(), 2);  // one player per cue, reused
    const auto startup = output->made[0];
    const auto completion = output->made[1];
    // The startup cue plays at 0.5 and completion at 0.3.
    EXPECT_FLOAT_EQ(startup->volume, 0.5f);
    EXPECT_FLOAT_EQ(completion->volume, 0.3f);
    EXPECT_TRUE(startup->prepared);
    EXPECT_EQ(startup->plays, 1);
    EXPECT_EQ(completion->plays, 2);  // restarted, not a second overlapping player
    // Playing a cue again rewinds its existing player to the start instead of layering a new one.
    EXPECT_EQ(completion->currentTime, 0.0);
    EXPECT_EQ(service.player(SoundCue::completion), service.player(SoundCue::completion));
}

TEST_F(SoundServiceTest, ThemeNonePlaysNothingAndMakesNoPlayer)
{
    selectTheme(QStringLiteral("none"));
    SoundService service;
    for (SoundCue cue : SoundCue::allCases()) {
        service.play(cue);
        EXPECT_EQ(service.player(cue), nullptr);
    }
    EXPECT_TRUE(output->made.isEmpty());
}

TEST_F(SoundServiceTest, MissingSystemSoundIsSilentAndLookedUpAgain)
{
    selectTheme(QStringLiteral("beep"));
    SoundService service;
    service.play(SoundCue::activation);  // "Tink" missing: silence
    service.play(SoundCue::completion);
    // The missing activation file made no player, so the only player belongs to completion.
    ASSERT_EQ(output->made.size(), 1);
    EXPECT_EQ(output->made[0]->plays, 1);

    // Nothing was cached for the missing cue: once the file appears, it plays.
    ASSERT_TRUE(writeTone(stereo + QStringLiteral("audio-volume-change.oga"), SF_FORMAT_OGG | SF_FORMAT_VORBIS));
    // Because no failure was cached, the newly written file is found on this play and a second
    // player is made.
    service.play(SoundCue::activation);
    ASSERT_EQ(output->made.size(), 2);
    EXPECT_EQ(output->made[1]->plays, 1);
}

TEST_F(SoundServiceTest, UnreadableFileGivesNoPlayerAndIsNotCached)
{
    selectTheme(QStringLiteral("hum"));
    QFile broken(stereo + QStringLiteral("complete.oga"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("OggS but not really a sound file");
    broken.close();
    SoundService service;
    // The bytes begin like an Ogg file but do not decode, so no player is made. The rewritten tone
    // then succeeds on the next call, showing the failure was not remembered.
    EXPECT_EQ(service.player(SoundCue::completion), nullptr);
    ASSERT_TRUE(writeTone(stereo + QStringLiteral("complete.oga"), SF_FORMAT_OGG | SF_FORMAT_VORBIS));
    EXPECT_NE(service.player(SoundCue::completion), nullptr);
}

TEST_F(SoundServiceTest, SwitchingThemeDropsThePlayersOfTheOldOne)
{
    SoundService service;
    service.play(SoundCue::activation);
    ASSERT_EQ(output->made.size(), 1);
    const auto bubblePlayer = output->made[0];

    // The settings window stores the theme and reloads.
    selectTheme(QStringLiteral("hum"));
    service.play(SoundCue::activation);
    // The new setting is not picked up until reload, so activation still uses the existing bubble
    // player.
    EXPECT_EQ(output->made.size(), 1);  // without reload the service keeps its theme
    service.reload();
    EXPECT_EQ(service.theme(), SoundTheme::warm);
    // Reloading into another theme marks the old theme's players dead.
    EXPECT_FALSE(bubblePlayer->alive);
    service.play(SoundCue::activation);
    ASSERT_EQ(output->made.size(), 2);
    // Sample rate tells the sources apart: tones written here are 44100 Hz, while the bundled
    // bubble sound checked below is 48000 Hz.
    EXPECT_EQ(output->made[1]->sound.sampleRate, 44100);  // the desktop theme's file, not ours

    // Setting the theme directly drops the players as well.
    service.setTheme(SoundTheme::bubble);
    EXPECT_FALSE(output->made[1]->alive);
    service.play(SoundCue::activation);
    EXPECT_EQ(output->made.last()->sound.sampleRate, 48000);
}

TEST_F(SoundServiceTest, WithoutSoundOutputNothingPlays)
{
    // A null shared output stands for no audio device. Requesting a player yields none, and
    // playing must simply do nothing.
    const TestSupport::ScopedShared<SoundOutput> none{nullptr};  // the null implementation
    SoundService service;
    EXPECT_EQ(service.player(SoundCue::startup), nullptr);
    service.play(SoundCue::startup);
}

TEST(SoundFile, DecodesSoundsAndRefusesEverythingElse)
{
    QTemporaryDir dir;
    const QString wav = dir.path() + QStringLiteral("/tone.wav");
    ASSERT_TRUE(writeTone(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.5, 22050));
    const std::optional<PcmSound> sound = SoundFile::decode(wav);
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->sampleRate, 22050);
    EXPECT_EQ(sound->channelCount, 2);
    // 0.5 s × 22050 Hz = 11025 frames, so frameCount is per channel, not per interleaved sample.
    EXPECT_EQ(sound->frameCount(), 11025);

    const QString garbage = dir.path() + QStringLiteral("/garbage.aif");
    QFile file(garbage);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1000, 'x'));
    file.close();
    const QString tooLong = dir.path() + QStringLiteral("/long.wav");
    // At 8000 Hz, maximumSeconds + 1 keeps the file small while still exceeding the decode length
    // limit.
    ASSERT_TRUE(writeTone(tooLong, SF_FORMAT_WAV | SF_FORMAT_PCM_16, SoundFile::maximumSeconds + 1, 8000));
    // Refused in turn: an empty path, a missing file, non-audio bytes, an over-long sound, and a
    // directory.
    for (const QString& path : {QString(), dir.path() + QStringLiteral("/missing.wav"), garbage, tooLong, dir.path()})
        EXPECT_EQ(SoundFile::decode(path), std::nullopt) << path.toStdString();
}

TEST(SoundFile, BubbleThemeSoundsAreShortDistinctAndAudible)
{
    QList<std::vector<float>> decoded;
    for (SoundCue cue : SoundCue::allCases()) {
        const std::optional<QString> path = SoundTheme(SoundTheme::bubble).fileURL(cue);
        ASSERT_TRUE(path);
        const std::optional<PcmSound> sound = SoundFile::decode(*path);
        ASSERT_TRUE(sound) << path->toStdString();
        EXPECT_EQ(sound->channelCount, 1);
        const double seconds = double(sound->frameCount()) / sound->sampleRate;
        EXPECT_GT(seconds, 0.05);
        // Each bubble cue must be mono and between 0.05 and 1 second long.
        EXPECT_LT(seconds, 1.0);  // a cue, not a tune
        float peak = 0;
        for (float x : sound->samples)
            peak = std::max(peak, std::fabs(x));
        EXPECT_GT(peak, 0.5f);
        // Peak amplitude must fall between 0.5 and 0.95: loud enough to hear, with headroom below
        // full scale.
        EXPECT_LT(peak, 0.95f);  // headroom: no clipping
        // The first and last samples must be near zero, so playback neither starts nor stops with
        // a click.
        EXPECT_LT(std::fabs(sound->samples.front()), 0.01f);  // no click at either end
        EXPECT_LT(std::fabs(sound->samples.back()), 0.01f);
        decoded.append(sound->samples);
    }
    // Every pair of cues is compared once (i < j), so no two cues may share identical samples.
    for (int i = 0; i < decoded.size(); ++i)
        for (int j = i + 1; j < decoded.size(); ++j)
            EXPECT_NE(decoded[i], decoded[j]);
}
