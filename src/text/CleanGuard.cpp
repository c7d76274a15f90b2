/*
 * Decides whether a cleanup answer may replace the raw dictation by running ordered checks and
 * returning a Rejection for the first one that fails. Word-set checks (content overlap, new words,
 * capitalized names) come first, then pronoun person, then questions, then word-count ratios.
 * Spaced text is cut by forEachPiece, with each rule choosing its own separator test. Text
 * containing CJK ideographs or kana goes through TextKit word tokens instead, minus listed
 * function words. The fixed word sets are function-local statics built on first call and shared
 * afterwards.
 */
#include "text/CleanGuard.h"

#include "text/TextKit.h"

#include <QList>
#include <algorithm>
#include <functional>

namespace CleanGuard {

// --- Rejection ------------------------------------------------------------------------------

Rejection Rejection::offTopic(double jaccard)
{
    Rejection r(Kind::offTopic);
    r.m_jaccard = jaccard;
    return r;
}

// Collapsed and expanded share slot 0 for the output count and slot 1 for the input count,
// matching outWords() and inWords(). Unused slots stay zero, so operator== compares them
// predictably.
Rejection Rejection::collapsed(qint64 outWords, qint64 inWords)
{
    Rejection r(Kind::collapsed);
    r.m_counts[0] = outWords;
    r.m_counts[1] = inWords;
    return r;
}

Rejection Rejection::invented(const QStringList& words)
{
    Rejection r(Kind::invented);
    r.m_words = words;
    return r;
}

Rejection Rejection::inventedName(const QStringList& words)
{
    Rejection r(Kind::inventedName);
    r.m_words = words;
    return r;
}

// Slots 0 to 3 hold first-person in and out, then second-person in and out, read back by firstIn()
// through secondOut().
Rejection Rejection::personShifted(qint64 firstIn, qint64 firstOut, qint64 secondIn, qint64 secondOut)
{
    Rejection r(Kind::personShifted);
    r.m_counts[0] = firstIn;
    r.m_counts[1] = firstOut;
    r.m_counts[2] = secondIn;
    r.m_counts[3] = secondOut;
    return r;
}

Rejection Rejection::expanded(qint64 outWords, qint64 inWords)
{
    Rejection r(Kind::expanded);
    r.m_counts[0] = outWords;
    r.m_counts[1] = inWords;
    return r;
}

Rejection Rejection::answeredQuestion() { return Rejection(Kind::answeredQuestion); }

// Each case reads the accessors that match its kind, so a factory and this switch must agree on
// what each count slot means. The Jaccard value prints with two decimals, so 0.25 gives "off-topic
// clean (jaccard 0.25)".
QString Rejection::description() const
{
    const auto n = [](qint64 v) { return QString::number(v); };
    switch (m_kind) {
    case Kind::offTopic:
        return QStringLiteral("off-topic clean (jaccard ") + QString::asprintf("%.2f", m_jaccard) + QLatin1Char(')');
    case Kind::collapsed:
        return QStringLiteral("collapsed clean (") + n(outWords()) + QLatin1Char('/') + n(inWords())
            + QStringLiteral(" words)");
    case Kind::invented:
        return QStringLiteral("invented content (") + m_words.join(QStringLiteral(", ")) + QLatin1Char(')');
    case Kind::inventedName:
        return QStringLiteral("invented name (") + m_words.join(QStringLiteral(", ")) + QLatin1Char(')');
    case Kind::personShifted:
        return QStringLiteral("person shift (1st ") + n(firstIn()) + QStringLiteral("->") + n(firstOut())
            + QStringLiteral(", 2nd ") + n(secondIn()) + QStringLiteral("->") + n(secondOut()) + QLatin1Char(')');
    case Kind::expanded:
        return QStringLiteral("expanded short dictation (") + n(outWords()) + QLatin1Char('/') + n(inWords())
            + QStringLiteral(" words)");
    case Kind::answeredQuestion:
        return QStringLiteral("answered the question instead of transcribing it");
    }
    // Reached only for a value outside the listed kinds, since every case returns.
    return QString();
}

// --- Word sets ------------------------------------------------------------------------------

namespace {

// Builds a set from UTF-16 literals; duplicates in the list collapse into one entry.
QSet<QString> setOf(std::initializer_list<const char16_t*> words)
{
    QSet<QString> set;
    for (const char16_t* w : words)
        set.insert(QString::fromUtf16(w));
    return set;
}

}  // namespace

const PersonalPronouns& personalPronouns()
{
    // Static locals are initialized once, on first call, and the same object is returned to every
    // caller.
    static const PersonalPronouns sets {
        setOf({ u"i", u"me", u"my", u"mine", u"myself", u"we", u"us", u"our", u"ours", u"ourselves" }),
        setOf({ u"you", u"your", u"yours", u"yourself", u"yourselves" }),
    };
    return sets;
}

const QSet<QString>& cjkInterrogatives()
{
    // interrogatives() matches these as substrings, so an entry counts wherever it appears inside
    // a longer run of text.
    static const QSet<QString> set = setOf({ u"什麼", u"什么", u"甚麼", u"哪裡", u"哪里", u"哪兒", u"哪儿", u"邊度",
        u"邊個", u"誰", u"谁", u"為什麼", u"为什么", u"點解", u"怎麼", u"怎么", u"怎樣", u"怎样", u"多少", u"幾多",
        u"几多", u"多遠", u"多远", u"幾時", u"几时", u"什麼時候", u"什么时候", u"嗎", u"吗", u"呢", u"咩", u"是否",
        u"有冇", u"有沒有", u"なに", u"なん", u"どこ", u"だれ", u"いつ", u"なぜ", u"どうして", u"どの", u"どれ",
        u"どちら", u"どう", u"いくら", u"いくつ", u"ですか", u"ますか" });
    return set;
}

const QSet<QString>& unspacedFunctionWords()
{
    // Tokens equal to one of these are left out of segmentedContentWords(), so particles and
    // copulas never count as shared content.
    static const QSet<QString> set = setOf({ u"の", u"は", u"が", u"を", u"に", u"で", u"と", u"から", u"まで", u"へ",
        u"や", u"か", u"ね", u"よ", u"ます", u"です", u"た", u"て", u"い", u"な", u"だ", u"こと", u"もの", u"くらい",
        u"ぐらい", u"ほど", u"だけ", u"など", u"より", u"も", u"する", u"ある", u"いる", u"的", u"了", u"是", u"在",
        u"和", u"与", u"與", u"就", u"而", u"及", u"或", u"著", u"这", u"這", u"那", u"吗", u"嗎", u"呢", u"吧",
        u"个", u"個", u"嘅", u"咗", u"係", u"喺", u"同", u"都", u"啦", u"喎", u"约", u"約", u"大约", u"大約" });
    return set;
}

// --- Tokenisers -----------------------------------------------------------------------------

namespace {

bool isLetterOrNumber(char32_t c) { return TextKit::isAlphabetic(c) || TextKit::isNumeric(c); }
bool isNotLetterOrNumber(char32_t c) { return !isLetterOrNumber(c); }
bool isApostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }
// Apostrophes, straight or curly, do not split words here, and normalizedWords() later filters
// them out, so "don't" becomes the single word "dont".
bool isNormalizedSeparator(char32_t c) { return !isLetterOrNumber(c) && !isApostrophe(c); }
bool isNotAlphanumericOrApostrophe(char32_t c) { return !TextKit::isAlphanumeric(c) && !isApostrophe(c); }
// Only the ASCII apostrophe stays inside a pronoun token. Digits and the curly apostrophe split
// tokens, so "i’m" yields "i" and "m".
bool isPronounSeparator(char32_t c) { return !TextKit::isAlphabetic(c) && c != U'\''; }

// Drops the plural "s" of a word of at least `minimum` characters.
QString dropPluralS(QString word, int minimum)
{
    // Graphemes are counted before chopping, so with minimum 5 "meetings" becomes "meeting" while
    // "news" stays. Only a lowercase final "s" is removed.
    if (word.endsWith(QLatin1Char('s')) && TextKit::graphemeCount(word) >= minimum)
        word.chop(1);
    return word;
}

QStringList sortedByCodePoints(QStringList words)
{
    // Compares UTF-32 forms so the order follows code points. The reported list then no longer
    // depends on QSet iteration order, which is unspecified.
    std::sort(words.begin(), words.end(),
        [](const QString& a, const QString& b) { return a.toStdU32String() < b.toStdU32String(); });
    return words;
}

// A word's first four characters, or the whole word when it is shorter.
QString prefixKey(const QString& word) { return TextKit::leftCharacters(word, 4); }

// Members of `a` that no member of `b` equals or shares its first four characters with.
QStringList unmatched(const QSet<QString>& a, const QSet<QString>& b)
{
    // Example: a = {"meetup", "quarterly"}, b = {"meeting"} returns only "quarterly", because
    // "meetup" shares the key "meet".
    QSet<QString> bKeys;
    for (const QString& v : b)
        bKeys.insert(prefixKey(v));
    QStringList out;
    for (const QString& w : a) {
        if (!b.contains(w) && !bKeys.contains(prefixKey(w)))
            out.append(w);
    }
    return out;
}

// Calls `piece` for every maximal run of characters that are not separators, without copying.
void forEachPiece(const QString& text, TextKit::CodePointTest isSeparator, const std::function<void(QStringView)>& piece)
{
    // start marks the first unit of the pending run, and each separator character ends that run.
    // The charStart > start test skips empty runs, so leading, trailing or repeated separators
    // emit nothing. Only a grapheme's first code point is tested, so a combining mark stays with
    // its base.
    qsizetype start = 0;
    auto visit = [&](qsizetype charStart, qsizetype charEnd, char32_t head) {
        if (!isSeparator(head))
            return;
        if (charStart > start)
            piece(QStringView(text).mid(start, charStart - start));
        start = charEnd;
    };
    // When TextKit reports one UTF-16 unit per character, each unit is visited directly instead of
    // segmenting graphemes.
    if (TextKit::isOneUnitPerCharacter(text)) {
        for (qsizetype i = 0; i < text.size(); ++i)
            visit(i, i + 1, text.at(i).unicode());
    } else {
        for (const TextKit::Range& r : TextKit::graphemes(text))
            visit(r.start, r.end(), TextKit::codePointAt(text, r.start));
    }
    // Emits the run after the last separator; empty text emits nothing.
    if (text.size() > start)
        piece(QStringView(text).mid(start));
}

// A word stripped of what is neither alphanumeric nor an apostrophe at its ends.
QString trimmedWord(QStringView raw)
{
    // Multi-unit text goes through TextKit's character-wise trim. Otherwise units are trimmed from
    // both ends and inner punctuation is kept, so "(don't)," gives "don't".
    if (!TextKit::isOneUnitPerCharacter(raw))
        return TextKit::trimmedCharacters(raw.toString(), &isNotAlphanumericOrApostrophe);
    qsizetype from = 0;
    qsizetype to = raw.size();
    while (from < to && isNotAlphanumericOrApostrophe(raw[from].unicode()))
        ++from;
    while (to > from && isNotAlphanumericOrApostrophe(raw[to - 1].unicode()))
        --to;
    return raw.mid(from, to - from).toString();
}

// Lowercased pronoun candidates, each cut before its first apostrophe ("i'm" gives "i").
struct PronounTokens {
    // Keeps the lowercased text alive; each view in tokens refers into it.
    QString lowered;
    QList<QStringView> tokens;
};

PronounTokens pronounTokens(const QString& text)
{
    PronounTokens result { TextKit::toLower(text), {} };
    forEachPiece(result.lowered, &isPronounSeparator, [&](QStringView token) {
        // Contractions such as "you're" and "we'll" therefore count as "you" and "we". A token
        // starting with an apostrophe becomes empty and matches no pronoun.
        const qsizetype apostrophe = token.indexOf(QLatin1Char('\''));
        result.tokens.append(apostrophe >= 0 ? token.left(apostrophe) : token);
    });
    return result;
}

bool isUppercaseCharacter(const QString& ch)
{
    // Takes one character as a string, and ASCII is decided by range alone. Otherwise a single
    // code point with the uppercase property passes, and a character that uppercasing changes
    // fails. What remains passes when it is a single cased code point or lowercasing changes it.
    if (ch.size() == 1 && ch.at(0).unicode() < 0x80)
        return ch.at(0).unicode() >= u'A' && ch.at(0).unicode() <= u'Z';
    const QList<char32_t> cps = TextKit::codePoints(ch);
    if (cps.size() == 1 && TextKit::isUppercase(cps[0]))
        return true;
    if (TextKit::toUpper(ch) != ch)
        return false;
    return (cps.size() == 1 && TextKit::isCased(cps[0])) || TextKit::toLower(ch) != ch;
}

bool endsSentence(QStringView raw)
{
    // Tests the raw word before trimming, so "done." or "why?" end a sentence while "done)" or a
    // word ending in a curly quote do not.
    return raw.endsWith(QLatin1Char('.')) || raw.endsWith(QLatin1Char('!')) || raw.endsWith(QLatin1Char('?'))
        || raw.endsWith(QLatin1String(".\"")) || raw.endsWith(QLatin1String("?\""));
}

qint64 wordCount(const QString& text)
{
    // Counts each step from whitespace to non-whitespace by code point, so "  two  words " gives 2
    // and empty text gives 0. Punctuation attached to a word does not split it.
    qint64 count = 0;
    bool inWord = false;
    for (qsizetype i = 0; i < text.size();) {
        const char32_t c = TextKit::codePointAt(text, int(i));
        const bool space = TextKit::isWhiteSpace(c);
        if (!space && !inWord)
            ++count;
        inWord = !space;
        i += TextKit::utf16Length(c);
    }
    return count;
}

// The grammatical person of a token, without making a string of it.
std::optional<LeadingPerson> personOf(QStringView token)
{
    // Holds the same lists as personalPronouns(), kept as views so tokens are compared without
    // building strings. The size test rejects anything longer than "yourselves", the longest entry
    // at 10 units.
    static const QStringView first[] = { u"i", u"me", u"my", u"mine", u"myself", u"we", u"us", u"our", u"ours",
        u"ourselves" };
    static const QStringView second[] = { u"you", u"your", u"yours", u"yourself", u"yourselves" };
    if (token.size() > 10)
        return std::nullopt;
    if (std::find(std::begin(first), std::end(first), token) != std::end(first))
        return LeadingPerson::first;
    if (std::find(std::begin(second), std::end(second), token) != std::end(second))
        return LeadingPerson::second;
    return std::nullopt;
}

qint64 countIn(const PronounTokens& t, LeadingPerson person)
{
    return std::count_if(t.tokens.begin(), t.tokens.end(), [&](QStringView token) { return personOf(token) == person; });
}

std::optional<LeadingPerson> leadingIn(const PronounTokens& t)
{
    // The earliest pronoun token decides; text without any listed pronoun gives nothing.
    for (QStringView token : t.tokens) {
        if (const auto person = personOf(token))
            return person;
    }
    return std::nullopt;
}

}  // namespace

