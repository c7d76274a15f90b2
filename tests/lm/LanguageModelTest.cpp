/*
 * Checks the local language model against stored fixtures for two tiny model folders. It covers
 * dequantisation, forward passes, generation, reuse of a cached prompt prefix, chat rendering and
 * tokenising, and refusal of bad configurations, damaged snapshots, unreadable prompts and broken
 * weights. Tests get containers from LmFixtures and run generation through the container's perform
 * callback via the generate helper. Tests that damage a model first make a private copy of the
 * fixture folder with copyFixture and then edit it with rewrite. Numeric tests loop over allPaths
 * so that each kernel set meets the same reference numbers. Memory-gate tests install a
 * FakeSystemInfo through TestSupport::ScopedShared and change its reported physical memory.
 */
#include "LmFixtures.h"

#include "FakeSystemInfo.h"
#include "ScopedHook.h"
#include "download/HubClient.h"
#include "lm/ModelShape.h"
#include "lm/QwenModel.h"
#include "modelfiles/BpeTokenizer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace {

// Both fixture models. Tests that loop over kModels run once per architecture, and SCOPED_TRACE
// names the model on a failure.
const QStringList kModels = {QStringLiteral("qwen2-tiny"), QStringLiteral("qwen3-tiny")};

// The float and 8-bit portable references, then this processor's paths.
std::vector<const QuantKernels*> allPaths()
{
    // The two portable sets always come first, so a processor with no paths of its own still tests
    // both the float and the 8-bit product code. processorPaths may add nothing.
    std::vector<const QuantKernels*> paths{&QuantKernelSet::portable(), &QuantKernelSet::portableBytes()};
    for (const QuantKernels* k : QuantKernelSet::processorPaths())
        paths.push_back(k);
    return paths;
}

// Temperature zero gives greedy decoding, which makes token sequences comparable with the stored
// greedy reference. Every other GenerateParameters field keeps its default.
GenerateParameters greedy(int maxTokens)
{
    GenerateParameters p;
    p.maxTokens = maxTokens;
    p.temperature = 0.0f;
    return p;
}

// Runs one generation inside the container's perform callback, the only route here to a
// LanguageModelContext. Each token is appended to tokens when that pointer is given, and then
// extra decides whether to continue. With no extra, every token asks for more, so generation ends
// only at the cap, an end token or the context's end. The refusal tests rely on exceptions from
// context.generate coming out of this call.
GenerateResult generate(LanguageModelContainer& container, const std::vector<int>& prompt, const GenerateParameters& p,
                        std::vector<int>* tokens = nullptr, const std::function<TokenDisposition(int)>& extra = {})
{
    GenerateResult result;
    container.perform([&](LanguageModelContext& context) {
        // {prompt} wraps the token ids as the generation input, and the lambda is called once per
        // generated token.
        result = context.generate({prompt}, p, [&](int token) {
            if (tokens)
                tokens->push_back(token);
            return extra ? extra(token) : TokenDisposition::more;
        });
    });
    return result;
}

// A copy of a fixture folder that a test may damage.
QString copyFixture(const QTemporaryDir& dir, const QString& model)
{
    // Copies only the top-level files (QDir::Files) of the fixture into dir/model. The copy lives
    // only as long as dir.
    const QString target = dir.path() + QLatin1Char('/') + model;
    QDir().mkpath(target);
    for (const QString& f : QDir(LmFixtures::folder(model)).entryList(QDir::Files))
        QFile::copy(LmFixtures::folder(model) + QLatin1Char('/') + f, target + QLatin1Char('/') + f);
    return target;
}

// Reads the whole file, applies change, and writes the result back in place. Truncating first
// means a shorter result, as in the truncated-weights case, leaves no stale tail. ASSERT_TRUE only
// returns from this void helper, so a failed open ends the rewrite but not the calling test.
void rewrite(const QString& path, const std::function<QByteArray(QByteArray)>& change)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray changed = change(f.readAll());
    f.close();
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(changed);
}

// Fills every element of one F16 tensor of a .safetensors file with `bits`.
void fillHalfTensor(const QString& path, const QString& name, quint16 bits)
{
    rewrite(path, [&](QByteArray b) {
        // The first eight bytes of a .safetensors file hold the JSON header's length as a
        // little-endian 64-bit integer. The loop reads from byte 7 down to byte 0, shifting each
        // byte in. For example, bytes 10 01 00 00 00 00 00 00 give 0x0110 = 272.
        quint64 length = 0;
        for (int i = 7; i >= 0; --i)
            length = (length << 8) | quint8(b[i]);
        // The header maps each tensor name to its dtype and data_offsets. A name that is absent
        // yields an empty entry, which the dtype check then reports.
        const QJsonObject entry = QJsonDocument::fromJson(b.mid(8, qsizetype(length))).object().value(name).toObject();
        EXPECT_EQ(entry.value(QLatin1String("dtype")).toString(), QStringLiteral("F16")) << name.toStdString();
        const QJsonArray offsets = entry.value(QLatin1String("data_offsets")).toArray();
        // data_offsets is [begin, end) relative to the data area, which starts after the 8 length
        // bytes and the header, hence 8 + length + at. Each F16 element takes two bytes written
        // low byte first, so bits 0x1234 are stored as 34 12.
        for (qint64 at = offsets[0].toInteger(); at < offsets[1].toInteger(); at += 2) {
            b[qsizetype(8 + length + quint64(at))] = char(bits & 0xff);
            b[qsizetype(8 + length + quint64(at) + 1)] = char(bits >> 8);
        }
        return b;
    });
}

