/*
 * Turns one snapshot of the dictation card's inputs (session state, which overlay is up, which
 * components show, dark mode, loader style) into every layout, colour and text decision the card
 * needs. conditions() derives the shared flags, and content(), cardWidth(), cardPadding() and the
 * shadow rule build on those flags, so a change to one flag moves several results at once. Most
 * functions are pure and need no call order. The exceptions are the constant rim stops, the
 * password note, and accentFillShade's per-thread cache of contrast searches.
 */
#include "ui/overlay/OverlayRules.h"
#include "ui/theme/Painting.h"

#include <cmath>
#include <vector>

using Kind = VoiceSession::State::Kind;

namespace OverlayRules {

// Later flags reuse earlier ones, so their order matters. For example, listening with no mode,
// context or indicator gives glyphOnly, emptyCard, needsLevelRim and hugging all true, and
// floatingRow false.
CardConditions conditions(const CardInputs& in)
{
    CardConditions c;
    const OverlayComponents& s = in.components;
    c.floatingRow = s.showsMode || s.showsContext;
    // Only an idle session with no overlay of any kind has nothing to show; the components play no
    // part here.
    c.hasNothingToShow = in.state == Kind::idle && !in.micBlocked && !in.tapHint && !in.notice && !in.copyPrompt
                         && !in.taskNotification;
    c.isActiveLook = in.state == Kind::listening || in.state == Kind::transcribing;
    // The accent fill applies only in dark appearance, to an active session or a notice.
    c.onAccentFill = (c.isActiveLook || in.notice) && in.dark;
    // glyphOnly excludes mode and context, so it can never hold together with floatingRow.
    c.glyphOnly = !s.showsMode && !s.showsContext && !in.copyPrompt && !in.taskNotification && !in.micBlocked
                  && !in.tapHint && in.state != Kind::error;
    c.emptyCard = c.glyphOnly && !s.showsIndicator;
    c.isFloatingDictation = c.floatingRow && !in.micBlocked && !in.tapHint && !in.notice && !in.copyPrompt
                            && !in.taskNotification && c.isActiveLook;
    c.needsLevelRim = in.state == Kind::listening && !s.showsIndicator && !s.showsMode && !s.showsContext;
    c.cardIsTheLoader = in.state == Kind::transcribing && in.loader == LoadingAnimation::card;
    c.hugging = c.glyphOnly || c.isFloatingDictation || in.notice;
    return c;
}

CardContent content(const CardInputs& in)
{
    // Priority runs from the empty card, then mic block, tap hint, notice, copy prompt and task
    // notification, down to dictation. Several overlay flags set at once pick the first.
    if (conditions(in).hasNothingToShow)
        return CardContent::nothing;
    if (in.micBlocked)
        return CardContent::micBlocked;
    if (in.tapHint)
        return CardContent::tapHint;
    if (in.notice)
        return CardContent::notice;
    if (in.copyPrompt)
        return CardContent::copyPrompt;
    if (in.taskNotification)
        return CardContent::taskNotification;
    return CardContent::dictation;
}

QString contentName(CardContent content)
{
    switch (content) {
    case CardContent::nothing: return QStringLiteral("nothing");
    case CardContent::micBlocked: return QStringLiteral("micBlockedContent");
    case CardContent::tapHint: return QStringLiteral("tapHintContent");
    case CardContent::notice: return QStringLiteral("noticeContent");
    case CardContent::copyPrompt: return QStringLiteral("copyPromptContent");
    case CardContent::taskNotification: return QStringLiteral("taskNotificationContent");
    case CardContent::dictation: return QStringLiteral("dictationContent");
    }
    // Reached only for a value outside the enum.
    return QString();
}

double fixedCardWidth(const CardInputs& in)
{
    // The checks run apart from content(). An error state takes 300 even when mode or context
    // would ask for 280, and a notice alone falls through to 140 or 280.
    if (in.copyPrompt || in.micBlocked || in.state == Kind::error)
        return 300;
    if (in.tapHint || in.taskNotification)
        return 250;
    if (in.components.showsMode || in.components.showsContext)
        return 280;
    return 140;
}

std::optional<double> cardWidth(const CardInputs& in)
{
    // A notice always hugs, so its fixed width is never used here.
    if (conditions(in).hugging)
        return std::nullopt;
    return fixedCardWidth(in);
}

QMarginsF cardPadding(const CardInputs& in)
{
    const CardConditions c = conditions(in);
    // The empty card gives 6/3 and glyph-only gives 10/3; otherwise a floating row gives 10/6 and
    // a plain row 8/4 (horizontal/vertical).
    double h = c.floatingRow ? 10 : 8;
    if (c.emptyCard)
        h = 6;
    else if (c.glyphOnly)
        h = 10;
    double v = c.floatingRow ? 6 : 4;
    if (c.emptyCard || c.glyphOnly)
        v = 3;
    return QMarginsF(h, v, h, v);
}

// Uses the same priority as content() but has no empty case and splits transcribing from other
// dictation states. A change of key therefore marks a change of what the card holds.
QString contentKey(const CardInputs& in)
{
    if (in.micBlocked)
        return QStringLiteral("micBlocked");
    if (in.tapHint)
        return QStringLiteral("tapHint");
    if (in.notice)
        return QStringLiteral("notice");
    if (in.copyPrompt)
        return QStringLiteral("copyPrompt");
    if (in.taskNotification)
        return QStringLiteral("taskNotification");
    if (in.state == Kind::transcribing)
        return QStringLiteral("transcribing");
    return QStringLiteral("dictation");
}

// A notice draws the card's surface group at a quarter of its opacity.
double surfaceGroupOpacity(const CardInputs& in) { return in.notice ? 0.25 : 1.0; }

Shadow cardShadow(const CardConditions& c)
{
    if (c.isFloatingDictation)
        return {0.22, 14, 3};
    return {0.14, 9, 3};
}

double listeningLevel(std::optional<float> previewLevel, float liveLevel)
{
    // A set preview level wins even when it is 0.
    return LoaderRules::displayLevel(previewLevel.value_or(liveLevel));
}

// Every field grows linearly with the level: at 0 the rim is 0.12 opaque and 2 wide, with blur 3
// and outset 2; at 0.5 it is 0.56, 5, 6 and 6.
LevelRim levelRim(double v) { return {0.12 + 0.88 * v, 2 + 6 * v, 3 + 6 * v, 2 + 8 * v}; }

double chasingRimAngle(double t)
{
    // fmod keeps the sign of t, so a negative remainder is folded back by one period. For example,
    // t = -0.45 gives 1.35, which is 270°.
    double m = std::fmod(t, chasingRimPeriod);
    if (m < 0)
        m += chasingRimPeriod;
    return m / chasingRimPeriod * 360.0;
}

const QList<RimStop>& chasingRimStops()
{
    // Opacity is 0 at both ends, so the gradient's seam at 0/1 stays dark, and it peaks at 0.94
    // just before the seam.
    static const QList<RimStop> stops{{0.0, 0.0}, {0.45, 0.1}, {0.78, 0.45}, {0.94, 0.85}, {1.0, 0.0}};
    return stops;
}

StillRim reducedMotionRim() { return {0.4, 4, 3, 2}; }

RimPath rimPath(const QRectF& card, double outset, double lineWidth, bool insideCard)
{
    // Outside the card the rect grows by outset on all sides and takes the larger rim radius.
    // Inside it shrinks by half the line width so the stroke lies wholly within the card, and the
    // radius shrinks by the same amount (a 4 px line gives radius 20).
    if (!insideCard)
        return {card.adjusted(-outset, -outset, outset, outset), rimRadius};
    const double inset = lineWidth / 2;
    return {card.adjusted(inset, inset, -inset, -inset), std::max(0.0, cornerRadius - inset)};
}

QColor opaqueBase(const Theme& theme, bool dark) { return theme.cardSurface().resolve(dark); }

// For each gradient stop the search takes the smallest whole percent of black, from 0 to 80, at
// which 90 % white (as readableOn settles it) reaches 4.5:1. The result is the largest of those
// percents. A stop that never reaches 4.5:1 by 80 % adds nothing.
double accentFillShade(const Theme& theme, bool dark)
{
    // Asked on every paint of an accent card; the search below is kept per set of stops.
    struct Kept {
        QList<QRgba64> stops;
        double shade;
    };
    // The key is the resolved 64-bit stop colours, so light and dark appearance of one theme are
    // kept as separate entries.
    thread_local std::vector<Kept> kept;
    QList<QRgba64> stops;
    for (const AdaptiveColor& stop : theme.gradientStops())
        stops.append(stop.resolve(dark).rgba64());
    for (const Kept& k : kept)
        if (k.stops == stops)
            return k.shade;
    // At most 16 entries are kept; the oldest goes first.
    if (kept.size() >= 16)
        kept.erase(kept.begin());
    QColor note(Qt::white);
    note.setAlphaF(0.9f);
    double shade = 0;
    for (const AdaptiveColor& stop : theme.gradientStops()) {
        const QColor colour = stop.resolve(dark);
        for (int percent = 0; percent <= 80; ++percent) {
            const double a = percent / 100.0;
            // Scaling every channel by 1 - a is the same as laying black at alpha a over the stop.
            const QColor under = QColor::fromRgbF(float(colour.redF() * (1 - a)), float(colour.greenF() * (1 - a)),
                float(colour.blueF() * (1 - a)));
            if (Painting::contrastRatio(Painting::readableOn(note, under, 1.0), under) >= 4.5) {
                shade = std::max(shade, a);
                break;
            }
        }
    }
    kept.push_back({stops, shade});
    return shade;
}

QColor glyphColor(const Theme& theme, bool dark, bool onAccentFill)
{
    return onAccentFill ? QColor(Qt::white) : theme.accent.resolve(dark);
}

QColor noteColor(const AdaptiveColor& color, bool dark, bool onAccentFill)
{
    if (onAccentFill) {
        QColor white(Qt::white);
        white.setAlphaF(0.9f);
        return white;
    }
    return color.resolve(dark);
}

QString modeName(const DictationMode& mode) { return mode.displayName(); }

QString statusText(const VoiceSession::State& state, const DictationMode& mode)
{
    switch (state.kind) {
    case Kind::completed: return QStringLiteral("Done");
    case Kind::error: return QStringLiteral("Error");
    // Idle and listening fall through to the mode's name.
    case Kind::transcribing: return mode.isClean() ? QStringLiteral("Transcribing…") : QStringLiteral("Composing…");
    case Kind::idle:
    case Kind::listening: break;
    }
    return modeName(mode);
}

QString statusSubtext(const VoiceSession::State& state, const DictationMode& mode)
{
    switch (state.kind) {
    case Kind::completed: return QStringLiteral("Transcription complete");
    // The error subtext is the session's own message text.
    case Kind::error: return state.text;
    case Kind::transcribing:
        return mode.isClean() ? QStringLiteral("Processing your speech…") : QStringLiteral("Writing your message…");
    case Kind::idle:
    case Kind::listening: break;
    }
    return QStringLiteral("shift to change mode");
}

QString guidedLine(const VoiceSession::State& state, const DictationMode& mode, const std::optional<QString>& modeTag)
{
    QString line = statusText(state, mode);
    // The separator is added only for a present, non-empty tag.
    if (modeTag && !modeTag->isEmpty())
        line += QStringLiteral(" · ") + *modeTag;
    return line;
}

std::optional<QString> contextPillText(const std::optional<QString>& modeTag, const std::optional<QString>& appName)
{
    // A present modeTag wins even when empty; it then yields none rather than falling back to
    // appName.
    const std::optional<QString> text = modeTag ? modeTag : appName;
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

bool isMicError(const QString& message)
{
    // Matches anywhere in the message, ignoring case.
    return message.contains(QStringLiteral("microphone access"), Qt::CaseInsensitive);
}

QString micBlockedExplanation(const std::optional<QString>& deviceName)
{
    // A device without a description reads as "This mic" too, never as a sentence that starts with a blank.
    const bool named = deviceName && !deviceName->trimmed().isEmpty();
    // A named device is shown as given, untrimmed.
    return (named ? *deviceName : QStringLiteral("This mic"))
           + QStringLiteral(" is a Bluetooth mic (16 kHz) — too muffled for accurate dictation. Switch to your "
                            "computer's built-in mic or a wired/USB mic.");
}

QString learnedLabel(const QString& word) { return QStringLiteral("Learned: \"%1\"").arg(word); }

QString copyPromptTitle(const VoiceSession::CopyPrompt& prompt)
{
    // The field was fine: the user's clipboard is why the text was not pasted.
    switch (prompt.clipboard) {
    case Pasteboard::Shortfall::tooLarge:
        return QStringLiteral("Clipboard too large to keep aside");
    case Pasteboard::Shortfall::tooSlow:
        return QStringLiteral("Clipboard too slow to read");
    case Pasteboard::Shortfall::ownerStalled:
        return QStringLiteral("Clipboard stopped answering");
    case Pasteboard::Shortfall::none:
        break;
    }
    switch (prompt.reason) {
    case VoiceSession::CopyPrompt::Reason::notPasted:
        return QStringLiteral("Couldn't paste here");
    case VoiceSession::CopyPrompt::Reason::notCopied:
        return QStringLiteral("Couldn't copy");
    case VoiceSession::CopyPrompt::Reason::noTextField:
        break;
    }
    return QStringLiteral("No text field focused");
}

QString copyPromptExplanation(const VoiceSession::CopyPrompt& prompt)
{
    // notCopied is checked before the shortfall, so it keeps its own text even with a clipboard
    // shortfall.
    if (prompt.reason == VoiceSession::CopyPrompt::Reason::notCopied)
        return QStringLiteral("The clipboard could not be reached. Try again?");
    // The clipboard Kiv would not paste over is the one a Copy replaces.
    if (prompt.clipboard != Pasteboard::Shortfall::none)
        return QStringLiteral("Kiv left your clipboard alone. Copy replaces it.");
    return QStringLiteral("Couldn't insert here. Copy it to the clipboard instead?");
}

QString appliedText(qint64 timesApplied) { return QStringLiteral("Applied %1×").arg(timesApplied); }

std::optional<QString> correctionHeardText(const VocabularyEntry& entry)
{
    // A misheard form that is only whitespace counts as absent and falls back to the original.
    const QString misheard = entry.misheard ? entry.misheard->trimmed() : QString();
    const QString heard = misheard.isEmpty() ? entry.original : misheard;
    // The comparison with the corrected form is exact and case-sensitive.
    if (heard.isEmpty() || heard == entry.corrected)
        return std::nullopt;
    return heard;
}

const Note& passwordNote()
{
    // One shared instance, so floatingNotes' copy compares equal to it.
    static const Note note{QStringLiteral("Password field — Kiv keeps no transcript"), QStringLiteral("lock.fill"),
        Note::warning};
    return note;
}

QList<Note> floatingNotes(bool warmingUpRephrase, bool micIsLowQuality, bool isSecureField)
{
    // Notes come in a fixed order: warm-up, then mic, then password.
    QList<Note> notes;
    if (warmingUpRephrase)
        notes.append({QStringLiteral("Warming up — first rewrite is slower"), QStringLiteral("hourglass"), Note::secondary});
    if (micIsLowQuality)
        notes.append({QStringLiteral("Bluetooth mic — low quality"), QStringLiteral("exclamationmark.triangle.fill"),
            Note::warning});
    if (isSecureField)
        notes.append(passwordNote());
    return notes;
}

StateGlyph stateGlyph(Kind state)
{
    if (state == Kind::listening)
        return StateGlyph::equalizerBars;
    if (state == Kind::transcribing)
        return StateGlyph::spinnerArc;
    return StateGlyph::waveform;
}

double stateGlyphSize(bool floatingRow) { return floatingRow ? 24 : 18; }

CompactGlyphArea compactGlyphArea(bool showsIndicator, bool transcribing, LoadingAnimation loader)
{
    if (showsIndicator) {
        // With the indicator, transcribing swaps the state glyph for a 13 px loader in the same 18
        // × 14.4 frame.
        if (transcribing)
            return {QSizeF(18, 14.4), CompactGlyphArea::loader, 13, QSizeF(18.2, 13)};
        return {QSizeF(18, 14.4), CompactGlyphArea::stateGlyph, 0, {}};
    }
    // The card loader leaves the small frame empty; this matches cardIsTheLoader in conditions().
    if (transcribing && loader != LoadingAnimation::card)
        return {QSizeF(12, 9), CompactGlyphArea::loader, 8, QSizeF(11.2, 8)};
    return {QSizeF(12, 9), CompactGlyphArea::nothing, 0, {}};
}

ErrorLook errorLook(const QString& message, bool floatingRow)
{
    const bool mic = isMicError(message);
    std::optional<QString> advice;
    // The speech service's load failure names only the cause (an unknown host, a missing file).
    if (message.startsWith(QStringLiteral("Failed to load model")))
        advice = QStringLiteral("Kiv needs its speech model to dictate. Download it in Kiv's Settings › Transcription "
                                "once you're online, or install its files by hand as that page says.");
    // Only a mic error offers Settings, and it takes the mic.slash.fill symbol.
    return {mic ? QStringLiteral("mic.slash.fill") : QStringLiteral("exclamationmark.triangle.fill"),
        floatingRow ? 32.0 : 26.0, mic, advice};
}

NoticeGlyph noticeGlyph(const std::optional<QString>& systemImage, bool emptyCard, bool floatingRow)
{
    const QString s = systemImage.value_or(QStringLiteral("exclamationmark.triangle"));
    const double square = floatingRow ? 24 : 18;
    NoticeGlyph g;
    g.box = emptyCard ? QSizeF(12, 9) : QSizeF(square, square);
    g.symbolName = s;
    // Only the exact name mic.slash turns into a line; mic.slash.fill stays a symbol.
    const bool micSlash = s == QStringLiteral("mic.slash");
    // An empty card with mic.slash draws an 8 × 1.5 line in a 12 × 9 box. A floating row or any
    // other symbol draws the symbol at 10.8 on an empty card, else at 0.6 of the square (14.4 at
    // 24). The remaining case, mic.slash in a plain row, draws a 12.6 × 2 line.
    if (emptyCard && micSlash) {
        g.kind = NoticeGlyph::line;
        g.lineSize = QSizeF(8, 1.5);
    } else if (floatingRow || !micSlash) {
        g.kind = NoticeGlyph::symbol;
        g.symbolSize = emptyCard ? 10.8 : 0.6 * square;
    } else {
        g.kind = NoticeGlyph::line;
        g.lineSize = QSizeF(12.6, 2);
    }
    return g;
}

double tapHintGlyphSize(bool floatingRow) { return floatingRow ? 24 : 18; }

// Keyboards do not report fn to the desktop; Right Ctrl stands for it here.
QString dictationKeyCap() { return QStringLiteral("Right Ctrl"); }

}  // namespace OverlayRules
