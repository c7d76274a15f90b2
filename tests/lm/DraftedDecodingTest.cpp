#include "LmFixtures.h"

#include "lm/QwenModel.h"
#include "modelfiles/BpeTokenizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

const QStringList kModels = {QStringLiteral("qwen2-tiny"), QStringLiteral("qwen3-tiny")};

std::vector<const QuantKernels*> allPaths()
{
    std::vector<const QuantKernels*> paths{&QuantKernelSet::portable(), &QuantKernelSet::portableBytes()};
    for (const QuantKernels* k : QuantKernelSet::processorPaths())
        paths.push_back(k);
    return paths;
}

struct Answer {
    std::vector<int> tokens;
    GenerateResult result;
    bool operator==(const Answer& o) const
    {
        return tokens == o.tokens && result.output == o.result.output && result.stopReason == o.result.stopReason
               && result.generatedTokenCount == o.result.generatedTokenCount;
    }
};

Answer generate(LocalLanguageModel& model, const std::vector<int>& prompt, const GenerateParameters& p,
                int stopAfter = -1)
{
    Answer a;
    a.result = model.generate(prompt, p, [&](int token) {
        a.tokens.push_back(token);
        return int(a.tokens.size()) == stopAfter ? TokenDisposition::stop : TokenDisposition::more;
    });
    return a;
}

std::vector<int> randomTokens(std::mt19937& rng, int count, int vocab)
{
    std::uniform_int_distribution<int> pick(0, vocab - 1);
    std::vector<int> t(static_cast<size_t>(count));
    for (int& v : t)
        v = pick(rng);
    return t;
}

}  // namespace

// The drafted continuation: where the end of the answer last occurs in the prompt, longest first.
TEST(DraftedDecoding, DraftsTheContinuationOfTheLongestMatch)
{
    const std::vector<int> prompt = {1, 2, 3, 4, 9, 2, 3, 5, 6, 7, 2, 8};
    struct Case {
        std::vector<int> answer;
        int limit;
        std::vector<int> draft;
    } cases[] = {
        {{}, 4, {}},                    // nothing to match yet
        {{42}, 4, {}},                  // not in the prompt
        {{8}, 4, {}},                   // only at the end: nothing follows
        {{3}, 4, {5, 6, 7, 2}},         // the later of two equal matches with full drafts
        {{1, 2, 3}, 4, {4, 9, 2, 3}},   // the longer match wins over the later one
        {{7, 1, 2, 3}, 3, {4, 9, 2}},   // a match that starts the prompt
        {{9, 2}, 2, {3, 5}},            // the limit
        {{2}, 8, {3, 4, 9, 2, 3, 5, 6, 7}},  // the equal match with the longest draft
        {{7, 2}, 8, {8}},               // the continuation stops at the prompt's end
        {{6, 7, 2}, 0, {}},             // no room
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocalLanguageModel::draftFromPrompt(prompt, c.answer, c.limit), c.draft)
            << "answer of " << c.answer.size() << " tokens, limit " << c.limit;
}

