#pragma once

#include "modelfiles/WhisperError.h"
#include "modelfiles/WhisperTokenizer.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

// Byte-level BPE as in a Hugging Face tokenizer.json (the GPT-2 scheme Whisper uses): text is
// split by the file's pre-tokenising pattern (a "Split" regex; GPT-2's when the file names none,
// as Whisper's does) with ICU, each piece's UTF-8 bytes are mapped to printable symbols and
// merged by rank. Added tokens ("<|...|>") are never produced by encode(), so a prompt cannot
// smuggle control tokens into the decoder; encodeWithAddedTokens() is for trusted text only.
class BpeTokenizer : public WhisperTokenizer {
public:
    // Throws WhisperError when the file is not a byte-level BPE tokenizer.
    static std::unique_ptr<BpeTokenizer> fromJson(const QByteArray& json, const QString& path);
    ~BpeTokenizer() override;

    // Throws WhisperError when the file's pre-tokenising pattern runs out of its time on the text.
    std::vector<int> encode(const QString& text) const override;
    // Like encode(), but the added tokens in the text are matched first (longest first) and
    // become their own ids.
    std::vector<int> encodeWithAddedTokens(const QString& text) const;
    // Text of the ordinary tokens; added tokens and unknown ids are skipped.
    QString decode(const std::vector<int>& ids) const;

    // The id of a vocabulary or added token, looked up by its exact content.
    std::optional<int> tokenId(const QString& content) const;
    bool isAddedToken(int id) const;
    // The vocabulary or added token with this id; empty when the file names none.
    QString tokenContent(int id) const;
    // One past the highest id the file names.
    int size() const { return int(m_idToToken.size()); }

private:
    BpeTokenizer();
    std::vector<QString> bpe(const QString& symbols) const;

    QHash<QString, int> m_vocab;
    QHash<QString, int> m_added;
    QHash<QString, int> m_mergeRanks;  // "left right" -> rank
    std::vector<QString> m_idToToken;
    std::vector<bool> m_isAdded;
    QChar m_byteSymbol[256];
    QHash<QChar, unsigned char> m_symbolByte;
    std::unique_ptr<icu::RegexPattern> m_pattern;
    bool m_normalizeNfc = false;
    std::vector<QString> m_addedByLength;  // longest first
};
