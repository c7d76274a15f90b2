// The byte-level BPE tokenizer on a subset of the real GPT-2 vocabulary, and the control tokens.
#include "WhisperFixtures.h"

#include "modelfiles/BpeTokenizer.h"
#include "speech/whisper/WhisperSpecialTokens.h"

#include <gtest/gtest.h>

namespace {

std::unique_ptr<BpeTokenizer> load(const QString& name)
{
    const QString path = WhisperFixtures::folder(name + QStringLiteral("/tokenizer.json"));
    return BpeTokenizer::fromJson(WhisperFixtures::read(path), path);
}

}  // namespace

TEST(BpeTokenizer, Gpt2VocabularyEncodesAndDecodesKnownTexts)
{
    const auto tokenizer = load(QStringLiteral("gpt2-subset"));
    // Ids computed by the vocabulary's own reference encoder when the subset was made.
    const QJsonArray expected =
        QJsonDocument::fromJson(WhisperFixtures::read(WhisperFixtures::folder(QStringLiteral("gpt2-subset/expected.json"))))
            .array();
    ASSERT_GE(expected.size(), 5);
    for (const QJsonValue& v : expected) {
        const QString text = v.toObject().value(QLatin1String("text")).toString();
        const std::vector<int> ids = WhisperFixtures::ints(v.toObject().value(QLatin1String("ids")));
        EXPECT_EQ(tokenizer->encode(text), ids) << text.toStdString();
        EXPECT_EQ(tokenizer->decode(ids), text) << text.toStdString();
    }
    // Two ids anyone who has used GPT-2 has seen.
    EXPECT_EQ(tokenizer->encode(QStringLiteral("Hello world")), (std::vector<int>{15496, 995}));
    EXPECT_TRUE(tokenizer->encode(QString()).empty());
}

TEST(BpeTokenizer, ControlTokensAreNeverProducedFromText)
{
    const auto tokenizer = load(QStringLiteral("gpt2-subset"));
    const int eot = *tokenizer->tokenId(QStringLiteral("<|endoftext|>"));
    EXPECT_EQ(eot, 50256);
    const std::vector<int> ids = tokenizer->encode(QStringLiteral("Hello<|endoftext|> world"));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), eot), 0);
    EXPECT_EQ(tokenizer->decode(ids), QStringLiteral("Hello<|endoftext|> world"));
    // Decoding skips added tokens and ids the vocabulary does not name.
    EXPECT_EQ(tokenizer->decode({15496, eot, 995, 9999999, -1}), QStringLiteral("Hello world"));
}

TEST(BpeTokenizer, SpecialTokensComeFromTheTokenizer)
{
    const auto english = load(QStringLiteral("tiny-en-f16"));
    const int vocab = english->size() + 1501;  // this file leaves the timestamps out
    const WhisperSpecialTokens en = WhisperSpecialTokens::fromTokenizer(*english, vocab, false);
    EXPECT_EQ(en.endOfText, *english->tokenId(QStringLiteral("<|endoftext|>")));
    EXPECT_EQ(en.startOfTranscript, *english->tokenId(QStringLiteral("<|startoftranscript|>")));
    EXPECT_EQ(en.noSpeech, *english->tokenId(QStringLiteral("<|nocaptions|>")));
    EXPECT_EQ(en.timestampBegin, *english->tokenId(QStringLiteral("<|notimestamps|>")) + 1);
    EXPECT_EQ(en.languages.size(), 7u);
    EXPECT_EQ(en.languages.at(QStringLiteral("de")), *english->tokenId(QStringLiteral("<|de|>")));
    EXPECT_FALSE(en.multilingual);

    // A file that lists the timestamps agrees with the derived first timestamp.
    const auto multi = load(QStringLiteral("tiny-multi-bf16"));
    const WhisperSpecialTokens m = WhisperSpecialTokens::fromTokenizer(*multi, multi->size(), true);
    EXPECT_EQ(m.timestampBegin, *multi->tokenId(QStringLiteral("<|0.00|>")));
    EXPECT_EQ(m.timestampBegin + 1500, *multi->tokenId(QStringLiteral("<|30.00|>")));
    EXPECT_TRUE(m.multilingual);

    // A vocabulary too small for the timestamps, or without a control token, is refused.
    EXPECT_THROW(WhisperSpecialTokens::fromTokenizer(*english, english->size(), false), WhisperError);
    const QByteArray broken = WhisperFixtures::read(WhisperFixtures::folder(QStringLiteral("tiny-en-f16/tokenizer.json")))
                                  .replace("<|startoftranscript|>", "<|start|>");
    const auto noStart = BpeTokenizer::fromJson(broken, QStringLiteral("tokenizer.json"));
    EXPECT_THROW(WhisperSpecialTokens::fromTokenizer(*noStart, vocab, false), WhisperError);
}

TEST(BpeTokenizer, RejectsFilesThatAreNotByteLevelBpe)
{
    for (const char* json : {"not json", "[]", R"({"model":{"type":"WordPiece","vocab":{"a":0}}})",
                             R"({"model":{"type":"BPE","vocab":{}}})",
                             R"({"model":{"type":"BPE","vocab":{"a":-3}}})",
                             R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a"]}})"})
        EXPECT_THROW(BpeTokenizer::fromJson(QByteArray(json), QStringLiteral("tokenizer.json")), WhisperError) << json;
}
