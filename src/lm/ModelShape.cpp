/*
 * Turns a Qwen2 or Qwen3 config.json into a checked ModelShape and estimates the memory such a
 * model takes. fromConfigJson reads each dimension through integer(), which bounds it. Any
 * unsupported architecture, feature, quantisation or oversized shape ends in a LanguageModelError
 * from refuse(). memoryNeed adds the packed weights, a key-value cache for the requested tokens
 * and the working buffers. known hands out fixed shapes, built by shape(), for two hub
 * repositories.
 */
#include "lm/ModelShape.h"

#include "lm/LanguageModelRuntime.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace {

// Never returns; the message names only the file's base name, not its full path.
[[noreturn]] void refuse(const QString& path, const QString& what)
{
    throw LanguageModelError(QStringLiteral("The model configuration %1 cannot be used: %2.")
                                 .arg(QFileInfo(path).fileName(), what));
}

// A missing or null key yields the fallback when it is non-negative and is refused otherwise. A
// present value must be a JSON number, whole and within [low, high]: 4096 passes for hidden_size,
// while 4096.5 or the string "4096" is refused.
int integer(const QJsonObject& o, const char* key, int low, int high, const QString& path, int fallback = -1)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        if (fallback >= 0)
            return fallback;
        refuse(path, QStringLiteral("\"%1\" is missing").arg(QLatin1String(key)));
    }
    const double d = v.toDouble(-1);
    if (!v.isDouble() || d != std::floor(d) || d < low || d > high)
        refuse(path, QStringLiteral("\"%1\" is out of range").arg(QLatin1String(key)));
    return int(d);
}

void addIds(const QJsonValue& v, std::vector<int>& ids)
{
    // Takes either a single id or arrays nested to any depth. Numbers outside [0, 2^24) and any
    // other JSON type are skipped without error.
    if (v.isDouble() && v.toDouble() >= 0 && v.toDouble() < (1 << 24)) {
        ids.push_back(v.toInt());
    } else if (v.isArray()) {
        for (const QJsonValue& e : v.toArray())
            addIds(e, ids);
    }
}

// Fields not passed in get the Qwen vocabulary 151936, a 32768-token context and theta 1e6.
// rmsEps, groupSize and bits keep the struct's defaults of 1e-6, 64 and 4.
ModelShape shape(ModelShape::Architecture a, int hidden, int intermediate, int layers, int heads, int kvHeads,
                 int headDim, bool tied)
{
    ModelShape s;
    s.architecture = a;
    s.hidden = hidden;
    s.intermediate = intermediate;
    s.layers = layers;
    s.heads = heads;
    s.kvHeads = kvHeads;
    s.headDim = headDim;
    s.vocab = 151936;
    s.contextLength = 32768;
    s.ropeTheta = 1000000.0;
    s.tiedEmbeddings = tied;
    return s;
}

}  // namespace

ModelShape ModelShape::fromConfigJson(const QByteArray& json, const QString& path)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        refuse(path, QStringLiteral("it is not valid JSON"));
    const QJsonObject o = doc.object();
    ModelShape s;
    const QString type = o.value(QLatin1String("model_type")).toString();
    if (type == QLatin1String("qwen2"))
        s.architecture = Architecture::qwen2;
    else if (type == QLatin1String("qwen3"))
        s.architecture = Architecture::qwen3;
    else
        refuse(path, QStringLiteral("the architecture \"%1\" is not one this app runs").arg(type));

    s.hidden = integer(o, "hidden_size", 32, 32768, path);
    s.intermediate = integer(o, "intermediate_size", 32, 131072, path);
    s.layers = integer(o, "num_hidden_layers", 1, 512, path);
    s.heads = integer(o, "num_attention_heads", 1, 512, path);
    // Without the key, every query head gets its own key-value head.
    s.kvHeads = integer(o, "num_key_value_heads", 1, 512, path, s.heads);
    s.vocab = integer(o, "vocab_size", 1, 1 << 20, path);
    s.contextLength = integer(o, "max_position_embeddings", 1, 1 << 22, path);
    // Without head_dim the size is hidden / heads, for example 1536 / 12 = 128. A width that does
    // not divide evenly gives 0, which the next check refuses.
    s.headDim = o.contains(QLatin1String("head_dim")) ? integer(o, "head_dim", 2, 1024, path)
                                                      : (s.hidden % s.heads == 0 ? s.hidden / s.heads : 0);
    if (s.headDim < 2 || s.headDim % 2 != 0)
        refuse(path, QStringLiteral("the head size is invalid"));
    // Each key-value head serves heads / kvHeads query heads, for example 12 / 2 = 6.
    if (s.heads % s.kvHeads != 0)
        refuse(path, QStringLiteral("the attention heads do not divide into the key-value heads"));
    s.tiedEmbeddings = o.value(QLatin1String("tie_word_embeddings")).toBool(false);
    const double theta = o.value(QLatin1String("rope_theta")).toDouble(10000.0);
    // The negated test also refuses NaN; a missing or non-numeric value takes the default of
    // 10000.
    if (!(theta > 1.0 && theta < 1e12))
        refuse(path, QStringLiteral("\"rope_theta\" is out of range"));
    s.ropeTheta = theta;
    const double eps = o.value(QLatin1String("rms_norm_eps")).toDouble(1e-6);
    if (!(eps > 0 && eps < 1))
        refuse(path, QStringLiteral("\"rms_norm_eps\" is out of range"));
    s.rmsEps = float(eps);
    const QJsonValue scaling = o.value(QLatin1String("rope_scaling"));
    if (!scaling.isUndefined() && !scaling.isNull())
        refuse(path, QStringLiteral("scaled rotary positions are not supported"));
    if (o.value(QLatin1String("use_sliding_window")).toBool(false))
        refuse(path, QStringLiteral("sliding-window attention is not supported"));
    const QString act = o.value(QLatin1String("hidden_act")).toString(QStringLiteral("silu"));
    if (act != QLatin1String("silu"))
        refuse(path, QStringLiteral("the activation \"%1\" is not supported").arg(act));

    // toObject() gives an empty object when the key is absent or is not an object, so both cases
    // are refused here.
    const QJsonObject q = o.value(QLatin1String("quantization")).toObject();
    if (q.isEmpty())
        refuse(path, QStringLiteral("the weights are not 4-bit quantised"));
    s.bits = integer(q, "bits", 1, 16, path);
    s.groupSize = integer(q, "group_size", 1, 4096, path);
    if (s.bits != 4)
        refuse(path, QStringLiteral("only 4-bit weights are supported"));
    if (s.groupSize != 32 && s.groupSize != 64 && s.groupSize != 128)
        refuse(path, QStringLiteral("the quantisation group size %1 is not supported").arg(s.groupSize));
    // Each quantised product runs over one of these widths.
    for (int width : {s.hidden, s.intermediate, s.heads * s.headDim})
        if (width % s.groupSize != 0)
            refuse(path, QStringLiteral("a layer width is not a multiple of the quantisation group size"));
    // 2^36 is about 68.7 billion parameters.
    const qint64 maxParameters = qint64(1) << 36;
    // The query, key and value projections, the output projection and three feed-forward matrices.
    // For the 1.5B shape this gives 3,145,728 + 2,359,296 + 41,287,680 = 46,792,704 per layer. The
    // embeddings count twice, tied or not.
    const qint64 perLayer = qint64(s.hidden) * (qint64(s.heads + 2 * s.kvHeads) * s.headDim)
                            + qint64(s.heads) * s.headDim * s.hidden + 3 * qint64(s.hidden) * s.intermediate;
    if (perLayer * s.layers + qint64(s.vocab) * s.hidden * 2 > maxParameters)
        refuse(path, QStringLiteral("the model is far too large"));
    addIds(o.value(QLatin1String("eos_token_id")), s.endOfSequenceIds);
    return s;
}

