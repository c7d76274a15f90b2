/*
 * Wraps ICU for the text rules: regular expressions, grapheme, word and sentence segmentation,
 * character properties, case mapping, and trimming and splitting by code point or by
 * user-perceived character. QStrings go to ICU as read-only aliases of their UTF-16 buffer, so
 * every index in a result is a QString index. Text in which each code unit is one character takes
 * fast paths that skip ICU. Break iterators are cached per thread, so repeated calls do not load
 * rules again.
 */
#include "text/TextKit.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <map>

namespace TextKit {

namespace {

// A read-only ICU view of a QString's buffer: no copy. The QString must outlive it.
icu::UnicodeString alias(const QString& text)
{
    // false says the buffer is not NUL-terminated, and the length comes from the QString. This ICU
    // constructor aliases the buffer read-only.
    return icu::UnicodeString(false, reinterpret_cast<const char16_t*>(text.constData()), int32_t(text.size()));
}

QString fromIcu(const icu::UnicodeString& s)
{
    // Copies the ICU buffer into a new QString, so the result does not depend on s.
    return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

icu::Locale icuLocale(const QString& locale)
{
    // An empty name means ICU's root locale, the language-neutral default.
    if (locale.isEmpty())
        return icu::Locale::getRoot();
    return icu::Locale(locale.toUtf8().constData());
}

Match matchFrom(const icu::RegexMatcher& m, int groupCount)
{
    Match match;
    match.groups.reserve(groupCount + 1);
    // Group 0 is the whole match. A group that took no part reports start -1 and becomes a default
    // Range.
    for (int g = 0; g <= groupCount; ++g) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t s = m.start(g, status);
        const int32_t e = m.end(g, status);
        if (U_FAILURE(status) || s < 0)
            match.groups.append(Range {});
        else
            match.groups.append(Range { int(s), int(e - s) });
    }
    return match;
}

}  // namespace

QString Match::captured(const QString& text, int n) const
{
    const Range r = group(n);
    // A missing or unmatched group gives a null QString, which is not the same as an empty
    // capture.
    if (!r.isValid())
        return QString();
    return text.mid(r.start, r.length);
}

// --- Regex ----------------------------------------------------------------------------------

struct Regex::Impl {
    QString pattern;
    QString error;
    std::unique_ptr<icu::RegexPattern> compiled;  // immutable after construction: thread-safe
    int groups = 0;

    // Each call makes a fresh matcher, so search state is never shared between calls. nullptr when
    // compiling failed or ICU could not create a matcher.
    std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& input) const
    {
        if (!compiled)
            return nullptr;
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> m(compiled->matcher(input, status));
        if (U_FAILURE(status))
            return nullptr;
        return m;
    }
};

// Has no compiled pattern: isValid is false and every search finds nothing.
Regex::Regex()
    : d(std::make_shared<Impl>())
{
}

Regex::Regex(const QString& pattern, int options)
{
    auto impl = std::make_shared<Impl>();
    impl->pattern = pattern;
    uint32_t flags = 0;
    if (options & CaseInsensitive)
        flags |= UREGEX_CASE_INSENSITIVE;
    if (options & Multiline)
        flags |= UREGEX_MULTILINE;
    if (options & DotAll)
        flags |= UREGEX_DOTALL;
    UParseError parseError {};
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString source = alias(pattern);
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(source, flags, parseError, status));
    if (U_FAILURE(status) || !compiled) {
        // The error names the ICU status and the parse offset. The pattern is still kept for
        // pattern().
        impl->error = QString::fromLatin1(u_errorName(status)) + QStringLiteral(" at offset ")
            + QString::number(parseError.offset);
    } else {
        UErrorCode probeStatus = U_ZERO_ERROR;
        // The group count is read from a throwaway matcher; if none can be made, groups stays 0.
        std::unique_ptr<icu::RegexMatcher> probe(compiled->matcher(probeStatus));
        impl->groups = (probe && U_SUCCESS(probeStatus)) ? probe->groupCount() : 0;
        impl->compiled = std::move(compiled);
    }
    d = std::move(impl);
}

Regex::~Regex() = default;
// Copies share one Impl through the shared_ptr, and no shown code changes an Impl after
// construction.
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;

bool Regex::isValid() const { return d->compiled != nullptr; }
QString Regex::errorString() const { return d->error; }
QString Regex::pattern() const { return d->pattern; }
int Regex::captureGroupCount() const { return d->groups; }

