// Reading a sound file as a 16 kHz mono recording: real files convert, crafted headers are refused
// before they size anything, and overloud samples stay finite.
#include "system/AudioTestSupport.h"
#include "system/RecordingConditioning.h"
#include "system/RecordingFile.h"

#include <QFile>
#include <QTemporaryDir>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Writes interleaved float samples with libsndfile in the given major format.
QString writeSound(const QTemporaryDir& dir, const QString& name, int format, int rate, int channels,
                   const std::vector<float>& interleaved)
{
    // writeSound hands the rate, channel count and format to sf_open through SF_INFO. If opening
    // fails, the EXPECT records a failure and the path is still returned, so the reader under test
    // then meets a missing file.
    const QString path = dir.filePath(name);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (file) {
        // libsndfile counts frames, not samples. For example, 2 s of stereo at 48000 Hz is 192000
        // interleaved samples, which is 96000 frames. The vector must hold a whole number of
        // frames.
        sf_writef_float(file, interleaved.data(), sf_count_t(interleaved.size()) / channels);
        sf_close(file);
    }
    return path;
}

// Interleaves as L0 R0 L1 R1 and so on. The length of left decides the output, so right must be at
// least as long.
std::vector<float> stereo(const std::vector<float>& left, const std::vector<float>& right)
{
    std::vector<float> out;
    for (std::size_t i = 0; i < left.size(); ++i) {
        out.push_back(left[i]);
        out.push_back(right[i]);
    }
    return out;
}

QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    // An unreadable file gives an empty array, which then fails the "fLaC" check below instead of
    // crashing.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString writeBytes(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    // The QFile closes when it leaves scope, so the bytes are written out before the caller reads
    // the path back.
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

}  // namespace

TEST(RecordingFile, ConvertsToMonoAt16kHz)
{
    QTemporaryDir dir;
    const struct {
        const char* name;
        int format;
        int rate;
    } cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000},
        {"b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100},
        {"c.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tone on one channel, silence on the other: the mix is half as loud.
        const std::vector<float> tone = AudioTest::sine(440, 2.0, 0.8f, c.rate);
        const QString path = writeSound(dir, QString::fromLatin1(c.name), c.format, c.rate, 2,
                                        stereo(tone, AudioTest::zeros(2.0, c.rate)));
        QString error;
        const auto samples = RecordingFile::readMono16k(path, &error);
        ASSERT_TRUE(samples) << error.toStdString();
        // Two seconds at any source rate, brought to 16 kHz, is 32000 samples. The margin of 2
        // allows for rounding at the ends.
        EXPECT_NEAR(double(samples->size()), 32000.0, 2.0);
        // The 0.8 tone on one channel mixed with silence on the other gives a peak of 0.4.
        EXPECT_NEAR(RecordingConditioning::peak(*samples), 0.4f, 0.02f);
    }
}

