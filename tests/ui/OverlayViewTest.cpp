/*
 * Drives a real OverlayView through a FakeVoiceSession and checks the widgets it builds, the size
 * it reports and what its buttons do. The fixture gives the view a UserDefaults file in a
 * temporary directory, a load-state source that reports the rephrase model as loading, reduced
 * motion, and a fake settings service that records which panes were opened. Tests change the
 * session, or the switches followed by a rebuild, and then look up child widgets by object name.
 * Hidden widgets are skipped unless they keep their space. Clicks flush deferred deletions
 * afterwards, so widgets replaced by a rebuild no longer turn up in later lookups.
 */
#include "FakeKeyEvents.h"
#include "core/ReferenceClock.h"
#include "core/UserDefaults.h"
#include "FakeVoiceSession.h"
#include "FakeWindowSurface.h"
#include "FakeSystemSettings.h"
#include "ScopedHook.h"
#include "text/CleanerLoadStates.h"
#include "text/LocalVocabularyStore.h"
#include "ui/overlay/LearnedVocabPopover.h"
#include "ui/overlay/OverlayPieces.h"
#include "ui/overlay/OverlayView.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/LoaderViews.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace {
using S = VoiceSession::State;

// Reports the rephrase model's load state from a public field that starts at loading. That is what
// makes the warm-up note appear while transcribing.
class WarmingUp : public CleanerLoadStates {
public:
    LoadState rephraseLoadState() const override { return state; }
    LoadState state = LoadState::loading;
};

class OverlayViewTest : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<SystemSettings>> sharedSystemSettings;

    // Every test gets an empty defaults file, so all component switches start on and the floating
    // layout is what a test sees unless it calls switches.
    void SetUp() override
    {
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("d.json")));
        view = std::make_unique<OverlayView>(&session);
        view->setDefaults(defaults.get());
        view->setLoadStates(&loadStates);
        // With reduced motion on, loaders and the rim do not tick, so tests do not depend on
        // timers. The rim and accent tests turn it off or on again explicitly.
        view->setReduceMotion(true);
        panes = std::make_shared<FakeSystemSettings>();
        // The fake panes are installed as the shared SystemSettings, so settings buttons open them
        // and panes->opened records each call.
        sharedSystemSettings.emplace(panes);
    }
    void TearDown() override
    {
        // The view is destroyed here, while the fixture's members it points to (defaults, session,
        // load states) and the installed fake settings are still alive.
        view.reset();
    }
    // Writes the three switches the view reads, then rebuilds, because the test only sees their
    // effect after view->rebuild().
    void switches(bool indicator, bool mode, bool context)
    {
        defaults->setBool(QStringLiteral("overlayShowsIndicator"), indicator);
        defaults->setBool(QStringLiteral("overlayShowsMode"), mode);
        defaults->setBool(QStringLiteral("overlayShowsContext"), context);
        view->rebuild();
    }
    template <typename T = QWidget>
    T* find(const QString& name) const
    {
        // findChildren includes widgets that are hidden or waiting for deferred deletion. The
        // filter below drops hidden ones unless their size policy keeps their space, such as the
        // chip row under the loader.
        QList<T*> all = view->findChildren<T*>(name);
        all.erase(std::remove_if(all.begin(), all.end(), [](T* w) { return w->isHidden() && !w->sizePolicy().retainSizeWhenHidden(); }),
            all.end());
        return all.isEmpty() ? nullptr : all.first();
    }
    QString contentName() const
    {
        // Checked in priority order, so the first content found names the card. An idle view with
        // none of them returns an empty string.
        for (const char* name : {"micBlockedContent", "tapHintContent", "noticeContent", "copyPromptContent",
                 "taskNotificationContent", "dictationContent"})
            if (find(QString::fromLatin1(name)))
                return QString::fromLatin1(name);
        return QString();
    }
    void click(const QString& name)
    {
        auto* button = find<QAbstractButton>(name);
        // ASSERT inside a void helper only ends the helper, so the calling test continues after a
        // missing button.
        ASSERT_NE(button, nullptr) << name.toStdString();
        button->click();
        // A click can rebuild the card. Flushing DeferredDelete removes the old widgets before the
        // next lookup.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    FakeVoiceSession session;
    WarmingUp loadStates;
    std::shared_ptr<FakeSystemSettings> panes;
    std::unique_ptr<OverlayView> view;
};

TEST_F(OverlayViewTest, IdleReportsOneByOneAndNothingElse)
{
    // Idle reports the 1 x 1 size that PanelPlacement::acceptsSize refuses.
    EXPECT_EQ(view->reportedSize(), QSize(1, 1));
    EXPECT_EQ(contentName(), QString());
    QSignalSpy sizes(view.get(), &OverlayView::sizeReported);
    session.setState(S::makeListening());
    ASSERT_EQ(sizes.count(), 1);
    // Exactly one size report follows the state change. Its width exceeds 36, which is the 18
    // margin on both sides, so a card is present.
    EXPECT_GT(sizes.last().first().toSize().width(), 36);
    session.reset();
    // Resetting the session goes back to the 1 x 1 report.
    EXPECT_EQ(sizes.last().first().toSize(), QSize(1, 1));
}