QList<Match> Regex::matches(const QString& text) const
{
    QList<Match> result;
    const icu::UnicodeString input = alias(text);
    auto m = d->matcher(input);
    if (!m)
        return result;
    UErrorCode status = U_ZERO_ERROR;
    // Each find resumes after the previous match.
    while (m->find(status) && U_SUCCESS(status))
        result.append(matchFrom(*m, d->groups));
    return result;
}

QList<Match> Regex::matches(const QString& text, const std::function<bool(int)>& canStart) const
{
    QList<Match> result;
    const icu::UnicodeString input = alias(text);
    auto m = d->matcher(input);
    if (!m)
        return result;
    const int size = int(text.size());
    // Tries an anchored match at each allowed p, the end of the text included. Example: a match
    // over [3, 6) moves p to 6, and an empty match at 4 moves p to 5, so the loop always advances.
    for (int p = 0; p <= size;) {
        if (!canStart(p)) {
            ++p;
            continue;
        }
        UErrorCode status = U_ZERO_ERROR;
        m->region(p, size, status);
        // As in a search of the whole text: look-around sees past the region, ^ is the text start.
        m->useTransparentBounds(true);
        m->useAnchoringBounds(false);
        if (U_FAILURE(status) || !m->lookingAt(status) || U_FAILURE(status)) {
            ++p;
            continue;
        }
        const Match match = matchFrom(*m, d->groups);
        result.append(match);
        p = match.end() > p ? match.end() : p + 1;
    }
    return result;
}

namespace {

// A search (or, anchored, a match that begins there) in the text from `from` on, with the text
// before `from` out of sight.
std::optional<Match> matchInRegion(std::unique_ptr<icu::RegexMatcher> m, int groups, int from, int size, bool anchored)
{
    // A from outside 0..size gives nullopt rather than an ICU error.
    if (!m || from < 0 || from > size)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The fresh matcher keeps ICU's default opaque and anchoring bounds, so look-behind cannot see
    // before from, and ^ matches at from.
    m->region(from, size, status);
    if (U_FAILURE(status))
        return std::nullopt;
    const bool found = anchored ? m->lookingAt(status) : m->find(status);
    if (!found || U_FAILURE(status))
        return std::nullopt;
    return matchFrom(*m, groups);
}

}  // namespace

std::optional<Match> Regex::firstMatch(const QString& text, int from) const
{
    const icu::UnicodeString input = alias(text);
    return matchInRegion(d->matcher(input), d->groups, from, int(text.size()), false);
}

std::optional<Match> Regex::matchAt(const QString& text, int position) const
{
    const icu::UnicodeString input = alias(text);
    return matchInRegion(d->matcher(input), d->groups, position, int(text.size()), true);
}

bool Regex::contains(const QString& text) const
{
    return firstMatch(text).has_value();
}

QString Regex::replaceAll(const QString& text, const QString& replacementTemplate) const
{
    const icu::UnicodeString input = alias(text);
    auto m = d->matcher(input);
    if (!m)
        return text;
    UErrorCode status = U_ZERO_ERROR;
    // The template follows ICU rules: $n for groups and backslash escapes; escapedTemplate turns a
    // literal into one. On ICU failure the input comes back unchanged.
    const icu::UnicodeString replaced = m->replaceAll(alias(replacementTemplate), status);
    if (U_FAILURE(status))
        return text;
    return fromIcu(replaced);
}

QString Regex::replaceAllLiteral(const QString& text, const QString& replacement) const
{
    // Goes through the callback form so the replacement is inserted as it is, never read as a
    // template.
    return replaceAll(text, [&](const Match&) { return replacement; });
}

QString Regex::replaceAll(const QString& text, const std::function<QString(const Match&)>& replacer) const
{
    // Matches arrive in order and do not overlap, so each slice from cursor to the next start is
    // unmatched text. Example: 'a1b22' with \d+ gives 'a' + r + 'b' + r.
    const QList<Match> found = matches(text);
    if (found.isEmpty())
        return text;
    QString result;
    result.reserve(text.size());
    int cursor = 0;
    for (const Match& match : found) {
        result += QStringView(text).mid(cursor, match.start() - cursor);
        result += replacer(match);
        cursor = match.end();
    }
    result += QStringView(text).mid(cursor);
    return result;
}

