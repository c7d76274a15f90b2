/*
 * Checks the overlay rules that decide what a dictation card shows and how it is sized, padded,
 * coloured and animated, and also covers the stored component switches and the panel anchor. Most
 * tests build a CardInputs from a session state kind and a set of component switches with make.
 * They then flip single flags and compare what content, conditions, cardWidth and cardPadding
 * return. Table rows carry a name, so a failing expectation says which case broke. The switch and
 * migration tests write to a UserDefaults file in a fresh temporary directory, so each one starts
 * with no stored keys.
 */
#include "core/UserDefaults.h"
#include "ui/overlay/OverlayComponents.h"
#include "ui/overlay/OverlayPieces.h"
#include "ui/overlay/OverlayRules.h"
#include "ui/overlay/PanelPlacement.h"

#include <QTemporaryDir>
#include "ui/theme/Painting.h"

#include <gtest/gtest.h>

namespace {
using namespace OverlayRules;
using K = VoiceSession::State::Kind;

// Every flag other than the state and the switches keeps its CardInputs default, so a test turns
// on only what it checks. The default-constructed OverlayComponents is what the rows called
// floating below use.
CardInputs make(K state, OverlayComponents s = {})
{
    CardInputs in;
    in.state = state;
    in.components = s;
    return in;
}
// The two compact switch sets used below: allOff gives the glyph-only empty card, and
// indicatorOnly gives the glyph-only card that still has a row.
const OverlayComponents allOff{false, false, false};
const OverlayComponents indicatorOnly{true, false, false};

TEST(OverlayRules, ContentPriorityAndWidthAreIndependent)
{
    CardInputs in = make(K::completed);
    EXPECT_EQ(content(in), CardContent::dictation);
    in.taskNotification = true;
    EXPECT_EQ(content(in), CardContent::taskNotification);
    // A task notification fixes the card at 250 wide before any other width flag is set.
    EXPECT_EQ(fixedCardWidth(in), 250);
    in.copyPrompt = true;
    EXPECT_EQ(content(in), CardContent::copyPrompt);
    in.tapHint = true;
    // The tap hint wins the content, the copy prompt the width.
    EXPECT_EQ(content(in), CardContent::tapHint);
    EXPECT_EQ(cardWidth(in), 300.0);
    in.notice = true;
    // A notice ranks below the tap hint, so adding one leaves the content unchanged.
    EXPECT_EQ(content(in), CardContent::tapHint);
    in.micBlocked = true;
    // A blocked microphone outranks every other flag.
    EXPECT_EQ(content(in), CardContent::micBlocked);
    // Idle with no flags set yields no content, which is the state in which the view reports its 1
    // x 1 size.
    EXPECT_EQ(content(make(K::idle)), CardContent::nothing);
}

TEST(OverlayRules, ConditionsWidthsAndPaddingsTable)
{
    // A nullopt width means no fixed card width. In every row below it goes together with hugging
    // true, so the card takes its content's width.
    struct Row {
        const char* name;
        CardInputs in;
        bool glyphOnly, emptyCard, hugging, needsLevelRim;
        std::optional<double> width;
        QMarginsF padding;
    };
    CardInputs micBlocked = make(K::idle, indicatorOnly);
    micBlocked.micBlocked = true;
    CardInputs noticeFloating = make(K::idle);
    noticeFloating.notice = true;
    CardInputs tapHint = make(K::idle, allOff);
    tapHint.tapHint = true;
    // QMarginsF takes left, top, right, bottom. Floating cards use 10/6, compact fixed-width cards
    // 8/4, glyph-only hugging cards 10/3 and the empty card 6/3. A completed compact card hugs its
    // glyph, but a compact error gets a fixed 300.
    const Row rows[] = {
        {"all off listening", make(K::listening, allOff), true, true, true, true, std::nullopt, {6, 3, 6, 3}},
        {"indicator only listening", make(K::listening, indicatorOnly), true, false, true, false, std::nullopt, {10, 3, 10, 3}},
        {"floating listening", make(K::listening), false, false, true, false, std::nullopt, {10, 6, 10, 6}},
        {"floating completed", make(K::completed), false, false, false, false, 280.0, {10, 6, 10, 6}},
        {"blocked mic, compact", micBlocked, false, false, false, false, 300.0, {8, 4, 8, 4}},
        {"error, compact", make(K::error, indicatorOnly), false, false, false, false, 300.0, {8, 4, 8, 4}},
        {"notice, floating", noticeFloating, false, false, true, false, std::nullopt, {10, 6, 10, 6}},
        {"tap hint, all off", tapHint, false, false, false, false, 250.0, {8, 4, 8, 4}},
        {"completed, compact", make(K::completed, indicatorOnly), true, false, true, false, std::nullopt, {10, 3, 10, 3}},
    };
    for (const Row& r : rows) {
        const CardConditions c = conditions(r.in);
        EXPECT_EQ(c.glyphOnly, r.glyphOnly) << r.name;
        EXPECT_EQ(c.emptyCard, r.emptyCard) << r.name;
        EXPECT_EQ(c.hugging, r.hugging) << r.name;
        EXPECT_EQ(c.needsLevelRim, r.needsLevelRim) << r.name;
        // Comparing std::optional values checks presence as well as value, so a fixed width where
        // nullopt is expected fails too.
        EXPECT_EQ(cardWidth(r.in), r.width) << r.name;
        EXPECT_EQ(cardPadding(r.in), r.padding) << r.name;
    }
}

TEST(OverlayRules, LookDependsOnActivityNoticeAndDarkness)
{
    CardInputs in = make(K::listening);
    // In light mode even an active listening card keeps the plain surface.
    EXPECT_FALSE(conditions(in).onAccentFill);
    in.dark = true;
    EXPECT_TRUE(conditions(in).onAccentFill);
    EXPECT_TRUE(conditions(in).isFloatingDictation);
    // A floating dictation card gets the shadow with radius 14.
    EXPECT_EQ(cardShadow(conditions(in)).radius, 14);
    in.state = K::completed;
    // Completed is no longer active, so the accent fill goes away even in the dark.
    EXPECT_FALSE(conditions(in).onAccentFill);
    EXPECT_EQ(cardShadow(conditions(in)).opacity, 0.14);
    in.notice = true;
    // A notice brings the accent fill back on a completed card and dims the surface group to a
    // quarter of its opacity.
    EXPECT_TRUE(conditions(in).onAccentFill);
    EXPECT_EQ(surfaceGroupOpacity(in), 0.25);
    in.loader = LoadingAnimation::card;
    in.state = K::transcribing;
    // The notice is cleared so that only the card loader and the transcribing state decide
    // cardIsTheLoader.
    in.notice = false;
    EXPECT_TRUE(conditions(in).cardIsTheLoader);
}

TEST(OverlayRules, ContentKeyAnimatesOnlyTheStepIntoTranscribing)
{
    // Listening and completed share the key "dictation", so moving between them does not count as
    // a content change, while transcribing has its own key.
    EXPECT_EQ(contentKey(make(K::listening)), QStringLiteral("dictation"));
    EXPECT_EQ(contentKey(make(K::completed)), QStringLiteral("dictation"));
    EXPECT_EQ(contentKey(make(K::transcribing)), QStringLiteral("transcribing"));
    CardInputs in = make(K::transcribing);
    in.copyPrompt = true;
    // A content flag replaces the state's key, and the tap hint takes over from the copy prompt
    // here as it does in content.
    EXPECT_EQ(contentKey(in), QStringLiteral("copyPrompt"));
    in.tapHint = true;
    EXPECT_EQ(contentKey(in), QStringLiteral("tapHint"));
}

TEST(OverlayRules, RimsFollowTheLevelAndTheClock)
{
    // levelRim maps a level to opacity, line width, blur and outset, here at silence (0) and at
    // full level (1).
    const LevelRim quiet = levelRim(0);
    EXPECT_DOUBLE_EQ(quiet.opacity, 0.12);
    EXPECT_DOUBLE_EQ(quiet.lineWidth, 2);
    EXPECT_DOUBLE_EQ(quiet.blurRadius, 3);
    EXPECT_DOUBLE_EQ(quiet.outset, 2);
    const LevelRim loud = levelRim(1);
    EXPECT_DOUBLE_EQ(loud.opacity, 1.0);
    EXPECT_DOUBLE_EQ(loud.lineWidth, 8);
    EXPECT_DOUBLE_EQ(loud.outset, 10);
    // The first argument is the preview level and the second the microphone level. A preview of
    // 0.5 already reaches the full level, and with no preview and a silent microphone the level is
    // 0.
    EXPECT_DOUBLE_EQ(listeningLevel(0.5f, 0.0f), 1.0);
    EXPECT_DOUBLE_EQ(listeningLevel(std::nullopt, 0.0f), 0.0);
    EXPECT_DOUBLE_EQ(listeningLevel(0.0f, 0.5f), 0.0) << "a preview level wins over the microphone";
    // 0.9 gives half a turn. Adding 100 periods of 1.8 plus 0.45 gives a quarter turn, so the
    // angle wraps every 1.8 and grows linearly within a period.
    EXPECT_NEAR(chasingRimAngle(0.9), 180, 1e-9);
    EXPECT_NEAR(chasingRimAngle(1.8 * 100 + 0.45), 90, 1e-6);
    EXPECT_EQ(reducedMotionRim().opacity, 0.4);
    // The chasing rim's gradient has five stops.
    EXPECT_EQ(chasingRimStops().size(), 5);
}

TEST(OverlayRules, RimsStayInsideTheCardWhereTheWindowIsCutToIt)
{
    // The card sits 18 in from the window's top-left corner, as the view places it.
    const QRectF card(18, 18, 60, 30);
    for (double v : {0.0, 0.5, 1.0}) {
        const LevelRim rim = levelRim(v);
        // Drawn outside, the rim's rect grows by the outset on every side and uses rimRadius.
        const RimPath outside = rimPath(card, rim.outset, rim.lineWidth, false);
        EXPECT_EQ(outside.rect, card.adjusted(-rim.outset, -rim.outset, rim.outset, rim.outset)) << v;
        EXPECT_EQ(outside.radius, rimRadius);
        // Inside: the whole stroke lies within the card, its outer edge on the card's edge.
        const RimPath inside = rimPath(card, rim.outset, rim.lineWidth, true);
        // The stroke spreads half its width on each side of the path. Insetting the path by
        // lineWidth / 2 puts the stroke's outer edge on the card. For example, at level 1 with
        // lineWidth 8 the path lies 4 inside the card with radius cornerRadius - 4.
        EXPECT_EQ(inside.rect.adjusted(-rim.lineWidth / 2, -rim.lineWidth / 2, rim.lineWidth / 2, rim.lineWidth / 2), card) << v;
        EXPECT_DOUBLE_EQ(inside.radius, cornerRadius - rim.lineWidth / 2) << v;
    }
}

TEST(OverlayRules, AccentFillIsDeepEnoughForItsWhiteTexts)
{
    // White at 90% alpha stands for the note texts drawn on the accent fill.
    QColor note(Qt::white);
    note.setAlphaF(0.9f);
    for (ThemeID id : ThemeIDs::allCases()) {
        const Theme theme = Theme::theme(id);
        // The shade is the fraction by which the dark-mode gradient is darkened. It must be above
        // 0 and at most 0.5.
        const double shade = accentFillShade(theme, true);
        EXPECT_GT(shade, 0) << theme.name.toStdString() << ": the bright dark-mode gradient needs deepening";
        EXPECT_LE(shade, 0.5) << theme.name.toStdString() << ": the gradient keeps its colour";
        for (const AdaptiveColor& stop : theme.gradientStops()) {
            const QColor c = stop.resolve(true);
            // Each channel is scaled by 1 - shade to model the deepened fill. For example, with a
            // shade of 0.2 a red of 0.9 becomes 0.72.
            const QColor under = QColor::fromRgbF(float(c.redF() * (1 - shade)), float(c.greenF() * (1 - shade)),
                float(c.blueF() * (1 - shade)));
            // readableOn may adjust the note colour for the background, and the result must reach
            // a 4.5:1 contrast against every deepened stop.
            EXPECT_GE(Painting::contrastRatio(Painting::readableOn(note, under, 1.0), under), 4.5) << theme.name.toStdString();
        }
    }
}

TEST(OverlayRules, Texts)
{
    const DictationMode plain = DictationMode::makeClean();
    const DictationMode formal = DictationMode::makeRephrase(RephraseTone::professional);
    using S = VoiceSession::State;
    // The transcribing text depends on the mode: a clean mode says it transcribes, and a rephrase
    // mode says it composes.
    EXPECT_EQ(statusText(S::makeTranscribing(), plain), QStringLiteral("Transcribing…"));
    EXPECT_EQ(statusText(S::makeTranscribing(), formal), QStringLiteral("Composing…"));
    EXPECT_EQ(statusText(S::makeListening(), formal), QStringLiteral("Formal"));
    EXPECT_EQ(statusText(S::makeCompleted("x"), formal), QStringLiteral("Done"));
    EXPECT_EQ(statusSubtext(S::makeError("Boom"), plain), QStringLiteral("Boom"));
    EXPECT_EQ(statusSubtext(S::makeTranscribing(), formal), QStringLiteral("Writing your message…"));
    EXPECT_EQ(statusSubtext(S::makeListening(), plain), QStringLiteral("shift to change mode"));
    // The guided line joins the mode name and the tag with " · ", and an empty tag leaves only the
    // mode name.
    EXPECT_EQ(guidedLine(S::makeListening(), plain, QStringLiteral("Email")), QStringLiteral("Plain · Email"));
    EXPECT_EQ(guidedLine(S::makeListening(), plain, QStringLiteral("")), QStringLiteral("Plain"));
    // No tag falls back to the app name, and an empty tag hides the pill entirely, returning
    // nullopt rather than an empty string. A non-empty tag wins over the app.
    EXPECT_EQ(contextPillText(std::nullopt, QStringLiteral("Firefox")), QStringLiteral("Firefox"));
    EXPECT_EQ(contextPillText(QStringLiteral(""), QStringLiteral("Firefox")), std::nullopt);
    EXPECT_EQ(contextPillText(QStringLiteral("Email"), QStringLiteral("Thunderbird")), QStringLiteral("Email"));
    EXPECT_TRUE(isMicError(QStringLiteral("Microphone access is off — open the desktop's sound settings")));
    // The microphone match ignores case.
    EXPECT_TRUE(isMicError(QStringLiteral("no MICROPHONE ACCESS")));
    EXPECT_FALSE(isMicError(QStringLiteral("Model failed")));
    EXPECT_TRUE(micBlockedExplanation(std::nullopt).startsWith(QStringLiteral("This mic is a Bluetooth mic (16 kHz) — ")));
    EXPECT_TRUE(micBlockedExplanation(QStringLiteral("WH-1000XM4")).startsWith(QStringLiteral("WH-1000XM4 is a")));
    // An empty or whitespace-only device name gets the same generic opening as no name.
    EXPECT_TRUE(micBlockedExplanation(QStringLiteral("")).startsWith(QStringLiteral("This mic is a")));
    EXPECT_TRUE(micBlockedExplanation(QStringLiteral("  ")).startsWith(QStringLiteral("This mic is a")));
    EXPECT_EQ(learnedLabel(QStringLiteral("Kubernetes")), QStringLiteral("Learned: \"Kubernetes\""));
    EXPECT_EQ(appliedText(12), QStringLiteral("Applied 12×"));
    // Each flag adds one note. The notes come in argument order, and the third one equals
    // passwordNote().
    const QList<Note> notes = floatingNotes(true, true, true);
    ASSERT_EQ(notes.size(), 3);
    EXPECT_EQ(notes[0].symbol, QStringLiteral("hourglass"));
    EXPECT_EQ(notes[1].text, QStringLiteral("Bluetooth mic — low quality"));
    EXPECT_EQ(notes[2], passwordNote());
    // With no flags there are no notes, not empty ones.
    EXPECT_TRUE(floatingNotes(false, false, false).isEmpty());
}

TEST(OverlayRules, LearnedCorrectionShowsWhatWasHeard)
{
    // misheard is the optionally stored heard word, and expected is what the card should show as
    // heard, or nullopt for nothing.
    struct Row {
        const char* name;
        QString original, corrected;
        std::optional<QString> misheard;
        std::optional<QString> expected;
    };
    // The rules traced by these rows: a heard word is trimmed and shown, unless it is blank or
    // equal to the preferred spelling. With no heard word, an original that differs from the
    // correction is shown instead.
    const QList<Row> rows{
        {"saved with the word heard instead", "Kubernetes", "Kubernetes", QStringLiteral("cooper netties"), QStringLiteral("cooper netties")},
        {"heard word padded", "Priya", "Priya", QStringLiteral("  pria "), QStringLiteral("pria")},
        {"nothing heard, same spelling", "Priya", "Priya", std::nullopt, std::nullopt},
        {"blank heard word, same spelling", "Priya", "Priya", QStringLiteral(" "), std::nullopt},
        {"an older entry with a different original", "teh", "the", std::nullopt, QStringLiteral("teh")},
        {"heard word equal to the preferred one", "Priya", "Priya", QStringLiteral("Priya"), std::nullopt},
    };
    for (const Row& row : rows) {
        VocabularyEntry entry;
        entry.original = row.original;
        entry.corrected = row.corrected;
        entry.misheard = row.misheard;
        EXPECT_EQ(correctionHeardText(entry), row.expected) << row.name;
    }
}

TEST(OverlayRules, GlyphAreasAndNoticeGlyphs)
{
    // A glyph area showing the state glyph gets an 18 x 14.4 frame.
    const CompactGlyphArea listening = compactGlyphArea(true, false, LoadingAnimation::wave);
    EXPECT_EQ(listening.frame, QSizeF(18, 14.4));
    EXPECT_EQ(listening.holds, CompactGlyphArea::stateGlyph);
    // While loading, the area carries a loader sized 13 in an 18.2 x 13 frame.
    const CompactGlyphArea transcribing = compactGlyphArea(true, true, LoadingAnimation::wave);
    EXPECT_EQ(transcribing.loaderSize, 13);
    EXPECT_EQ(transcribing.loaderFrame, QSizeF(18.2, 13));
    // Where the first flag is false, the area shrinks to 12 x 9 with an 8-pixel loader.
    const CompactGlyphArea empty = compactGlyphArea(false, true, LoadingAnimation::dots);
    EXPECT_EQ(empty.frame, QSizeF(12, 9));
    EXPECT_EQ(empty.loaderSize, 8);
    // With the card loader, the glyph area holds nothing, because the card itself animates.
    EXPECT_EQ(compactGlyphArea(false, true, LoadingAnimation::card).holds, CompactGlyphArea::nothing);
    EXPECT_EQ(compactGlyphArea(false, false, LoadingAnimation::wave).holds, CompactGlyphArea::nothing);

    // mic.slash is drawn as a line, not a symbol. The line is 8 x 1.5 in a 12 x 9 box in the
    // smallest card and 12.6 x 2 in an 18 x 18 box otherwise.
    const NoticeGlyph flat = noticeGlyph(QStringLiteral("mic.slash"), true, false);
    EXPECT_EQ(flat.kind, NoticeGlyph::line);
    EXPECT_EQ(flat.lineSize, QSizeF(8, 1.5));
    EXPECT_EQ(flat.box, QSizeF(12, 9));
    const NoticeGlyph wide = noticeGlyph(QStringLiteral("mic.slash"), false, false);
    EXPECT_EQ(wide.lineSize, QSizeF(12.6, 2));
    EXPECT_EQ(wide.box, QSizeF(18, 18));
    // With the third flag set, the same name is drawn as a symbol of size 14.4.
    const NoticeGlyph guided = noticeGlyph(QStringLiteral("mic.slash"), false, true);
    EXPECT_EQ(guided.kind, NoticeGlyph::symbol);
    EXPECT_DOUBLE_EQ(guided.symbolSize, 14.4);
    // lock.fill stays a symbol even in the smallest box, at size 10.8.
    const NoticeGlyph lockInEmpty = noticeGlyph(QStringLiteral("lock.fill"), true, false);
    EXPECT_EQ(lockInEmpty.kind, NoticeGlyph::symbol);
    EXPECT_DOUBLE_EQ(lockInEmpty.symbolSize, 10.8);
    // A notice without a symbol name falls back to the warning triangle.
    EXPECT_EQ(noticeGlyph(std::nullopt, false, true).symbolName, QStringLiteral("exclamationmark.triangle"));

    // A microphone error gets the larger 32 chip and a settings button, and any other error gets a
    // 26 chip and none.
    const ErrorLook mic = errorLook(QStringLiteral("Microphone access is off"), true);
    EXPECT_EQ(mic.symbol, QStringLiteral("mic.slash.fill"));
    EXPECT_EQ(mic.chipSize, 32);
    EXPECT_TRUE(mic.offersSettings);
    const ErrorLook other = errorLook(QStringLiteral("Model failed"), false);
    EXPECT_EQ(other.symbol, QStringLiteral("exclamationmark.triangle.fill"));
    EXPECT_EQ(other.chipSize, 26);
    EXPECT_FALSE(other.offersSettings);
}

TEST(OverlayRules, OneLineLabelsShrinkThenTruncate)
{
    // Fields: natural text width, available width, expected scale, and whether the text is elided.
    const struct {
        double natural, available, scale;
        bool elided;
    } cases[] = {{100, 120, 1.0, false}, {100, 80, 0.8, false}, {100, 70, 0.7, false}, {100, 50, 0.7, true}, {0, 0, 1.0, false}};
    for (const auto& c : cases) {
        const TextFit fit = fitOneLine(c.natural, c.available);
        EXPECT_NEAR(fit.scale, c.scale, 1e-9) << c.natural << " in " << c.available;
        EXPECT_EQ(fit.elided, c.elided) << c.natural << " in " << c.available;
    }
}

TEST(OverlayComponents, AbsentOrNonBooleanSwitchesCountAsOn)
{
    // A fresh directory per test means no stored switches, so all three read as on.
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("d.json")));
    EXPECT_EQ(OverlayComponents::current(defaults), (OverlayComponents{true, true, true}));
    defaults.setBool(QStringLiteral("overlayShowsMode"), false);
    // A string and an integer are stored under two of the switch keys, to check how values that
    // are not bool are read.
    defaults.setString(QStringLiteral("overlayShowsContext"), QStringLiteral("false"));
    defaults.setInteger(QStringLiteral("overlayShowsIndicator"), 0);
    EXPECT_EQ(OverlayComponents::current(defaults), (OverlayComponents{false, false, true}));
}