// Only the repository is set. Tests use it both as a hub path such as test/qwen3-tiny and as the
// key under which the factory looks up a published shape.
LanguageModelConfiguration configurationOf(const QString& repository)
{
    LanguageModelConfiguration c;
    c.repository = repository;
    return c;
}

}  // namespace

// The published layout: eight values per word, lowest bits first, value = scale * q + bias.
TEST(QuantKernels, DequantisesTheFixtureRowsBitExactly)
{
    for (const QString& name : kModels) {
        SCOPED_TRACE(name.toStdString());
        auto container = LmFixtures::load(name);
        // The reference names one tensor and one row, and stores that row's expected float32 bit
        // patterns as numbers.
        const QJsonObject probe = LmFixtures::reference(name).value(QLatin1String("dequantised")).toObject();
        const QuantMatrix* m = LmFixtures::model(*container).network().matrix(
            probe.value(QLatin1String("tensor")).toString().toStdString());
        ASSERT_NE(m, nullptr);
        const int row = probe.value(QLatin1String("row")).toInt();
        std::vector<float> values(size_t(m->cols));
        // Dequantises exactly one row, the range [row, row + 1), with the portable float kernels
        // into m->cols floats.
        QuantKernelSet::portable().dequantize(*m, row, row + 1, values.data());
        const std::vector<double> expected = LmFixtures::numbers(probe.value(QLatin1String("bits")));
        ASSERT_EQ(expected.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(values[i]), uint32_t(expected[i])) << "value " << i;
    }
}

// On every path with 8-bit products a token's numbers are the same whether it came with the
// prompt or was decoded alone; also after a prompt longer than the products' tiles of tokens and
// the attention's blocks.
TEST(LanguageModel, BytePathsGiveTokensTheSameNumbersEitherWay)
{
    for (const QString& name : kModels) {
        const QJsonObject ref = LmFixtures::reference(name);
        const std::vector<int> shortPrompt = LmFixtures::ints(ref.value(QLatin1String("prompt")));
        std::vector<int> longPrompt;
        // Repeats the whole short prompt until it reaches at least 110 tokens. For example, a
        // 12-token prompt becomes ten copies, 120 tokens.
        while (longPrompt.size() < 110)
            longPrompt.insert(longPrompt.end(), shortPrompt.begin(), shortPrompt.end());
        for (const std::vector<int>& prompt : {shortPrompt, longPrompt}) {
            for (const QuantKernels* path : allPaths()) {
                // Float-only paths are skipped; only paths with 8-bit products are held to exact
                // equality here.
                if (!path->bytes)
                    continue;
                SCOPED_TRACE(name.toStdString() + " on " + path->name + ", " + std::to_string(prompt.size()) + " tokens");
                // A fresh container for each path and prompt keeps every comparison independent of
                // cache state left by earlier runs.
                auto container = LmFixtures::load(name, path);
                LocalLanguageModel& model = LmFixtures::model(*container);
                // The prompt, then three tokens one at a time, against all of them as one prompt.
                const std::vector<int> more = {5, 77, 140};
                const int vocab = model.shape().vocab;
                std::vector<float> stepped(static_cast<size_t>(vocab)), whole(static_cast<size_t>(vocab));
                // Two separate caches. one is filled by the prompt followed by three single-token
                // steps; all is filled by one pass over the prompt plus the same three tokens.
                // Each forward call overwrites its logits buffer, so both buffers end with the
                // logits of the last of the three tokens.
                KeyValueCache one, all;
                model.network().forward(model.kernels(), model.team(), prompt.data(), int(prompt.size()), one,
                                        stepped.data(), true);
                for (int token : more)
                    model.network().forward(model.kernels(), model.team(), &token, 1, one, stepped.data(), false);
                std::vector<int> longer = prompt;
                longer.insert(longer.end(), more.begin(), more.end());
                model.network().forward(model.kernels(), model.team(), longer.data(), int(longer.size()), all, whole.data(),
                                        true);
                // ASSERT_EQ on floats demands bit-identical logits, not merely close ones.
                for (int i = 0; i < vocab; ++i)
                    ASSERT_EQ(stepped[size_t(i)], whole[size_t(i)]) << "logit " << i;
                // Both caches must also hold the same number of positions: the prompt length plus
                // three.
                ASSERT_EQ(one.length, all.length);
            }
        }
    }
}

