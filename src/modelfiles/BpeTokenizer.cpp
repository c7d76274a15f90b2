/*
 * Loads a byte-level BPE tokenizer from tokenizer JSON and turns text into ids and back. fromJson
 * fills the vocabulary, added-token and merge-rank tables and compiles the split regex. encode
 * optionally normalises the text, cuts it into pieces with that regex, maps each piece's UTF-8
 * bytes to the symbols built in the constructor, and lets bpe() merge them by rank before looking
 * the parts up. encodeWithAddedTokens cuts out added tokens first and passes the runs between them
 * to encode, while decode maps token symbols back to bytes and reads those as UTF-8. The tables
 * are filled in fromJson and only read by the const methods afterwards.
 */
#include "modelfiles/BpeTokenizer.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>

namespace {

// GPT-2's pre-tokenising pattern: contractions, letters, digits, other symbols, white space.
const char16_t* const kPattern =
    u"'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// A match of a sound pattern takes microseconds; a backtracking one runs out well within a second.
constexpr int32_t kMatchStepLimit = 200;

// Every load error goes through here, so messages carry only the file name, not its directory, and
// callers see a single WhisperError type.
[[noreturn]] void fail(const QString& path, const QString& what)
{
    throw WhisperError(QStringLiteral("The tokenizer file %1 is not usable: %2.")
                           .arg(QFileInfo(path).fileName(), what)
                           .toStdString());
}

// The "Split" pre-tokenizer's regex, at the top or inside a "Sequence"; empty when there is none.
QString splitPattern(const QJsonObject& preTokenizer)
{
    // Recurses through nested Sequences and returns the first non-empty Split regex in array
    // order; a Split whose pattern holds no "Regex" key yields empty and is passed over.
    const QString type = preTokenizer.value(QLatin1String("type")).toString();
    if (type == QLatin1String("Split"))
        return preTokenizer.value(QLatin1String("pattern")).toObject().value(QLatin1String("Regex")).toString();
    if (type == QLatin1String("Sequence")) {
        for (const QJsonValue& v : preTokenizer.value(QLatin1String("pretokenizers")).toArray()) {
            const QString p = splitPattern(v.toObject());
            if (!p.isEmpty())
                return p;
        }
    }
    return {};
}

}  // namespace

// Example: bytes 0 to 32 are not printable and become symbols 256 to 288, so a space (32) is
// symbol 288; bytes 127 to 160 continue at 289, and 0xAD ends as 323. m_symbolByte is the exact
// inverse, which decode() relies on.
BpeTokenizer::BpeTokenizer()
{
    // Printable bytes stand for themselves; the rest are shifted past 255 so that every byte
    // has a visible, reversible symbol.
    int next = 0;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        m_byteSymbol[b] = printable ? QChar(b) : QChar(256 + next++);
        m_symbolByte.insert(m_byteSymbol[b], static_cast<unsigned char>(b));
    }
}

BpeTokenizer::~BpeTokenizer() = default;