TEST_F(OverlayViewTest, EveryStateShowsItsContentByPriority)
{
    session.setState(S::makeCompleted(QStringLiteral("t")));
    EXPECT_EQ(contentName(), QStringLiteral("dictationContent"));
    // Each step adds a higher-ranked item, and the content follows the priority from dictation up
    // to the blocked microphone.
    session.setTaskNotification(VoiceSession::TaskNotification{QStringLiteral("Done"), QStringLiteral("All good")});
    EXPECT_EQ(contentName(), QStringLiteral("taskNotificationContent"));
    session.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("pending")});
    EXPECT_EQ(contentName(), QStringLiteral("copyPromptContent"));
    session.setNotice(VoiceSession::Notice{QStringLiteral("Didn't catch that"), QStringLiteral("mic.slash")});
    EXPECT_EQ(contentName(), QStringLiteral("noticeContent"));
    session.setTapHintShowing(true);
    EXPECT_EQ(contentName(), QStringLiteral("tapHintContent"));
    // Removing the notice leaves the tap hint, which ranks above the remaining copy prompt.
    session.setNotice(std::nullopt);
    EXPECT_EQ(contentName(), QStringLiteral("tapHintContent"));
    // With both the tap hint and a copy prompt, the tap hint shows in a 300-pixel card.
    EXPECT_EQ(view->cardRect().width(), 300 + 2 * 10);
    session.setMicBlockedDeviceName(QStringLiteral("Headset"));
    EXPECT_EQ(contentName(), QStringLiteral("micBlockedContent"));
}

// Every wrapped text gets at least the height its width needs, and the card holds it whole:
// a label sized for fewer lines than it wraps to loses its last line.
TEST_F(OverlayViewTest, WrappedTextsGetTheHeightTheirWidthNeeds)
{
    // About 250 characters that wrap over several lines, reused by the long cases.
    const QString longWords = QString(QStringLiteral("Several words that wrap across the card. ")).repeated(6);
    struct Case {
        const char* name;
        bool mode;
        // Each case has a name, the value for both the mode and context switches, and a script
        // that sets the session up.
        std::function<void(FakeVoiceSession&)> script;
    };
    const std::vector<Case> cases{
        {"blocked mic", true, [](FakeVoiceSession& s) { s.setMicBlockedDeviceName(QStringLiteral("WH-1000XM4")); }},
        {"blocked mic, no name", true, [](FakeVoiceSession& s) { s.setMicBlockedDeviceName(QString()); }},
        {"blocked mic, long name, compact", false,
            [](FakeVoiceSession& s) { s.setMicBlockedDeviceName(QStringLiteral("Jabra Evolve2 85 Wireless Office Headset")); }},
        {"copy prompt", true,
            [](FakeVoiceSession& s) {
                s.setState(S::makeCompleted(QStringLiteral("x")));
                s.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("Let's move the stand-up to 10:30 tomorrow.")});
            }},
        {"copy prompt, long text", true,
            [&](FakeVoiceSession& s) { s.setCopyPrompt(VoiceSession::CopyPrompt{longWords}); }},
        {"task", true,
            [&](FakeVoiceSession& s) {
                s.setTaskNotification(VoiceSession::TaskNotification{QStringLiteral("Reminder set for the quarterly planning review"), longWords});
            }},
        {"error, mic", true,
            [](FakeVoiceSession& s) { s.setState(S::makeError(QStringLiteral("Microphone access is off — open the desktop's sound settings"))); }},
        {"error, long, compact", false, [&](FakeVoiceSession& s) { s.setState(S::makeError(longWords)); }},
        {"completed", true,
            [&](FakeVoiceSession& s) {
                s.setState(S::makeCompleted(longWords));
                s.setTranscription(longWords);
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything the previous case may have set is cleared first, so each case starts from an
        // idle session with no pending items.
        session.reset();
        session.setMicBlockedDeviceName(std::nullopt);
        session.setCopyPrompt(std::nullopt);
        session.setTaskNotification(std::nullopt);
        switches(true, c.mode, c.mode);
        c.script(session);
        // Showing the view lays it out, so widget heights and positions are real before they are
        // measured.
        view->show();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QList<QWidget*> wrapped;
        // Only visible text lines that wrap (hasHeightForWidth) and visible transcript boxes are
        // checked.
        for (TextLine* t : view->findChildren<TextLine*>())
            if (t->hasHeightForWidth() && t->isVisibleTo(view.get()))
                wrapped << t;
        for (TranscriptBox* b : view->findChildren<TranscriptBox*>())
            if (b->isVisibleTo(view.get()))
                wrapped << b;
        // A case that shows no wrapped text would prove nothing, so it fails here.
        ASSERT_FALSE(wrapped.isEmpty());
        const QRectF card = view->cardRect();
        for (QWidget* w : wrapped) {
            const QString what = w->objectName() + QStringLiteral(": ") + w->accessibleName().left(40);
            // A height below heightForWidth at the current width would drop the last line.
            EXPECT_GE(w->height(), w->heightForWidth(w->width())) << what.toStdString();
            const QRect inView(w->mapTo(view.get(), QPoint(0, 0)), w->size());
            EXPECT_TRUE(card.contains(QRectF(inView))) << what.toStdString();
            // No ancestor between the text and the card cuts it off.
            for (QWidget* up = w; up->parentWidget() != view.get(); up = up->parentWidget())
                EXPECT_TRUE(up->parentWidget()->rect().contains(up->geometry())) << what.toStdString();
        }
        // Hiding the view before the next case lets the next show lay it out again.
        view->hide();
    }
}