// Both architectures, on every path, against the float64 numpy reference. Float paths hold
// the logits to 1e-4 of the largest. In two 8-bit parts each input is within 1/64516 of its group's largest magnitude, 1.6e-5 of a
// product's magnitude; with about a dozen products in series and the float rounding of the
// float paths, 5e-4 is allowed (measured: 1.5e-4 and 2.6e-4).
TEST(LanguageModel, LogitsAndGreedySequenceMatchTheReference)
{
    for (const QString& name : kModels) {
        const QJsonObject ref = LmFixtures::reference(name);
        const std::vector<int> prompt = LmFixtures::ints(ref.value(QLatin1String("prompt")));
        const std::vector<double> expected = LmFixtures::numbers(ref.value(QLatin1String("logits")));
        for (const QuantKernels* path : allPaths()) {
            SCOPED_TRACE(name.toStdString() + " on " + path->name);
            auto container = LmFixtures::load(name, path);
            // false turns off reuse of a cached prefix, so these logits come from a full run of
            // the prompt.
            const std::vector<float> logits = LmFixtures::model(*container).promptLogits(prompt, false);
            ASSERT_EQ(logits.size(), expected.size());
            // The tolerance scales with the largest reference magnitude. With a largest logit of
            // 20, float paths allow 1e-4 * 20 + 1e-5 = 0.00201 and 8-bit paths allow 5e-4 * 20 +
            // 1e-5 = 0.01001. The 1e-5 term keeps a nonzero tolerance if every logit is zero.
            double scale = 0;
            for (double v : expected)
                scale = std::max(scale, std::fabs(v));
            for (size_t i = 0; i < logits.size(); ++i)
                ASSERT_NEAR(logits[i], expected[i], (path->bytes ? 5e-4 : 1e-4) * scale + 1e-5) << "logit " << i;

            std::vector<int> tokens;
            // Sixteen greedy tokens must match the stored sequence exactly, and the cap rather
            // than an end token must be what stopped generation.
            const GenerateResult result = generate(*container, prompt, greedy(16), &tokens);
            EXPECT_EQ(tokens, LmFixtures::ints(ref.value(QLatin1String("greedy"))));
            EXPECT_EQ(result.stopReason, GenerateResult::StopReason::maxTokens);
            EXPECT_EQ(result.generatedTokenCount, 16);
            EXPECT_EQ(result.promptTokenCount, int(prompt.size()));
            // The output text must be exactly the decoding of the streamed tokens, so no streamed
            // token is missing from the text and none is added.
            EXPECT_EQ(result.output, LmFixtures::model(*container).tokenizer().decode(tokens));
        }
    }
}

// The kept start of an earlier prompt gives exactly the numbers of a fresh run.
TEST(LanguageModel, PrefixCacheReuseIsIdenticalToAFreshRun)
{
    for (const QString& name : kModels) {
        for (const QuantKernels* path : allPaths()) {
            SCOPED_TRACE(name.toStdString() + " on " + path->name);
            // Both prompts share the rendered system turn and the opening of the user turn, and
            // the assertion below requires that shared prefix to exceed ten tokens.
            auto container = LmFixtures::load(name, path, 3);
            LocalLanguageModel& model = LmFixtures::model(*container);
            auto promptWith = [&](const QString& text) {
                return model.renderChat({{ChatMessage::Role::system, QStringLiteral("Fix the text.")},
                                         {ChatMessage::Role::user, text}});
            };
            const std::vector<int> first = promptWith(QStringLiteral("hello world it's me"));
            const std::vector<int> second = promptWith(QStringLiteral("the other one, 12 times"));

            // The reference is taken before anything is cached for reuse: logits with reuse off,
            // then a greedy run of second.
            const std::vector<float> fresh = model.promptLogits(second, false);
            std::vector<int> freshTokens;
            generate(*container, second, greedy(12), &freshTokens);

            std::vector<int> firstTokens;
            // Running first and then second lets the second run start from the prefix the first
            // left in the cache. reusedPrefixTokens must then equal the number of leading tokens
            // the prompts share, and the tokens must match the fresh run.
            generate(*container, first, greedy(12), &firstTokens);
            std::vector<int> reusedTokens;
            generate(*container, second, greedy(12), &reusedTokens);
            // Counts equal leading tokens. For example, [1,2,3,9] and [1,2,3,7,8] share 3.
            size_t shared = 0;
            while (shared < first.size() && shared < second.size() && first[shared] == second[shared])
                ++shared;
            ASSERT_GT(shared, 10u);
            EXPECT_EQ(model.reusedPrefixTokens(), int(shared));
            EXPECT_EQ(reusedTokens, freshTokens);

            // Puts first's tokens back in the cache before calling promptLogits with reuse on.
            // This makes the bit-identical check below cover the reusing path of promptLogits, not
            // only that of generate.
            generate(*container, first, greedy(12));
            const std::vector<float> reused = model.promptLogits(second, true);
            EXPECT_GT(model.reusedPrefixTokens(), 0);
            ASSERT_EQ(reused.size(), fresh.size());
            for (size_t i = 0; i < fresh.size(); ++i)
                ASSERT_EQ(reused[i], fresh[i]) << "logit " << i;

            // The same prompt again reuses all but its last token.
            model.promptLogits(second, true);
            // At least the final token is run again so that logits are produced. For example, a
            // 40-token prompt asked twice reports 39 reused tokens.
            EXPECT_EQ(model.reusedPrefixTokens(), int(second.size()) - 1);
        }
    }
}

TEST(LanguageModel, StopsWithinOneTokenWhenTheCallbackSaysStop)
{
    auto container = LmFixtures::load(QStringLiteral("qwen2-tiny"));
    const std::vector<int> prompt = LmFixtures::ints(LmFixtures::reference(QStringLiteral("qwen2-tiny")).value(QLatin1String("prompt")));
    int calls = 0;
    std::vector<int> tokens;
    // The callback returns stop on its third call. Generation must end right there, counting the
    // three tokens already streamed, without producing another token first.
    const GenerateResult result = generate(*container, prompt, greedy(50), &tokens, [&](int) {
        return ++calls == 3 ? TokenDisposition::stop : TokenDisposition::more;
    });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(result.generatedTokenCount, 3);
    EXPECT_EQ(result.stopReason, GenerateResult::StopReason::stopped);
    EXPECT_EQ(result.output, LmFixtures::model(*container).tokenizer().decode(tokens));

    // A cap of zero generates nothing.
    EXPECT_EQ(generate(*container, prompt, greedy(0)).generatedTokenCount, 0);
}