TEST(OverlayComponents, MigrationRunsOnce)
{
    // displayMode is the stored value before migration, or nullopt for none, and details is the
    // expected value of the last two switches afterwards.
    const struct {
        std::optional<QString> displayMode;
        bool details;
    } cases[] = {{QStringLiteral("minimal"), false}, {std::nullopt, true}, {QStringLiteral("guided"), true},
        {QStringLiteral("Minimal"), true}};
    for (const auto& c : cases) {
        QTemporaryDir dir;
        UserDefaults defaults(dir.filePath(QStringLiteral("d.json")));
        if (c.displayMode)
            defaults.setString(QStringLiteral("displayMode"), *c.displayMode);
        // The indicator is stored off before migrating, yet every case expects it on afterwards.
        defaults.setBool(QStringLiteral("overlayShowsIndicator"), false);
        OverlayComponents::migrateIfNeeded(defaults);
        EXPECT_EQ(OverlayComponents::current(defaults), (OverlayComponents{true, c.details, c.details}));
        // Migration leaves the displayMode key as it found it.
        EXPECT_EQ(defaults.stringValue(QStringLiteral("displayMode")), c.displayMode);
        // A changed switch must survive a second migration, which shows that the migration does
        // not run again.
        defaults.setBool(QStringLiteral("overlayShowsMode"), !c.details);
        OverlayComponents::migrateIfNeeded(defaults);
        EXPECT_EQ(defaults.boolValue(QStringLiteral("overlayShowsMode")), !c.details) << "a second run changes nothing";
    }
}