QString Regex::escapedPattern(const QString& literal)
{
    QString out;
    out.reserve(literal.size() * 2);
    for (const QChar ch : literal) {
        const char16_t c = ch.unicode();
        // A backslash before ASCII punctuation always means the character itself in ICU.
        if (c >= 0x21 && c < 0x7F && !ch.isLetterOrNumber())
            out += QLatin1Char('\\');
        // Letters, digits, controls, space and non-ASCII pass unescaped. Example: '1+1' becomes
        // '1\+1'.
        out += ch;
    }
    return out;
}

QString Regex::escapedTemplate(const QString& literal)
{
    QString out;
    out.reserve(literal.size() + 4);
    for (const QChar ch : literal) {
        // Backslash and dollar are the two characters special in an ICU replacement template.
        if (ch == QLatin1Char('\\') || ch == QLatin1Char('$'))
            out += QLatin1Char('\\');
        out += ch;
    }
    return out;
}

// --- Break iterators ------------------------------------------------------------------------

namespace {

enum class BreakKind { character, word, sentence };

// Creating an iterator loads rules and dictionaries; keep one per thread, kind and locale.
icu::BreakIterator* breakIterator(BreakKind kind, const QString& locale)
{
    // thread_local because a BreakIterator holds its text and position. A failed creation is
    // cached as nullptr and not retried.
    thread_local std::map<std::pair<int, QString>, std::unique_ptr<icu::BreakIterator>> cache;
    auto key = std::make_pair(int(kind), locale);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second.get();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale loc = locale.isEmpty() ? icu::Locale::getRoot() : icuLocale(locale);
    std::unique_ptr<icu::BreakIterator> iter;
    switch (kind) {
    case BreakKind::character:
        iter.reset(icu::BreakIterator::createCharacterInstance(loc, status));
        break;
    case BreakKind::word:
        iter.reset(icu::BreakIterator::createWordInstance(loc, status));
        break;
    case BreakKind::sentence:
        iter.reset(icu::BreakIterator::createSentenceInstance(loc, status));
        break;
    }
    if (U_FAILURE(status))
        iter.reset();
    icu::BreakIterator* raw = iter.get();
    cache.emplace(std::move(key), std::move(iter));
    return raw;
}

// Segments between consecutive boundaries; `keep` decides from the rule status.
QList<Range> segments(BreakKind kind, const QString& text, const QString& locale, bool wordLikeOnly)
{
    QList<Range> result;
    if (text.isEmpty())
        return result;
    icu::BreakIterator* iter = breakIterator(kind, locale);
    if (!iter) {
        // Without an iterator the whole text is one segment, so callers still get full coverage.
        result.append(Range { 0, int(text.size()) });
        return result;
    }
    const icu::UnicodeString input = alias(text);
    iter->setText(input);
    int32_t start = iter->first();
    // Each pair of consecutive boundaries, from first() to DONE, is one segment.
    for (int32_t end = iter->next(); end != icu::BreakIterator::DONE; start = end, end = iter->next()) {
        // Word statuses below UBRK_WORD_NONE_LIMIT mark spaces and punctuation; wordTokens keeps
        // only the rest, such as letters, numbers and ideographs.
        if (wordLikeOnly && iter->getRuleStatus() < UBRK_WORD_NONE_LIMIT)
            continue;
        result.append(Range { int(start), int(end - start) });
    }
    // Drop the iterator's reference to the aliased buffer.
    iter->setText(icu::UnicodeString());
    return result;
}

}  // namespace

// Below U+0300 no character extends a cluster or is a surrogate; only CR LF pairs up.
bool isOneUnitPerCharacter(QStringView text)
{
    for (const QChar ch : text) {
        if (ch.unicode() >= 0x0300 || ch.unicode() == u'\r')
            return false;
    }
    return true;
}

bool isAscii(QStringView text)
{
    for (const QChar ch : text) {
        if (ch.unicode() >= 0x80)
            return false;
    }
    return true;
}

int graphemeCount(const QString& text)
{
    // Example: precomposed 'café' has 4 units, all below U+0300, so the count is 4 without ICU.
    if (isOneUnitPerCharacter(text))
        return int(text.size());
    return int(segments(BreakKind::character, text, {}, false).size());
}

QList<Range> graphemes(const QString& text)
{
    if (isOneUnitPerCharacter(text)) {
        QList<Range> out;
        out.reserve(text.size());
        for (int i = 0; i < text.size(); ++i)
            out.append(Range { i, 1 });
        return out;
    }
    return segments(BreakKind::character, text, {}, false);
}