// Checks UTF-16 units against the CJK Unified Ideographs, Hiragana, Katakana and CJK Compatibility
// Ideographs blocks. A single such unit anywhere sends the whole text through word segmentation in
// contentWords().
bool usesUnspacedScript(const QString& text)
{
    // All three ranges lie in the Basic Multilingual Plane: one UTF-16 unit each.
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xF900 && c <= 0xFAFF))
            return true;
    }
    return false;
}

QSet<QString> segmentedContentWords(const QString& text)
{
    QSet<QString> words;
    // Each token is lowercased before the function-word lookup. Tokens whose character heads hold
    // no letter or digit, such as punctuation, are dropped.
    for (const TextKit::Range& r : TextKit::wordTokens(text)) {
        const QString token = TextKit::toLower(text.mid(r.start, r.length));
        const QList<char32_t> heads = TextKit::characterHeads(token);
        const bool hasAlphanumeric = std::any_of(heads.begin(), heads.end(), &TextKit::isAlphanumeric);
        if (hasAlphanumeric && !unspacedFunctionWords().contains(token))
            words.insert(token);
    }
    return words;
}

QSet<QString> contentWords(const QString& text)
{
    // Example: "Booking meetings, cats & dogs" gives {"booking", "meeting", "cats", "dogs"}.
    // Pieces under four characters are dropped, and the plural s goes only from words of five or
    // more.
    if (usesUnspacedScript(text))
        return segmentedContentWords(text);
    QSet<QString> words;
    forEachPiece(TextKit::toLower(text), &isNotLetterOrNumber, [&](QStringView piece) {
        if (piece.size() >= 4 && TextKit::graphemeCount(piece.toString()) >= 4)
            words.insert(dropPluralS(piece.toString(), 5));
    });
    return words;
}