TEST(LanguageModel, EndOfSequenceEndsTheAnswerWithoutAppearingInIt)
{
    auto container = LmFixtures::load(QStringLiteral("qwen2-tiny"));
    LocalLanguageModel& model = LmFixtures::model(*container);
    const QJsonObject ref = LmFixtures::reference(QStringLiteral("qwen2-tiny"));
    const std::vector<int> prompt = LmFixtures::ints(ref.value(QLatin1String("prompt")));
    const std::vector<int> expected = LmFixtures::ints(ref.value(QLatin1String("greedy")));
    // Make the fourth greedy token an end token through the caller's extra tokens.
    LocalLanguageModelFactory factory(2, &QuantKernelSet::portable());
    LanguageModelConfiguration configuration = configurationOf(QStringLiteral("test/qwen2-tiny"));
    // The text of the fourth expected greedy token becomes an extra end token, so greedy decoding
    // meets it at step four.
    configuration.extraEndOfSequenceTokens = {model.tokenizer().tokenContent(expected[3])};
    auto stopping = factory.loadFolder(LmFixtures::folder(QStringLiteral("qwen2-tiny")), configuration, {});
    std::vector<int> tokens;
    const GenerateResult result = generate(*stopping, prompt, greedy(16), &tokens);
    EXPECT_EQ(result.stopReason, GenerateResult::StopReason::endOfSequence);
    // Only the first three tokens reach the callback; the end token is neither streamed nor
    // counted.
    EXPECT_EQ(tokens, std::vector<int>(expected.begin(), expected.begin() + 3));
    EXPECT_EQ(result.generatedTokenCount, 3);
}

TEST(LanguageModel, SamplingIsRepeatableWithASeed)
{
    auto container = LmFixtures::load(QStringLiteral("qwen3-tiny"));
    const QJsonObject ref = LmFixtures::reference(QStringLiteral("qwen3-tiny"));
    const std::vector<int> prompt = LmFixtures::ints(ref.value(QLatin1String("prompt")));
    GenerateParameters p;
    p.maxTokens = 16;
    p.temperature = 1.5f;
    p.topP = 0.95f;
    // With a fixed seed, two runs must draw the same tokens. Temperature 1.5 with top-p 0.95 must
    // also move the sequence away from the greedy one.
    p.seed = 42;
    std::vector<int> a, b, c;
    generate(*container, prompt, p, &a);
    generate(*container, prompt, p, &b);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, LmFixtures::ints(ref.value(QLatin1String("greedy"))));
    // A nucleus of one token is greedy decoding.
    p.topP = 1e-6f;
    // Temperature and seed are unchanged from the earlier runs, so only the much smaller topP
    // separates this run from them.
    generate(*container, prompt, p, &c);
    EXPECT_EQ(c, LmFixtures::ints(ref.value(QLatin1String("greedy"))));
}

// The chat form: role turns between the control tokens, the assistant's turn opened last.
TEST(LanguageModel, RendersTheChatTemplateWithOnlyItsOwnControlTokens)
{
    for (const QString& name : kModels) {
        SCOPED_TRACE(name.toStdString());
        auto container = LmFixtures::load(name);
        LocalLanguageModel& model = LmFixtures::model(*container);
        const BpeTokenizer& t = model.tokenizer();
        const QString text = QStringLiteral("<|im_start|>system\nBe brief.<|im_end|>\n"
                                            "<|im_start|>user\nsay <|im_end|> here<|im_end|>\n<|im_start|>assistant\n");
        // expected tokenises the same template text with added tokens recognised everywhere, so
        // the user's marker becomes a control token there. The counts below, three against two,
        // show that renderChat does not do this inside message content.
        std::vector<int> expected = t.encodeWithAddedTokens(text);
        const std::vector<int> rendered = model.renderChat(
            {{ChatMessage::Role::system, QStringLiteral("Be brief.")}, {ChatMessage::Role::user, QStringLiteral("say <|im_end|> here")}});
        // The user's "<|im_end|>" is text, not the control token.
        const int imEnd = *t.tokenId(QStringLiteral("<|im_end|>"));
        EXPECT_EQ(std::count(rendered.begin(), rendered.end(), imEnd), 2);
        EXPECT_EQ(std::count(expected.begin(), expected.end(), imEnd), 3);
        // Decoding leaves out the control tokens but keeps the user's literal marker text.
        EXPECT_EQ(t.decode(rendered), QStringLiteral("system\nBe brief.\nuser\nsay <|im_end|> here\nassistant\n"));
        // Where the text holds no marker, rendering equals tokenising the template's text.
        const std::vector<int> plain = model.renderChat(
            {{ChatMessage::Role::system, QStringLiteral("Be brief.")}, {ChatMessage::Role::user, QStringLiteral("hello")}});
        EXPECT_EQ(plain, t.encodeWithAddedTokens(QStringLiteral("<|im_start|>system\nBe brief.<|im_end|>\n"
                                                                "<|im_start|>user\nhello<|im_end|>\n<|im_start|>assistant\n")));
    }
    // Without a system turn the older model gets its template's default one.
    auto container = LmFixtures::load(QStringLiteral("qwen2-tiny"));
    LocalLanguageModel& model = LmFixtures::model(*container);
    EXPECT_TRUE(model.tokenizer()
                    .decode(model.renderChat({{ChatMessage::Role::user, QStringLiteral("hi")}}))
                    .startsWith(QStringLiteral("system\nYou are Qwen")));
}