TEST_F(OverlayViewTest, SizeReportIncludesMarginAndFollowsWidthRules)
{
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setTranscription(QStringLiteral("hello"));
    // Floating completed: 280 wide, paddings 10 and 6, margin 18.
    EXPECT_EQ(view->reportedSize().width(), 280 + 20 + 36);
    EXPECT_EQ(view->cardRect().topLeft(), QPointF(18, 18));
    switches(true, false, false);
    session.setState(S::makeError(QStringLiteral("Model failed")));
    // A compact error is 300 wide with padding 8 on each side, plus the margin: 300 + 16 + 36 =
    // 352.
    EXPECT_EQ(view->reportedSize().width(), 300 + 16 + 36);
    switches(false, false, false);
    session.setState(S::makeListening());
    // The empty card hugs its 12 x 9 glyph area with paddings 6 and 3.
    EXPECT_EQ(view->cardRect().size(), QSizeF(12 + 12, 9 + 6));
}

TEST_F(OverlayViewTest, FloatingRowShowsChipsNotesAndLoader)
{
    session.setState(S::makeListening());
    session.setModeTag(QStringLiteral("Email"));
    session.setAppName(QStringLiteral("Thunderbird"));
    session.setMicIsLowQuality(true);
    // A secure field adds the password note to the floating row.
    DictationContext secure;
    secure.isSecureField = true;
    session.setDictationContext(secure);
    auto* mode = find<Chip>(QStringLiteral("modeChip"));
    ASSERT_NE(mode, nullptr);
    // The mode chip names the selected mode, while the tag goes to the context pill.
    EXPECT_EQ(mode->text(), QStringLiteral("Plain"));
    auto* pill = find<Chip>(QStringLiteral("contextPill"));
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->text(), QStringLiteral("Email"));
    // The pill's symbol is read from a dynamic property the chip carries.
    EXPECT_EQ(pill->property("symbol").toString(), QStringLiteral("envelope.fill"));
    EXPECT_EQ(find(QStringLiteral("chipRow"))->accessibleName(), QStringLiteral("Plain · Email"));
    QStringList notes;
    for (NoteLabel* n : view->findChildren<NoteLabel*>())
        notes << n->text();
    // The notes appear in this order: low-quality microphone first, then the password field note.
    EXPECT_EQ(notes, (QStringList{"Bluetooth mic — low quality", "Password field — Kiv keeps no transcript"}));
    ASSERT_NE(view->findChild<EqualizerBarsView*>(), nullptr);

    session.setSelectedMode(DictationMode::makeRephrase(RephraseTone::imaginative));
    // Changing the mode rewrites the chip without a state change.
    EXPECT_EQ(find<Chip>(QStringLiteral("modeChip"))->text(), QStringLiteral("Vivid"));

    session.setState(S::makeTranscribing());
    // Glyph and chips keep their room under the centred loader; the warm-up note appears.
    auto* chips = view->findChild<QWidget*>(QStringLiteral("chipRow"));
    ASSERT_NE(chips, nullptr);
    EXPECT_TRUE(chips->isHidden());
    EXPECT_TRUE(chips->sizePolicy().retainSizeWhenHidden());
    auto* slot = find(QStringLiteral("loaderSlot"));
    ASSERT_NE(slot, nullptr);
    auto* loader = slot->findChild<LoaderView*>();
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->kind(), LoadingAnimation::wave);
    // The loader slot has a fixed 21 x 15 size for the wave loader in the floating row.
    EXPECT_EQ(slot->size(), QSize(21, 15));
    notes.clear();
    for (NoteLabel* n : view->findChildren<NoteLabel*>())
        notes << n->text();
    // With WarmingUp still reporting loading, the warm-up note comes before the others.
    EXPECT_EQ(notes.first(), QStringLiteral("Warming up — first rewrite is slower"));
}

TEST_F(OverlayViewTest, ContextPillFallsBackToTheAppAndHidesForAnEmptyTag)
{
    session.setState(S::makeListening());
    session.setAppName(QStringLiteral("Slack"));
    ASSERT_NE(find<Chip>(QStringLiteral("contextPill")), nullptr);
    EXPECT_EQ(find<Chip>(QStringLiteral("contextPill"))->text(), QStringLiteral("Slack"));
    // An empty tag hides the pill instead of falling back to the app name, as contextPillText
    // returns nullopt for it.
    session.setModeTag(QStringLiteral(""));
    EXPECT_EQ(find<Chip>(QStringLiteral("contextPill")), nullptr);
}

