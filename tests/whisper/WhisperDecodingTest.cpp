// The decoding procedure over a scripted network: logit rules, fallback, silence, prompts, seeking.
#include "WhisperFixtures.h"

#include "modelfiles/BpeTokenizer.h"
#include "speech/whisper/LogMelSpectrogram.h"
#include "speech/whisper/WhisperDimensions.h"
#include "speech/whisper/WhisperTranscriber.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

struct Step {
    int window = 0;           // which window (encode call) this is
    int attempt = 0;          // how many times the window was reset before
    std::vector<int> fed;     // tokens fed since the reset, the initial sequence included
    int sampled = 0;          // tokens sampled so far in this attempt
};

// Returns the logits of the next position; `script` sees where decoding stands.
class ScriptedNetwork : public WhisperNetwork {
public:
    using Script = std::function<std::vector<float>(const Step&)>;
    ScriptedNetwork(int vocab, Script script)
        : m_vocab(vocab)
        , m_script(std::move(script))
    {
    }
    int melCount() const override { return 80; }
    int vocabularySize() const override { return m_vocab; }
    int textContext() const override { return 448; }
    std::unique_ptr<Window> encode(const std::vector<float>& mel) override
    {
        EXPECT_EQ(mel.size(), 80u * 3000u);
        return std::make_unique<ScriptedWindow>(*this, windows++);
    }

    int windows = 0;
    std::vector<std::vector<int>> initialSequences;  // what each attempt was started with
    std::function<void(const Step&)> onStep;

private:
    class ScriptedWindow : public Window {
    public:
        ScriptedWindow(ScriptedNetwork& n, int index)
            : m_net(n)
        {
            m_step.window = index;
            m_step.attempt = -1;
        }
        void reset() override
        {
            ++m_step.attempt;
            m_step.fed.clear();
            m_step.sampled = -1;
        }
        void append(const std::vector<int>& tokens, const std::vector<int>& rows, std::vector<float>& logits) override
        {
            if (m_step.fed.empty())
                m_net.initialSequences.push_back(tokens);
            m_step.fed.insert(m_step.fed.end(), tokens.begin(), tokens.end());
            ++m_step.sampled;
            if (m_net.onStep)
                m_net.onStep(m_step);
            // Every requested row gets the script's answer; the no-speech row reads it too.
            const std::vector<float> next = m_net.m_script(m_step);
            logits.clear();
            for (size_t i = 0; i < rows.size(); ++i)
                logits.insert(logits.end(), next.begin(), next.end());
        }

    private:
        ScriptedNetwork& m_net;
        Step m_step;
    };

    int m_vocab;
    Script m_script;
};

class WhisperDecoding : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString dir = WhisperFixtures::folder(QStringLiteral("tiny-en-f16"));
        const QString configPath = dir + QStringLiteral("/config.json");
        vocab = WhisperDimensions::fromConfigJson(WhisperFixtures::read(configPath), configPath).vocabularySize;
        tokenizer = BpeTokenizer::fromJson(WhisperFixtures::read(dir + QStringLiteral("/tokenizer.json")), dir);
        tk = WhisperSpecialTokens::fromTokenizer(*tokenizer, vocab, false);
        options.noSpeechThreshold.reset();
    }

    int id(const char* token) const { return *tokenizer->tokenId(QString::fromUtf8(token)); }
    int ts(double seconds) const { return tk.timestampBegin + int(std::lround(seconds / 0.02)); }

    // Logits that make `token` the clear choice (strength 20) or a likely but unsure one (4).
    // Timestamps sit lower than text, so that together they do not outweigh a text token.
    std::vector<float> choose(int token, float strength = 20.0f, int noSpeechBoost = 0) const
    {
        std::vector<float> l(size_t(vocab), 0.0f);
        std::fill(l.begin() + tk.timestampBegin, l.end(), -5.0f);
        l[size_t(token)] = strength;
        l[size_t(tk.noSpeech)] = float(noSpeechBoost);
        return l;
    }

    // A script that emits `tokens` (then the end of text) in every attempt.
    ScriptedNetwork::Script script(std::vector<int> tokens, float strength = 20.0f) const
    {
        return [this, tokens, strength](const Step& s) {
            const size_t i = size_t(s.sampled);
            return choose(i < tokens.size() ? tokens[i] : tk.endOfText, strength);
        };
    }

    WhisperResult run(ScriptedNetwork& net, double seconds, const CancelToken& cancel = CancelToken())
    {
        WhisperTranscriber t(net, *tokenizer, tk, frontEnd);
        return t.transcribe(std::vector<float>(size_t(seconds * 16000), 0.0f), options, cancel);
    }

    int vocab = 0;
    std::unique_ptr<BpeTokenizer> tokenizer;
    WhisperSpecialTokens tk;
    LogMelSpectrogram frontEnd{80};
    WhisperDecodingOptions options;
};

