/*
 * Builds a WhisperSpecialTokens from the model's tokenizer. Each control token id is looked up by
 * its text and must lie below vocabularySize. The timestamps are placed directly after
 * <|notimestamps|>. Language tokens are collected from the ids between <|startoftranscript|> and
 * <|translate|>.
 */
#include "speech/whisper/WhisperSpecialTokens.h"

#include "modelfiles/BpeTokenizer.h"

#include <QRegularExpression>

WhisperSpecialTokens WhisperSpecialTokens::fromTokenizer(const BpeTokenizer& tokenizer, int vocabularySize,
                                                         bool multilingual)
{
    // Tries each spelling in order and returns the first id that is known and below
    // vocabularySize; the error names only the first spelling.
    auto require = [&](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            if (const auto id = tokenizer.tokenId(QString::fromLatin1(name)); id && *id < vocabularySize)
                return *id;
        }
        throw WhisperError(QStringLiteral("The tokenizer has no usable %1 token.")
                               .arg(QString::fromLatin1(*names.begin()))
                               .toStdString());
    };
    WhisperSpecialTokens s;
    s.multilingual = multilingual;
    s.endOfText = require({"<|endoftext|>"});
    s.startOfTranscript = require({"<|startoftranscript|>"});
    s.translate = require({"<|translate|>"});
    s.transcribe = require({"<|transcribe|>"});
    s.startOfLm = require({"<|startoflm|>"});
    s.startOfPrev = require({"<|startofprev|>"});
    // Either no-speech spelling is accepted, <|nocaptions|> first.
    s.noSpeech = require({"<|nocaptions|>", "<|nospeech|>"});
    s.noTimestamps = require({"<|notimestamps|>"});
    s.timestampBegin = s.noTimestamps + 1;
    // 1501 timestamps from 0.00 to 30.00 s must fit in the output layer.
    if (s.timestampBegin + 1501 > vocabularySize || s.endOfText >= s.startOfTranscript)
        throw WhisperError("The tokenizer's control tokens do not fit the model's vocabulary.");

    static const QRegularExpression language(QStringLiteral("^<\\|([a-z]{2,3}|haw)\\|>$"));
    // Only ids strictly between the two are tested; a lowercase <|xx|>, <|xxx|> or <|haw|> becomes
    // a language keyed by its code.
    for (int id = s.startOfTranscript + 1; id < s.translate; ++id) {
        const QRegularExpressionMatch m = language.match(tokenizer.tokenContent(id));
        if (m.hasMatch())
            s.languages.emplace(m.captured(1), id);
    }
    return s;
}