TEST_F(OverlayViewTest, CompactLayoutsAndTheirGlyphs)
{
    switches(true, false, false);
    session.setState(S::makeListening());
    auto* area = find(QStringLiteral("glyphArea"));
    ASSERT_NE(area, nullptr);
    // find returns a QWidget, so the comparison is in whole pixels.
    EXPECT_EQ(area->size(), QSize(18, 15));  // 18 x 14.4 rounded up
    EXPECT_NE(area->findChild<EqualizerBarsView*>(), nullptr);
    // The compact row carries the mode name and the hint as accessible name and description
    // instead of showing them.
    EXPECT_EQ(find(QStringLiteral("glyphRow"))->accessibleName(), QStringLiteral("Plain"));
    EXPECT_EQ(find(QStringLiteral("glyphRow"))->accessibleDescription(), QStringLiteral("shift to change mode"));
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setTranscription(QStringLiteral("some text"));
    // A completed compact card shows a waveform but no transcript and no action buttons.
    EXPECT_NE(view->findChild<WaveformView*>(), nullptr);
    EXPECT_EQ(find(QStringLiteral("transcriptionView")), nullptr);
    EXPECT_EQ(find(QStringLiteral("actionsView")), nullptr);

    switches(false, false, false);
    session.setState(S::makeTranscribing());
    auto* loader = view->findChild<LoaderView*>();
    ASSERT_NE(loader, nullptr);
    // In the empty card the loader's size hint is 11 x 8.
    EXPECT_EQ(loader->sizeHint(), QSize(11, 8));
    defaults->setString(QStringLiteral("overlayLoadingAnimation"), QStringLiteral("card"));
    // Switching the loading animation to "card" takes effect only after the rebuild, and then no
    // LoaderView is built because the card itself animates.
    view->rebuild();
    EXPECT_EQ(view->findChild<LoaderView*>(), nullptr);
    EXPECT_TRUE(view->inputs().loader == LoadingAnimation::card);
}

TEST_F(OverlayViewTest, CompletedOffersCopyAndDismiss)
{
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setTranscription(QStringLiteral("Copy me, please"));
    ASSERT_NE(find(QStringLiteral("transcriptionView")), nullptr);
    // Setting the clipboard first means the check below proves that the copy wrote it.
    QApplication::clipboard()->setText(QStringLiteral("old"));
    click(QStringLiteral("copyButton"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Copy me, please"));
    // The message is the one shown if the state changes.
    EXPECT_EQ(session.state().kind, S::completed) << "Copy leaves the card open";
    QSignalSpy dismissed(view.get(), &OverlayView::dismissed);
    click(QStringLiteral("dismissButton"));
    EXPECT_EQ(dismissed.count(), 1);
    // Dismiss cancels the session with the reason "overlay-dismiss", and the fake session then
    // returns to idle.
    EXPECT_EQ(session.cancelReasons, QStringList{"overlay-dismiss"});
    EXPECT_EQ(session.state().kind, S::idle);
}

TEST_F(OverlayViewTest, EmptyTranscriptionHidesTheBoxButNotTheButtons)
{
    session.setState(S::makeCompleted(QString()));
    // An empty transcription removes the box but keeps the actions, so the card can still be
    // dismissed.
    EXPECT_EQ(find(QStringLiteral("transcriptionView")), nullptr);
    EXPECT_NE(find(QStringLiteral("actionsView")), nullptr);
}

TEST_F(OverlayViewTest, LongTranscriptStaysWithinABoundedCard)
{
    session.setState(S::makeCompleted(QStringLiteral("t")));
    QString text;
    while (text.size() < 5000)
        text += QStringLiteral("word ");
    // left(5000) trims the last repeat so the text is exactly 5000 characters long.
    session.setTranscription(text.left(5000));
    auto* box = find<TranscriptBox>(QStringLiteral("transcriptionView"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().size(), 5000);
    // The box's height is capped at its maximum text height plus its padding on both sides, so the
    // text scrolls inside it.
    EXPECT_LE(box->height(), TranscriptBox::maximumTextHeight + 2 * TranscriptBox::padding);
    EXPECT_LT(view->reportedSize().height(), 400);
    // The width stays at 280 + 20 + 36, as for a short transcript.
    EXPECT_EQ(view->reportedSize().width(), 280 + 20 + 36);
    // One unbroken run of characters wraps too instead of widening the card.
    session.setTranscription(QString(3000, QLatin1Char('x')));
    EXPECT_EQ(view->reportedSize().width(), 280 + 20 + 36);
}

TEST_F(OverlayViewTest, ErrorsOfferSettingsOnlyForTheMicrophone)
{
    session.setState(S::makeError(QStringLiteral("Microphone access is off — open the desktop's sound settings")));
    // The error card's icon chip is 32 wide for the microphone, matching errorLook.
    auto* chip = view->findChild<IconChip*>();
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->property("symbol").toString(), QStringLiteral("mic.slash.fill"));
    EXPECT_EQ(chip->width(), 32);
    click(QStringLiteral("openSettingsButton"));
    // Opening settings asks for the microphone pane exactly once.
    EXPECT_EQ(panes->opened, QList<SettingsPane>{SettingsPane::microphone});
    EXPECT_EQ(session.state().kind, S::error) << "the card is left unchanged";
    session.setState(S::makeError(QStringLiteral("Model failed to load")));
    // A non-microphone error gets no settings button but keeps dismiss.
    EXPECT_EQ(find(QStringLiteral("openSettingsButton")), nullptr);
    EXPECT_NE(find(QStringLiteral("dismissButton")), nullptr);
}

// A desktop without a settings page for it gets no button that would open nothing.
TEST_F(OverlayViewTest, SettingsButtonsShowOnlyWhereTheDesktopHasThePage)
{
    // The fake settings report these panes as missing, so neither settings button is built.
    panes->missing = {SettingsPane::microphone, SettingsPane::sound};
    session.setState(S::makeError(QStringLiteral("Microphone access is off — open the desktop's sound settings")));
    EXPECT_EQ(find(QStringLiteral("openSettingsButton")), nullptr);
    EXPECT_NE(find(QStringLiteral("dismissButton")), nullptr);
    session.setState(S::makeIdle());
    session.setMicBlockedDeviceName(QStringLiteral("WH-1000XM4"));
    EXPECT_EQ(find(QStringLiteral("openSoundSettingsButton")), nullptr);
    ASSERT_NE(find(QStringLiteral("dictateAnywayButton")), nullptr);
    click(QStringLiteral("dictateAnywayButton"));
    // "Dictate anyway" still works without the sound button and opens no pane.
    EXPECT_TRUE(session.lowQualityMicOverridden());
    EXPECT_TRUE(panes->opened.isEmpty());
}

// The speech model's load failure names only its cause; the card says what to do about it.
TEST_F(OverlayViewTest, AModelLoadFailureSaysWhatToDo)
{
    // Only the load failure's cause is given, and the advice line points to the transcription
    // settings.
    session.setState(S::makeError(QStringLiteral("Failed to load model: Host huggingface.co not found")));
    auto* advice = find<TextLine>(QStringLiteral("errorAdvice"));
    ASSERT_NE(advice, nullptr);
    EXPECT_TRUE(advice->text().contains(QStringLiteral("Settings › Transcription"))) << advice->text().toStdString();
    session.setState(S::makeError(QStringLiteral("Microphone access is off — open the desktop's sound settings")));
    // A microphone error gets no such advice line.
    EXPECT_EQ(find(QStringLiteral("errorAdvice")), nullptr);
}

// The copy prompt's title says what happened to the text: no field took it, one had the focus and
// the paste did not reach it, or the user's clipboard could not be kept aside and was not pasted
// over (the field was fine; a Copy now replaces that clipboard, and the card says so).
TEST_F(OverlayViewTest, TheCopyPromptTitleSaysWhyTheTextIsOffered)
{
    using Reason = VoiceSession::CopyPrompt::Reason;
    using Shortfall = Pasteboard::Shortfall;
    // The shared explanation for the three clipboard shortfalls: the paste was skipped so that the
    // user's clipboard stays as it was.
    const char* const keptAside = "Kiv left your clipboard alone. Copy replaces it.";
    struct Case {
        Reason reason;
        const char* title;
        const char* explanation = "Couldn't insert here. Copy it to the clipboard instead?";
        // Cases that give only a reason and a title take the default explanation and no shortfall.
        Shortfall clipboard = Shortfall::none;
    };
    for (const Case& c : {Case{Reason::noTextField, "No text field focused"}, Case{Reason::notPasted, "Couldn't paste here"},
             Case{Reason::notCopied, "Couldn't copy", "The clipboard could not be reached. Try again?"},
             Case{Reason::notPasted, "Clipboard too large to keep aside", keptAside, Shortfall::tooLarge},
             Case{Reason::notPasted, "Clipboard too slow to read", keptAside, Shortfall::tooSlow},
             Case{Reason::notPasted, "Clipboard stopped answering", keptAside, Shortfall::ownerStalled}}) {
        SCOPED_TRACE(c.title);
        // Each prompt is set and cleared again at the end of its iteration, so the next case
        // builds a fresh card.
        session.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("pending words"), c.reason, c.clipboard});
        // Flushing deferred deletions drops the previous case's widgets before the lookups.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto* title = find<TextLine>(QStringLiteral("title"));
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->text(), QString::fromLatin1(c.title));
        auto* explanation = find<TextLine>(QStringLiteral("explanation"));
        ASSERT_NE(explanation, nullptr);
        EXPECT_EQ(explanation->text(), QString::fromLatin1(c.explanation));
        EXPECT_NE(find(QStringLiteral("copyButton")), nullptr);
        session.setCopyPrompt(std::nullopt);
    }
}

