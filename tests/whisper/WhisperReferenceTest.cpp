// The engine against numbers computed independently (numpy, float64) on the synthetic checkpoints.
#include "WhisperFixtures.h"

#include "speech/whisper/LocalWhisperInstance.h"
#include "speech/whisper/LogMelSpectrogram.h"
#include "speech/whisper/WhisperModel.h"
#include "speech/whisper/WhisperTranscriber.h"

#include <gtest/gtest.h>

#include <algorithm>

using WhisperFixtures::numbers;
using WhisperFixtures::reference;

namespace {

// Takes the largest absolute difference between each expected value and the float at the same
// offset from actual, in double; it reads expected.size() floats, so actual must hold at least
// that many, and an empty expected gives 0.
double maxAbsDiff(const std::vector<double>& expected, const float* actual)
{
    double worst = 0.0;
    for (size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, std::abs(expected[i] - double(actual[i])));
    return worst;
}

// The spectrogram is mel-major, each mel row holding frames values; this copies the first
// kWindowFrames of every row into a melCount by kWindowFrames window with the same layout, so it
// assumes frames is at least kWindowFrames.
std::vector<float> firstWindow(const LogMelSpectrogram& frontEnd, const std::vector<float>& mel, int frames)
{
    std::vector<float> window(size_t(frontEnd.melCount()) * LogMelSpectrogram::kWindowFrames);
    for (int m = 0; m < frontEnd.melCount(); ++m)
        std::copy_n(mel.begin() + long(m) * frames, LogMelSpectrogram::kWindowFrames,
                    window.begin() + long(m) * LogMelSpectrogram::kWindowFrames);
    return window;
}

}  // namespace

TEST(WhisperFrontEnd, MelFiltersAndSpectrogramMatchReference)
{
    const QJsonObject filters = reference().value(QLatin1String("mel_filters")).toObject();
    // The filters come back as 80 rows of 201 values each, so row r starts at r * 201; only the
    // rows listed in the reference are compared.
    const std::vector<float> f = LogMelSpectrogram::melFilters(80);
    const QJsonArray rows = filters.value(QLatin1String("rows")).toArray();
    for (int i = 0; i < rows.size(); ++i) {
        const std::vector<double> expected = numbers(filters.value(QLatin1String("values")).toArray().at(i));
        ASSERT_EQ(expected.size(), 201u);
        EXPECT_LT(maxAbsDiff(expected, f.data() + rows.at(i).toInt() * 201), 1e-7) << "filter row " << rows.at(i).toInt();
    }

    LogMelSpectrogram frontEnd(80);
    int frames = 0;
    // compute reports the frame count through the pointer, which is also the row stride of the
    // returned mel-major buffer.
    const std::vector<float> mel = frontEnd.compute(WhisperFixtures::testSignal(), &frames);
    const QJsonObject ref = reference().value(QLatin1String("mel")).toObject();
    ASSERT_EQ(frames, ref.value(QLatin1String("total_frames")).toInt());
    const QJsonArray frameList = ref.value(QLatin1String("frames")).toArray();
    for (int i = 0; i < frameList.size(); ++i) {
        const int frame = frameList.at(i).toInt();
        const std::vector<double> expected = numbers(ref.value(QLatin1String("values")).toArray().at(i));
        std::vector<float> column(80);
        // A frame's column is gathered with stride frames: with frames = 100, mel 2 of frame 7
        // sits at 2 * 100 + 7 = 207.
        for (int m = 0; m < 80; ++m)
            column[size_t(m)] = mel[size_t(m) * size_t(frames) + size_t(frame)];
        EXPECT_LT(maxAbsDiff(expected, column.data()), 2e-4) << "frame " << frame;
    }
}

TEST(WhisperFrontEnd, FramesOfTheTrailingSilenceEqualTransformedZeros)
{
    // The frames past the samples are not transformed; the same samples followed by zeros that are
    // transformed must give the very same numbers over the shorter spectrogram, whatever length the
    // samples have against the hop.
    LogMelSpectrogram frontEnd(80);
    std::vector<float> signal = WhisperFixtures::testSignal();
    // Appending 3200 zeros must add exactly 20 frames, one per 160 samples, so 159, 160 and 161
    // fall just below, on and just past one hop, and 1 sample is the shortest input.
    for (const size_t length : {size_t(1), size_t(159), size_t(160), size_t(161), size_t(8000), signal.size()}) {
        std::vector<float> samples(signal.begin(), signal.begin() + long(length));
        int frames = 0;
        const std::vector<float> mel = frontEnd.compute(samples, &frames);
        samples.resize(samples.size() + 3200, 0.0f);
        int longerFrames = 0;
        const std::vector<float> longer = frontEnd.compute(samples, &longerFrames);
        ASSERT_EQ(longerFrames, frames + 20);
        // Equality is exact, not within a tolerance: the frames of the shorter input must match
        // the longer one's bit for bit.
        for (int m = 0; m < 80; ++m)
            for (int f = 0; f < frames; ++f)
                ASSERT_EQ(mel[size_t(m) * size_t(frames) + size_t(f)], longer[size_t(m) * size_t(longerFrames) + size_t(f)])
                    << length << " samples, mel " << m << " frame " << f;
    }
}

// The parameter is a checkpoint name, used both as its fixture folder and as its key in
// reference.json.
class WhisperCheckpoint : public ::testing::TestWithParam<const char*> {};