QSet<QString> normalizedWords(const QString& text)
{
    QSet<QString> words;
    forEachPiece(text, &isNormalizedSeparator, [&](QStringView piece) {
        // Each piece is lowercased, stripped to letters and digits, and loses a plural s from four
        // characters up, as rejection() does for each candidate name. Thus "Anna's" in the output
        // matches "anna" in the input.
        const QString word = dropPluralS(TextKit::filteredCharacters(TextKit::toLower(piece.toString()), &isLetterOrNumber), 4);
        if (!word.isEmpty())
            words.insert(word);
    });
    return words;
}

QStringList capitalizedNonInitialWords(const QString& text)
{
    QStringList out;
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        // The first word of every line and each word after a sentence-ending word are skipped.
        // Example: "call Anna. Then Bob" gives "Anna" and "Bob", because "Then" follows "Anna.".
        // Words need two characters, so a lone "I" never counts.
        bool sentenceStart = true;
        for (const QStringView raw : line.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (!sentenceStart) {
                const QString word = trimmedWord(raw);
                if (word.size() >= 2 && TextKit::graphemeCount(word) >= 2
                    && isUppercaseCharacter(TextKit::leftCharacters(word, 1)))
                    out.append(word);
            }
            sentenceStart = endsSentence(raw);
        }
    }
    return out;
}

