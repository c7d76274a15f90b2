/*
 * Writes safetensors checkpoints with random weights for the benchmarks to load. The Whisper
 * writer and the language-model writer each follow the same pattern. They first build a list of
 * tensor entries in a fixed order, then write a JSON header of names, dtypes, shapes and byte
 * ranges. They then walk the same list again to write the data, so both walks must see identical
 * order and sizes. Write failures end the process: the language-model path goes through giveUp and
 * the checked put/finish helpers, and the Whisper path uses qFatal.
 */
#pragma once

// Checkpoints of the published shapes with random weights, written in the published layouts for the
// benchmarks to load as real ones: Whisper in F16, the language models in their 4-bit layout.
#include "speech/whisper/VectorKernels.h"
#include "speech/whisper/WhisperDimensions.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

namespace RandomWeights {

// Ends the run with a message; temporary folders held by static objects go as exit() ends them.
[[noreturn]] inline void giveUp(const QString& what)
{
    // program_invocation_short_name is a glibc extension declared through errno.h, which is why
    // <cerrno> is included.
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, qPrintable(what));
    std::exit(1);
}

// Checked writes: a small temporary folder fills up (the 4B snapshot is 2.3 GB).
inline void create(QFile& f)
{
    // An open failure ends the run, naming the file and Qt's reason.
    if (!f.open(QIODevice::WriteOnly))
        giveUp(QStringLiteral("cannot create %1: %2").arg(f.fileName(), f.errorString()));
}

inline void put(QFile& f, const char* bytes, qint64 size)
{
    // Both a short count and a set error flag end the run. Because QFile buffers, a full disk may
    // only show up at finish's flush.
    if (f.write(bytes, size) != size || f.error() != QFileDevice::NoError)
        giveUp(QStringLiteral("cannot write %1 (is the temporary folder large enough?): %2").arg(f.fileName(), f.errorString()));
}

inline void put(QFile& f, const QByteArray& bytes) { put(f, bytes.constData(), bytes.size()); }

// close returns nothing, so flushing first is what lets a late write failure be reported before
// the file is closed.
inline void finish(QFile& f)
{
    if (!f.flush() || f.error() != QFileDevice::NoError)
        giveUp(QStringLiteral("cannot write %1 (is the temporary folder large enough?): %2").arg(f.fileName(), f.errorString()));
    f.close();
}

// A Whisper checkpoint of the variant's shape ("tiny.en", ...) in `folder`, with the test
// tokenizer (its control tokens are all the decoder needs). KIV_BENCH_SOURCE_DIR names the
// source tree.
inline void writeWhisperWeights(const QString& path, const WhisperDimensions& dm);

// Returns false on an open failure or a short write. The file is closed by QFile's destructor
// without a flush check.
inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

inline void writeWhisperCheckpoint(const QString& folder, const QString& variant)
{
    const WhisperDimensions d = WhisperDimensions::forVariant(variant);
    QJsonObject config{{"model_type", "whisper"},
                       {"d_model", d.width},
                       {"encoder_layers", d.encoderLayers},
                       {"encoder_attention_heads", d.encoderHeads},
                       {"decoder_layers", d.decoderLayers},
                       {"decoder_attention_heads", d.decoderHeads},
                       {"encoder_ffn_dim", d.encoderFfn},
                       {"decoder_ffn_dim", d.decoderFfn},
                       {"num_mel_bins", d.nMels},
                       {"max_source_positions", d.audioContext},
                       {"max_target_positions", d.textContext},
                       {"vocab_size", d.vocabularySize}};
    // Only config.json and generation_config.json are checked here; either failing aborts through
    // qFatal.
    if (!writeFile(folder + QStringLiteral("/config.json"), QJsonDocument(config).toJson())
        || !writeFile(folder + QStringLiteral("/generation_config.json"), R"({"is_multilingual": false})"))
        qFatal("cannot write the benchmark checkpoint");
    // KIV_BENCH_SOURCE_DIR is pasted into the literal at compile time, so the fixture is read from
    // the source tree, not the build tree.
    QFile::copy(QStringLiteral(KIV_BENCH_SOURCE_DIR "/tests/whisper/fixtures/tiny-en-f16/tokenizer.json"),
                folder + QStringLiteral("/tokenizer.json"));
    writeWhisperWeights(folder + QStringLiteral("/model.safetensors"), d);
}