bool allSuppressed(const std::vector<float>& l, int from, int to)
{
    for (int i = from; i < to; ++i)
        if (l[size_t(i)] != -INFINITY)
            return false;
    return true;
}

bool noneSuppressed(const std::vector<float>& l, int from, int to)
{
    for (int i = from; i < to; ++i)
        if (l[size_t(i)] == -INFINITY)
            return false;
    return true;
}

}  // namespace

TEST_F(WhisperDecoding, TimestampRulesAndControlTokens)
{
    ScriptedNetwork net(vocab, script({}));
    WhisperTranscriber t(net, *tokenizer, tk, frontEnd);
    const int text = id("Ġworld");
    const int eot = tk.endOfText, tsb = tk.timestampBegin;
    // A flat distribution, so that only the rules decide what is masked.
    auto filtered = [&](const std::vector<int>& sampled) {
        std::vector<float> l(size_t(vocab), 0.0f);
        // Keeps the "timestamps likelier than text" rule out of the way.
        l[size_t(text)] = 30.0f;
        l[size_t(eot)] = 30.0f;
        t.applyLogitFilters(sampled, options, l);
        return l;
    };

    // Start: a timestamp must come first; text and end of text are masked.
    std::vector<float> l = filtered({});
    EXPECT_TRUE(allSuppressed(l, 0, tsb));
    EXPECT_TRUE(noneSuppressed(l, tsb, tsb + 1501));
    for (int control : {tk.startOfTranscript, tk.startOfPrev, tk.startOfLm, tk.noSpeech, tk.translate, tk.transcribe,
                        tk.noTimestamps, tk.languages.at(QStringLiteral("en"))})
        EXPECT_EQ(l[size_t(control)], -INFINITY) << control;

    // A single opening timestamp is followed by text (or the end), not another timestamp.
    l = filtered({ts(1.0)});
    EXPECT_TRUE(allSuppressed(l, tsb, tsb + 1501));
    EXPECT_NE(l[size_t(text)], -INFINITY);
    EXPECT_NE(l[size_t(eot)], -INFINITY);

    // After text, timestamps may not go back to or before the opening one.
    l = filtered({ts(1.0), text});
    EXPECT_TRUE(allSuppressed(l, tsb, ts(1.0) + 1));
    EXPECT_TRUE(noneSuppressed(l, ts(1.02), tsb + 1501));

    // A closing timestamp after text must be paired: no text, but a timestamp at or after it, or the end.
    l = filtered({ts(1.0), text, ts(2.0)});
    EXPECT_TRUE(allSuppressed(l, 0, eot));
    EXPECT_TRUE(allSuppressed(l, tsb, ts(2.0)));
    EXPECT_NE(l[size_t(ts(2.0))], -INFINITY);
    EXPECT_NE(l[size_t(eot)], -INFINITY);

    // After a pair, text again.
    l = filtered({ts(1.0), text, ts(2.0), ts(2.0)});
    EXPECT_TRUE(allSuppressed(l, tsb, tsb + 1501));
    EXPECT_NE(l[size_t(text)], -INFINITY);

    // A limit on the first timestamp.
    options.maxInitialTimestamp = 1.0f;
    l = filtered({});
    EXPECT_TRUE(noneSuppressed(l, tsb, ts(1.0) + 1));
    EXPECT_TRUE(allSuppressed(l, ts(1.02), tsb + 1501));
    options.maxInitialTimestamp.reset();

    // When the timestamps together outweigh the best text token, text is masked.
    std::vector<float> mass(size_t(vocab), 0.0f);
    mass[size_t(text)] = 5.0f;  // exp(5) < 1501 timestamps of weight 1
    t.applyLogitFilters({ts(1.0), text}, options, mass);
    EXPECT_TRUE(allSuppressed(mass, 0, tsb));

    // Without timestamps: no timestamp ever, and text may start at once.
    options.withoutTimestamps = true;
    l = filtered({});
    EXPECT_TRUE(allSuppressed(l, tsb, vocab));
    EXPECT_NE(l[size_t(text)], -INFINITY);
}

