/*
 * Reads the text on either side of the focused field's caret through the accessibility facility,
 * and reshapes a new dictation to fit that text. Every read starts from FocusedElement::shared().
 * focusedCaret looks up the element and its caret once, and the two-argument textBeforeCaret and
 * textAfterCaret then ask that element for an exact range, falling back to slicing its whole value
 * when no range comes back. The text rules count in user-perceived characters through the local
 * Characters wrapper, so a slice never splits a combined character. adjustForCursorContext chains
 * trimming, spacing and casing, and sentenceBridge decides whether the previous insertion's
 * closing period should become a comma.
 */
#include "system/ContextService.h"

#include "platform/FrontmostApplication.h"
#include "text/TextKit.h"

#include <QList>

namespace {

// A text as user-perceived characters.
class Characters {
public:
    // Keeps the text and computes its character ranges once; at, head and slice then index into
    // m_ranges, so every index here counts characters, not UTF-16 code units.
    explicit Characters(const QString& text)
        : m_text(text)
        , m_ranges(TextKit::graphemes(text))
    {
    }
    int count() const { return static_cast<int>(m_ranges.size()); }
    QStringView at(int i) const { return QStringView(m_text).mid(m_ranges[i].start, m_ranges[i].length); }
    // The first code point of character i, used for letter, case and space tests that need a
    // single char32_t rather than the whole cluster.
    char32_t head(int i) const { return TextKit::codePointAt(m_text, m_ranges[i].start); }
    // Characters [from, to) as text.
    QString slice(int from, int to) const
    {
        // Both ends are clamped, from into [0, count] and to into [from, count], so out-of-range
        // or reversed bounds give a shorter or empty slice; e.g. with 3 characters, slice(1, 10)
        // returns characters 1 and 2.
        from = qBound(0, from, count());
        to = qBound(from, to, count());
        if (from == to)
            return QString();
        const int start = m_ranges[from].start;
        // The UTF-16 span runs from the first character's start to the last character's end, so
        // every code unit of a multi-unit cluster is included.
        return m_text.mid(start, m_ranges[to - 1].end() - start);
    }
    QString from(int i) const { return slice(i, count()); }

private:
    QString m_text;
    QList<TextKit::Range> m_ranges;
};

bool isLineBreak(char32_t c)
{
    // LF, VT, FF and CR (0x0A to 0x0D), NEL, and the Unicode line and paragraph separators.
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhiteSpaceOrLineBreak(char32_t c) { return TextKit::isSpaceOrTab(c) || isLineBreak(c); }

// Compares whole characters, so a period carrying a combining mark is a different character and
// does not end a sentence.
bool isSentenceEnd(QStringView c) { return c == u"." || c == u"?" || c == u"!"; }

// The leading run of letters and apostrophes.
QString leadingWord(const QString& text)
{
    const Characters chars(text);
    int end = 0;
    // Apostrophes count as part of the word so contractions stay whole; e.g. "Don't go" gives
    // "Don't".
    while (end < chars.count() && (chars.at(end) == u"'" || TextKit::isAlphabetic(chars.head(end))))
        ++end;
    return chars.slice(0, end);
}

// Where there is no focused element the desktop's file manager is in front: nothing to paste into.
bool isFileManager(const QString& identity)
{
    static const QSet<QString> ids{
        QStringLiteral("org.gnome.nautilus"),
        QStringLiteral("nautilus"),
        QStringLiteral("org.kde.dolphin"),
        QStringLiteral("dolphin"),
        QStringLiteral("nemo"),
        QStringLiteral("thunar"),
        QStringLiteral("pcmanfm"),
        QStringLiteral("pcmanfm-qt"),
        QStringLiteral("caja"),
    };
    // Matched after lowercasing, so identities that differ only in case still match.
    return ids.contains(identity.toLower());
}

bool isTextRole(ElementRole role)
{
    return role == ElementRole::textField || role == ElementRole::textArea || role == ElementRole::comboBox;
}

}  // namespace

const QSet<QString>& ContextService::danglingConnectives()
{
    // Matched in sentenceBridge against the lowercased last piece of the previous insertion,
    // trimmed only at its ends, so inner spacing must be a single space as written here.
    static const QSet<QString> phrases{
        QStringLiteral("for example"),
        QStringLiteral("for instance"),
        QStringLiteral("however"),
        QStringLiteral("in other words"),
        QStringLiteral("that said"),
        QStringLiteral("on the other hand"),
        QStringLiteral("meanwhile"),
        QStringLiteral("in fact"),
        QStringLiteral("of course"),
        QStringLiteral("by the way"),
        QStringLiteral("in particular"),
        QStringLiteral("to be clear"),
        QStringLiteral("more importantly"),
        QStringLiteral("as a result"),
        QStringLiteral("in short"),
        QStringLiteral("basically"),
        QStringLiteral("essentially"),
        QStringLiteral("for context"),
        QStringLiteral("again"),
    };
    return phrases;
}

const QSet<QString>& ContextService::continuationOpeners()
{
    // Matched in lowercasedIfOpensWithConnective against the lowercased leading word of a new
    // dictation.
    static const QSet<QString> words{
        QStringLiteral("and"),
        QStringLiteral("but"),
        QStringLiteral("or"),
        QStringLiteral("nor"),
        QStringLiteral("because"),
        QStringLiteral("which"),
        QStringLiteral("whereas"),
        QStringLiteral("unless"),
        QStringLiteral("whilst"),
        QStringLiteral("plus"),
        QStringLiteral("besides"),
    };
    return words;
}

// --- Reads ---------------------------------------------------------------------------------

bool ContextService::hasFocusedTextInput() const
{
    FocusedElement& facility = FocusedElement::shared();
    // Without accessibility trust nothing can be checked, so pasting is allowed rather than
    // blocked.
    if (!facility.isTrusted())
        return true;
    const FocusQuery focus = facility.focusedElement();
    // With no focused element the frontmost application decides: no application or no identity
    // gives false, a file manager gives false, and anything else gives true.
    if (!focus.element) {
        const std::optional<RunningApplication> app = FrontmostApplication::shared().current();
        if (!app || !app->bundleIdentifier || app->bundleIdentifier->isEmpty())
            return false;
        return !isFileManager(*app->bundleIdentifier);
    }
    AccessibleElement& element = *focus.element;
    // Each check below returns true on the first sign of editability: a settable value, a readable
    // selection start, no known role, or a text role. An unknown or false settability falls
    // through to these checks, and of the other known roles only other passes.
    if (element.isValueSettable() == std::optional(true))
        return true;
    if (element.selectionStart())
        return true;
    const std::optional<ElementRole> role = element.role();
    if (!role || isTextRole(*role))
        return true;
    return *role == ElementRole::other;
}

ContextService::FocusMark ContextService::focusMark() const
{
    FocusMark mark;
    FocusedElement& facility = FocusedElement::shared();
    // Without trust the mark holds only the process identifier, so isSameFocus then compares
    // applications.
    if (facility.isTrusted())
        mark.element = facility.focusedElement().element;
    // When no frontmost application is known the identifier stays 0, which isSameFocus reads as
    // unknown.
    if (const std::optional<RunningApplication> app = FrontmostApplication::shared().current())
        mark.processIdentifier = app->processIdentifier;
    return mark;
}

bool ContextService::isSameFocus(const FocusMark& before, const FocusMark& now)
{
    // The element comparison decides whenever both marks have one; e.g. if one mark lacks an
    // element and both identifiers are 42, the focus counts as the same.
    if (before.element && now.element)
        return before.element->isSameElement(*now.element);
    if (before.processIdentifier != 0 && now.processIdentifier != 0)
        return before.processIdentifier == now.processIdentifier;
    // Either side is unknown, so the focus is treated as not having moved.
    return true;
}

std::optional<ContextService::Caret> ContextService::focusedCaret() const
{
    FocusedElement& facility = FocusedElement::shared();
    if (!facility.isTrusted())
        return std::nullopt;
    FocusQuery focus = facility.focusedElement();
    if (!focus.element)
        return std::nullopt;
    // A caret exists only when a selection start can be read; its location passes on in the
    // element's own units.
    const std::optional<qint64> location = focus.element->selectionStart();
    if (!location)
        return std::nullopt;
    return Caret{std::move(focus.element), *location};
}

std::optional<QString> ContextService::readRange(
    AccessibleElement& element, qint64 location, qint64 length, const FallbackSlice& fallbackSlice)
{
    // A zero or negative length gives an empty string without asking the element.
    if (length < 1)
        return QString();
    // Asks for the exact range first; failing that, fetches the whole value and lets fallbackSlice
    // cut it. None is returned only when both fail.
    if (std::optional<QString> text = element.stringForRange(location, length))
        return text;
    if (const std::optional<QString> value = element.value())
        return fallbackSlice(*value);
    return std::nullopt;
}

std::optional<QString> ContextService::textBeforeCaret(int maxChars) const
{
    return textBeforeCaret(focusedCaret(), maxChars);
}

std::optional<QString> ContextService::textAfterCaret(int maxChars) const
{
    return textAfterCaret(focusedCaret(), maxChars);
}

std::optional<QString> ContextService::textBeforeCaret(const std::optional<Caret>& caret, int maxChars) const
{
    if (!caret)
        return std::nullopt;
    const qint64 location = caret->location;
    // A caret at 0 has nothing before it, so the result is empty rather than none.
    if (location < 1)
        return QString();
    // E.g. caret 120 with maxChars 50 reads from 70 for 50; caret 30 reads from 0 for 30.
    const qint64 start = location > maxChars ? location - maxChars : 0;
    return readRange(*caret->element, start, location - start, [location, maxChars](const QString& value) {
        const Characters chars(value);
        // In the fallback the caret location is taken as a character index clamped to the value's
        // length; e.g. 10 characters, caret 15 and maxChars 4 give characters 6 to 9.
        const int end = static_cast<int>(qMin<qint64>(chars.count(), location));
        if (end == 0)
            return QString();
        return chars.slice(qMax(0, end - maxChars), end);
    });
}

std::optional<QString> ContextService::textAfterCaret(const std::optional<Caret>& caret, int maxChars) const
{
    if (!caret)
        return std::nullopt;
    const qint64 location = caret->location;
    // The requested length is always maxChars. The fallback clamps the start to the value and
    // slice clamps the end, so a caret at or past the end gives an empty string.
    return readRange(*caret->element, location, maxChars, [location, maxChars](const QString& value) {
        const Characters chars(value);
        const int start = static_cast<int>(qBound<qint64>(0, location, qint64(chars.count())));
        return chars.slice(start, start + maxChars);
    });
}

// --- Text rules ----------------------------------------------------------------------------

QString ContextService::trimmedForFollowingText(const QString& text, const std::optional<QString>& after)
{
    // With no text after the caret there is nothing to trim against.
    if (!after)
        return text;
    const Characters following(*after);
    int e = 0;
    // Skips whitespace to the first solid character after the caret; if only whitespace follows,
    // the text stays unchanged.
    while (e < following.count() && TextKit::isWhiteSpace(following.head(e)))
        ++e;
    if (e == following.count())
        return text;
    const QStringView next = following.at(e);

    const Characters chars(text);
    const int n = chars.count();
    // A one-character text is never trimmed, so a lone "." stays.
    if (n < 2)
        return text;
    if (isSentenceEnd(chars.at(n - 2)))
        return text;  // "..." and "?!" stay whole
    const QStringView last = chars.at(n - 1);
    // Drops a doubled mark: "Done?" before "?" becomes "Done".
    if (last == next && isSentenceEnd(last))
        return chars.slice(0, n - 1);
    // A final period gives way to a following sentence end, comma, semicolon or colon: "Hi."
    // before ", there" becomes "Hi".
    if (last == u"." && (isSentenceEnd(next) || next == u"," || next == u";" || next == u":"))
        return chars.slice(0, n - 1);
    return text;
}

QString ContextService::capitalizedFirstIfStarting(const QString& text)
{
    const Characters chars(text);
    // Only a lowercase first character changes; digits, punctuation and capitals are left as they
    // are.
    if (chars.count() == 0 || !TextKit::isLowercase(chars.head(0)))
        return text;
    return TextKit::toUpper(chars.slice(0, 1)) + chars.from(1);
}

QString ContextService::lowercasedFirstIfContinuing(const QString& text)
{
    const Characters chars(text);
    if (chars.count() == 0 || !TextKit::isUppercase(chars.head(0)))
        return text;
    const QString word = leadingWord(text);
    if (word == u"I" || word.startsWith(u"I'"))
        return text;
    const Characters wordChars(word);
    int letters = 0;
    bool allUpper = true;
    // Counts letters in the leading word, skipping apostrophes, and tracks whether all of them are
    // uppercase; e.g. "USB" has 3 uppercase letters and is kept, "Hello" becomes "hello", and the
    // single letter "A" becomes "a".
    for (int i = 0; i < wordChars.count(); ++i) {
        if (wordChars.at(i) == u"'")
            continue;
        ++letters;
        allUpper = allUpper && TextKit::isUppercase(wordChars.head(i));
    }
    if (letters >= 2 && allUpper)
        return text;  // an acronym
    return TextKit::toLower(chars.slice(0, 1)) + chars.from(1);
}

QString ContextService::lowercasedIfOpensWithConnective(const QString& text)
{
    const QString word = leadingWord(text);
    if (word.isEmpty() || !continuationOpeners().contains(TextKit::toLower(word)))
        return text;
    return lowercasedFirstIfContinuing(text);
}

QString ContextService::adjustForCursorContext(
    const QString& text, const std::optional<QString>& before, const std::optional<QString>& after)
{
    // Trims first so casing sees the text as it will be inserted; an empty result goes back with
    // no spacing.
    const QString t = trimmedForFollowingText(text, after);
    if (t.isEmpty())
        return t;
    // When the text before is unknown or empty, no space is added and no capital is forced; only a
    // continuation opener is lowercased.
    if (!before || before->isEmpty())
        return lowercasedIfOpensWithConnective(t);

    const Characters chars(*before);
    int lastSolid = chars.count() - 1;
    bool runHasLineBreak = false;
    // Walks back over trailing whitespace, noting whether the run holds a line break.
    while (lastSolid >= 0 && TextKit::isWhiteSpace(chars.head(lastSolid))) {
        runHasLineBreak = runHasLineBreak || isLineBreak(chars.head(lastSolid));
        --lastSolid;
    }
    const bool endsInWhiteSpace = lastSolid < chars.count() - 1;
    const QString prefix = endsInWhiteSpace ? QString() : QStringLiteral(" ");
    // A new sentence starts after a line break, after text that is all whitespace, or after a
    // final solid . ? or !. E.g. before "Hello. " adds no space and capitalizes, while before
    // "Hello" adds " " and lowercases, giving " world" for "World".
    const bool startsSentence = runHasLineBreak || lastSolid < 0 || isSentenceEnd(chars.at(lastSolid));
    return prefix + (startsSentence ? capitalizedFirstIfStarting(t) : lowercasedFirstIfContinuing(t));
}

std::optional<ContextService::SentenceBridge> ContextService::sentenceBridge(
    const std::optional<QString>& before, const QString& kivInserted, const QString& newText)
{
    // Needs all three inputs, and the text before the caret must still end with exactly the
    // previous insertion, meaning nothing was typed since.
    if (!before || kivInserted.isEmpty() || newText.isEmpty())
        return std::nullopt;
    if (!before->endsWith(kivInserted))
        return std::nullopt;

    // Strips whitespace and line breaks from both ends; the rest must end in "." with at least one
    // character before the period.
    const QString trimmed = TextKit::trimmedCharacters(kivInserted, isWhiteSpaceOrLineBreak);
    const Characters closed(trimmed);
    if (closed.count() == 0 || closed.at(closed.count() - 1) != u".")
        return std::nullopt;
    const Characters body(closed.slice(0, closed.count() - 1));
    if (body.count() == 0)
        return std::nullopt;

    // The last non-empty piece between sentence and clause marks.
    QString lastPiece;
    int pieceStart = 0;
    // Runs one step past the end so the final piece is recorded. Pieces split on . ? ! ; : and
    // newline, and empty pieces between adjacent marks are skipped; e.g. "Fine. For example"
    // leaves " For example".
    for (int i = 0; i <= body.count(); ++i) {
        const bool atEnd = i == body.count();
        if (!atEnd) {
            const QStringView c = body.at(i);
            if (!(isSentenceEnd(c) || c == u";" || c == u":" || c == u"\n"))
                continue;
        }
        if (i > pieceStart)
            lastPiece = body.slice(pieceStart, i);
        pieceStart = i + 1;
    }
    if (lastPiece.isEmpty())
        return std::nullopt;
    // Trimmed of spaces and tabs and lowercased, e.g. "for example", before the lookup.
    const QString phrase = TextKit::toLower(TextKit::trimmedCharacters(lastPiece, TextKit::isSpaceOrTab));
    if (!danglingConnectives().contains(phrase))
        return std::nullopt;

    const Characters inserted(kivInserted);
    int lastPeriod = inserted.count() - 1;
    // Finds the last period in the untrimmed insertion, which must exist since the trimmed text
    // ends in one. Backspaces cover it and everything after it: "For example. " has 13 characters
    // with the period at 11, giving 2.
    while (lastPeriod >= 0 && inserted.at(lastPeriod) != u".")
        --lastPeriod;
    const int backspaces = inserted.count() - lastPeriod;
    if (backspaces > maximumBridgeBackspaces)
        return std::nullopt;
    // The joiner is a comma; the new text itself is left to the caller.
    return SentenceBridge{backspaces, QStringLiteral(",")};
}