// JSON validity, model type and a non-empty vocabulary are checked before anything is built, and
// the first bad id, merge or pattern throws, so a partly filled tokenizer never reaches the
// caller.
std::unique_ptr<BpeTokenizer> BpeTokenizer::fromJson(const QByteArray& json, const QString& path)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        fail(path, QStringLiteral("it is not valid JSON"));
    const QJsonObject root = doc.object();
    const QJsonObject model = root.value(QLatin1String("model")).toObject();
    if (model.value(QLatin1String("type")).toString() != QLatin1String("BPE"))
        fail(path, QStringLiteral("its model is not BPE"));
    const QJsonObject vocab = model.value(QLatin1String("vocab")).toObject();
    if (vocab.isEmpty())
        fail(path, QStringLiteral("its vocabulary is empty"));

    std::unique_ptr<BpeTokenizer> t(new BpeTokenizer);
    int maxId = -1;
    // Accepts only whole numbers from 0 to 4194304 (1 << 22), which bounds the lookup vectors
    // sized from maxId; a string id or 12.5 throws.
    auto noteId = [&](const QJsonValue& v, const QString& what) {
        const double d = v.toDouble(-1);
        if (!v.isDouble() || d < 0 || d > (1 << 22) || d != int(d))
            fail(path, QStringLiteral("the id of %1 is invalid").arg(what));
        maxId = std::max(maxId, int(d));
        return int(d);
    };
    for (auto it = vocab.begin(); it != vocab.end(); ++it)
        t->m_vocab.insert(it.key(), noteId(it.value(), it.key()));
    const QJsonArray added = root.value(QLatin1String("added_tokens")).toArray();
    for (const QJsonValue& v : added) {
        const QJsonObject o = v.toObject();
        const QString content = o.value(QLatin1String("content")).toString();
        if (content.isEmpty())
            fail(path, QStringLiteral("an added token has no content"));
        t->m_added.insert(content, noteId(o.value(QLatin1String("id")), content));
    }

    // Ids that no entry names stay as an empty string and false. Added tokens are written second,
    // so an id shared with a vocabulary entry ends up with the added content and marked as added.
    t->m_idToToken.assign(size_t(maxId + 1), QString());
    t->m_isAdded.assign(size_t(maxId + 1), false);
    for (auto it = t->m_vocab.cbegin(); it != t->m_vocab.cend(); ++it)
        t->m_idToToken[size_t(it.value())] = it.key();
    for (auto it = t->m_added.cbegin(); it != t->m_added.cend(); ++it) {
        t->m_idToToken[size_t(it.value())] = it.key();
        t->m_isAdded[size_t(it.value())] = true;
    }

    // Merges come as "left right" strings in older files and as [left, right] pairs in newer ones.
    const QJsonArray merges = model.value(QLatin1String("merges")).toArray();
    // A merge's rank is its position in the list, and lower ranks merge first; a repeated pair
    // keeps the later rank because insert overwrites.
    int rank = 0;
    for (const QJsonValue& m : merges) {
        QString key;
        if (m.isString()) {
            key = m.toString();
        } else if (m.isArray() && m.toArray().size() == 2) {
            key = m.toArray().at(0).toString() + QLatin1Char(' ') + m.toArray().at(1).toString();
        }
        // Exactly one inner space must separate two non-empty halves. A value of any other kind
        // leaves key empty and fails, as does a pair with an empty half or a half that itself
        // contains a space.
        if (key.count(QLatin1Char(' ')) != 1 || key.startsWith(QLatin1Char(' ')) || key.endsWith(QLatin1Char(' ')))
            fail(path, QStringLiteral("merge %1 is malformed").arg(rank));
        t->m_mergeRanks.insert(key, rank++);
    }

    for (auto it = t->m_added.cbegin(); it != t->m_added.cend(); ++it)
        t->m_addedByLength.push_back(it.key());
    // Longest first, so that when one added token begins another, encodeWithAddedTokens matches
    // the longer one. Equal lengths sort by content, which keeps the order independent of hash
    // iteration.
    std::sort(t->m_addedByLength.begin(), t->m_addedByLength.end(),
              [](const QString& a, const QString& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    // Only a top-level NFC normalizer is honoured; any other normalizer leaves the text as given.
    t->m_normalizeNfc = root.value(QLatin1String("normalizer")).toObject().value(QLatin1String("type")).toString()
                        == QLatin1String("NFC");

    // Without a Split regex in the file, the built-in GPT-2 pattern is used, so a file with no
    // pre_tokenizer still gets word-level pieces.
    const QString filePattern = splitPattern(root.value(QLatin1String("pre_tokenizer")).toObject());
    const icu::UnicodeString pattern =
        filePattern.isEmpty()
            ? icu::UnicodeString(kPattern)
            : icu::UnicodeString(reinterpret_cast<const char16_t*>(filePattern.utf16()), int32_t(filePattern.size()));
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    // The compiled pattern is owned by the tokenizer and shared by every encode call, each of
    // which makes its own matcher.
    t->m_pattern.reset(icu::RegexPattern::compile(pattern, 0, parseError, status));
    if (U_FAILURE(status))
        fail(path, QStringLiteral("the pre-tokenising pattern failed to compile"));
    return t;
}

std::optional<int> BpeTokenizer::tokenId(const QString& content) const
{
    // Added tokens are looked up first, so content present in both tables yields the added id.
    const auto a = m_added.constFind(content);
    if (a != m_added.cend())
        return a.value();
    const auto v = m_vocab.constFind(content);
    if (v != m_vocab.cend())
        return v.value();
    return std::nullopt;
}

bool BpeTokenizer::isAddedToken(int id) const
{
    // Negative and too-large ids give false instead of indexing out of range.
    return id >= 0 && size_t(id) < m_isAdded.size() && m_isAdded[size_t(id)];
}

QString BpeTokenizer::tokenContent(int id) const
{
    return id >= 0 && size_t(id) < m_idToToken.size() ? m_idToToken[size_t(id)] : QString();
}

// Starts with one part per symbol and repeatedly merges the adjacent pair of lowest rank until no
// adjacent pair has one. Example with ranks "l o" 0 and "lo w" 1: [l, o, w] becomes [lo, w] and
// then [low]. Each round rescans every pair, so cost grows with the square of the piece length.
std::vector<QString> BpeTokenizer::bpe(const QString& symbols) const
{
    std::vector<QString> parts;
    parts.reserve(size_t(symbols.size()));
    for (QChar c : symbols)
        parts.emplace_back(c);
    while (parts.size() > 1) {
        int bestRank = INT_MAX;
        size_t best = 0;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            const auto it = m_mergeRanks.constFind(parts[i] + QLatin1Char(' ') + parts[i + 1]);
            if (it != m_mergeRanks.cend() && it.value() < bestRank) {
                bestRank = it.value();
                best = i;
            }
        }
        // No adjacent pair is a known merge, so the parts are final.
        if (bestRank == INT_MAX)
            break;
        // Merge every occurrence of the best pair, left to right.
        const QString left = parts[best], right = parts[best + 1];
        std::vector<QString> merged;
        merged.reserve(parts.size());
        // Matches do not overlap because the index skips the right half after a merge: [a, a, a]
        // with pair (a, a) gives [aa, a].
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i + 1 < parts.size() && parts[i] == left && parts[i + 1] == right) {
                merged.push_back(left + right);
                ++i;
            } else {
                merged.push_back(parts[i]);
            }
        }
        parts.swap(merged);
    }
    return parts;
}