TEST_F(WhisperDecoding, FallbackLadder)
{
    const int the = id("Ġthe"), cat = id("Ġcat"), world = id("Ġworld");
    std::vector<int> repetitive{ts(0)};
    for (int i = 0; i < 40; ++i)
        repetitive.push_back(i % 2 ? cat : the);
    repetitive.push_back(ts(4));
    const std::vector<int> clean{ts(0), the, cat, world, ts(2)};

    struct Case {
        const char* name;
        std::function<std::vector<float>(const Step&)> script;
        int expectedAttempts;
    };
    auto byAttempt = [&](std::vector<int> first, float firstStrength, std::vector<int> later) {
        return [=, this](const Step& s) {
            const auto& seq = s.attempt == 0 ? first : later;
            const size_t i = size_t(s.sampled);
            return choose(i < seq.size() ? seq[i] : tk.endOfText, s.attempt == 0 ? firstStrength : 20.0f);
        };
    };
    const std::vector<Case> cases{
        {"confident and varied: one attempt", byAttempt(clean, 20.0f, clean), 1},
        {"compression ratio above 2.4", byAttempt(repetitive, 20.0f, clean), 2},
        {"average log-probability below -0.7", byAttempt(clean, 4.0f, clean), 2},
        {"never good enough: all six temperatures",
         [&](const Step& s) {
             const size_t i = size_t(s.sampled);
             return choose(i < clean.size() ? clean[i] : tk.endOfText, 4.0f);
         },
         6},
    };
    for (const Case& c : cases) {
        ScriptedNetwork net(vocab, c.script);
        const WhisperResult r = run(net, 5.0);
        EXPECT_EQ(int(net.initialSequences.size()), c.expectedAttempts) << c.name;
        ASSERT_EQ(r.segments.size(), 1u) << c.name;
        const float expectedTemperature = 0.2f * float(c.expectedAttempts - 1);
        EXPECT_NEAR(r.segments[0].temperature, expectedTemperature, 1e-6) << c.name;
    }

    // The first token alone can trigger a retry: unsure start, confident rest.
    ScriptedNetwork unsureStart(vocab, [&](const Step& s) {
        const size_t i = size_t(s.sampled);
        std::vector<float> l = choose(i < clean.size() ? clean[i] : tk.endOfText);
        if (s.attempt == 0 && i == 0) {
            // ten timestamps equally likely: log(1/10) < -1.5
            l.assign(size_t(vocab), -30.0f);
            for (int k = 0; k < 10; ++k)
                l[size_t(ts(0) + k)] = 0.0f;
        }
        return l;
    });
    const WhisperResult r = run(unsureStart, 5.0);
    EXPECT_EQ(unsureStart.initialSequences.size(), 2u);
}

