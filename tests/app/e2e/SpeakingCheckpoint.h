#pragma once

#include <QString>

// A Whisper checkpoint in the published layout whose decoder always says the same short text.
// The synthetic test checkpoint's random weights decode any sound into one repeated token, which
// the quality gate rightly refuses, so a test of the whole application (which cannot wrap the
// engine) needs weights that decode to something a person could have said. The decoder's
// attention outputs are zero, so each step depends on the previous token alone, and one
// feed-forward unit per step of the text moves the prediction on: start of transcript, <|0.00|>,
// the text's bytes, <|1.00|>, end of text. The encoder runs on the audio as in any checkpoint.
namespace SpeakingCheckpoint {

// Writes config.json, model.safetensors, tokenizer.json and generation_config.json into folder,
// taking the byte-level vocabulary of the committed synthetic English checkpoint. text: ASCII,
// no byte repeated (each byte names one step). False when a file could not be written.
bool write(const QString& folder, const QByteArray& text);

// The widths and depths; the default is the small one the tests use. The published tiny.en is
// {384, 1536, 4, 4, 6}: the same arithmetic per step as the real model, though its words come
// from the test checkpoint's small vocabulary.
struct Shape {
    int width = 32;
    int ffn = 16;
    int encoderLayers = 1;
    int decoderLayers = 1;
    int heads = 2;
};
bool write(const QString& folder, const QByteArray& text, const Shape& shape);

}  // namespace SpeakingCheckpoint