bool isShortAcronym(const QString& word)
{
    // Accepts up to four characters with at least one letter, all already uppercase and having a
    // lowercase form. "NASA," and "B2B" pass; "Bob" and "2024" do not.
    const QString trimmed = trimmedWord(word);
    if (TextKit::graphemeCount(trimmed) > 4)
        return false;
    const QList<char32_t> heads = TextKit::characterHeads(trimmed);
    if (std::none_of(heads.begin(), heads.end(), &TextKit::isAlphabetic))
        return false;
    return TextKit::toUpper(trimmed) == trimmed && TextKit::toLower(trimmed) != trimmed;
}

qint64 pronounCount(const QString& text, const QSet<QString>& pronouns)
{
    const PronounTokens t = pronounTokens(text);
    return std::count_if(t.tokens.begin(), t.tokens.end(),
        [&](QStringView token) { return pronouns.contains(token.toString()); });
}

std::optional<LeadingPerson> leadingPerson(const QString& text)
{
    return leadingIn(pronounTokens(text));
}

QStringList interrogatives(const QString& text)
{
    // A full-width question mark settles the matter alone and is returned as the only finding.
    // Otherwise every listed question word contained in the text is returned, in set iteration
    // order; rejection() tests only for emptiness.
    const QString fullWidthQuestion(QChar(0xFF1F));
    if (text.contains(fullWidthQuestion))
        return { fullWidthQuestion };
    QStringList found;
    // Every question word is written in those scripts.
    if (!usesUnspacedScript(text))
        return found;
    for (const QString& word : cjkInterrogatives()) {
        if (text.contains(word))
            found.append(word);
    }
    return found;
}

