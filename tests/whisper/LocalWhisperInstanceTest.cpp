// Loading model folders and transcribing with the synthetic checkpoints end to end.
#include "WhisperFixtures.h"

#include "speech/whisper/LocalWhisperInstance.h"

#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>

namespace {

// Copies only the plain files of the named fixture into a subfolder of dir with the same name and
// returns that subfolder's path, so a case can damage its own copy while the shared fixture stays
// as it is.
QString copyFixture(const QTemporaryDir& dir, const QString& name)
{
    const QString target = dir.filePath(name);
    QDir().mkpath(target);
    for (const QString& f : QDir(WhisperFixtures::folder(name)).entryList(QDir::Files))
        QFile::copy(WhisperFixtures::folder(name) + QLatin1Char('/') + f, target + QLatin1Char('/') + f);
    return target;
}

// Reads the whole file, then truncates it and writes back whatever change returns. Because
// ASSERT_TRUE sits in a void helper, a failed open returns only from this helper, and the calling
// test goes on.
void rewrite(const QString& path, const std::function<QByteArray(QByteArray)>& change)
{
    const QByteArray before = WhisperFixtures::read(path);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(change(before));
}

// Points every tensor of a checkpoint at the bytes of the first tensor of the same size, as a
// crafted file would to pose as a larger model.
QByteArray sharingBytes(const QByteArray& file)
{
    // A file shorter than the 8-byte length prefix has no header to rewrite, so it comes back
    // unchanged.
    if (file.size() < 8)
        return file;
    // The first eight bytes hold the header length, little-endian. The loop shifts in byte 7
    // first, so byte 0 ends up lowest: bytes 05 00 00 00 00 00 00 00 give 5.
    quint64 length = 0;
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | quint8(file[i]);
    QJsonObject header = QJsonDocument::fromJson(file.mid(8, qsizetype(length))).object();
    // Maps a tensor's byte size to the data_offsets of the first tensor of that size met in keys()
    // order.
    QHash<qint64, QJsonValue> firstBySize;
    for (const QString& name : header.keys()) {
        QJsonObject entry = header.value(name).toObject();
        const QJsonArray offsets = entry.value(QLatin1String("data_offsets")).toArray();
        // Entries without offsets, such as a metadata object, are skipped and stay as they are.
        if (offsets.isEmpty())
            continue;
        // The size is end minus begin, so offsets [64,80] give 16.
        const qint64 size = qint64(offsets.at(1).toDouble() - offsets.at(0).toDouble());
        if (!firstBySize.contains(size))
            firstBySize.insert(size, offsets);
        // The first tensor of each size keeps its own offsets, and every later one of that size
        // gets them too. Tensors of 16 bytes at [0,16] and [64,80] both end at [0,16].
        entry.insert(QLatin1String("data_offsets"), firstBySize.value(size));
        header.insert(name, entry);
    }
    // The compact JSON can differ in length from the old header, so the 8-byte prefix is rebuilt
    // from the new size rather than copied.
    const QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
    QByteArray out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[i] = char((quint64(json.size()) >> (8 * i)) & 0xff);
    // The data section after the old header is appended untouched. Offsets count from the start of
    // the data, so they stay valid behind a header of any length.
    return out + json + file.mid(8 + qsizetype(length));
}

// Returns the WhisperError message, or "loaded" when loading succeeds. None of the expected
// phrases occurs in "loaded", so a damaged folder that loads fails the substring check.
std::string loadError(const QString& folder)
{
    try {
        LocalWhisperInstance::load(folder, 1);
    } catch (const WhisperError& e) {
        return e.what();
    }
    return "loaded";
}

}  // namespace

TEST(LocalWhisperInstance, DamagedOrIncompleteFoldersFailWithReadableErrors)
{
    QTemporaryDir dir;
    const QString name = QStringLiteral("tiny-en-f16");
    // what labels the case in failure output, damage changes the copied folder, and message is a
    // phrase the error must contain.
    struct Case {
        const char* what;
        std::function<void(const QString&)> damage;
        const char* message;
    };
    const std::vector<Case> cases{
        {"no tokenizer", [](const QString& f) { QFile::remove(f + QStringLiteral("/tokenizer.json")); }, "has no tokenizer.json"},
        {"no weights", [](const QString& f) { QFile::remove(f + QStringLiteral("/model.safetensors")); },
         "has no model.safetensors"},
        {"truncated weights",
         [](const QString& f) { rewrite(f + QStringLiteral("/model.safetensors"), [](QByteArray b) { return b.left(b.size() / 2); }); },
         "is damaged"},
        {"configuration wider than the weights",
         [](const QString& f) {
             // The replacement depends on the exact text "d_model": 16 in the fixture's config. If
             // that text were absent, nothing would change, the folder would load, and the check
             // would fail on "loaded".
             rewrite(f + QStringLiteral("/config.json"), [](QByteArray b) { return b.replace("\"d_model\": 16", "\"d_model\": 32"); });
         },
         "where the configuration asks for"},
        {"tensors sharing their bytes",
         [](const QString& f) { rewrite(f + QStringLiteral("/model.safetensors"), sharingBytes); }, "share bytes"},
        {"configuration with more layers than the weights",
         [](const QString& f) {
             // The expected message names layer 2, the first index past the two encoder layers the
             // weights hold, as the config now asks for 128.
             rewrite(f + QStringLiteral("/config.json"), [](QByteArray b) { return b.replace("\"encoder_layers\": 2", "\"encoder_layers\": 128"); });
         },
         "the tensor model.encoder.layers.2.self_attn.q_proj.weight is missing"},
        {"configuration without layers",
         [](const QString& f) {
             // Renaming the key removes decoder_layers from the configuration altogether.
             rewrite(f + QStringLiteral("/config.json"), [](QByteArray b) { return b.replace("\"decoder_layers\"", "\"x\""); });
         },
         "no valid \"decoder_layers\""},
        {"configuration not JSON",
         [](const QString& f) { rewrite(f + QStringLiteral("/config.json"), [](QByteArray) { return QByteArray("{"); }); },
         "is not valid JSON"},
    };
    // Each case gets its own temporary folder and a fresh copy, so damage never builds up from one
    // case to the next.
    for (const Case& c : cases) {
        QTemporaryDir sub;
        const QString folder = copyFixture(sub, name);
        c.damage(folder);
        // The second loadError call is in the failure message, which gtest evaluates only when the
        // expectation fails.
        EXPECT_NE(loadError(folder).find(c.message), std::string::npos) << c.what << ": " << loadError(folder);
    }
    // dir is a new, empty temporary folder, so it must not count as holding model files, while the
    // untouched fixture must.
    EXPECT_FALSE(LocalWhisperInstance::hasModelFiles(dir.path()));
    EXPECT_TRUE(LocalWhisperInstance::hasModelFiles(WhisperFixtures::folder(name)));
}

