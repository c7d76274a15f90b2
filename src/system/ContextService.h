#pragma once

#include "platform/FocusedElement.h"

#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// The text around the caret of the focused field, and how a new dictation is fitted to it:
// spacing, casing and joining onto a sentence the previous dictation left open. The text rules are
// pure functions of strings; the reads ask the accessibility facility afresh each time.
class ContextService {
public:
    // How a new dictation joins the sentence the previous one ended.
    struct SentenceBridge {
        int backspaces = 0;  // characters to delete at the caret first
        QString joiner;      // put in front of the new text

        friend bool operator==(const SentenceBridge&, const SentenceBridge&) = default;
    };

    // A bridge that would delete more than this is no bridge: typing the joiner over the
    // previous insertion without removing all of it would garble the field.
    static constexpr int maximumBridgeBackspaces = 4;

    // Phrases that can close a short dictation and lead into the next one (lowercase).
    static const QSet<QString>& danglingConnectives();
    // Words that open a continuing clause (lowercase).
    static const QSet<QString>& continuationOpeners();

    // --- Reads of the focused field (main thread; block while the application answers) ---

    // True when pasting makes sense: something that accepts typing has the focus.
    bool hasFocusedTextInput() const;

    // What has the keyboard focus, to tell later whether it moved: the focused element where
    // the accessibility bus names one, else the frontmost application.
    struct FocusMark {
        std::shared_ptr<AccessibleElement> element;
        qint64 processIdentifier = 0;  // 0: unknown
    };
    FocusMark focusMark() const;
    // False only when both marks name something and it differs: an unknown focus is no move.
    static bool isSameFocus(const FocusMark& before, const FocusMark& now);
    // Up to maxChars before the caret: empty at the very start, none when no caret can be read.
    std::optional<QString> textBeforeCaret(int maxChars) const;
    // Up to maxChars from the caret on (a selection is part of them); none when unreadable.
    std::optional<QString> textAfterCaret(int maxChars) const;

    // The focused field and its caret, looked up once for reads on both sides of it (each look-up
    // is a round trip to the field's application); none when no caret can be read.
    struct Caret {
        std::shared_ptr<AccessibleElement> element;
        qint64 location = 0;
    };
    std::optional<Caret> focusedCaret() const;
    std::optional<QString> textBeforeCaret(const std::optional<Caret>& caret, int maxChars) const;
    std::optional<QString> textAfterCaret(const std::optional<Caret>& caret, int maxChars) const;

    // --- Text rules ---

    static QString adjustForCursorContext(
        const QString& text, const std::optional<QString>& before, const std::optional<QString>& after);
    static std::optional<SentenceBridge> sentenceBridge(
        const std::optional<QString>& before, const QString& kivInserted, const QString& newText);
    static QString lowercasedFirstIfContinuing(const QString& text);
    static QString trimmedForFollowingText(const QString& text, const std::optional<QString>& after);
    static QString lowercasedIfOpensWithConnective(const QString& text);

private:
    // Cuts the wanted part out of an element's whole value.
    using FallbackSlice = std::function<QString(const QString& value)>;

    static QString capitalizedFirstIfStarting(const QString& text);
    static std::optional<QString> readRange(
        AccessibleElement& element, qint64 location, qint64 length, const FallbackSlice& fallbackSlice);
};
