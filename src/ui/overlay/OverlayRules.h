#pragma once

#include "app/VoiceSession.h"
#include "text/VocabularyEntry.h"
#include "ui/overlay/OverlayComponents.h"
#include "ui/theme/LoadingAnimation.h"
#include "ui/theme/Theme.h"
#include "vocabulary/DictationMode.h"

#include <QColor>
#include <QRectF>
#include <QList>
#include <QMarginsF>
#include <QSizeF>
#include <QString>
#include <optional>

// Every rule of the dictation card: what it shows, how wide, how padded, which colours, what
// its rims do. The widgets only draw what these return.
namespace OverlayRules {

inline constexpr double cardMargin = 18;      // transparent room for the shadow and the rims
inline constexpr double cornerRadius = 22;
inline constexpr double rimRadius = 25;
inline constexpr double contentSpacing = 10;

struct CardInputs {
    VoiceSession::State::Kind state = VoiceSession::State::idle;
    bool micBlocked = false;
    bool tapHint = false;
    bool notice = false;
    bool copyPrompt = false;
    bool taskNotification = false;
    OverlayComponents components;
    bool dark = false;
    LoadingAnimation loader = LoadingAnimation::wave;
};

struct CardConditions {
    bool hasNothingToShow = false;
    bool isActiveLook = false;
    bool onAccentFill = false;
    bool glyphOnly = false;
    bool emptyCard = false;
    bool isFloatingDictation = false;
    bool needsLevelRim = false;
    bool cardIsTheLoader = false;
    bool hugging = false;
    bool floatingRow = false;  // mode or context shown
};
CardConditions conditions(const CardInputs& in);

enum class CardContent { nothing, micBlocked, tapHint, notice, copyPrompt, taskNotification, dictation };
CardContent content(const CardInputs& in);
QString contentName(CardContent content);

// The fixed width rule, evaluated apart from the content priority.
double fixedCardWidth(const CardInputs& in);
// None when the card hugs its content.
std::optional<double> cardWidth(const CardInputs& in);
QMarginsF cardPadding(const CardInputs& in);
QString contentKey(const CardInputs& in);
double surfaceGroupOpacity(const CardInputs& in);

struct Shadow {
    double opacity;
    double radius;
    double offsetY;
};
Shadow cardShadow(const CardConditions& c);

// The microphone level as the card draws it: the preview level when set, else the live one.
double listeningLevel(std::optional<float> previewLevel, float liveLevel);

struct LevelRim {
    double opacity;
    double lineWidth;
    double blurRadius;
    double outset;  // how far the rim reaches beyond the surface
};
LevelRim levelRim(double displayLevel);

struct RimStop {
    double location;
    double opacity;
};
inline constexpr double chasingRimPeriod = 1.8;
double chasingRimAngle(double t);
const QList<RimStop>& chasingRimStops();
struct StillRim {
    double opacity;
    double lineWidth;
    double blurRadius;
    double outset;
};
StillRim reducedMotionRim();

// Where a rim runs. Over a compositor it reaches outset beyond the surface; without one the window
// is cut to the card and would cut such a rim away, so it runs just inside the card's edge.
struct RimPath {
    QRectF rect;
    double radius;
};
RimPath rimPath(const QRectF& card, double outset, double lineWidth, bool insideCard);

// Without a compositor nothing shows through the card: what lies under its surface instead of the
// desktop, so that a surface drawn faint (a notice) keeps the colours and contrast it has over a
// desktop of the same appearance.
QColor opaqueBase(const Theme& theme, bool dark);

// How much black is laid over the brand gradient of an accent-filled card, so that its white
// texts (notes at 90 %) read at 4.5:1 on every stop; 0 where the gradient is deep enough.
double accentFillShade(const Theme& theme, bool dark);

// Colours that depend on the accent fill.
QColor glyphColor(const Theme& theme, bool dark, bool onAccentFill);
QColor noteColor(const AdaptiveColor& color, bool dark, bool onAccentFill);

// Texts.
QString modeName(const DictationMode& mode);
QString statusText(const VoiceSession::State& state, const DictationMode& mode);
QString statusSubtext(const VoiceSession::State& state, const DictationMode& mode);
QString guidedLine(const VoiceSession::State& state, const DictationMode& mode, const std::optional<QString>& modeTag);
std::optional<QString> contextPillText(const std::optional<QString>& modeTag, const std::optional<QString>& appName);
bool isMicError(const QString& message);
QString micBlockedExplanation(const std::optional<QString>& deviceName);
QString learnedLabel(const QString& word);
// The copy prompt's title says what happened: no field at all, a field the paste did not reach, a
// clipboard that could not be kept aside (so nothing was pasted over it), or a Copy that did not
// reach the clipboard; its explanation what Copy does now.
QString copyPromptTitle(const VoiceSession::CopyPrompt& prompt);
QString copyPromptExplanation(const VoiceSession::CopyPrompt& prompt);
QString appliedText(qint64 timesApplied);
// The struck-through side of a learned correction: the word recognised instead when the store
// kept it, else the original; none when it would only repeat the preferred form.
std::optional<QString> correctionHeardText(const VocabularyEntry& entry);

struct Note {
    QString text;
    QString symbol;
    enum Role { secondary, warning } role;
    friend bool operator==(const Note&, const Note&) = default;
};
// The notes under the chip row, in order.
QList<Note> floatingNotes(bool warmingUpRephrase, bool micIsLowQuality, bool isSecureField);
const Note& passwordNote();

enum class StateGlyph { equalizerBars, spinnerArc, waveform };
StateGlyph stateGlyph(VoiceSession::State::Kind state);
double stateGlyphSize(bool floatingRow);

// The compact glyph area (no mode or context): its frame and what it holds.
struct CompactGlyphArea {
    QSizeF frame;
    enum Holds { stateGlyph, loader, nothing } holds;
    double loaderSize = 0;
    QSizeF loaderFrame;
};
CompactGlyphArea compactGlyphArea(bool showsIndicator, bool transcribing, LoadingAnimation loader);

struct ErrorLook {
    QString symbol;
    double chipSize;
    bool offersSettings;
    // What the user can do about it, where the message alone does not say.
    std::optional<QString> advice;
};
ErrorLook errorLook(const QString& message, bool floatingRow);

struct NoticeGlyph {
    QSizeF box;
    enum Kind { symbol, line } kind;
    QString symbolName;
    double symbolSize = 0;
    QSizeF lineSize;
};
NoticeGlyph noticeGlyph(const std::optional<QString>& systemImage, bool emptyCard, bool floatingRow);

double tapHintGlyphSize(bool floatingRow);
// The key cap of the tap hint: the key that starts a dictation on this desktop.
QString dictationKeyCap();

}  // namespace OverlayRules