// Several tokens on the decoding path share one pass, yet each one's logits are bit for bit those
// of running it alone, on every path; the cache holds the same keys and values.
TEST(DraftedDecoding, OnePassOverSeveralTokensGivesEachItsOwnNumbers)
{
    for (const QString& name : kModels) {
        const std::vector<int> prompt = LmFixtures::ints(LmFixtures::reference(name).value(QLatin1String("prompt")));
        for (const QuantKernels* path : allPaths()) {
            SCOPED_TRACE(name.toStdString() + " on " + path->name);
            auto container = LmFixtures::load(name, path, 3);
            LocalLanguageModel& model = LmFixtures::model(*container);
            QwenModel& network = model.network();
            const int vocab = model.shape().vocab;
            const std::vector<int> more = {5, 77, 140, 77, 3, 250, 19};
            std::vector<float> logits(static_cast<size_t>(vocab));
            KeyValueCache alone, together;
            network.forward(model.kernels(), model.team(), prompt.data(), int(prompt.size()), alone, logits.data(), true);
            network.forward(model.kernels(), model.team(), prompt.data(), int(prompt.size()), together, logits.data(),
                            true);
            std::vector<float> stepped;
            for (int token : more) {
                network.forward(model.kernels(), model.team(), &token, 1, alone, logits.data(), false);
                stepped.insert(stepped.end(), logits.begin(), logits.end());
            }
            // The first token alone, then the other six in one pass with all their logits.
            std::vector<float> passed(size_t(vocab) * more.size());
            network.forward(model.kernels(), model.team(), more.data(), 1, together, passed.data(), false);
            network.forward(model.kernels(), model.team(), more.data() + 1, int(more.size()) - 1, together,
                            passed.data() + vocab, false, int(more.size()) - 1);
            for (size_t i = 0; i < stepped.size(); ++i)
                ASSERT_EQ(passed[i], stepped[i]) << "token " << i / size_t(vocab) << ", logit " << i % size_t(vocab);
            ASSERT_EQ(alone.length, together.length);
            for (int l = 0; l < model.shape().layers; ++l)
                for (size_t i = 0; i < size_t(alone.length) * size_t(model.shape().kvHeads * model.shape().headDim); ++i) {
                    ASSERT_EQ(alone.keys[size_t(l)][i], together.keys[size_t(l)][i]) << "layer " << l;
                    ASSERT_EQ(alone.values[size_t(l)][i], together.values[size_t(l)][i]) << "layer " << l;
                }
            // Fewer logits than tokens: the last ones.
            std::vector<float> lastTwo(2 * size_t(vocab));
            KeyValueCache again;
            network.forward(model.kernels(), model.team(), prompt.data(), int(prompt.size()), again, logits.data(), true);
            network.forward(model.kernels(), model.team(), more.data(), int(more.size()), again, lastTwo.data(), false, 2);
            for (size_t i = 0; i < lastTwo.size(); ++i)
                ASSERT_EQ(lastTwo[i], stepped[stepped.size() - lastTwo.size() + i]) << "logit " << i;
            EXPECT_THROW(network.forward(model.kernels(), model.team(), more.data(), 2, again, lastTwo.data(), false, 3),
                         LanguageModelError);
        }
    }
}

// With drafts or without, the answer is the same, token for token: the reference prompts, random
// ones, and prompts that hold the model's own answer (so that long drafts are taken); greedy and
// seeded sampling; answers cut by the cap, by the caller and by an end token. Both kinds of draft
// outcome occur.
TEST(DraftedDecoding, AnswersEqualDecodingOneTokenAtATime)
{
    std::mt19937 rng(39);
    for (const QString& name : kModels) {
        const std::vector<int> reference = LmFixtures::ints(LmFixtures::reference(name).value(QLatin1String("prompt")));
        for (const QuantKernels* path : allPaths()) {
            SCOPED_TRACE(name.toStdString() + " on " + path->name);
            auto container = LmFixtures::load(name, path, 3);
            LocalLanguageModel& model = LmFixtures::model(*container);
            const int vocab = model.shape().vocab;

            GenerateParameters greedy;
            greedy.maxTokens = 40;
            greedy.temperature = 0.0f;
            GenerateParameters sampled = greedy;
            sampled.temperature = 0.7f;
            sampled.topP = 0.9f;
            sampled.seed = 7;
            sampled.repetitionPenalty = 1.1f;

            std::vector<std::vector<int>> prompts = {reference, randomTokens(rng, 30, vocab), randomTokens(rng, 90, vocab)};
            // The model's answer put back into the prompt, twice over: the answer to that copies it
            // in places.
            model.setDraftLimit(0);
            for (int i = 0; i < 2; ++i) {
                const std::vector<int> answer = generate(model, prompts.back(), greedy).tokens;
                std::vector<int> echo = prompts.back();
                echo.insert(echo.end(), answer.begin(), answer.end());
                echo.insert(echo.end(), reference.begin(), reference.end());
                prompts.push_back(echo);
            }

            int accepted = 0, rejected = 0;
            for (size_t i = 0; i < prompts.size(); ++i) {
                for (const GenerateParameters& p : {greedy, sampled}) {
                    SCOPED_TRACE("prompt " + std::to_string(i) + ", temperature " + std::to_string(p.temperature));
                    model.setDraftLimit(0);
                    const Answer plain = generate(model, prompts[i], p);
                    EXPECT_EQ(model.drafting().drafted, 0);
                    for (int limit : {1, 4, 8}) {
                        model.setDraftLimit(limit);
                        const Answer drafted = generate(model, prompts[i], p);
                        EXPECT_TRUE(drafted == plain) << "draft limit " << limit;
                        const LocalLanguageModel::Drafting& d = model.drafting();
                        EXPECT_LE(d.accepted, d.drafted);
                        // Each pass decides its own token and the drafted ones taken (the
                        // answer's first and last may come without a pass).
                        EXPECT_LE(std::abs(d.passes + d.accepted - plain.result.generatedTokenCount), 1);
                        accepted += d.accepted;
                        rejected += d.drafted - d.accepted;
                    }
                    // Cut by the caller in the middle, and by a shorter cap.
                    for (int cut : {1, 5, 17}) {
                        model.setDraftLimit(0);
                        const Answer plainCut = generate(model, prompts[i], p, cut);
                        model.setDraftLimit(8);
                        EXPECT_TRUE(generate(model, prompts[i], p, cut) == plainCut) << "stopped after " << cut;
                        GenerateParameters capped = p;
                        capped.maxTokens = cut;
                        model.setDraftLimit(0);
                        const Answer plainCapped = generate(model, prompts[i], capped);
                        model.setDraftLimit(8);
                        EXPECT_TRUE(generate(model, prompts[i], capped) == plainCapped) << "capped at " << cut;
                    }
                }
            }
            EXPECT_GT(accepted, 0) << "no draft was ever taken: the test proves nothing";
            EXPECT_GT(rejected, 0) << "no draft was ever refused: the test proves nothing";
        }
    }
}