// A Copy that did not reach the clipboard leaves the card up with its text, saying so.
TEST_F(OverlayViewTest, ACopyThatFailedKeepsTheCardAndItsText)
{
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("the pending words")});
    // The fake session reports the copy as failed.
    session.copyFails = true;
    QSignalSpy dismissed(view.get(), &OverlayView::dismissed);
    click(QStringLiteral("copyButton"));
    // The copy was attempted once, but nothing closed: no dismissal and no cancel.
    EXPECT_EQ(session.copies, 1);
    EXPECT_EQ(dismissed.count(), 0);
    EXPECT_TRUE(session.cancelReasons.isEmpty());
    EXPECT_EQ(session.state().kind, S::completed);
    auto* title = find<TextLine>(QStringLiteral("title"));
    ASSERT_NE(title, nullptr);
    // The title changes to the failed-copy wording, and the pending text stays selectable in its
    // box.
    EXPECT_EQ(title->text(), QStringLiteral("Couldn't copy"));
    auto* pending = find<TranscriptBox>(QStringLiteral("pendingText"));
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->text(), QStringLiteral("the pending words"));

    session.copyFails = false;
    click(QStringLiteral("copyButton"));
    // copiedTexts holds both attempts, the failed one included.
    EXPECT_EQ(session.copiedTexts, (QStringList{"the pending words", "the pending words"}));
    EXPECT_EQ(dismissed.count(), 1);
    // A successful copy clears the prompt and dismisses the card.
    EXPECT_FALSE(session.copyPrompt());
}