qint64 ModelShape::weightBytes() const
{
    // 4 bits per weight is cols / 2 bytes a row, plus a 2-byte scale and a 2-byte bias for each
    // group. For 1536 x 1536 with groups of 64 that is 1,179,648 + 147,456 bytes.
    auto quantised = [this](qint64 rows, qint64 cols) { return rows * cols / 2 + rows * (cols / groupSize) * 4; };
    const qint64 qDim = qint64(heads) * headDim, kvDim = qint64(kvHeads) * headDim;
    // The last term is the two F16 norm vectors of each layer.
    qint64 layer = quantised(qDim, hidden) + 2 * quantised(kvDim, hidden) + quantised(hidden, qDim)
                   + 2 * quantised(intermediate, hidden) + quantised(hidden, intermediate) + 2 * qint64(hidden) * 2;
    // The embedding table and the final norm; an untied model adds a separate output matrix of the
    // same size.
    qint64 bytes = layer * layers + quantised(vocab, hidden) + qint64(hidden) * 2;
    if (!tiedEmbeddings)
        bytes += quantised(vocab, hidden);
    return bytes;
}

// Each layer stores a key and a value of kvHeads * headDim floats. The 1.5B shape needs 28 * 2 * 2
// * 128 * 4 = 57,344 bytes per token, or 112 MiB for 2048 tokens.
qint64 ModelShape::cacheBytesPerToken() const { return qint64(layers) * 2 * kvHeads * headDim * 4; }

qint64 ModelShape::workingBytes() const
{
    // A prompt runs in slices of 512 tokens; each holds its activations as floats (three of the
    // model's width, the queries and attention outputs with their 8-bit copy, keys and values,
    // the feed-forward pair with its input) and the logits of one token. Wide attention is what
    // a damaged configuration inflates, so it counts in full.
    constexpr qint64 kSlice = 512;
    const qint64 qDim = qint64(heads) * headDim, kvDim = qint64(kvHeads) * headDim;
    const qint64 perToken = 3 * qint64(hidden) + 3 * qDim + 2 * kvDim + 3 * qint64(intermediate);
    // Never less than 64 MiB, however narrow the model.
    return std::max(qint64(64) << 20, kSlice * perToken * 4 + qint64(vocab) * 4);
}

qint64 ModelShape::memoryNeed(int tokens) const
{
    return weightBytes() + cacheBytesPerToken() * tokens + workingBytes();
}

const ModelShape* ModelShape::known(const QString& repository)
{
    // Function-local statics are built once, on first call, so the returned pointers stay valid
    // for the life of the program.
    static const ModelShape cleanup = shape(Architecture::qwen2, 1536, 8960, 28, 12, 2, 128, true);
    static const ModelShape rewriting = [] {
        ModelShape s = shape(Architecture::qwen3, 2560, 9728, 36, 32, 8, 128, true);
        s.contextLength = 262144;
        s.ropeTheta = 5000000.0;
        return s;
    }();
    // An exact, case-sensitive comparison.
    if (repository == QLatin1String("mlx-community/Qwen2.5-1.5B-Instruct-4bit"))
        return &cleanup;
    if (repository == QLatin1String("mlx-community/Qwen3-4B-Instruct-2507-4bit"))
        return &rewriting;
    return nullptr;
}
