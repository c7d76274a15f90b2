#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <vector>

// The dimensions of a 4-bit Qwen2 or Qwen3 checkpoint, read from its config.json.
struct ModelShape {
    enum class Architecture { qwen2, qwen3 };
    Architecture architecture = Architecture::qwen2;
    int hidden = 0;
    int intermediate = 0;
    int layers = 0;
    int heads = 0;
    int kvHeads = 0;
    int headDim = 0;
    int vocab = 0;
    int contextLength = 0;
    double ropeTheta = 10000.0;
    float rmsEps = 1e-6f;
    bool tiedEmbeddings = false;
    int groupSize = 64;
    int bits = 4;
    std::vector<int> endOfSequenceIds;  // as config.json names them

    // Throws LanguageModelError for another architecture, quantisation or absurd dimensions,
    // before anything is allocated.
    static ModelShape fromConfigJson(const QByteArray& json, const QString& path);

    // Bytes of the packed weights with their scales and biases (F16) and the norms.
    qint64 weightBytes() const;
    // Bytes of the key-value cache for one token.
    qint64 cacheBytesPerToken() const;
    // The tokens a dictation's prompt with its examples and the answer stay inside; the cache
    // grows past that when a longer prompt needs it.
    static constexpr int kPlannedTokens = 2048;

    // The buffers a forward pass works in, which grow with the widths.
    qint64 workingBytes() const;
    // Weights, a cache of `tokens` tokens and the working buffers.
    qint64 memoryNeed(int tokens) const;

    // The shapes of the two models the app uses, by hub repository; nullptr for any other.
    static const ModelShape* known(const QString& repository);
};
