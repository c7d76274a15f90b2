/*
 * Builds the sizes of a Whisper model either from a checkpoint's JSON configuration, checking each
 * field's type, range and consistency and throwing WhisperError on the first failure, or from a
 * fixed table keyed by a variant name. A loader can then shape every tensor from these sizes.
 */
#include "speech/whisper/WhisperDimensions.h"

#include "modelfiles/WhisperError.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

// Accepts only a JSON number that is whole and within [min, max]. For num_mel_bins, 80 passes,
// while 80.5, the string "80" and a missing key all throw. The range check runs before the cast,
// so the cast cannot overflow.
int readInt(const QJsonObject& o, const char* key, int min, int max, const QString& path)
{
    const QJsonValue v = o.value(QLatin1String(key));
    // The -1 default never decides anything, because isDouble is tested first in the condition
    // below.
    const double d = v.toDouble(-1);
    if (!v.isDouble() || d != std::floor(d) || d < min || d > max)
        throw WhisperError(QStringLiteral("The model configuration %1 has no valid \"%2\".")
                               .arg(QFileInfo(path).fileName(), QLatin1String(key))
                               .toStdString());
    return int(d);
}

}  // namespace

WhisperDimensions WhisperDimensions::fromConfigJson(const QByteArray& json, const QString& path)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // A document that parses but is an array or scalar fails here too, since the fields are read
    // from an object.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw WhisperError(QStringLiteral("The model configuration %1 is not valid JSON.")
                               .arg(QFileInfo(path).fileName())
                               .toStdString());
    const QJsonObject o = doc.object();
    WhisperDimensions d;
    d.nMels = readInt(o, "num_mel_bins", 1, 512, path);
    d.audioContext = readInt(o, "max_source_positions", 1, 1500, path);
    d.textContext = readInt(o, "max_target_positions", 8, 4096, path);
    d.width = readInt(o, "d_model", 1, 8192, path);
    d.encoderLayers = readInt(o, "encoder_layers", 1, 128, path);
    d.encoderHeads = readInt(o, "encoder_attention_heads", 1, 256, path);
    d.encoderFfn = readInt(o, "encoder_ffn_dim", 1, 65536, path);
    d.decoderLayers = readInt(o, "decoder_layers", 1, 128, path);
    d.decoderHeads = readInt(o, "decoder_attention_heads", 1, 256, path);
    d.decoderFfn = readInt(o, "decoder_ffn_dim", 1, 65536, path);
    d.vocabularySize = readInt(o, "vocab_size", 8, 1 << 20, path);
    // Each head gets width / heads channels; 384 with 6 heads gives 64, while 384 with 7 heads
    // throws.
    if (d.width % d.encoderHeads != 0 || d.width % d.decoderHeads != 0)
        throw WhisperError(QStringLiteral("The model configuration %1 has a width that its heads do not divide.")
                               .arg(QFileInfo(path).fileName())
                               .toStdString());
    // The front end always produces 30 s windows of 3000 frames, which the encoder halves.
    if (d.audioContext != 1500)
        throw WhisperError(QStringLiteral("The model configuration %1 has an audio context other than 1500.")
                               .arg(QFileInfo(path).fileName())
                               .toStdString());
    return d;
}

// Only the text before the first dot picks the size ("base.en" gives "base"), while the ".en"
// suffix alone picks the vocabulary; other fields keep the struct's defaults.
WhisperDimensions WhisperDimensions::forVariant(const QString& variant)
{
    WhisperDimensions d;
    const QString base = variant.section(QLatin1Char('.'), 0, 0);
    const bool english = variant.endsWith(QLatin1String(".en"));
    d.vocabularySize = english ? 51864 : 51865;
    auto set = [&d](int width, int layers, int heads) {
        d.width = width;
        d.encoderLayers = d.decoderLayers = layers;
        d.encoderHeads = d.decoderHeads = heads;
        // The feed-forward width is four times the model width, so 512 gives 2048.
        d.encoderFfn = d.decoderFfn = 4 * width;
    };
    if (base == QLatin1String("base"))
        set(512, 6, 8);
    else if (base == QLatin1String("small"))
        set(768, 12, 12);
    else if (base == QLatin1String("medium"))
        set(1024, 24, 16);
    else
        set(384, 4, 6);
    return d;
}