// Tries every added token at each position, longest first. The text between matches goes through
// encode() as one run, so normalisation and splitting never cross an added token. Example:
// "<|en|>hi" with "<|en|>" added gives that token's id followed by encode("hi").
std::vector<int> BpeTokenizer::encodeWithAddedTokens(const QString& text) const
{
    std::vector<int> ids;
    qsizetype plainStart = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const QString* found = nullptr;
        for (const QString& token : m_addedByLength) {
            if (QStringView(text).sliced(i).startsWith(token)) {
                found = &token;
                break;
            }
        }
        if (!found) {
            ++i;
            continue;
        }
        // The run can be empty, for two adjacent added tokens or one at the start, and encode()
        // returns no ids for it.
        const std::vector<int> plain = encode(text.mid(plainStart, i - plainStart));
        ids.insert(ids.end(), plain.begin(), plain.end());
        ids.push_back(m_added.value(*found));
        i += found->size();
        plainStart = i;
    }
    const std::vector<int> plain = encode(text.mid(plainStart));
    ids.insert(ids.end(), plain.begin(), plain.end());
    return ids;
}

// Each piece from the split is encoded on its own, so merges never cross a piece boundary.
std::vector<int> BpeTokenizer::encode(const QString& original) const
{
    std::vector<int> ids;
    if (original.isEmpty())
        return ids;
    const QString text = m_normalizeNfc ? original.normalized(QString::NormalizationForm_C) : original;
    UErrorCode status = U_ZERO_ERROR;
    // The ICU string aliases text's buffer without copying, so text must outlive the matcher;
    // declaration order here ensures that.
    const icu::UnicodeString input(false, reinterpret_cast<const char16_t*>(text.utf16()), int32_t(text.size()));
    std::unique_ptr<icu::RegexMatcher> matcher(m_pattern->matcher(input, status));
    if (U_FAILURE(status))
        return ids;
    // The pattern comes with the model's files: one that backtracks without bound would hold the
    // caller for minutes, so each match gets a budget of engine steps (about a millisecond each).
    matcher->setTimeLimit(kMatchStepLimit, status);
    // Text between matches is a piece of its own, as the pattern's matches are.
    std::vector<std::pair<int32_t, int32_t>> pieces;
    // covered is the end of the last match. Text between it and the next match start becomes a
    // piece too, so no character is dropped.
    int32_t covered = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const int32_t start = matcher->start(status), end = matcher->end(status);
        // A zero-length match ends the loop, and the text after it becomes one trailing piece
        // through the check after the loop.
        if (U_FAILURE(status) || end <= start)
            break;
        if (start > covered)
            pieces.emplace_back(covered, start);
        pieces.emplace_back(start, end);
        covered = end;
    }
    // find() returns false on a timeout or stack overflow as well as at the end of the text, so
    // the status is checked here to tell them apart.
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW)
        throw WhisperError("The tokenizer's pre-tokenising pattern takes too long on this text.");
    if (covered < int32_t(text.size()))
        pieces.emplace_back(covered, int32_t(text.size()));
    for (const auto& [start, end] : pieces) {
        // Example: " world" is the bytes 0x20 77 6F 72 6C 64; the space becomes symbol 288 and the
        // letters stand for themselves before bpe() merges them.
        const QByteArray utf8 = text.mid(start, end - start).toUtf8();
        QString symbols;
        symbols.reserve(utf8.size());
        for (char b : utf8)
            symbols += m_byteSymbol[static_cast<unsigned char>(b)];
        for (const QString& part : bpe(symbols)) {
            const auto it = m_vocab.constFind(part);
            if (it != m_vocab.cend()) {
                ids.push_back(it.value());
                continue;
            }
            // A vocabulary without this merge result: fall back to its single symbols.
            for (QChar c : part) {
                const auto single = m_vocab.constFind(QString(c));
                if (single != m_vocab.cend())
                    ids.push_back(single.value());
            }
        }
    }
    return ids;
}

// The bytes of all tokens are joined before a single UTF-8 conversion, so a character split across
// two tokens comes out whole. Characters outside the byte-symbol table are written as their own
// UTF-8.
QString BpeTokenizer::decode(const std::vector<int>& ids) const
{
    QByteArray bytes;
    for (int id : ids) {
        // Added tokens and ids outside the table are skipped, not rejected.
        if (id < 0 || size_t(id) >= m_idToToken.size() || m_isAdded[size_t(id)])
            continue;
        for (QChar c : m_idToToken[size_t(id)]) {
            const auto it = m_symbolByte.constFind(c);
            if (it != m_symbolByte.cend())
                bytes.append(char(it.value()));
            else
                bytes.append(QString(c).toUtf8());
        }
    }
    return QString::fromUtf8(bytes);
}