// Each tensor is F16, two bytes per element. The entry list order is both the header order and the
// data order.
inline void writeWhisperWeights(const QString& path, const WhisperDimensions& dm)
{
    const int64_t d = dm.width;
    struct Entry {
        std::string name;
        std::vector<int64_t> shape;
    };
    std::vector<Entry> entries;
    // A linear layer is a [out, in] weight plus, when asked, an [out] bias.
    auto linear = [&](const std::string& p, int64_t out, int64_t in, bool bias) {
        entries.push_back({p + ".weight", {out, in}});
        if (bias)
            entries.push_back({p + ".bias", {out}});
    };
    auto norm = [&](const std::string& p) {
        entries.push_back({p + ".weight", {d}});
        entries.push_back({p + ".bias", {d}});
    };
    auto attention = [&](const std::string& p) {
        linear(p + ".q_proj", d, d, true);
        // The key projection gets no bias, so each attention block adds seven entries.
        linear(p + ".k_proj", d, d, false);
        linear(p + ".v_proj", d, d, true);
        linear(p + ".out_proj", d, d, true);
    };
    // Both convolutions have kernel width 3; conv1 maps nMels input channels to the model width.
    entries.push_back({"model.encoder.conv1.weight", {d, dm.nMels, 3}});
    entries.push_back({"model.encoder.conv1.bias", {d}});
    entries.push_back({"model.encoder.conv2.weight", {d, d, 3}});
    entries.push_back({"model.encoder.conv2.bias", {d}});
    entries.push_back({"model.encoder.embed_positions.weight", {dm.audioContext, d}});
    for (int i = 0; i < dm.encoderLayers; ++i) {
        const std::string p = "model.encoder.layers." + std::to_string(i);
        attention(p + ".self_attn");
        norm(p + ".self_attn_layer_norm");
        linear(p + ".fc1", dm.encoderFfn, d, true);
        linear(p + ".fc2", d, dm.encoderFfn, true);
        norm(p + ".final_layer_norm");
    }
    norm("model.encoder.layer_norm");
    entries.push_back({"model.decoder.embed_tokens.weight", {dm.vocabularySize, d}});
    entries.push_back({"model.decoder.embed_positions.weight", {dm.textContext, d}});
    for (int i = 0; i < dm.decoderLayers; ++i) {
        const std::string p = "model.decoder.layers." + std::to_string(i);
        attention(p + ".self_attn");
        norm(p + ".self_attn_layer_norm");
        attention(p + ".encoder_attn");
        norm(p + ".encoder_attn_layer_norm");
        linear(p + ".fc1", dm.decoderFfn, d, true);
        linear(p + ".fc2", d, dm.decoderFfn, true);
        norm(p + ".final_layer_norm");
    }
    norm("model.decoder.layer_norm");

    QJsonObject header;
    int64_t offset = 0;
    // Byte ranges are contiguous: a {4, 3} tensor has 12 elements and takes [offset, offset + 24).
    for (const Entry& e : entries) {
        int64_t n = 1;
        QJsonArray shape;
        for (int64_t s : e.shape) {
            n *= s;
            shape.append(qint64(s));
        }
        header.insert(QString::fromStdString(e.name),
                      QJsonObject{{"dtype", "F16"}, {"shape", shape}, {"data_offsets", QJsonArray{qint64(offset), qint64(offset + 2 * n)}}});
        offset += 2 * n;
    }
    QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
    // Adding 8 does not change the remainder, so this pads the JSON with spaces to a multiple of
    // 8. A 1003-byte header gains 5 spaces to reach 1008, and the data then starts 8-aligned after
    // the length prefix.
    while ((json.size() + 8) % 8 != 0)
        json.append(' ');
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write the benchmark checkpoint");
    QByteArray length(8, '\0');
    // The header length is written byte by byte, least significant first, whatever the host's byte
    // order.
    for (int i = 0; i < 8; ++i)
        length[i] = char((uint64_t(json.size()) >> (8 * i)) & 0xff);
    // Data follows the header directly, so data_offsets count from the first byte after it.
    f.write(length + json);

    // A cheap generator: uniform values of the scale a trained layer has.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    std::vector<uint16_t> buffer;
    for (const Entry& e : entries) {
        int64_t n = 1;
        for (int64_t s : e.shape)
            n *= s;
        // Layer-norm gains are exactly 1 so the norms do not rescale; their biases are random like
        // other one-dimensional tensors.
        const bool gain = e.name.find("layer_norm.weight") != std::string::npos;
        // For a matrix, fan-in is n / shape[0]. A uniform value in [-s, s] with s = sqrt(3 /
        // fan-in) has variance 1 / fan-in; a fan-in of 384 gives s ≈ 0.088. Vectors use 0.02.
        const float scale = e.shape.size() > 1 ? std::sqrt(3.0f / float(n / e.shape[0])) : 0.02f;
        buffer.resize(size_t(n));
        for (uint16_t& h : buffer) {
            // This is a 64-bit linear congruential step.
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The top 24 bits divided by 2^24 give [0, 1), which is then mapped to [-1, 1).
            const float u = float(state >> 40) / float(1 << 24) * 2.0f - 1.0f;
            h = VectorKernels::toHalf(gain ? 1.0f : u * scale);
        }
        f.write(reinterpret_cast<const char*>(buffer.data()), qint64(buffer.size() * 2));
    }
    if (!f.flush())
        qFatal("cannot write the benchmark checkpoint");
}