QList<char32_t> characterHeads(const QString& text)
{
    QList<char32_t> out;
    // The first code point of each character, such as the base letter before a combining accent.
    for (const Range& r : graphemes(text))
        out.append(codePointAt(text, r.start));
    return out;
}

QString leftCharacters(const QString& text, int count)
{
    if (isOneUnitPerCharacter(text))
        return text.left(count);
    const QList<Range> chars = graphemes(text);
    // Fewer characters than count returns the whole text, and count of zero or less returns an
    // empty one. Example: 'e' + U+0301 + 'x' with count 1 ends after the accent, giving two units.
    if (chars.size() <= count)
        return text;
    return count <= 0 ? QString() : text.left(chars[count - 1].end());
}

QList<Range> wordSegments(const QString& text, const QString& locale)
{
    return segments(BreakKind::word, text, locale, false);
}

QList<Range> wordTokens(const QString& text, const QString& locale)
{
    return segments(BreakKind::word, text, locale, true);
}

QList<Range> sentences(const QString& text, const QString& locale)
{
    return segments(BreakKind::sentence, text, locale, false);
}

// --- Code points ----------------------------------------------------------------------------

char32_t codePointAt(const QString& text, int index)
{
    // Out of range gives 0. A lone surrogate is returned as its own unit.
    if (index < 0 || index >= text.size())
        return 0;
    const char16_t hi = text.at(index).unicode();
    if (QChar::isHighSurrogate(hi) && index + 1 < text.size()) {
        const char16_t lo = text.at(index + 1).unicode();
        if (QChar::isLowSurrogate(lo))
            return QChar::surrogateToUcs4(hi, lo);
    }
    return hi;
}

char32_t firstCodePoint(QStringView text)
{
    if (text.isEmpty())
        return 0;
    const char16_t hi = text.at(0).unicode();
    if (QChar::isHighSurrogate(hi) && text.size() > 1 && QChar::isLowSurrogate(text.at(1).unicode()))
        return QChar::surrogateToUcs4(hi, text.at(1).unicode());
    return hi;
}

QList<char32_t> codePoints(QStringView text)
{
    QList<char32_t> out;
    out.reserve(text.size());
    // Advances by the code point's UTF-16 length, so i stays on a code point boundary.
    for (qsizetype i = 0; i < text.size();) {
        const char32_t c = firstCodePoint(text.mid(i));
        out.append(c);
        i += utf16Length(c);
    }
    return out;
}

// --- Character properties -------------------------------------------------------------------

namespace {
// U_GET_GC_MASK turns the general category into a one-bit mask, so each test below is a single AND
// with a group mask.
int32_t category(char32_t c) { return U_GET_GC_MASK(UChar32(c)); }
}  // namespace

// ASCII answers without a property lookup; the rules call these for every character.
namespace {
bool isAsciiLetter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }
}  // namespace

bool isAlphabetic(char32_t c)
{
    if (c < 0x80)
        return isAsciiLetter(c);
    return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC);
}
bool isLetter(char32_t c) { return c < 0x80 ? isAsciiLetter(c) : bool(category(c) & U_GC_L_MASK); }
bool isNumeric(char32_t c)
{
    if (c < 0x80)
        return isAsciiDigit(c);
    return u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool isDecimalDigit(char32_t c) { return c < 0x80 ? isAsciiDigit(c) : bool(category(c) & U_GC_ND_MASK); }
bool isWhiteSpace(char32_t c)
{
    // ASCII white space is space plus code points 9 to 13, tab through carriage return.
    if (c < 0x80)
        return c == U' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(UChar32(c), UCHAR_WHITE_SPACE);
}
bool isWhitespaceOrNewline(char32_t c)
{
    // Has no ASCII shortcut. It counts 9 to 13, NEL and the Zs category, which includes space and
    // no-break space. U+2028 and U+2029 are categories Zl and Zp and do not count.
    return (c >= 0x09 && c <= 0x0D) || c == 0x85 || (category(c) & U_GC_ZS_MASK);
}
// Tab and Zs only: newline, carriage return and other controls are not counted.
bool isSpaceOrTab(char32_t c) { return c == 0x09 || (category(c) & U_GC_ZS_MASK); }
bool isUppercase(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_UPPERCASE); }
bool isLowercase(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_LOWERCASE); }
bool isCased(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_CASED); }
bool isPunctuation(char32_t c) { return category(c) & U_GC_P_MASK; }
bool isSymbol(char32_t c) { return category(c) & U_GC_S_MASK; }
bool isMark(char32_t c) { return category(c) & U_GC_M_MASK; }
bool isAlphanumeric(char32_t c)
{
    if (c < 0x80)
        return isAsciiLetter(c) || isAsciiDigit(c);
    // Letters, marks and numbers all count, so a combining accent counts as alphanumeric.
    return category(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK);
}