// Feeds a 0.3-amplitude sine at 16 kHz for 0, 0.1 and 90 seconds and checks each segment's timing
// and score ranges.
TEST(LocalWhisperInstance, TranscribesAnyLengthUpToTheRecordingCap)
{
    const auto instance = LocalWhisperInstance::load(WhisperFixtures::folder(QStringLiteral("tiny-en-f16")), 2);
    EXPECT_EQ(instance->maxTokenContext(), 224);
    ASSERT_NE(instance->tokenizer(), nullptr);
    EXPECT_FALSE(instance->tokenizer()->encode(QStringLiteral(" Hello world")).empty());

    WhisperDecodingOptions options;
    options.noSpeechThreshold = 0.6f;
    for (const double seconds : {0.0, 0.1, 90.0}) {
        // The sample count is seconds times 16000: 0.1 s gives 1600 samples and 90 s gives
        // 1,440,000.
        std::vector<float> samples(size_t(seconds * 16000));
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.3f * std::sin(float(i) * 0.07f);
        // Every call must return exactly one result, even for empty audio.
        const std::vector<WhisperResult> results = instance->transcribe(samples, options, CancelToken());
        ASSERT_EQ(results.size(), 1u) << seconds;
        QString joined;
        for (const WhisperSegment& s : results[0].segments) {
            joined += s.text;
            EXPECT_LE(s.start, s.end);
            // A segment may end up to 30 seconds past the audio, but no further.
            EXPECT_LE(s.end, seconds + 30.0);
            EXPECT_GE(s.compressionRatio, 0.0f);
            EXPECT_LE(s.avgLogprob, 0.0f);
            EXPECT_GE(s.noSpeechProb, 0.0f);
            EXPECT_LE(s.noSpeechProb, 1.0f);
        }
        // The result's text must be the segment texts joined in order.
        EXPECT_EQ(results[0].text, joined) << seconds;
        // No special-token markup starting with "<|" may leak into the text.
        EXPECT_FALSE(results[0].text.contains(QLatin1String("<|"))) << seconds;
        if (seconds == 0.0) {
            EXPECT_TRUE(results[0].segments.empty());
        }
    }
}

TEST(LocalWhisperInstance, ConcurrentCallsOnOneInstanceAgree)
{
    const auto instance = LocalWhisperInstance::load(WhisperFixtures::folder(QStringLiteral("tiny-multi-bf16")), 3);
    WhisperDecodingOptions options;
    options.language = QStringLiteral("de");
    std::vector<float> samples(16000 * 3);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.2f * std::sin(float(i) * 0.05f) + 0.1f * std::sin(float(i) * 0.31f);
    // run captures options by reference. The language is changed at 227 only after every future
    // has been collected, so no thread sees it mid-call.
    auto run = [&] { return instance->transcribe(samples, options, CancelToken()).front(); };
    // A single call made first, with no concurrency, gives the reference that each concurrent
    // result must equal.
    const WhisperResult alone = run();
    std::vector<std::future<WhisperResult>> futures;
    // Four calls run at once on the same instance through std::launch::async threads.
    for (int i = 0; i < 4; ++i)
        futures.push_back(std::async(std::launch::async, run));
    for (auto& f : futures) {
        const WhisperResult r = f.get();
        EXPECT_EQ(r.text, alone.text);
        // ASSERT here stops the loop before indexing segments the other result might not have.
        ASSERT_EQ(r.segments.size(), alone.segments.size());
        for (size_t i = 0; i < r.segments.size(); ++i)
            EXPECT_EQ(r.segments[i].tokens, alone.segments[i].tokens);
    }

    // An unknown language is a readable failure, not a crash.
    options.language = QStringLiteral("xx");
    // "xx" is not a known language, so transcribe must throw WhisperError.
    EXPECT_THROW(instance->transcribe(samples, options, CancelToken()), WhisperError);
}