// The clipboard answers a Copy when it can: the card stays up with its text until then, and closes
// once the text is on the clipboard.
TEST_F(OverlayViewTest, ACopyAnsweredLaterClosesTheCardOnlyThen)
{
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("the pending words")});
    // The fake session holds the copy's answer until copyAnswered is emitted.
    session.copyAnsweredLater = true;
    QSignalSpy dismissed(view.get(), &OverlayView::dismissed);
    click(QStringLiteral("copyButton"));
    EXPECT_EQ(session.copies, 1);
    EXPECT_EQ(dismissed.count(), 0) << "closed before the clipboard answered";
    // Until the answer comes, the card and its copy button stay.
    EXPECT_NE(find(QStringLiteral("copyButton")), nullptr);
    emit session.copyAnswered(true);
    // The dismissal may arrive through the event loop, so the test waits up to five seconds
    // instead of checking at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dismissed.count() == 1; }, 5000));
    EXPECT_FALSE(session.copyPrompt());
}

TEST_F(OverlayViewTest, DismissClearsTheFirstPendingItem)
{
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setTaskNotification(VoiceSession::TaskNotification{QStringLiteral("a"), QStringLiteral("b")});
    session.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("p")});
    // Dismiss removes one pending item at a time: first the task notification, leaving the copy
    // prompt.
    view->dismiss();
    EXPECT_FALSE(session.taskNotification());
    EXPECT_TRUE(session.copyPrompt());
    view->dismiss();
    EXPECT_FALSE(session.copyPrompt());
    // Clearing the prompt does not change the completed state.
    EXPECT_EQ(session.state().kind, S::completed) << "the coordinator keeps its completed state";
    session.setNotice(VoiceSession::Notice{QStringLiteral("n"), QStringLiteral("mic.slash")});
    view->dismiss();
    EXPECT_FALSE(session.notice());
    // Dismissing a notice resets the session once without cancelling it.
    EXPECT_EQ(session.resets, 1);
    EXPECT_TRUE(session.cancelReasons.isEmpty());
    session.setState(S::makeListening());
    view->dismiss();
    // Dismissing while listening cancels with the dismiss reason.
    EXPECT_EQ(session.cancelReasons, QStringList{"overlay-dismiss"});
}

TEST_F(OverlayViewTest, SpecialContents)
{
    session.setMicBlockedDeviceName(QStringLiteral("WH-1000XM4"));
    auto* explanation = find<TextLine>(QStringLiteral("explanation"));
    ASSERT_NE(explanation, nullptr);
    EXPECT_TRUE(explanation->text().startsWith(QStringLiteral("WH-1000XM4 is a Bluetooth mic (16 kHz)")));
    // The sound pane is opened, and the blocked device stays set.
    click(QStringLiteral("openSoundSettingsButton"));
    EXPECT_EQ(panes->opened, QList<SettingsPane>{SettingsPane::sound});
    EXPECT_TRUE(session.micBlockedDeviceName());
    QSignalSpy dismissed(view.get(), &OverlayView::dismissed);
    click(QStringLiteral("dictateAnywayButton"));
    EXPECT_TRUE(session.lowQualityMicOverridden());
    // "Dictate anyway" overrides the low-quality check, clears the blocked device, dismisses the
    // card and leaves the idle 1 x 1 report.
    EXPECT_FALSE(session.micBlockedDeviceName());
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_EQ(view->reportedSize(), QSize(1, 1));

    session.setTapHintShowing(true);
    auto* badge = view->findChild<KeyBadge*>();
    ASSERT_NE(badge, nullptr);
    // The tap hint's key badge shows "Right Ctrl".
    EXPECT_EQ(badge->label(), QStringLiteral("Right Ctrl"));
    session.setTapHintShowing(false);

    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setCopyPrompt(VoiceSession::CopyPrompt{QStringLiteral("the pending words")});
    auto* pending = find<TranscriptBox>(QStringLiteral("pendingText"));
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->text(), QStringLiteral("the pending words"));
    // The pending text can be selected with the mouse.
    EXPECT_TRUE(pending->editor()->textInteractionFlags() & Qt::TextSelectableByMouse);
    click(QStringLiteral("copyButton"));
    EXPECT_EQ(session.copiedTexts, QStringList{"the pending words"});
    // Once for "Dictate anyway" (idle, so nothing happened), once after Copy.
    EXPECT_EQ(session.cancelReasons, (QStringList{"overlay-dismiss", "overlay-dismiss"}));
    EXPECT_EQ(session.state().kind, S::idle);
}