// --- Case mapping ---------------------------------------------------------------------------

QString toUpper(const QString& text, const QString& locale)
{
    // ASCII maps the same in every locale but Turkish and Azeri (dotted and dotless i).
    if (locale.isEmpty() && isAscii(text))
        return text.toUpper();
    // Any locale, or non-ASCII text, goes through ICU with the locale's rules.
    icu::UnicodeString s = alias(text);  // copy-on-write: modifying makes its own buffer
    s.toUpper(icuLocale(locale));
    return fromIcu(s);
}

QString toLower(const QString& text, const QString& locale)
{
    if (locale.isEmpty() && isAscii(text)) {
        // Most words are lowercase already: share the text instead of copying it.
        qsizetype first = 0;
        // Finds the first ASCII capital. With none, the input is returned shared, with no
        // allocation.
        while (first < text.size() && !(text.at(first).unicode() >= u'A' && text.at(first).unicode() <= u'Z'))
            ++first;
        if (first == text.size())
            return text;
        QString out = text;
        // data() detaches out from text before the write.
        QChar* data = out.data();
        for (qsizetype i = first; i < out.size(); ++i) {
            // Adding 32 maps 'A'..'Z' to 'a'..'z'.
            if (data[i].unicode() >= u'A' && data[i].unicode() <= u'Z')
                data[i] = QChar(char16_t(data[i].unicode() + 32));
        }
        return out;
    }
    icu::UnicodeString s = alias(text);
    s.toLower(icuLocale(locale));
    return fromIcu(s);
}

QString toTitle(const QString& text, const QString& locale)
{
    icu::UnicodeString s = alias(text);
    // nullptr lets ICU use a word break iterator for the locale to find where each word starts.
    s.toTitle(nullptr, icuLocale(locale));
    return fromIcu(s);
}

QString foldCase(const QString& text)
{
    icu::UnicodeString s = alias(text);
    // Default folding uses no locale, so the Turkish dotted and dotless i get no special case.
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return fromIcu(s);
}

bool containsIgnoringCase(const QString& haystack, const QString& needle, const QString& locale)
{
    if (needle.isEmpty())
        return true;
    // With a locale, the text is lowercased in that locale before folding. Example: Turkish 'I'
    // becomes 'ı' and then matches 'ı'.
    if (locale.isEmpty())
        return foldCase(haystack).contains(foldCase(needle));
    return foldCase(toLower(haystack, locale)).contains(foldCase(toLower(needle, locale)));
}

// --- Trimming and splitting -----------------------------------------------------------------

namespace {

// Index just past the leading code points that pass the test.
int leadingEnd(const QString& text, CodePointTest test)
{
    int i = 0;
    while (i < text.size()) {
        const char32_t c = codePointAt(text, i);
        if (!test(c))
            break;
        // Moves past the whole code point, two units for a surrogate pair.
        i += utf16Length(c);
    }
    return i;
}

// Code point ending just before `end` (a lone surrogate counts as itself).
char32_t codePointBefore(const QString& text, int end, int* startOut)
{
    int start = end - 1;
    const char16_t lo = text.at(start).unicode();
    // A low surrogate after a high one is read as one code point that starts at the high
    // surrogate.
    if (QChar::isLowSurrogate(lo) && start > 0 && QChar::isHighSurrogate(text.at(start - 1).unicode()))
        --start;
    *startOut = start;
    return codePointAt(text, start);
}

int trailingStart(const QString& text, int floor, CodePointTest test)
{
    int end = int(text.size());
    while (end > floor) {
        int start = 0;
        const char32_t c = codePointBefore(text, end, &start);
        // Stopping at floor keeps the trailing trim from reaching back into text the leading trim
        // already passed, so end never drops below from.
        if (!test(c) || start < floor)
            break;
        end = start;
    }
    return end;
}

}  // namespace

QString trimmed(const QString& text, CodePointTest test)
{
    const int from = leadingEnd(text, test);
    const int to = trailingStart(text, from, test);
    // Returns the input itself when nothing is trimmed, with no copy.
    if (from == 0 && to == text.size())
        return text;
    return text.mid(from, to - from);
}