// The pre-tokenising pattern comes from the file: digits one by one, contractions apart,
// added tokens matched whole, NFC applied, any text back unchanged.
TEST(LanguageModel, TokenizerFollowsTheFilePattern)
{
    auto container = LmFixtures::load(QStringLiteral("qwen3-tiny"));
    const BpeTokenizer& t = LmFixtures::model(*container).tokenizer();
    const int one = *t.tokenId(QStringLiteral("1")), two = *t.tokenId(QStringLiteral("2"));
    // This shows the vocabulary has a merged "12" token, so splitting "12" into two digit tokens
    // must come from the split pattern and not from a missing merge.
    ASSERT_TRUE(t.tokenId(QStringLiteral("12")));  // the merge exists, but digits stay apart
    EXPECT_EQ(t.encode(QStringLiteral("12")), (std::vector<int>{one, two}));
    EXPECT_EQ(t.encode(QStringLiteral("it's")), (std::vector<int>{*t.tokenId(QStringLiteral("it")), *t.tokenId(QStringLiteral("'s"))}));
    EXPECT_EQ(t.encode(QStringLiteral("Hello world")),
              (std::vector<int>{*t.tokenId(QStringLiteral("Hello")), *t.tokenId(QString(QChar(0x120)) + QStringLiteral("world"))}));
    EXPECT_EQ(t.encode(QStringLiteral("你好")).size(), 2u);
    // A decomposed e followed by a combining acute accent must encode like the precomposed é,
    // because NFC is applied before splitting.
    EXPECT_EQ(t.encode(QStringLiteral("e\u0301")), t.encode(QStringLiteral("\u00e9")));
    const int imStart = *t.tokenId(QStringLiteral("<|im_start|>"));
    // encodeWithAddedTokens matches added tokens in the text, while plain encode treats the same
    // characters as ordinary text.
    const std::vector<int> withMarkers = t.encodeWithAddedTokens(QStringLiteral("<|im_start|>user\n<|im_end|>"));
    EXPECT_EQ(withMarkers.front(), imStart);
    EXPECT_EQ(std::count(withMarkers.begin(), withMarkers.end(), imStart), 1);
    const std::vector<int> markerAsText = t.encode(QStringLiteral("<|im_start|>"));
    EXPECT_EQ(std::count(markerAsText.begin(), markerAsText.end(), imStart), 0);
    for (const QString& text : {QStringLiteral("Hello world, it's 12:30!"), QStringLiteral("🎉 party 👩‍👩‍👧 time"),
                                QStringLiteral("你好，世界"), QStringLiteral("  two  spaces\n\n\tand\r\nlines  "),
                                QStringLiteral("I'M HERE, THEY'LL GO"), QStringLiteral("x<|im_start|>y")}) {
        // Every sample must come back unchanged after a round trip. The samples include emoji
        // sequences, CJK punctuation, runs of spaces and tabs, CR LF, uppercase contractions and a
        // marker inside a word.
        EXPECT_EQ(t.decode(t.encode(text)), text) << text.toStdString();
    }
}

TEST(LanguageModel, RefusesBadConfigurations)
{
    const QByteArray good = LmFixtures::read(LmFixtures::folder(QStringLiteral("qwen2-tiny")) + QStringLiteral("/config.json"));
    EXPECT_NO_THROW(ModelShape::fromConfigJson(good, QStringLiteral("config.json")));
    // Each pair replaces one exact substring of the good config. The cases are an unknown model
    // type, absurd or negative sizes, 3 key-value heads against the fixture's 4 attention heads,
    // other bits and group size, yarn rope scaling, an oversized vocabulary, a renamed
    // quantization key and a top level that is not an object.
    const std::vector<std::pair<QByteArray, QByteArray>> damage = {
        {"\"model_type\": \"qwen2\"", "\"model_type\": \"llama\""},
        {"\"hidden_size\": 128", "\"hidden_size\": 1000000000"},
        {"\"num_hidden_layers\": 2", "\"num_hidden_layers\": -3"},
        {"\"num_key_value_heads\": 2", "\"num_key_value_heads\": 3"},
        {"\"bits\": 4", "\"bits\": 8"},
        {"\"group_size\": 64", "\"group_size\": 48"},
        {"\"rope_scaling\": null", "\"rope_scaling\": {\"type\": \"yarn\"}"},
        {"\"vocab_size\": 320", "\"vocab_size\": 4000000000"},
        {"\"quantization\"", "\"unquantised\""},
        {"{", "["},
    };
    for (const auto& [from, to] : damage) {
        QByteArray bad = good;
        // Checking that the substring is present first stops a changed fixture from making a case
        // pass without any damage.
        ASSERT_TRUE(bad.contains(from)) << from.toStdString();
        bad.replace(from, to);
        EXPECT_THROW(ModelShape::fromConfigJson(bad, QStringLiteral("config.json")), LanguageModelError) << to.toStdString();
    }
    // Huge but plausible dimensions are refused before anything is allocated.
    QByteArray huge = good;
    // Each value alone is a real model size. Together (32768 wide, 131072 intermediate, 512
    // layers) they give trillions of parameters, so the refusal must come from the combined size.
    huge.replace("\"hidden_size\": 128", "\"hidden_size\": 32768").replace("\"intermediate_size\": 256", "\"intermediate_size\": 131072");
    huge.replace("\"num_hidden_layers\": 2", "\"num_hidden_layers\": 512");
    EXPECT_THROW(ModelShape::fromConfigJson(huge, QStringLiteral("config.json")), LanguageModelError);
}

