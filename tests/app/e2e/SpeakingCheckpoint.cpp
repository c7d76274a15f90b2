/*
 * Builds a tiny Whisper-shaped checkpoint folder whose decoder yields a fixed chain of tokens
 * whatever the audio: start of transcript, the first timestamp, each byte of the text, a timestamp
 * 50 steps later, then end of text. write() reads the config and tokenizer from the tiny-en-f16
 * folder, finds the special token ids, and checks that the chain fits the shape and repeats no
 * token. It then fills a model that is zero everywhere except the decoder's token embeddings and
 * its first feed-forward layer. The folder gets the patched config, copies of the tokenizer and
 * generation config, and model.safetensors. Each write sets the shared dModel and ffn, which the
 * helpers read, so writes must not overlap.
 */
#include "SpeakingCheckpoint.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace {

// These are the mel input width of conv1 and the lengths of the encoder and decoder position
// tables.
constexpr int melBins = 80;
constexpr int sourcePositions = 1500;
constexpr int targetPositions = 448;
// Scale of the embeddings of the tokens the decoder says: the winning logit is about 5 times it.
constexpr float embedScale = 6.0f;

struct Tensor {
    std::vector<qint64> shape;
    std::vector<float> values;
};

Tensor zeros(std::vector<qint64> shape)
{
    // The element count is the product of the dimensions; an empty shape gives one element.
    qint64 count = 1;
    for (qint64 n : shape)
        count *= n;
    return {std::move(shape), std::vector<float>(std::size_t(count), 0.0f)};
}

// The widths of the checkpoint being written (one checkpoint at a time).
int dModel = 32;
// Each write() overwrites these before any tensor is built; addAttention, addNorm and the code
// below read them.
int ffn = 16;

Tensor ones(qint64 n)
{
    Tensor t = zeros({n});
    std::fill(t.values.begin(), t.values.end(), 1.0f);
    return t;
}

// Safetensors layout: an 8-byte little-endian header length, a JSON header giving each tensor's
// dtype, shape and [begin, end) byte range in the data, then the raw floats. The map is walked in
// key order, so the ranges follow one another without gaps.
bool writeSafetensors(const QString& path, const std::map<QString, Tensor>& tensors)
{
    QJsonObject header;
    header.insert(QStringLiteral("__metadata__"), QJsonObject{{QStringLiteral("format"), QStringLiteral("pt")}});
    QByteArray data;
    for (const auto& [name, tensor] : tensors) {
        QJsonArray shape;
        for (qint64 n : tensor.shape)
            shape.append(n);
        const qint64 begin = data.size();
        data.append(reinterpret_cast<const char*>(tensor.values.data()), qsizetype(tensor.values.size() * sizeof(float)));
        header.insert(name, QJsonObject{{QStringLiteral("dtype"), QStringLiteral("F32")}, {QStringLiteral("shape"), shape},
                                {QStringLiteral("data_offsets"), QJsonArray{begin, qint64(data.size())}}});
    }
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact);
    // Spaces pad the header to a multiple of 8, and the length written counts that padding.
    while (text.size() % 8)
        text.append(' ');
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const quint64 length = quint64(text.size());
    QByteArray prefix(8, '\0');
    for (int i = 0; i < 8; ++i)
        prefix[i] = char((length >> (8 * i)) & 0xff);
    return file.write(prefix) == 8 && file.write(text) == text.size() && file.write(data) == data.size();
}

void addAttention(std::map<QString, Tensor>& t, const QString& prefix)
{
    // Every projection gets a dModel x dModel weight; all but k_proj also get a bias.
    for (const char* projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        const QString p = prefix + QLatin1Char('.') + QLatin1String(projection);
        t[p + QStringLiteral(".weight")] = zeros({dModel, dModel});
        if (QLatin1String(projection) != QLatin1String("k_proj"))
            t[p + QStringLiteral(".bias")] = zeros({dModel});
    }
}

void addNorm(std::map<QString, Tensor>& t, const QString& prefix)
{
    // Weight 1 and bias 0 make each layer norm only normalise.
    t[prefix + QStringLiteral(".weight")] = ones(dModel);
    t[prefix + QStringLiteral(".bias")] = zeros({dModel});
}

}  // namespace

bool SpeakingCheckpoint::write(const QString& folder, const QByteArray& text) { return write(folder, text, Shape{}); }