QString trimmedStart(const QString& text, CodePointTest test)
{
    const int from = leadingEnd(text, test);
    return from == 0 ? text : text.mid(from);
}

QString trimmedEnd(const QString& text, CodePointTest test)
{
    const int to = trailingStart(text, 0, test);
    return to == text.size() ? text : text.left(to);
}

// The characters are compared as code points, so a surrogate pair in characters trims as one
// character.
QString trimmed(const QString& text, QStringView characters)
{
    const QList<char32_t> set = codePoints(characters);
    auto inSet = [&](char32_t c) { return set.contains(c); };
    int from = 0;
    while (from < text.size()) {
        const char32_t c = codePointAt(text, from);
        if (!inSet(c))
            break;
        from += utf16Length(c);
    }
    int to = int(text.size());
    while (to > from) {
        int start = 0;
        const char32_t c = codePointBefore(text, to, &start);
        if (!inSet(c) || start < from)
            break;
        to = start;
    }
    return text.mid(from, to - from);
}

QString trimWhitespaceAndNewlines(const QString& text)
{
    return trimmed(text, &isWhitespaceOrNewline);
}

QStringList split(const QString& text, CodePointTest isSeparator)
{
    QStringList out;
    int pieceStart = 0;
    int i = 0;
    while (i < text.size()) {
        const char32_t c = codePointAt(text, i);
        const int n = utf16Length(c);
        if (isSeparator(c)) {
            // Runs of separators, and separators at either end, produce no empty pieces. Example:
            // ' a  b ' gives ['a', 'b'].
            if (i > pieceStart)
                out.append(text.mid(pieceStart, i - pieceStart));
            pieceStart = i + n;
        }
        i += n;
    }
    if (text.size() > pieceStart)
        out.append(text.mid(pieceStart));
    return out;
}

QStringList splitOnWhiteSpace(const QString& text)
{
    return split(text, &isWhiteSpace);
}

QString trimmedCharacters(const QString& text, CodePointTest test)
{
    // When every unit is one character, trimming by code point gives the same result without
    // segmentation.
    if (isOneUnitPerCharacter(text))
        return trimmed(text, test);
    const QList<Range> chars = graphemes(text);
    qsizetype first = 0;
    qsizetype last = chars.size();
    // Each character is judged by its first code point, so 'e' + U+0301 is tested as 'e' and
    // trimmed or kept whole.
    while (first < last && test(codePointAt(text, chars[first].start)))
        ++first;
    while (last > first && test(codePointAt(text, chars[last - 1].start)))
        --last;
    // Trimming every character gives an empty string.
    if (first == last)
        return QString();
    const int from = chars[first].start;
    return text.mid(from, chars[last - 1].end() - from);
}

QStringList splitCharacters(const QString& text, CodePointTest isSeparator)
{
    if (isOneUnitPerCharacter(text))
        return split(text, isSeparator);
    QStringList out;
    int pieceStart = 0;
    for (const Range& ch : graphemes(text)) {
        // A separator character is dropped whole, combining marks included.
        if (!isSeparator(codePointAt(text, ch.start)))
            continue;
        if (ch.start > pieceStart)
            out.append(text.mid(pieceStart, ch.start - pieceStart));
        pieceStart = ch.end();
    }
    if (text.size() > pieceStart)
        out.append(text.mid(pieceStart));
    return out;
}

QString filteredCharacters(const QString& text, CodePointTest keep)
{
    if (isOneUnitPerCharacter(text)) {
        qsizetype first = 0;
        // When every unit is kept, the input is returned unchanged. Otherwise the kept prefix is
        // copied and the rest is tested unit by unit.
        while (first < text.size() && keep(text.at(first).unicode()))
            ++first;
        if (first == text.size())
            return text;
        QString out = text.left(first);
        // Starts after first, whose unit failed the test.
        for (qsizetype i = first + 1; i < text.size(); ++i) {
            if (keep(text.at(i).unicode()))
                out += text.at(i);
        }
        return out;
    }
    QString out;
    out.reserve(text.size());
    for (const Range& ch : graphemes(text)) {
        // A kept character brings all its code units, combining marks included.
        if (keep(codePointAt(text, ch.start)))
            out += QStringView(text).mid(ch.start, ch.length);
    }
    return out;
}

}  // namespace TextKit