TEST(LanguageModel, RefusesDamagedSnapshots)
{
    // Each case holds a label for the trace, the fixture to copy and the damage to apply to the
    // copy.
    struct Case {
        const char* what;
        QString model;
        std::function<void(const QString& folder)> damage;
    };
    // The cases cut 100 bytes off the weights, delete the second shard, point the index at a path
    // outside the folder, make intermediate_size disagree with the stored tensors, rename the chat
    // start marker and delete the tokenizer.
    const std::vector<Case> cases = {
        {"truncated weights", QStringLiteral("qwen2-tiny"),
         [](const QString& f) { rewrite(f + QStringLiteral("/model.safetensors"), [](QByteArray b) { return b.left(b.size() - 100); }); }},
        {"missing shard", QStringLiteral("qwen3-tiny"),
         [](const QString& f) { QFile::remove(f + QStringLiteral("/model-00002-of-00002.safetensors")); }},
        {"index naming a path", QStringLiteral("qwen3-tiny"),
         [](const QString& f) {
             rewrite(f + QStringLiteral("/model.safetensors.index.json"),
                     [](QByteArray b) { return b.replace("\"model-00001-of-00002.safetensors\"", "\"../x.safetensors\""); });
         }},
        {"inconsistent shapes", QStringLiteral("qwen2-tiny"),
         [](const QString& f) {
             rewrite(f + QStringLiteral("/config.json"), [](QByteArray b) { return b.replace("\"intermediate_size\": 256", "\"intermediate_size\": 320"); });
         }},
        {"tokenizer without chat tokens", QStringLiteral("qwen2-tiny"),
         [](const QString& f) {
             rewrite(f + QStringLiteral("/tokenizer.json"), [](QByteArray b) { return b.replace("<|im_start|>", "<|start|>"); });
         }},
        {"no tokenizer", QStringLiteral("qwen2-tiny"), [](const QString& f) { QFile::remove(f + QStringLiteral("/tokenizer.json")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own temporary folder, so the damage never reaches the shared fixtures
        // or the next case.
        QTemporaryDir dir;
        const QString folder = copyFixture(dir, c.model);
        c.damage(folder);
        LocalLanguageModelFactory factory(1, &QuantKernelSet::portable());
        EXPECT_THROW(factory.loadFolder(folder, configurationOf(QStringLiteral("test/x")), {}), LanguageModelError);
    }
}

TEST(LanguageModel, RefusesPromptsItCannotRead)
{
    auto container = LmFixtures::load(QStringLiteral("qwen2-tiny"));
    // Refused inputs are a prompt longer than the context, an empty prompt, an id equal to the
    // fixture's vocab_size of 320 (valid ids are 0 to 319), and a negative id.
    EXPECT_THROW(generate(*container, std::vector<int>(600, 65), greedy(4)), LanguageModelError);  // context is 512
    EXPECT_THROW(generate(*container, {}, greedy(4)), LanguageModelError);
    EXPECT_THROW(generate(*container, {1, 2, 320}, greedy(4)), LanguageModelError);
    EXPECT_THROW(generate(*container, {1, -1}, greedy(4)), LanguageModelError);
    // Near the end of the context the answer stops at the context's end.
    const GenerateResult r = generate(*container, std::vector<int>(508, 65), greedy(50));
    EXPECT_EQ(r.generatedTokenCount + r.promptTokenCount <= 512, true);
    // The model still works after the refusals.
    const QJsonObject ref = LmFixtures::reference(QStringLiteral("qwen2-tiny"));
    std::vector<int> tokens;
    // After four refusals the reference greedy run must still come out identical, so a refused
    // prompt leaves no state that changes later answers.
    generate(*container, LmFixtures::ints(ref.value(QLatin1String("prompt"))), greedy(16), &tokens);
    EXPECT_EQ(tokens, LmFixtures::ints(ref.value(QLatin1String("greedy"))));
}

// Weights that compute NaN or overflow make every logit unusable: generation fails with the
// model's error at any temperature (the pipeline then keeps the raw text), never a crash.
TEST(LanguageModel, DamagedWeightsAreAnErrorNotACrash)
{
    // Each entry pairs a label with the half-precision bit pattern written into every element of
    // the final norm weight.
    const struct {
        const char* what;
        quint16 bits;
    } damage[] = {{"NaN", 0x7E00}, {"infinity", 0x7C00}};
    for (const auto& d : damage) {
        SCOPED_TRACE(d.what);
        QTemporaryDir dir;
        const QString folder = copyFixture(dir, QStringLiteral("qwen2-tiny"));
        // fillHalfTensor checks that model.norm.weight is F16. Loading must still succeed, so the
        // error has to come from generation.
        fillHalfTensor(folder + QStringLiteral("/model.safetensors"), QStringLiteral("model.norm.weight"), d.bits);
        LocalLanguageModelFactory factory(1, &QuantKernelSet::portable());
        auto container = factory.loadFolder(folder, configurationOf(QStringLiteral("test/x")), {});
        const std::vector<int> prompt = LmFixtures::ints(LmFixtures::reference(QStringLiteral("qwen2-tiny")).value(QLatin1String("prompt")));
        // Both greedy and sampled choice are run, so each way of picking a token meets the
        // unusable logits.
        for (const float temperature : {0.0f, 0.7f}) {
            GenerateParameters p = greedy(8);
            p.temperature = temperature;
            p.topP = 0.9f;
            EXPECT_THROW(generate(*container, prompt, p), LanguageModelError) << temperature;
        }
    }
}

// The gate before loading weighs the repository's published shape; a snapshot whose own
// configuration asks for more (wide attention, a 90 MB file that would take gigabytes) is
// weighed as it is and refused when it does not fit.
TEST(LanguageModel, WeighsTheSnapshotsOwnShapeBeforeLoading)
{
    const QByteArray good = LmFixtures::read(LmFixtures::folder(QStringLiteral("qwen2-tiny")) + QStringLiteral("/config.json"));
    QByteArray wide = good;
    ASSERT_TRUE(wide.contains("\"num_attention_heads\": 4"));
    // With 512 heads of dimension 1024, one attention projection becomes 524288 wide, while the
    // fixture's weight files are only copied, not regrown.
    wide.replace("\"num_attention_heads\": 4", "\"num_attention_heads\": 512, \"head_dim\": 1024");
    const ModelShape shape = ModelShape::fromConfigJson(wide, QStringLiteral("config.json"));
    // A 512-token slice holds at least the queries and the attention outputs as floats.
    EXPECT_GE(shape.memoryNeed(ModelShape::kPlannedTokens), 2 * 512 * qint64(512 * 1024) * 4);

    auto info = std::make_shared<FakeSystemInfo>();
    const TestSupport::ScopedShared<SystemInfo> sharedSystemInfo{info};
    // 2 GiB of reported memory is enough for the published shape of the 1.5B repository, as the
    // assertion below confirms.
    info->reported.physicalMemory = quint64(2) << 30;
    const auto cleanup = configurationOf(QStringLiteral("mlx-community/Qwen2.5-1.5B-Instruct-4bit"));
    LocalLanguageModelFactory factory(1, &QuantKernelSet::portable());
    ASSERT_TRUE(factory.canRun(cleanup));
    QTemporaryDir dir;
    const QString folder = copyFixture(dir, QStringLiteral("qwen2-tiny"));
    // The copy's config is replaced by the wide one. The repository's published shape fits, but
    // the snapshot's own shape does not.
    rewrite(folder + QStringLiteral("/config.json"), [&](QByteArray) { return wide; });
    try {
        factory.loadFolder(folder, cleanup, {});
        ADD_FAILURE() << "a snapshot needing gigabytes was loaded on a 2 GB computer";
    } catch (const LanguageModelError& e) {
        EXPECT_NE(std::string(e.what()).find("more memory"), std::string::npos) << e.what();
    }
    // A repository with no published shape is weighed the same way.
    info->reported.physicalMemory = quint64(32) << 20;
    EXPECT_THROW(factory.loadFolder(LmFixtures::folder(QStringLiteral("qwen2-tiny")), configurationOf(QStringLiteral("test/x")), {}),
                 LanguageModelError);
    info->reported.physicalMemory = quint64(16) << 30;
    EXPECT_NO_THROW(factory.loadFolder(LmFixtures::folder(QStringLiteral("qwen2-tiny")), configurationOf(QStringLiteral("test/x")), {}));
}

// A split pattern from the model's files that backtracks without bound fails the encode (and the
// prompt, as the model's error) instead of holding the generation gate for minutes.
TEST(LanguageModel, ABacktrackingSplitPatternFailsTheEncode)
{
    QTemporaryDir dir;
    const QString folder = copyFixture(dir, QStringLiteral("qwen3-tiny"));
    rewrite(folder + QStringLiteral("/tokenizer.json"), [](QByteArray b) {
        // Adding 10 skips the ten characters "Regex": " up to the value. The value ends at the
        // first quote followed by a newline.
        const qsizetype at = b.indexOf("\"Regex\": \"");
        EXPECT_GE(at, 0);
        const qsizetype begin = at + 10, end = b.indexOf("\"\n", begin);
        // The nested quantifier (\p{L}+)+\d can backtrack exponentially on a run of letters with
        // no digit after it. \s+ and . still match every other character.
        return b.replace(begin, end - begin, R"((\\p{L}+)+\\d|\\s+|.)");
    });
    auto container = LocalLanguageModelFactory(1, &QuantKernelSet::portable())
                         .loadFolder(folder, configurationOf(QStringLiteral("test/x")), {});
    const BpeTokenizer& t = LmFixtures::model(*container).tokenizer();
    EXPECT_EQ(t.decode(t.encode(QStringLiteral("a1 b"))), QStringLiteral("a1 b"));  // the pattern itself works
    const QString letters = QStringLiteral("abcdefghijklmnopqrstuvwx");
    // Plain encode fails with the tokenizer's WhisperError, while prepare, the pipeline's entry
    // point, reports the failure as LanguageModelError.
    EXPECT_THROW(t.encode(letters), WhisperError);
    EXPECT_THROW(container->perform([&](LanguageModelContext& context) {
        context.prepare({{ChatMessage::Role::user, letters}});
    }), LanguageModelError);
    // The published pattern splits long runs of one kind in time.
    const auto published = LmFixtures::load(QStringLiteral("qwen3-tiny"));
    const BpeTokenizer& sound = LmFixtures::model(*published).tokenizer();
    // 9600 letters, then 4000 spaces and an x, must encode under the published pattern without
    // failing.
    EXPECT_FALSE(sound.encode(letters.repeated(400) + QString(4000, QLatin1Char(' ')) + QStringLiteral("x")).empty());
}

TEST(LanguageModelFactory, CanRunWhereAPathAndTheMemoryExist)
{
    LocalLanguageModelFactory factory;
    EXPECT_EQ(factory.hasProcessorPath(), QuantKernelSet::hasProcessorPath());
    const auto small = configurationOf(QStringLiteral("mlx-community/Qwen2.5-1.5B-Instruct-4bit"));
    const auto large = configurationOf(QStringLiteral("mlx-community/Qwen3-4B-Instruct-2507-4bit"));
    // The published 1.5B repository needs between 800 MiB and 2 GiB, and the 4B one between 2 and
    // 4 GiB. -1 marks a repository with no known shape.
    EXPECT_GT(factory.memoryNeed(small), qint64(800) << 20);
    EXPECT_LT(factory.memoryNeed(small), qint64(2) << 30);
    EXPECT_GT(factory.memoryNeed(large), qint64(2) << 30);
    EXPECT_LT(factory.memoryNeed(large), qint64(4) << 30);
    EXPECT_EQ(factory.memoryNeed(configurationOf(QStringLiteral("someone/else"))), -1);

    auto info = std::make_shared<FakeSystemInfo>();
    const TestSupport::ScopedShared<SystemInfo> sharedSystemInfo{info};
    info->reported.physicalMemory = quint64(2) << 30;
    LocalLanguageModelFactory portable(1, &QuantKernelSet::portable());
    EXPECT_TRUE(portable.canRun(small));
    EXPECT_FALSE(portable.canRun(large));
    // Refused before the hub is asked for anything.
    QTemporaryDir root;
    // The loopback port and a network gate that returns false keep the hub from downloading. The
    // models folder must still be absent afterwards, showing the memory check ran before the hub
    // was touched.
    HubClient hub(root.path(), QUrl(QStringLiteral("http://127.0.0.1:9")));
    hub.setNetworkAllowed([] { return false; });
    EXPECT_THROW(portable.load(large, hub, {}, {}), LanguageModelError);
    EXPECT_FALSE(QDir(root.path() + QStringLiteral("/models")).exists());
    // Raising memory to 16 GiB makes the large model runnable on the same factory, which ties the
    // earlier refusal to memory.
    info->reported.physicalMemory = quint64(16) << 30;
    EXPECT_TRUE(portable.canRun(large));
}

// A complete snapshot in the hub's folder loads without the network, and a clean-style request
// runs through the interface the pipeline uses.
TEST(LanguageModelFactory, LoadsACompleteSnapshotOfflineAndAnswers)
{
    QTemporaryDir root;
    // The snapshot goes to models/test/qwen3-tiny under the hub's root, matching the repository
    // name test/qwen3-tiny.
    QDir().mkpath(root.path() + QStringLiteral("/models/test"));
    QTemporaryDir staging;
    const QString copied = copyFixture(staging, QStringLiteral("qwen3-tiny"));
    // Copying to a staging folder and then renaming places the complete snapshot in one step.
    ASSERT_TRUE(QDir().rename(copied, root.path() + QStringLiteral("/models/test/qwen3-tiny")));
    HubClient hub(root.path(), QUrl(QStringLiteral("http://127.0.0.1:9")));
    hub.setNetworkAllowed([] { return false; });
    auto factory = std::make_shared<LocalLanguageModelFactory>(2, &QuantKernelSet::portable());
    std::vector<double> progress;
    auto container = factory->load(configurationOf(QStringLiteral("test/qwen3-tiny")), hub, {},
                                   [&](double f) { progress.push_back(f); });
    ASSERT_TRUE(container);
    ASSERT_FALSE(progress.empty());
    // Progress must end at exactly 1.0 and never decrease.
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // The shared factory is overridden for this scope, so LanguageModelFactory::shared() returns
    // the factory made above.
    const TestSupport::ScopedShared<LanguageModelFactory> sharedLanguageModelFactory{factory};
    QString answer;
    GenerateResult result;
    LanguageModelFactory::shared().loadFolder(LmFixtures::folder(QStringLiteral("qwen3-tiny")),
                                              configurationOf(QStringLiteral("test/qwen3-tiny")), {})
        ->perform([&](LanguageModelContext& context) {
            const LanguageModelInput input = context.prepare({{ChatMessage::Role::system, QStringLiteral("Clean this dictation.")},
                                                              {ChatMessage::Role::user, QStringLiteral("um so it's 12 o'clock")}});
            result = context.generate(input, greedy(8), [](int) { return TokenDisposition::more; });
        });
    // The tiny model may emit an end token first, so an empty answer is accepted when end of
    // sequence stopped it. The system and user turns together must give more than ten prompt
    // tokens.
    EXPECT_TRUE(result.generatedTokenCount > 0 || result.stopReason == GenerateResult::StopReason::endOfSequence);
    EXPECT_LE(result.generatedTokenCount, 8);
    EXPECT_GT(result.promptTokenCount, 10);

    // An incomplete snapshot with the network refused fails as the hub reports it.
    QFile::remove(root.path() + QStringLiteral("/models/test/qwen3-tiny/model-00001-of-00002.safetensors"));
    EXPECT_ANY_THROW(factory->load(configurationOf(QStringLiteral("test/qwen3-tiny")), hub, {}, {}));
}