// The cards that can be dismissed say "Press Esc" only where Escape reaches Kiv from the app in
// front: not through a desktop shortcut, nor where `kiv --toggle` stands in for the key.
TEST_F(OverlayViewTest, TheEscapeHintShowsOnlyWhereEscapeReachesKiv)
{
    // Overrides only the key-watch route, so each route can be tried against each card.
    struct RoutedKeys : FakeKeyEvents {
        KeyWatch watch = KeyWatch::whole;
        KeyWatch keyWatch() override { return watch; }
    };
    auto keys = std::make_shared<RoutedKeys>();
    // Installed for this test only, and destroyed when the test body ends.
    const TestSupport::ScopedShared<KeyEvents> sharedKeyEvents{keys};
    // Pairs each route with whether the Escape hint is expected: the hint shows for whole and
    // inputDevices, and is absent for shortcut and none.
    const std::pair<KeyWatch, bool> routes[] = {
        {KeyWatch::whole, true}, {KeyWatch::inputDevices, true}, {KeyWatch::shortcut, false}, {KeyWatch::none, false}};
    const std::pair<const char*, std::function<void(bool)>> cards[] = {
        {"micBlocked", [&](bool on) { session.setMicBlockedDeviceName(on ? std::optional(QStringLiteral("Pods")) : std::nullopt); }},
        {"copyPrompt", [&](bool on) {
             session.setCopyPrompt(on ? std::optional(VoiceSession::CopyPrompt{QStringLiteral("pending")}) : std::nullopt);
         }},
        {"taskNotification", [&](bool on) {
             session.setTaskNotification(on ? std::optional(VoiceSession::TaskNotification{QStringLiteral("Done"),
                                                  QStringLiteral("All set")})
                                            : std::nullopt);
         }},
    };
    // Each route is tried with every dismissable card, so a hint missing from any card is reported
    // together with its route.
    for (const auto& [watch, hint] : routes) {
        keys->watch = watch;
        for (const auto& [name, show] : cards) {
            SCOPED_TRACE(std::string(name) + " on route " + std::to_string(int(watch)));
            show(true);
            // The hint depends on the key route, so the view is rebuilt after the route changes.
            view->rebuild();
            EXPECT_EQ(find(QStringLiteral("escapeHint")) != nullptr, hint);
            show(false);
        }
    }
    // The view is destroyed here, before sharedKeyEvents goes out of scope, so it never outlives
    // the installed fake key events.
    view.reset();
}

TEST_F(OverlayViewTest, NoticeGlyphsInEachLayout)
{
    session.setNotice(VoiceSession::Notice{QStringLiteral("Didn't catch that"), QStringLiteral("mic.slash")});
    auto* text = find<TextLine>(QStringLiteral("noticeText"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QStringLiteral("Didn't catch that"));
    // A floating notice carries an auto-dismiss bar, and the surface opacity is dimmed to 0.25 as
    // surfaceGroupOpacity gives.
    EXPECT_NE(view->findChild<AutoDismissBar*>(), nullptr);
    EXPECT_EQ(view->surfaceOpacity(), 0.25);
    switches(true, false, false);
    EXPECT_EQ(find(QStringLiteral("noticeText")), nullptr) << "a compact card shows no notice text";
    ASSERT_NE(find(QStringLiteral("noticeGlyph")), nullptr);
    // The compact card draws the notice glyph as a 12.6 x 2 line.
    EXPECT_EQ(find(QStringLiteral("noticeGlyph"))->property("line").toSizeF(), QSizeF(12.6, 2));
    switches(false, false, false);
    // The empty card uses the 8 x 1.5 line inside a 12 x 9 widget.
    EXPECT_EQ(find(QStringLiteral("noticeGlyph"))->property("line").toSizeF(), QSizeF(8, 1.5));
    EXPECT_EQ(find(QStringLiteral("noticeGlyph"))->size(), QSize(12, 9));
}

TEST_F(OverlayViewTest, LearnedWordChipOpensThePopover)
{
    QTemporaryDir storeDir;
    LocalVocabularyStore store(storeDir.path());
    // The store holds one entry with a heard word, so the popover lists one row.
    store.savePreferred(QStringLiteral("Kubernetes"), QStringLiteral("cooper netties"));
    view->setVocabularyStore(&store);
    session.setState(S::makeCompleted(QStringLiteral("t")));
    session.setLastLearnedWord(QStringLiteral("Kubernetes"));
    auto* chip = find<QAbstractButton>(QStringLiteral("learnedWordIndicator"));
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->text(), QStringLiteral("Learned: \"Kubernetes\""));
    // The first click opens the popover, and the second click on the same chip closes it.
    chip->click();
    ASSERT_NE(view->popover(), nullptr);
    EXPECT_TRUE(view->popover()->isVisible());
    EXPECT_EQ(view->popover()->entries().size(), 1);
    chip->click();
    EXPECT_FALSE(view->popover()->isVisible());
}

TEST_F(OverlayViewTest, RimsAndLevelFollowTheSession)
{
    switches(false, false, false);
    session.setState(S::makeListening());
    session.setAudioLevel(1.0f / 28.0f);
    // The microphone level goes through a curve. For this input the test expects 0.5 raised to the
    // power 1.3.
    EXPECT_NEAR(view->listeningLevel(), std::pow(0.5, 1.3), 1e-6);
    session.setPreviewAudioLevel(1.0f);
    EXPECT_DOUBLE_EQ(view->listeningLevel(), 1.0) << "a preview level drives the rim instead of the microphone";
    // inputs() reflects the switches written by switches(), here all off.
    EXPECT_TRUE(view->inputs().components == (OverlayComponents{false, false, false}));
}