TEST_F(WhisperDecoding, MetricsOfAnAttempt)
{
    const int the = id("Ġthe"), cat = id("Ġcat");
    ScriptedNetwork net(vocab, script({ts(0), the, cat, ts(1.5)}, 10.0f));
    WhisperTranscriber t(net, *tokenizer, tk, frontEnd);
    const auto w = net.encode(std::vector<float>(80 * 3000));
    int sot = 0;
    const std::vector<int> initial = t.initialTokens({}, options, &sot);
    const WhisperTranscriber::Attempt a = t.decode(*w, initial, sot, 0.0f, options, CancelToken());
    EXPECT_EQ(a.tokens, (std::vector<int>{ts(0), the, cat, ts(1.5)}));
    EXPECT_EQ(a.text, QStringLiteral(" the cat"));
    EXPECT_NEAR(a.avgLogprob, a.sumLogprob / 5.0f, 1e-6);  // four tokens and the end of text
    EXPECT_LT(a.sumLogprob, 0.0f);
    EXPECT_FLOAT_EQ(a.compressionRatio, WhisperTranscriber::compressionRatio(QStringLiteral(" the cat")));
    // The script gives <|nocaptions|> logit 0 among flat logits at the start position.
    EXPECT_GT(a.noSpeechProb, 0.0f);
    EXPECT_LT(a.noSpeechProb, 0.01f);
}

TEST_F(WhisperDecoding, SilentWindowRule)
{
    const int the = id("Ġthe"), cat = id("Ġcat"), world = id("Ġworld");
    struct Case {
        const char* name;
        std::optional<float> threshold;
        int noSpeechBoost;   // logit of <|nocaptions|> at the start position
        float strength;      // how sure the text is
        bool kept;
    };
    const std::vector<Case> cases{
        {"no threshold: always kept", std::nullopt, 40, 4.0f, true},
        {"silent and unsure: skipped", 0.6f, 40, 4.0f, false},
        {"silent but sure of the text: kept", 0.6f, 40, 30.0f, true},
        {"not silent: kept", 0.6f, 0, 30.0f, true},
    };
    for (const Case& c : cases) {
        options.noSpeechThreshold = c.threshold;
        ScriptedNetwork net(vocab, [&](const Step& s) {
            const std::vector<int> seq{ts(0), the, cat, world, ts(1)};
            const size_t i = size_t(s.sampled);
            return choose(i < seq.size() ? seq[i] : tk.endOfText, c.strength, i == 0 ? c.noSpeechBoost : 0);
        });
        const WhisperResult r = run(net, 3.0);
        EXPECT_EQ(!r.segments.empty(), c.kept) << c.name;
        if (c.strength > 10.0f) {
            EXPECT_EQ(r.text, QStringLiteral(" the cat world")) << c.name;
        }
        // A silent, unsure window is not retried at higher temperatures either.
        if (c.threshold && c.noSpeechBoost > 0 && c.strength < 10.0f) {
            EXPECT_EQ(net.initialSequences.size(), 1u) << c.name;
        }
    }
}

TEST_F(WhisperDecoding, PromptKeepsNewestTokensThatFit)
{
    ScriptedNetwork net(vocab, script({}));
    WhisperTranscriber t(net, *tokenizer, tk, frontEnd);
    std::vector<int> prompt;
    for (int i = 0; i < 300; ++i)
        prompt.push_back(i % 250);
    int sot = 0;
    const std::vector<int> initial = t.initialTokens(prompt, options, &sot);
    ASSERT_EQ(initial.size(), 1u + 223u + 1u);  // half of 448, minus one
    EXPECT_EQ(initial.front(), tk.startOfPrev);
    EXPECT_TRUE(std::equal(initial.begin() + 1, initial.end() - 1, prompt.end() - 223));
    EXPECT_EQ(sot, 224);
    EXPECT_EQ(initial.back(), tk.startOfTranscript);

    // Without a prompt the sequence is the start token alone; without timestamps it says so.
    EXPECT_EQ(t.initialTokens({}, options, &sot), std::vector<int>{tk.startOfTranscript});
    EXPECT_EQ(sot, 0);
    options.withoutTimestamps = true;
    EXPECT_EQ(t.initialTokens({}, options, nullptr), (std::vector<int>{tk.startOfTranscript, tk.noTimestamps}));

    // A long prompt still leaves room to sample: decoding stops at the text context.
    options.withoutTimestamps = false;
    options.promptTokens = prompt;
    options.compressionRatioThreshold.reset();
    options.logProbThreshold.reset();
    ScriptedNetwork endless(vocab, [&](const Step& s) { return choose(s.sampled == 0 ? ts(0) : id("Ġcat")); });
    const WhisperResult r = run(endless, 2.0);
    ASSERT_EQ(endless.initialSequences.size(), 1u);
    EXPECT_EQ(endless.initialSequences[0], initial);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].tokens.size(), size_t(448 - 225));
}

