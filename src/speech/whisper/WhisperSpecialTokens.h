#pragma once

#include <QString>

#include <map>

class BpeTokenizer;

// The ids of Whisper's control tokens, looked up in the model's own tokenizer.
struct WhisperSpecialTokens {
    int endOfText = -1;
    int startOfTranscript = -1;
    int translate = -1;
    int transcribe = -1;
    int startOfLm = -1;
    int startOfPrev = -1;
    int noSpeech = -1;
    int noTimestamps = -1;
    int timestampBegin = -1;  // <|0.00|>; the timestamps follow <|notimestamps|>
    std::map<QString, int> languages;  // "en" -> <|en|>
    bool multilingual = false;

    bool isTimestamp(int id) const { return id >= timestampBegin; }
    bool isText(int id) const { return id >= 0 && id < endOfText; }

    // Throws WhisperError when a required token is missing or lies outside the vocabulary.
    static WhisperSpecialTokens fromTokenizer(const BpeTokenizer& tokenizer, int vocabularySize, bool multilingual);
};