TEST_F(OverlayViewTest, ChasingRimTicksOnlyWhileShownAndMoving)
{
    switches(false, false, false);
    // The card loader, without reduced motion, is the case that needs the frame timer.
    defaults->setString(QStringLiteral("overlayLoadingAnimation"), QStringLiteral("card"));
    view->setReduceMotion(false);
    session.setState(S::makeTranscribing());
    // The timer stays off until the view is shown, even though the state already asks for the rim.
    EXPECT_FALSE(view->isFrameTimerActive()) << "not shown yet";
    view->show();
    EXPECT_TRUE(view->isFrameTimerActive());
    view->setReduceMotion(true);
    // Turning reduced motion on stops the timer at once, and hiding the view stops it too.
    EXPECT_FALSE(view->isFrameTimerActive());
    view->setReduceMotion(false);
    view->hide();
    EXPECT_FALSE(view->isFrameTimerActive());
}

TEST_F(OverlayViewTest, LoadersTickOnlyWhileShownAndNeverWithReducedMotion)
{
    // The arguments are kind, colour, size and reduced motion. The first loader moves and ticks
    // only while shown.
    LoaderView moving(LoadingAnimation::pulse, Qt::red, 15, false);
    EXPECT_FALSE(moving.isTicking());
    moving.show();
    EXPECT_TRUE(moving.isTicking());
    moving.hide();
    EXPECT_FALSE(moving.isTicking());
    // With reduced motion, the loader never ticks, even while shown.
    LoaderView still(LoadingAnimation::pulse, Qt::red, 15, true);
    still.show();
    EXPECT_FALSE(still.isTicking());
}

TEST_F(OverlayViewTest, AccentFilledCardDrawsTheGradientOnlyInTheDark)
{
    session.setState(S::makeListening());
    view->setReduceMotion(true);
    // Renders the whole view with its background and samples a point 4 in from the card's left
    // edge at mid height.
    auto pixelAtCardCentre = [&] {
        QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        view->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        const QPointF p = view->cardRect().topLeft() + QPointF(4, view->cardRect().height() / 2);
        return image.pixelColor(p.toPoint());
    };
    const QColor light = pixelAtCardCentre();
    // In light mode, listening draws the plain surface colour, not the gradient.
    EXPECT_NEAR(light.redF(), 0.984, 0.01);
    EXPECT_NEAR(light.blueF(), 0.965, 0.01);
    view->setDark(true);
    const QColor dark = pixelAtCardCentre();
    // The Kiv gradient starts at (0.965, 0.475, 0.557) in the dark, deepened for its white texts.
    const double kept = 1 - OverlayRules::accentFillShade(Theme::theme(ThemeID::kiv), true);
    EXPECT_LT(kept, 1.0);
    EXPECT_NEAR(dark.redF(), 0.965 * kept, 0.03);
    EXPECT_NEAR(dark.greenF(), 0.475 * kept, 0.03);
    session.setState(S::makeCompleted(QStringLiteral("t")));
    const QColor surface = pixelAtCardCentre();
    // Once completed, the card is no longer active and shows the dark surface.
    EXPECT_NEAR(surface.redF(), 0.190, 0.01) << "not active: the plain dark surface";
}

TEST_F(OverlayViewTest, PopoverListsForgetsAndFallsBackToTheEmptyText)
{
    QTemporaryDir storeDir;
    LocalVocabularyStore store(storeDir.path());
    store.savePreferred(QStringLiteral("Priya"), QStringLiteral("pria"));
    store.savePreferred(QStringLiteral("Kubernetes"), QStringLiteral("cooper netties"));
    LearnedVocabPopover popover(Theme::theme(ThemeID::kiv), false, &store);
    // The popover is 300 wide regardless of how many entries it holds.
    EXPECT_EQ(popover.width(), 300);
    EXPECT_EQ(popover.findChildren<QWidget*>(QStringLiteral("row")).size(), 2);
    // Separators go only between rows, so two rows have one.
    EXPECT_EQ(popover.findChildren<QWidget*>(QStringLiteral("separator")).size(), 1);
    // Each row reads what was heard, then the preferred spelling.
    QStringList lines;
    for (QWidget* line : popover.findChildren<QWidget*>(QStringLiteral("correction")))
        lines << line->accessibleName();
    // Each correction's accessible name reads the heard word, an arrow, then the preferred
    // spelling.
    EXPECT_EQ(lines, (QStringList{QStringLiteral("cooper netties → Kubernetes"), QStringLiteral("pria → Priya")}));
    popover.forget(popover.entries().first().id);
    // Forgetting rebuilds the rows, so deferred deletions are flushed before counting.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(store.entries().size(), 1);
    // With one row left, there is no separator.
    EXPECT_EQ(popover.findChildren<QWidget*>(QStringLiteral("separator")).size(), 0);
    popover.forget(popover.entries().first().id);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Forgetting the last entry replaces the list with the empty text.
    auto* empty = popover.findChild<TextLine*>(QStringLiteral("emptyText"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), QStringLiteral("Kiv learns words as you correct transcriptions."));

    for (int i = 0; i < 30; ++i)
        store.savePreferred(QStringLiteral("Word%1").arg(i), QStringLiteral("w%1").arg(i));
    // reload picks up the 30 new entries written straight to the store.
    popover.reload();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_NE(popover.list(), nullptr);
    // The list's height stops at maximumListHeight, so it scrolls instead of growing the popover.
    EXPECT_EQ(popover.list()->height(), LearnedVocabPopover::maximumListHeight);
    EXPECT_EQ(popover.width(), 300);
}

}  // namespace