TEST_F(WhisperDecoding, SampleLengthCapsEachWindow)
{
    options.compressionRatioThreshold.reset();
    options.logProbThreshold.reset();
    ScriptedNetwork net(vocab, [&](const Step& s) { return choose(s.sampled == 0 ? ts(0) : id("Ġthe")); });
    const WhisperResult r = run(net, 1.0);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].tokens.size(), 224u);
    EXPECT_FALSE(r.text.contains(QLatin1String("<|")));
}

TEST_F(WhisperDecoding, SeeksAcrossWindowsBySegmentTimestamps)
{
    const int hello = id("Hello"), world = id("Ġworld"), cat = id("Ġcat");
    const std::vector<int> first{ts(0), hello, ts(5), ts(5), world, ts(12), ts(12)};
    const std::vector<int> second{ts(0), cat, ts(2)};
    ScriptedNetwork net(vocab, [&](const Step& s) {
        const auto& seq = s.window == 0 ? first : second;
        const size_t i = size_t(s.sampled);
        return choose(i < seq.size() ? seq[i] : tk.endOfText);
    });
    const WhisperResult r = run(net, 40.0);

    EXPECT_EQ(net.windows, 2);  // the second window starts at 12 s and reaches the end
    ASSERT_EQ(r.segments.size(), 3u);
    const struct {
        float start, end;
        const char* text;
    } expected[] = {{0.0f, 5.0f, "Hello"}, {5.0f, 12.0f, " world"}, {12.0f, 14.0f, " cat"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(r.segments[i].start, expected[i].start, 1e-4) << i;
        EXPECT_NEAR(r.segments[i].end, expected[i].end, 1e-4) << i;
        EXPECT_EQ(r.segments[i].text, QString::fromUtf8(expected[i].text)) << i;
    }
    EXPECT_EQ(r.text, QStringLiteral("Hello world cat"));

    // The second window is conditioned on what the first one said.
    ASSERT_EQ(net.initialSequences.size(), 2u);
    const std::vector<int> expectedSecond{tk.startOfPrev, ts(0), hello, ts(5), ts(5), world, ts(12),
                                          tk.startOfTranscript};
    EXPECT_EQ(net.initialSequences[1], expectedSecond);
}

TEST_F(WhisperDecoding, CancellationStopsDecoding)
{
    CancelToken early;
    early.cancel();
    ScriptedNetwork untouched(vocab, script({ts(0), id("Ġthe"), ts(1)}));
    EXPECT_THROW(run(untouched, 2.0, early), WhisperError);
    EXPECT_EQ(untouched.windows, 0);

    CancelToken midway;
    ScriptedNetwork net(vocab, [&](const Step& s) { return choose(s.sampled == 0 ? ts(0) : id("Ġthe")); });
    int steps = 0;
    net.onStep = [&](const Step&) {
        if (++steps == 5)
            midway.cancel();
    };
    EXPECT_THROW(run(net, 2.0, midway), WhisperError);
    EXPECT_LE(steps, 6);
}

TEST_F(WhisperDecoding, EmptyAndShortInput)
{
    ScriptedNetwork none(vocab, script({ts(0), id("Ġthe"), ts(0.1)}));
    const WhisperResult empty = run(none, 0.0);
    EXPECT_EQ(none.windows, 0);
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_TRUE(empty.text.isEmpty());

    ScriptedNetwork shortClip(vocab, script({ts(0), id("Ġthe"), ts(0.1)}));
    const WhisperResult r = run(shortClip, 0.1);
    EXPECT_EQ(shortClip.windows, 1);
    EXPECT_EQ(r.text, QStringLiteral(" the"));
}