bool SpeakingCheckpoint::write(const QString& folder, const QByteArray& text, const Shape& shape)
{
    dModel = shape.width;
    ffn = shape.ffn;
    // dModel and ffn are already set even when this check rejects the shape.
    if (dModel % shape.heads != 0 || shape.encoderLayers < 1 || shape.decoderLayers < 1)
        return false;
    const QString source = QStringLiteral(KIV_TESTS_DIR "/whisper/fixtures/tiny-en-f16");
    QFile configFile(source + QStringLiteral("/config.json"));
    QFile tokenizerFile(source + QStringLiteral("/tokenizer.json"));
    if (!configFile.open(QIODevice::ReadOnly) || !tokenizerFile.open(QIODevice::ReadOnly))
        return false;
    QJsonObject config = QJsonDocument::fromJson(configFile.readAll()).object();
    const QJsonObject tokenizer = QJsonDocument::fromJson(tokenizerFile.readAll()).object();
    const int vocabSize = config.value(QStringLiteral("vocab_size")).toInt();
    int endOfText = -1, startOfTranscript = -1, noTimestamps = -1;
    for (const QJsonValue& added : tokenizer.value(QStringLiteral("added_tokens")).toArray()) {
        const QString content = added.toObject().value(QStringLiteral("content")).toString();
        const int id = added.toObject().value(QStringLiteral("id")).toInt();
        if (content == QLatin1String("<|endoftext|>"))
            endOfText = id;
        else if (content == QLatin1String("<|startoftranscript|>"))
            startOfTranscript = id;
        else if (content == QLatin1String("<|notimestamps|>"))
            noTimestamps = id;
    }
    // The chain uses timestampBegin + 50 = noTimestamps + 51, so that id must lie inside the
    // vocabulary.
    if (endOfText < 0 || startOfTranscript < 0 || noTimestamps < 0 || vocabSize <= noTimestamps + 51)
        return false;
    const int timestampBegin = noTimestamps + 1;

    // The steps: each token is followed by the next one.
    std::vector<int> chain{startOfTranscript, timestampBegin};
    for (char c : text)
        chain.push_back(int(uchar(c)));
    chain.push_back(timestampBegin + 50);  // 1.00 s
    chain.push_back(endOfText);
    // Each chain token needs its own embedding axis and each step its own feed-forward unit.
    // Example: "Kiv works." has 10 bytes, so the chain has 14 tokens, which fits the widths 32 and
    // 16.
    if (int(chain.size()) > dModel || int(chain.size()) - 1 > ffn)
        return false;
    for (std::size_t i = 0; i < chain.size(); ++i)
        if (std::count(chain.begin(), chain.end(), chain[i]) != 1)
            return false;

    std::map<QString, Tensor> t;
    const QString e = QStringLiteral("model.encoder");
    // With all encoder weights and biases zero and the norms set to weight 1 and bias 0, the
    // encoder's output is zero whatever the audio.
    t[e + QStringLiteral(".conv1.weight")] = zeros({dModel, melBins, 3});
    t[e + QStringLiteral(".conv1.bias")] = zeros({dModel});
    t[e + QStringLiteral(".conv2.weight")] = zeros({dModel, dModel, 3});
    t[e + QStringLiteral(".conv2.bias")] = zeros({dModel});
    t[e + QStringLiteral(".embed_positions.weight")] = zeros({sourcePositions, dModel});
    for (int layer = 0; layer < shape.encoderLayers; ++layer) {
        const QString el = e + QStringLiteral(".layers.") + QString::number(layer);
        addAttention(t, el + QStringLiteral(".self_attn"));
        addNorm(t, el + QStringLiteral(".self_attn_layer_norm"));
        t[el + QStringLiteral(".fc1.weight")] = zeros({ffn, dModel});
        t[el + QStringLiteral(".fc1.bias")] = zeros({ffn});
        t[el + QStringLiteral(".fc2.weight")] = zeros({dModel, ffn});
        t[el + QStringLiteral(".fc2.bias")] = zeros({dModel});
        addNorm(t, el + QStringLiteral(".final_layer_norm"));
    }
    addNorm(t, e + QStringLiteral(".layer_norm"));

    const QString d = QStringLiteral("model.decoder");
    Tensor embed = zeros({vocabSize, dModel});
    for (std::size_t i = 0; i < chain.size(); ++i)
        embed.values[std::size_t(chain[i]) * dModel + i] = embedScale;
    t[d + QStringLiteral(".embed_tokens.weight")] = embed;
    t[d + QStringLiteral(".embed_positions.weight")] = zeros({targetPositions, dModel});
    const QString dl = d + QStringLiteral(".layers.0");
    addAttention(t, dl + QStringLiteral(".self_attn"));
    addNorm(t, dl + QStringLiteral(".self_attn_layer_norm"));
    addAttention(t, dl + QStringLiteral(".encoder_attn"));
    addNorm(t, dl + QStringLiteral(".encoder_attn_layer_norm"));
    // A normalised one-hot input reads about sqrt(dModel - 1) on its own axis and slightly below
    // zero elsewhere: a bias of -3 opens exactly one unit. That unit replaces the axis of the
    // token with twice the axis of the next one.
    Tensor fc1 = zeros({ffn, dModel});
    Tensor fc1Bias = zeros({ffn});
    Tensor fc2 = zeros({dModel, ffn});
    // The -10 bias keeps every unit shut except those given -3 below.
    std::fill(fc1Bias.values.begin(), fc1Bias.values.end(), -10.0f);
    // Example with dModel 32: sqrt(31) ≈ 5.57 gives opened ≈ 2.57 and gain = 12 / 2.57 ≈ 4.67, so
    // the open unit writes about -12 on axis i and +12 on axis i + 1.
    const float opened = std::sqrt(float(dModel - 1)) - 3.0f;  // where gelu is nearly the identity
    const float gain = 2.0f * embedScale / opened;
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        // Unit i reads axis i and writes to axes i and i + 1; end of text, the last token, has no
        // unit.
        fc1.values[i * dModel + i] = 1.0f;
        fc1Bias.values[i] = -3.0f;
        fc2.values[(i + 1) * ffn + i] = gain;
        fc2.values[i * ffn + i] = -gain;
    }
    t[dl + QStringLiteral(".fc1.weight")] = fc1;
    t[dl + QStringLiteral(".fc1.bias")] = fc1Bias;
    t[dl + QStringLiteral(".fc2.weight")] = fc2;
    t[dl + QStringLiteral(".fc2.bias")] = zeros({dModel});
    addNorm(t, dl + QStringLiteral(".final_layer_norm"));
    // Further layers add nothing to the stream (their outputs are zero) but cost what they cost.
    for (int layer = 1; layer < shape.decoderLayers; ++layer) {
        const QString dn = d + QStringLiteral(".layers.") + QString::number(layer);
        addAttention(t, dn + QStringLiteral(".self_attn"));
        addNorm(t, dn + QStringLiteral(".self_attn_layer_norm"));
        addAttention(t, dn + QStringLiteral(".encoder_attn"));
        addNorm(t, dn + QStringLiteral(".encoder_attn_layer_norm"));
        t[dn + QStringLiteral(".fc1.weight")] = zeros({ffn, dModel});
        t[dn + QStringLiteral(".fc1.bias")] = zeros({ffn});
        t[dn + QStringLiteral(".fc2.weight")] = zeros({dModel, ffn});
        t[dn + QStringLiteral(".fc2.bias")] = zeros({dModel});
        addNorm(t, dn + QStringLiteral(".final_layer_norm"));
    }
    addNorm(t, d + QStringLiteral(".layer_norm"));

    // The patched widths, layer counts and head counts match the tensors written; the other
    // settings stay as they were in the source config.
    config.insert(QStringLiteral("d_model"), dModel);
    config.insert(QStringLiteral("encoder_layers"), shape.encoderLayers);
    config.insert(QStringLiteral("decoder_layers"), shape.decoderLayers);
    config.insert(QStringLiteral("encoder_attention_heads"), shape.heads);
    config.insert(QStringLiteral("decoder_attention_heads"), shape.heads);
    config.insert(QStringLiteral("encoder_ffn_dim"), ffn);
    config.insert(QStringLiteral("decoder_ffn_dim"), ffn);

    QDir().mkpath(folder);
    QFile out(folder + QStringLiteral("/config.json"));
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(config).toJson()) < 0)
        return false;
    out.close();
    for (const char* name : {"tokenizer.json", "generation_config.json"}) {
        // The old file is removed first because QFile::copy does not overwrite an existing file.
        QFile::remove(folder + QLatin1Char('/') + QLatin1String(name));
        if (!QFile::copy(source + QLatin1Char('/') + QLatin1String(name), folder + QLatin1Char('/') + QLatin1String(name)))
            return false;
    }
    return writeSafetensors(folder + QStringLiteral("/model.safetensors"), t);
}