TEST(RecordingFile, OverloudSamplesStayFinite)
{
    QTemporaryDir dir;
    const float big = std::numeric_limits<float>::max();
    std::vector<float> left = AudioTest::sine(440, 1.0, 0.5f, 48000), right = left;
    // Samples 20000 to 20099 of both channels hold the largest float. Every sample read back, and
    // every sample after condition, must still be finite.
    for (std::size_t i = 20000; i < 20100; ++i) {
        left[i] = big;
        right[i] = big;
    }
    const QString path = writeSound(dir, QStringLiteral("loud.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2,
                                    stereo(left, right));
    const auto samples = RecordingFile::readMono16k(path);
    ASSERT_TRUE(samples);
    for (float x : *samples)
        ASSERT_TRUE(std::isfinite(x));
    for (float x : RecordingConditioning::condition(*samples, 16000))
        ASSERT_TRUE(std::isfinite(x));
}

TEST(RecordingFile, RefusesHeadersDeclaringAbsurdRatesChannelsOrLengths)
{
    QTemporaryDir dir;
    const QString flac = writeSound(dir, QStringLiteral("ok.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1,
                                    AudioTest::sine(440, 0.5, 0.5f, 8000));
    const QByteArray good = bytesOf(flac);
    // The byte offsets below hold only if the file starts with the FLAC marker.
    ASSERT_EQ(good.left(4), QByteArray("fLaC"));
    // STREAMINFO after the 4-byte block header: 10 bytes of block and frame sizes, then 20 bits of
    // rate, 3 of channels - 1, 5 of bits - 1 and 36 of total samples.
    constexpr int packed = 8 + 10;
    // The 36-bit total puts its top 4 bits in the low nibble of packed+3, and the remaining 32
    // bits fill the next four bytes. The high nibble of packed+3 belongs to the bits-per-sample
    // field, and the 0xf0 mask keeps it.
    auto setTotalSamples = [&](quint64 total) {
        QByteArray b = good;
        b[packed + 3] = char((quint8(b[packed + 3]) & 0xf0) | quint8((total >> 32) & 0x0f));
        for (int i = 0; i < 4; ++i)
            b[packed + 4 + i] = char((total >> (24 - 8 * i)) & 0xff);
        return b;
    };
    auto setRate = [&](quint32 rate) {
        QByteArray b = good;
        // Bits 19–12 go to byte 0, bits 11–4 to byte 1, and bits 3–0 to the high nibble of byte 2.
        // The low nibble of byte 2 belongs to the channel field and is kept.
        b[packed] = char((rate >> 12) & 0xff);
        b[packed + 1] = char((rate >> 4) & 0xff);
        b[packed + 2] = char(((rate & 0x0f) << 4) | (quint8(b[packed + 2]) & 0x0f));
        return b;
    };
    // A WAV header with a format chunk of our own making and a few samples of data.
    auto wav = [](quint16 channels, quint32 rate) {
        QByteArray fmt;
        auto le = [](QByteArray& out, quint64 v, int n) {
            for (int i = 0; i < n; ++i)
                out.append(char((v >> (8 * i)) & 0xff));
        };
        le(fmt, 1, 2);  // PCM
        le(fmt, channels, 2);
        le(fmt, rate, 4);
        le(fmt, quint64(rate) * channels * 2, 4);
        le(fmt, channels * 2u, 2);
        le(fmt, 16, 2);
        const QByteArray data(64, '\0');
        QByteArray b = "RIFF";
        // The RIFF size counts "WAVE", each chunk's 8-byte header and its body. With a 16-byte
        // format chunk and 64 bytes of data, that is 4 + 8 + 16 + 8 + 64 = 100.
        le(b, 4 + 8 + quint64(fmt.size()) + 8 + quint64(data.size()), 4);
        b += "WAVEfmt ";
        le(b, quint64(fmt.size()), 4);
        b += fmt;
        b += "data";
        le(b, quint64(data.size()), 4);
        return b + data;
    };
    // A well-formed 16 kHz mono header must read, so each refusal below comes from the one field
    // that was altered.
    ASSERT_TRUE(RecordingFile::readMono16k(writeBytes(dir, QStringLiteral("ok.wav"), wav(1, 16000))));

    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"flac of 2^36 - 1 samples", setTotalSamples((quint64(1) << 36) - 1)},
        {"flac of a billion samples at 8 kHz", setTotalSamples(1'000'000'000)},
        {"flac at 1 048 575 Hz", setRate(0xfffff)},
        {"wav at 4 294 967 295 Hz", wav(1, 0xffffffffu)},
        {"wav at 1 Hz", wav(1, 1)},
        {"wav of 1000 channels", wav(1000, 16000)},
        {"wav of no channels", wav(0, 16000)},
        {"not a sound", QByteArray("hello")},
    };
    // Numbering gives each case a file of its own.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const auto samples = RecordingFile::readMono16k(writeBytes(dir, QStringLiteral("bad%1.snd").arg(++n), c.bytes), &error);
        // The message is built only when the expectation fails, which is when samples holds a
        // value, so dereferencing it there is valid.
        EXPECT_FALSE(samples.has_value()) << samples->size() << " samples";
        EXPECT_FALSE(error.isEmpty());
    }
}