// An end token that the model agrees to in the middle of a draft ends the answer there, as decoding
// one token at a time does; the next request reuses the prompt's cache correctly after it.
TEST(DraftedDecoding, EndTokenInsideADraftEndsTheAnswer)
{
    const QString name = QStringLiteral("qwen2-tiny");
    const std::vector<int> reference = LmFixtures::ints(LmFixtures::reference(name).value(QLatin1String("prompt")));
    auto container = LmFixtures::load(name);
    LocalLanguageModel& model = LmFixtures::model(*container);
    GenerateParameters greedy;
    greedy.maxTokens = 30;
    greedy.temperature = 0.0f;
    // A prompt that holds the model's answer, so that the answer is drafted from it.
    model.setDraftLimit(0);
    std::vector<int> prompt = reference;
    const std::vector<int> first = generate(model, prompt, greedy).tokens;
    prompt.insert(prompt.end(), first.begin(), first.end());
    prompt.insert(prompt.end(), reference.begin(), reference.end());
    const Answer plain = generate(model, prompt, greedy);
    ASSERT_GE(plain.tokens.size(), 12u);

    // The same model with one of the answer's tokens as an end token, each in turn.
    int insideADraft = 0;
    for (size_t k = 1; k < 12; ++k) {
        SCOPED_TRACE("end token at " + std::to_string(k));
        LocalLanguageModelFactory factory(2, &QuantKernelSet::portable());
        LanguageModelConfiguration configuration;
        configuration.repository = QStringLiteral("test/") + name;
        configuration.extraEndOfSequenceTokens = {model.tokenizer().tokenContent(plain.tokens[k])};
        auto stopping = factory.loadFolder(LmFixtures::folder(name), configuration, {});
        LocalLanguageModel& ending = LmFixtures::model(*stopping);
        ending.setDraftLimit(0);
        const Answer plainEnding = generate(ending, prompt, greedy);
        ending.setDraftLimit(8);
        const Answer draftedEnding = generate(ending, prompt, greedy);
        EXPECT_TRUE(draftedEnding == plainEnding);
        // The end token was a drafted one the model agreed to: it counts as taken, yet is not
        // in the answer.
        const LocalLanguageModel::Drafting& d = ending.drafting();
        if (draftedEnding.result.stopReason == GenerateResult::StopReason::endOfSequence
            && d.passes + d.accepted == draftedEnding.result.generatedTokenCount + 1)
            ++insideADraft;
        // The following request starts from the kept prompt positions.
        const Answer after = generate(ending, reference, greedy);
        ending.setDraftLimit(0);
        EXPECT_TRUE(generate(ending, reference, greedy) == after);
    }
    EXPECT_GT(insideADraft, 0) << "no end token came inside a draft: the test proves nothing";
}