// The language models' shapes.
struct LanguageModelShape {
    const char* name;
    const char* type;
    // type becomes model_type and decides below between attention biases (qwen2) and q/k norms
    // (others).
    int hidden, intermediate, layers, heads, kvHeads;
};
inline const LanguageModelShape kLanguageModelShapes[] = {{"Qwen2.5-1.5B", "qwen2", 1536, 8960, 28, 12, 2}, {"Qwen3-4B", "qwen3", 2560, 9728, 36, 32, 8}};
// Quantised column counts must be multiples of 64 (the group) and of 8 (nibbles per U32).
constexpr int kLanguageModelVocab = 151936, kLanguageModelHeadDim = 128, kLanguageModelGroup = 64;

// A snapshot folder with random weights in the published 4-bit layout. The tokenizer is byte-level;
// the pieces of `wholeWords` as the pre-tokeniser splits them (a word with its leading space, a
// run of punctuation, of digits or of white space) become single tokens, merged byte by byte, as
// the published vocabulary holds common ones whole: a prompt of those words then takes about as
// many tokens as with the published tokenizer, not one per byte.
inline void writeLanguageModel(const QString& folder, const LanguageModelShape& s, const QString& wholeWords = {})
{
    // head_dim is fixed at 128, so query width need not equal hidden: Qwen3-4B has 32 × 128 = 4096
    // against 2560. eos 151645 is the third added token, <|im_end|>.
    QJsonObject config{{"model_type", s.type}, {"hidden_size", s.hidden}, {"intermediate_size", s.intermediate},
                       {"num_hidden_layers", s.layers}, {"num_attention_heads", s.heads},
                       {"num_key_value_heads", s.kvHeads}, {"head_dim", kLanguageModelHeadDim}, {"vocab_size", kLanguageModelVocab},
                       {"max_position_embeddings", 32768}, {"rms_norm_eps", 1e-6}, {"rope_theta", 1000000.0},
                       {"tie_word_embeddings", true}, {"eos_token_id", 151645},
                       {"quantization", QJsonObject{{"group_size", kLanguageModelGroup}, {"bits", 4}}}};
    QFile c(folder + QStringLiteral("/config.json"));
    create(c);
    put(c, QJsonDocument(config).toJson());
    finish(c);
    c.close();
    // A byte-level vocabulary with the chat tokens at their published ids.
    QJsonObject vocab;
    // Printable bytes map to their own code point; the rest take 256, 257, … in byte order. Bytes
    // 0–32 are all non-printable, so space (32) becomes U+0120.
    QChar byteChar[256];
    int next = 0;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        byteChar[b] = QChar(printable ? b : 256 + next++);
        // The first 256 vocabulary ids equal the byte values.
        vocab.insert(QString(byteChar[b]), b);
    }
    // Each piece is run through the merges so far (lowest rank first, as the tokenizer does); while
    // it is still more than one token, a merge of its first two tokens is added after all others,
    // which changes nothing for the pieces before (they are single tokens already).
    QJsonArray merges;
    QHash<QString, int> ranks;
    int nextId = 256;
    // In "a  b", the rule \s+(?!\S) backtracks to a single space, leaving " b" to keep its leading
    // space as one piece.
    QRegularExpressionMatchIterator pieces =
        QRegularExpression(QStringLiteral("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+"))
            .globalMatch(wholeWords);
    while (pieces.hasNext()) {
        const QByteArray bytes = pieces.next().captured().toUtf8();
        std::vector<QString> symbols;
        for (char b : bytes)
            symbols.emplace_back(byteChar[uchar(b)]);
        // Each pass finds the lowest-ranked known merge among adjacent symbols. The space
        // separator is unambiguous because no byte maps to a space character.
        while (symbols.size() > 1) {
            size_t best = 0;
            int bestRank = -1;
            for (size_t i = 0; i + 1 < symbols.size(); ++i) {
                const auto r = ranks.constFind(symbols[i] + QLatin1Char(' ') + symbols[i + 1]);
                if (r != ranks.cend() && (bestRank < 0 || *r < bestRank)) {
                    best = i;
                    bestRank = *r;
                }
            }
            // When no pair is known, a merge of the first two symbols is added. Its new id is
            // taken only if the joined string is not yet in the vocabulary. For " so", this adds
            // "Ġ s" (rank 0, id 256), then "Ġs o" (rank 1, id 257); a later " so" then merges with
            // no new entries.
            if (bestRank < 0) {
                const QString pair = symbols[0] + QLatin1Char(' ') + symbols[1];
                ranks.insert(pair, int(merges.size()));
                merges.append(pair);
                if (!vocab.contains(symbols[0] + symbols[1]))
                    vocab.insert(symbols[0] + symbols[1], nextId++);
                best = 0;
            }
            symbols[best] += symbols[best + 1];
            symbols.erase(symbols.begin() + ptrdiff_t(best) + 1);
        }
    }
    QJsonArray added;
    // Special tokens take ids 151643 to 151645, far above the byte and merge ids.
    int id = 151643;
    for (const char* t : {"<|endoftext|>", "<|im_start|>", "<|im_end|>"})
        added.append(QJsonObject{{"id", id++}, {"content", t}, {"special", true}});
    QFile t(folder + QStringLiteral("/tokenizer.json"));
    create(t);
    put(t, QJsonDocument(QJsonObject{{"added_tokens", added},
                                      {"model", QJsonObject{{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}})
                .toJson());
    finish(t);

    struct Entry {
        std::string name;
        QString dtype;
        std::vector<int64_t> shape;
        size_t bytes;
        // Kind selects how the data loop fills each entry.
        int kind;  // 0 packed, 1 scales, 2 biases, 3 ones, 4 zeros
    };
    std::vector<Entry> entries;
    // Eight 4-bit values fill one U32, and each group of 64 columns gets one F16 scale and one F16
    // bias. The 1.5B embedding of 151936 × 1536 gives a [151936, 192] weight of 116,686,848 bytes
    // and 7,292,928-byte scales.
    auto quantised = [&](const std::string& p, int64_t rows, int64_t cols) {
        entries.push_back({p + ".weight", "U32", {rows, cols / 8}, size_t(rows * cols / 2), 0});
        entries.push_back({p + ".scales", "F16", {rows, cols / kLanguageModelGroup}, size_t(rows * cols / kLanguageModelGroup * 2), 1});
        entries.push_back({p + ".biases", "F16", {rows, cols / kLanguageModelGroup}, size_t(rows * cols / kLanguageModelGroup * 2), 2});
    };
    auto dense = [&](const std::string& n, int64_t count, int kind) {
        entries.push_back({n, "F16", {count}, size_t(count * 2), kind});
    };
    // For the 1.5B shape, q is 12 × 128 = 1536 and kv is 2 × 128 = 256.
    const int q = s.heads * kLanguageModelHeadDim, kv = s.kvHeads * kLanguageModelHeadDim;
    // With tie_word_embeddings set, no separate output matrix is written.
    quantised("model.embed_tokens", kLanguageModelVocab, s.hidden);
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        dense(p + "input_layernorm.weight", s.hidden, 3);
        dense(p + "post_attention_layernorm.weight", s.hidden, 3);
        quantised(p + "self_attn.q_proj", q, s.hidden);
        quantised(p + "self_attn.k_proj", kv, s.hidden);
        quantised(p + "self_attn.v_proj", kv, s.hidden);
        quantised(p + "self_attn.o_proj", s.hidden, q);
        // qwen2 gets all-zero q/k/v biases; other types get q/k norm gains of head-dim size set to
        // 1.
        if (QByteArray(s.type) == "qwen2") {
            dense(p + "self_attn.q_proj.bias", q, 4);
            dense(p + "self_attn.k_proj.bias", kv, 4);
            dense(p + "self_attn.v_proj.bias", kv, 4);
        } else {
            dense(p + "self_attn.q_norm.weight", kLanguageModelHeadDim, 3);
            dense(p + "self_attn.k_norm.weight", kLanguageModelHeadDim, 3);
        }
        quantised(p + "mlp.gate_proj", s.intermediate, s.hidden);
        quantised(p + "mlp.up_proj", s.intermediate, s.hidden);
        quantised(p + "mlp.down_proj", s.hidden, s.intermediate);
    }
    dense("model.norm.weight", s.hidden, 3);
    QJsonObject header;
    size_t offset = 0;
    for (const Entry& e : entries) {
        QJsonArray shape;
        for (int64_t d : e.shape)
            shape.append(qint64(d));
        header.insert(QString::fromStdString(e.name),
                      QJsonObject{{"dtype", e.dtype}, {"shape", shape},
                                  {"data_offsets", QJsonArray{qint64(offset), qint64(offset + e.bytes)}}});
        offset += e.bytes;
    }
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact);
    // This pads to a multiple of 8 so the data starts aligned after the 8-byte length.
    while (text.size() % 8)
        text.append(' ');
    QFile w(folder + QStringLiteral("/model.safetensors"));
    create(w);
    const quint64 length = quint64(text.size());
    // The length is copied from memory in the host's byte order, unlike the byte-by-byte prefix of
    // the Whisper file.
    put(w, reinterpret_cast<const char*>(&length), 8);
    put(w, text);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    std::vector<uint16_t> buffer;
    for (const Entry& e : entries) {
        buffer.resize(e.bytes / 2);
        for (size_t i = 0; i < buffer.size(); ++i) {
            // A xorshift step; only its low 16 bits are used per half-word.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const uint16_t r = uint16_t(state);
            switch (e.kind) {
            // Packed weights are raw random bits; each U32 is filled as two 16-bit halves.
            case 0: buffer[i] = r; break;
            case 1: buffer[i] = uint16_t(0x2000 | (r & 0x3FF)); break;  // about 0.008 to 0.016
            case 2: buffer[i] = uint16_t(0xA800 | (r & 0x3FF)); break;  // about -0.03 to -0.06
            case 3: buffer[i] = 0x3C00; break;                          // 1.0
            default: buffer[i] = 0; break;
            }
        }
        // Each entry's byte count is even, so bytes / 2 half-words cover it exactly.
        put(w, reinterpret_cast<const char*>(buffer.data()), qint64(e.bytes));
    }
    finish(w);
}

}  // namespace RandomWeights