// --- The rules ------------------------------------------------------------------------------

std::optional<Rejection> rejection(const QString& input, const QString& output)
{
    const QSet<QString> in = contentWords(input);
    const QSet<QString> out = contentWords(output);
    // Overlap checks need at least three input content words, which also keeps the union, the
    // Jaccard denominator, at three or more. Example: input {meeting, tomorrow, budget} and output
    // {meeting, tomorrow, budget, quarterly} give 3/4 = 0.75, passing the 0.34 floor. Yet one
    // novel word against none dropped is then reported as invented.
    if (in.size() >= 3) {
        const qsizetype shared = QSet<QString>(in).intersect(out).size();
        const qsizetype all = QSet<QString>(in).unite(out).size();
        const double jaccard = double(shared) / double(all);
        if (jaccard < 0.34)
            return Rejection::offTopic(jaccard);
        const QStringList novel = unmatched(out, in);
        const QStringList dropped = unmatched(in, out);
        // Novel words are tolerated as long as at least as many input words went missing, as when
        // rewording swaps one word for another.
        if (dropped.size() < novel.size())
            return Rejection::invented(sortedByCodePoints(novel));
    }

    // Candidate names are the output's capitalized non-initial words. One that is neither found in
    // the input after the same normalisation nor a short acronym is reported as invented.
    const QSet<QString> known = normalizedWords(input);
    QStringList names;
    for (const QString& word : capitalizedNonInitialWords(output)) {
        const QString key = dropPluralS(TextKit::filteredCharacters(TextKit::toLower(word), &isLetterOrNumber), 4);
        if (!known.contains(key) && !isShortAcronym(word))
            names.append(word);
    }
    if (!names.isEmpty())
        return Rejection::inventedName(sortedByCodePoints(names));

    const PronounTokens inTokens = pronounTokens(input);
    const PronounTokens outTokens = pronounTokens(output);
    // fi and fo count first-person pronouns in input and output; si and so count second-person
    // ones.
    const qint64 fi = countIn(inTokens, LeadingPerson::first);
    const qint64 fo = countIn(outTokens, LeadingPerson::first);
    const qint64 si = countIn(inTokens, LeadingPerson::second);
    const qint64 so = countIn(outTokens, LeadingPerson::second);
    if (fi >= 1 && si == 0 && so >= 1)
        return Rejection::personShifted(fi, fo, 0, so);
    // Second person grew while first person shrank.
    if (fi >= 1 && si >= 1 && so > si && fo < fi)
        return Rejection::personShifted(fi, fo, si, so);
    // When both persons appear on both sides, counts alone cannot reveal a swap, so the first
    // pronoun of each text is compared.
    if (fi >= 1 && fo >= 1 && si >= 1 && so >= 1) {
        const auto leadIn = leadingIn(inTokens);
        const auto leadOut = leadingIn(outTokens);
        if (leadIn && leadOut && *leadIn != *leadOut)
            return Rejection::personShifted(fi, fo, si, so);
    }

    // A question in the input must stay one. The ASCII '?' test runs first, then the full-width
    // mark or CJK question words.
    if (input.contains(QLatin1Char('?')) && !output.contains(QLatin1Char('?')))
        return Rejection::answeredQuestion();
    if (!interrogatives(input).isEmpty() && interrogatives(output).isEmpty())
        return Rejection::answeredQuestion();

    const qint64 wi = wordCount(input);
    const qint64 wo = wordCount(output);
    // Example: 10 input words cleaned to 3 gives 4 > 3, so the answer collapsed; 4 output words
    // would pass.
    if (wi >= 8 && double(wi) * 0.4 > double(wo))
        return Rejection::collapsed(wo, wi);
    // Long dictations with at least three content words are accepted here and never tested for
    // expansion.
    if (wi >= 8 && in.size() >= 3)
        return std::nullopt;
    // Example: 3 input words allow up to max(7, 6) = 7 output words, so 8 is expanded. For empty
    // input the bound is 4.
    if (wo > std::max(wi + 4, 2 * wi))
        return Rejection::expanded(wo, wi);
    return std::nullopt;
}

}  // namespace CleanGuard