TEST_P(WhisperCheckpoint, EncoderLogitsAndGreedyDecodingMatchReference)
{
    const QString name = QString::fromLatin1(GetParam());
    const QJsonObject ref = reference().value(name).toObject();
    const auto instance = LocalWhisperInstance::load(WhisperFixtures::folder(name), 2);

    int frames = 0;
    const std::vector<float> mel = instance->frontEnd().compute(WhisperFixtures::testSignal(), &frames);
    const std::vector<float> window = firstWindow(instance->frontEnd(), mel, frames);

    // Encoder output rows and sums.
    const std::vector<float> audio = instance->model().encoderOutput(window);
    const int width = instance->model().dimensions().width;
    // The encoder output is 1500 rows of width values, so row r starts at r * width.
    ASSERT_EQ(audio.size(), size_t(1500 * width));
    const QJsonObject enc = ref.value(QLatin1String("encoder")).toObject();
    const QJsonArray rows = enc.value(QLatin1String("rows")).toArray();
    for (int i = 0; i < rows.size(); ++i)
        EXPECT_LT(maxAbsDiff(numbers(enc.value(QLatin1String("values")).toArray().at(i)),
                             audio.data() + rows.at(i).toInt() * width),
                  2e-3)
            << "encoder row " << rows.at(i).toInt();
    // Sums over every output value are accumulated in double and allowed 0.05 absolute error.
    double sum = 0.0, absSum = 0.0;
    for (float v : audio) {
        sum += v;
        absSum += std::abs(v);
    }
    EXPECT_NEAR(sum, enc.value(QLatin1String("sum")).toDouble(), 0.05);
    EXPECT_NEAR(absSum, enc.value(QLatin1String("abs_sum")).toDouble(), 0.05);

    // The start sequence the decoder builds, then the logits after it.
    WhisperDecodingOptions options;
    // A name containing "multi" is decoded as German, every other as English.
    options.language = name.contains(QLatin1String("multi")) ? QStringLiteral("de") : QStringLiteral("en");
    options.sampleLength = ref.value(QLatin1String("greedy")).toObject().value(QLatin1String("sample_len")).toInt();
    options.logProbThreshold.reset();
    options.compressionRatioThreshold.reset();
    options.firstTokenLogProbThreshold.reset();
    const std::vector<int> expectedInitial = WhisperFixtures::ints(ref.value(QLatin1String("initial")));
    std::vector<int> prompt;
    // When the reference sequence starts with startOfPrev, the prompt is that sequence without its
    // first and last tokens: {P, 7, 8, S} gives {7, 8}; the reference must not be empty here.
    if (expectedInitial.front() == instance->specialTokens().startOfPrev)
        prompt.assign(expectedInitial.begin() + 1, expectedInitial.end() - 1);
    WhisperTranscriber transcriber(instance->model(), instance->bpeTokenizer(), instance->specialTokens(),
                                   instance->frontEnd());
    int sotIndex = -1;
    // initialTokens has to rebuild the reference sequence exactly from the prompt and options, and
    // report where the start token lies.
    EXPECT_EQ(transcriber.initialTokens(prompt, options, &sotIndex), expectedInitial);
    EXPECT_EQ(sotIndex, ref.value(QLatin1String("sot_index")).toInt());

    const auto decoderWindow = instance->model().encode(window);
    std::vector<float> logits;
    // Logits are asked for at the last position only, so their length must equal the reference's
    // single logit list.
    decoderWindow->append(expectedInitial, {int(expectedInitial.size()) - 1}, logits);
    const std::vector<double> expectedLogits = numbers(ref.value(QLatin1String("logits_last")));
    ASSERT_EQ(logits.size(), expectedLogits.size());
    EXPECT_LT(maxAbsDiff(expectedLogits, logits.data()), 5e-3);

    // Greedy decoding with the timestamp rules, fed one token at a time through the cache.
    const WhisperTranscriber::Attempt a =
        transcriber.decode(*decoderWindow, expectedInitial, sotIndex, 0.0f, options, CancelToken());
    const QJsonObject greedy = ref.value(QLatin1String("greedy")).toObject();
    EXPECT_EQ(a.tokens, WhisperFixtures::ints(greedy.value(QLatin1String("tokens"))));
    EXPECT_NEAR(a.sumLogprob, greedy.value(QLatin1String("sum_logprob")).toDouble(), 2e-3);
    EXPECT_NEAR(a.firstTokenLogprob, greedy.value(QLatin1String("first_logprob")).toDouble(), 1e-3);
    // The expected average divides the reference sum by one more than the token count: 9 tokens
    // with a sum of -4.5 expect -0.45.
    EXPECT_NEAR(a.avgLogprob, greedy.value(QLatin1String("sum_logprob")).toDouble() / double(a.tokens.size() + 1), 2e-3);
    EXPECT_NEAR(a.noSpeechProb, ref.value(QLatin1String("no_speech_prob")).toDouble(), 1e-5);
}

// Each value is a checkpoint name, one stored as f16 and one as bf16.
INSTANTIATE_TEST_SUITE_P(Fixtures, WhisperCheckpoint, ::testing::Values("tiny-en-f16", "tiny-multi-bf16"));

TEST(WhisperMetrics, CompressionRatioMatchesZlibReference)
{
    // Each entry pairs a text with its reference ratio; the text is printed when a ratio differs
    // by more than 1e-6.
    for (const QJsonValue& v : reference().value(QLatin1String("compression")).toArray()) {
        const QJsonObject o = v.toObject();
        EXPECT_NEAR(WhisperTranscriber::compressionRatio(o.value(QLatin1String("text")).toString()),
                    o.value(QLatin1String("ratio")).toDouble(), 1e-6)
            << o.value(QLatin1String("text")).toString().toStdString();
    }
}