TEST(PanelPlacement, AnchorAbovePanelOrScreenEdge)
{
    const QRectF full(0, 0, 1920, 1080);
    const struct {
        double reserve;
        double cardBottomAboveScreenBottom;
    } cases[] = {{0, 96}, {150, 162}, {60, 96}, {1, 96}};
    for (const auto& c : cases) {
        const QRectF available(0, 0, 1920, 1080 - c.reserve);
        const PanelPlacement::Anchor a = PanelPlacement::bottomAnchor(full, available);
        EXPECT_DOUBLE_EQ(1080 - a.bottomY, c.cardBottomAboveScreenBottom) << c.reserve;
        EXPECT_DOUBLE_EQ(a.centerX, 960);
    }
    // A second screen left of the primary one: the anchor stays on the screen given.
    const PanelPlacement::Anchor right =
        PanelPlacement::bottomAnchor(QRectF(1920, 0, 1280, 800), QRectF(1920, 32, 1280, 768));
    // The anchor is centred on the given screen (1920 + 1280 / 2 = 2560) and placed 96 above its
    // available bottom (32 + 768 - 96 = 704).
    EXPECT_DOUBLE_EQ(right.centerX, 2560);
    EXPECT_DOUBLE_EQ(right.bottomY, 704);
    const PanelPlacement::Anchor a = PanelPlacement::bottomAnchor(full, full);
    // The origin centres the panel on the anchor (960 - 176 / 2 = 872). Its top is the anchor's
    // bottomY plus the 18 window margin minus the panel height.
    EXPECT_EQ(PanelPlacement::panelOrigin(a, QSizeF(176, 80)), QPointF(872, 1080 - 96 + 18 - 80));
    // The log line reports the available and full bottoms, their difference (1080 - 1055 = 25),
    // and the resulting bottomY of 1080 - 96.
    EXPECT_EQ(PanelPlacement::anchorLogLine(full, QRectF(0, 0, 1920, 1055), PanelPlacement::bottomAnchor(full, QRectF(0, 0, 1920, 1055))),
        QStringLiteral("[KIV-OVERLAY] anchor vfMinY=1055.0 fullMinY=1080.0 dockReserve=25.0 -> bottomY=984.0"));
    // A size is accepted only when both sides exceed 1, so the 1 x 1 idle report and a
    // 1-pixel-high strip are refused.
    EXPECT_FALSE(PanelPlacement::acceptsSize(QSizeF(1, 1)));
    EXPECT_FALSE(PanelPlacement::acceptsSize(QSizeF(300, 1)));
    EXPECT_TRUE(PanelPlacement::acceptsSize(QSizeF(2, 2)));
}

}  // namespace
