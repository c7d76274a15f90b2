#include "app/DisplayOnlySession.h"
#include "core/UserDefaults.h"
#include "FakeMainQueue.h"
#include "TestSupport.h"
#include "ui/overlay/OverlayView.h"
#include "ui/theme/LoaderViews.h"
#include "ui/theme/LoadingAnimation.h"
#include "ui/theme/PreviewFrameClock.h"
#include "ui/settings/SettingsControls.h"

#include <QCursor>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

const Theme kiv = Theme::theme(ThemeID::kiv);

bool near(const QColor& a, const QColor& b, int tolerance = 2)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

// The widget drawn alone on a transparent image, so that its own opacity shows in the alpha.
QImage renderAlone(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    widget.render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST(BrandToggleStyle, TrackKnobAndOpacityRules)
{
    for (const bool dark : {false, true}) {
        EXPECT_TRUE(near(BrandToggleStyle::trackColor(kiv, dark, 1), kiv.accent.resolve(dark)));
        EXPECT_TRUE(near(BrandToggleStyle::trackColor(kiv, dark, 0), kiv.textSecondary.resolve(dark, 0.28)));
        // Half-way through a slide the colour lies between the two ends.
        const QColor half = BrandToggleStyle::trackColor(kiv, dark, 0.5);
        EXPECT_FALSE(near(half, kiv.accent.resolve(dark), 8));
        EXPECT_FALSE(near(half, kiv.textSecondary.resolve(dark, 0.28), 8));
    }
    const QRectF track(10, 5, 38, 22);
    // An 18-point disc 2 inside a 22-point frame, at the leading end when off, trailing when on.
    EXPECT_EQ(BrandToggleStyle::knobRect(track, 0), QRectF(12, 7, 18, 18));
    EXPECT_EQ(BrandToggleStyle::knobRect(track, 1), QRectF(28, 7, 18, 18));
    EXPECT_EQ(BrandToggleStyle::knobRect(track, 0.5), QRectF(20, 7, 18, 18));
    EXPECT_DOUBLE_EQ(BrandToggleStyle::opacity(true), 1.0);
    EXPECT_DOUBLE_EQ(BrandToggleStyle::opacity(false), 0.45);
}

TEST(BrandToggle, OnlyTheSwitchTakesClicksAndItSlides)
{
    BrandToggleRow row(QStringLiteral("Sound bars"), kiv, false);
    row.resize(320, 30);
    row.show();
    QSignalSpy toggled(row.toggle(), &QAbstractButton::toggled);

    QTest::mouseClick(row.label(), Qt::LeftButton);
    EXPECT_FALSE(row.isChecked());
    // The corner of the switch's box lies outside the capsule.
    QTest::mouseClick(row.toggle(), Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_FALSE(row.isChecked());
    QTest::mouseClick(row.toggle(), Qt::LeftButton, {}, row.toggle()->rect().center());
    EXPECT_TRUE(row.isChecked());
    EXPECT_EQ(toggled.count(), 1);
    // The knob starts from where it was and slides.
    EXPECT_TRUE(row.toggle()->isSliding());
    EXPECT_LT(row.toggle()->onProgress(), 1.0);

    // From code it slides just the same.
    BrandToggle fromCode(kiv, true);
    fromCode.setChecked(true);
    EXPECT_TRUE(fromCode.isSliding());
    EXPECT_LT(fromCode.onProgress(), 1.0);
    // A value shown when the row is made is placed at once.
    BrandToggleRow shown(QStringLiteral("Context"), kiv, true);
    QSignalSpy shownToggled(shown.toggle(), &QAbstractButton::toggled);
    shown.setInitialChecked(true);
    EXPECT_TRUE(shown.isChecked());
    EXPECT_FALSE(shown.toggle()->isSliding());
    EXPECT_DOUBLE_EQ(shown.toggle()->onProgress(), 1.0);
    EXPECT_EQ(shownToggled.count(), 0);
    // A quiet change emits nothing but still slides.
    shown.toggle()->setCheckedQuietly(false);
    EXPECT_FALSE(shown.isChecked());
    EXPECT_TRUE(shown.toggle()->isSliding());
    EXPECT_EQ(shownToggled.count(), 0);
}

TEST(BrandToggle, DisabledIsDimmedAndIgnoresClicksUntilEnabled)
{
    for (const bool on : {false, true}) {
        BrandToggle toggle(kiv, false);
        toggle.resize(toggle.sizeHint());
        toggle.show();
        toggle.setChecked(on);
        toggle.jumpTo(on);
        const QImage full = renderAlone(toggle);

        toggle.setEnabled(false);
        QTest::mouseClick(&toggle, Qt::LeftButton, {}, toggle.rect().center());
        EXPECT_EQ(toggle.isChecked(), on);
        // The whole switch at 45 %: every pixel keeps its colour at 0.45 of its coverage.
        const QImage dimmed = renderAlone(toggle);
        int checked = 0;
        for (int y = 0; y < full.height(); ++y)
            for (int x = 0; x < full.width(); ++x) {
                const int a = qAlpha(full.pixel(x, y));
                ASSERT_NEAR(qAlpha(dimmed.pixel(x, y)), a * 0.45, 2) << x << "," << y;
                checked += a > 200;
            }
        EXPECT_GT(checked, 100);

        toggle.setEnabled(true);
        EXPECT_EQ(toggle.isChecked(), on);
        EXPECT_EQ(renderAlone(toggle), full);
        QTest::mouseClick(&toggle, Qt::LeftButton, {}, toggle.rect().center());
        EXPECT_EQ(toggle.isChecked(), !on);
    }
}

TEST(ThemeSwatch, SelectedAndOtherLooks)
{
    for (const Theme& theme : {Theme::theme(ThemeID::kiv), Theme::theme(ThemeID::graphite)}) {
        for (const bool dark : {false, true}) {
            const ThemeSwatchLook on = ThemeSwatch::look(theme, true, dark);
            EXPECT_TRUE(on.checkmark);
            EXPECT_DOUBLE_EQ(on.ringWidth, 2.5);
            EXPECT_EQ(on.ring, theme.accent.resolve(dark));
            EXPECT_EQ(on.name, theme.textPrimary.resolve(dark));
            EXPECT_EQ(on.inner, theme.accent.resolve(dark));
            EXPECT_EQ(on.outer, theme.accentSoft.resolve(dark));

            const ThemeSwatchLook off = ThemeSwatch::look(theme, false, dark);
            EXPECT_FALSE(off.checkmark);
            EXPECT_DOUBLE_EQ(off.ringWidth, 1.0);
            EXPECT_EQ(off.ring, theme.textSecondary.resolve(dark, 0.25));
            EXPECT_EQ(off.name, theme.textSecondary.resolve(dark));
        }
    }
}

TEST(ThemeSwatch, ClickRunsTheActionAndTheBadgeShowsTheCheckmark)
{
    const Theme ocean = Theme::theme(ThemeID::ocean);
    int runs = 0;
    ThemeSwatch selected(ocean, true, false, [&runs] { ++runs; });
    ThemeSwatch other(ocean, false, false, {});
    EXPECT_EQ(selected.toolTip(), ocean.name);
    selected.resize(selected.sizeHint());
    other.resize(other.sizeHint());
    QTest::mouseClick(&selected, Qt::LeftButton);
    EXPECT_EQ(runs, 1);
    QTest::mouseClick(&other, Qt::LeftButton);  // no action: nothing happens

    // The badge centre: the white checkmark on the selected one, the accent disc on the other.
    const QPoint centre(selected.width() / 2, qRound(ThemeSwatch::badgeSize / 2));
    const QImage withMark = renderAlone(selected);
    const QImage plain = renderAlone(other);
    int white = 0;
    for (int dx = -5; dx <= 5; ++dx)
        for (int dy = -5; dy <= 5; ++dy)
            white += near(QColor::fromRgba(withMark.pixel(centre + QPoint(dx, dy))), Qt::white, 30);
    EXPECT_GT(white, 5);
    EXPECT_TRUE(near(QColor::fromRgba(plain.pixel(centre)), ocean.accent.resolve(false), 3));
}

class OverlayPreviewCardTest : public ::testing::Test {
protected:
    void SetUp() override { TestSupport::resetDefaults(); }
    void TearDown() override { TestSupport::resetDefaults(); }
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("d.json"))};
    FakeMainQueue queue;
};

TEST_F(OverlayPreviewCardTest, OffShowsOnlyTheDashedPlaceholder)
{
    OverlayPreviewCard preview(false, true, kiv, false, defaults, queue);
    preview.resize(500, 200);
    preview.show();
    EXPECT_EQ(preview.height(), 96);
    EXPECT_EQ(preview.card(), nullptr);
    ASSERT_NE(preview.offPreview(), nullptr);
    EXPECT_EQ(preview.offPreview()->text(), "No overlay while dictating");
    EXPECT_EQ(preview.offPreview()->width(), 220);
    EXPECT_TRUE(preview.findChildren<OverlayView*>().isEmpty());
    // Centred in the area.
    const QRect off = preview.offPreview()->geometry();
    EXPECT_NEAR(off.center().x(), preview.width() / 2, 1);
    EXPECT_LE(off.height(), 96 - 16);
}

TEST_F(OverlayPreviewCardTest, ListeningAndProcessingSessions)
{
    UserDefaults::standard().setString(QStringLiteral("defaultDictationMode"), QStringLiteral("casual"));
    OverlayPreviewCard listening(true, false, kiv, true, defaults, queue);
    ASSERT_NE(listening.card(), nullptr);
    EXPECT_EQ(listening.card()->session(), listening.coordinator());
    EXPECT_EQ(listening.coordinator()->state(), VoiceSession::State::makeListening());
    EXPECT_EQ(listening.coordinator()->selectedMode().displayName(), "Formal");
    EXPECT_EQ(listening.coordinator()->modeTag(), QStringLiteral("Email"));
    EXPECT_EQ(listening.coordinator()->appName(), QStringLiteral("Mail"));
    EXPECT_TRUE(listening.card()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(listening.card()->isDark());

    defaults.setBool(QStringLiteral("overlayShowsMode"), false);
    OverlayPreviewCard processing(true, true, kiv, false, defaults, queue);
    ASSERT_NE(processing.card(), nullptr);
    DisplayOnlySession* t = processing.transcribingCoordinator();
    EXPECT_EQ(processing.card()->session(), t);
    EXPECT_EQ(t->state(), VoiceSession::State::makeTranscribing());
    EXPECT_EQ(t->modeTag(), QStringLiteral("Email"));
    EXPECT_EQ(t->appName(), QStringLiteral("Mail"));
    // A new session starts in the user's own default mode.
    EXPECT_EQ(t->selectedMode().displayName(), "Casual");
    // The card reads the switches from the store it was given.
    EXPECT_FALSE(processing.card()->inputs().components.showsMode);
    EXPECT_TRUE(processing.card()->inputs().components.showsIndicator);

    // Turning the card off and on keeps the same sessions.
    DisplayOnlySession* before = processing.coordinator();
    processing.setCardEnabled(false);
    EXPECT_EQ(processing.card(), nullptr);
    EXPECT_NE(processing.offPreview(), nullptr);
    processing.setCardEnabled(true);
    EXPECT_EQ(processing.coordinator(), before);
    EXPECT_EQ(processing.card()->session(), t);
}

// Two previews stay on screen as long as the page or Settings is open: their loaders repaint on
// the shared preview tick, the card's own on a timer at the display's rate.
TEST_F(OverlayPreviewCardTest, LoadersMoveAtThePreviewRate)
{
    const int previewRate = LoaderRules::frameInterval(true);
    const int cardRate = LoaderRules::frameInterval(false);
    EXPECT_GE(previewRate, 2 * cardRate);
    EXPECT_LE(previewRate, 40) << "still at least 25 frames a second";
    for (LoadingAnimation animation : LoadingAnimations::allCases()) {
        SCOPED_TRACE(LoadingAnimations::rawValue(animation).toStdString());
        defaults.setString(QStringLiteral("overlayLoadingAnimation"), LoadingAnimations::rawValue(animation));
        OverlayPreviewCard preview(true, true, kiv, false, defaults, queue);
        preview.show();
        ASSERT_NE(preview.card(), nullptr);
        OverlayView card(preview.transcribingCoordinator());
        card.setDefaults(&defaults);
        card.show();
        EXPECT_TRUE(preview.card()->followsPreviewClock());
        EXPECT_FALSE(preview.card()->isFrameTimerActive()) << "no timer of its own";
        EXPECT_TRUE(PreviewFrameClock::shared().isRunning());
        EXPECT_EQ(PreviewFrameClock::shared().interval(), previewRate);
        EXPECT_FALSE(card.followsPreviewClock());
        if (animation == LoadingAnimation::card) {
            EXPECT_TRUE(card.isFrameTimerActive());
            EXPECT_EQ(card.frameInterval(), cardRate);
            continue;
        }
        // The loader in view; replaced content waits hidden for its deletion.
        const auto shownLoader = [](const QWidget& parent) -> LoaderView* {
            for (LoaderView* loader : parent.findChildren<LoaderView*>())
                if (loader->isVisible())
                    return loader;
            return nullptr;
        };
        LoaderView* loader = shownLoader(*preview.card());
        ASSERT_NE(loader, nullptr);
        EXPECT_FALSE(loader->isTicking()) << "drawn on the preview tick";
        LoaderView* cardLoader = shownLoader(card);
        ASSERT_NE(cardLoader, nullptr);
        EXPECT_TRUE(cardLoader->isTicking());
        EXPECT_EQ(cardLoader->frameInterval(), cardRate);
    }
}

// Side by side in one window, the listening and the processing previews draw once a preview
// frame at most, however often the bars and rim ease: each drawing of the window costs a whole
// buffer on Wayland. Counted against the frames the preview clock ticks, not the time.
TEST_F(OverlayPreviewCardTest, PreviewsSideBySideDrawAtMostOnceAFrame)
{
    defaults.setString(QStringLiteral("overlayLoadingAnimation"), LoadingAnimations::rawValue(LoadingAnimation::dots));
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* listening = new OverlayPreviewCard(true, false, kiv, false, defaults, queue);
    auto* processing = new OverlayPreviewCard(true, true, kiv, false, defaults, queue);
    row->addWidget(listening);
    row->addWidget(processing);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_NE(listening->card(), nullptr);
    ASSERT_NE(processing->card(), nullptr);
    LoaderView* loader = nullptr;
    for (LoaderView* candidate : processing->card()->findChildren<LoaderView*>())
        if (candidate->isVisible())
            loader = candidate;
    ASSERT_NE(loader, nullptr);

    struct PaintCounter : QObject {
        QHash<QObject*, int> paints;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::Paint)
                ++paints[watched];
            return false;
        }
    } counter;
    const QList<QPair<QObject*, const char*>> drawn{
        {listening->card(), "listening card"}, {processing->card(), "processing card"}, {loader, "its loader"}};
    int frames = 0;
    bool high = false;
    QObject follower;
    PreviewFrameClock::shared().follow(&follower, true, [&] {
        if (++frames == 1) {
            for (const auto& [w, name] : drawn)
                w->installEventFilter(&counter);
        }
        // A new level every frame keeps the listening card's rim and bars easing throughout.
        high = !high;
        listening->coordinator()->setPreviewAudioLevel(high ? OverlayPreviewCard::levelMax : OverlayPreviewCard::levelMin);
    });
    const int span = 20;
    ASSERT_TRUE(QTest::qWaitFor([&] { return frames > span; }, 20000));
    PreviewFrameClock::shared().follow(&follower, false);
    for (const auto& [w, name] : drawn) {
        SCOPED_TRACE(name);
        // The frame that starts the count may be drawn after it.
        EXPECT_LE(counter.paints.value(w), frames);
        EXPECT_GE(counter.paints.value(w), span / 2) << "still moving";
    }
}

TEST_F(OverlayPreviewCardTest, LevelLoopRunsWhileShownAndDrivesOnlyTheListeningSession)
{
    auto* preview = new OverlayPreviewCard(false, false, kiv, false, defaults, queue);
    QList<float> draws{0.01f, 0.05f, 0.08f};
    int next = 0;
    preview->setLevelSource([&] { return draws[next++ % draws.size()]; });
    EXPECT_FALSE(preview->isLevelLoopRunning());
    queue.advance(1);
    EXPECT_EQ(preview->coordinator()->previewAudioLevel(), std::nullopt);

    preview->show();
    EXPECT_TRUE(preview->isLevelLoopRunning());
    queue.runPending();
    // Runs even with the card switched off.
    EXPECT_EQ(preview->coordinator()->previewAudioLevel(), 0.01f);
    queue.advance(0.17);
    EXPECT_EQ(preview->coordinator()->previewAudioLevel(), 0.01f);
    queue.advance(0.01);
    EXPECT_EQ(preview->coordinator()->previewAudioLevel(), 0.05f);
    queue.advance(0.18);
    EXPECT_EQ(preview->coordinator()->previewAudioLevel(), 0.08f);
    EXPECT_EQ(preview->transcribingCoordinator()->previewAudioLevel(), std::nullopt);

    preview->hide();
    EXPECT_FALSE(preview->isLevelLoopRunning());
    EXPECT_EQ(queue.pendingCount(), 0u);
    queue.advance(1);
    EXPECT_EQ(next, 3);

    // Gone mid-wait: the loop's pending step is dropped with it.
    preview->show();
    EXPECT_EQ(queue.pendingCount(), 1u);
    delete preview;
    EXPECT_EQ(queue.pendingCount(), 0u);
    queue.advance(1);
}

// A preview plays for a few seconds each time it is looked at (shown, or the pointer comes over it),
// then rests on a still frame: no level loop, no clock, nothing waiting on the queue, however long
// the page stays open. Counted on the queue's clock, not in time.
TEST_F(OverlayPreviewCardTest, PlaysWhenLookedAtThenRestsUntilTheNextLook)
{
    defaults.setString(QStringLiteral("overlayLoadingAnimation"), LoadingAnimations::rawValue(LoadingAnimation::dots));
    for (const bool transcribing : {false, true}) {
        SCOPED_TRACE(transcribing ? "processing" : "listening");
        OverlayPreviewCard preview(true, transcribing, kiv, false, defaults, queue);
        preview.resize(400, OverlayPreviewCard::previewHeight);
        // The pointer is elsewhere: only the test's own look is one.
        preview.move(0, 0);
        QCursor::setPos(QPoint(1000, 800));
        const auto moving = [&] {
            return preview.isMoving() && preview.isLevelLoopRunning() && preview.card()->followsPreviewClock()
                && PreviewFrameClock::shared().isRunning();
        };
        const auto resting = [&] {
            return !preview.isMoving() && !preview.card()->followsPreviewClock() && preview.card()->isPreviewResting()
                && !PreviewFrameClock::shared().isRunning() && queue.pendingCount() == 0;
        };
        const auto restAfterAPlay = [&] {
            queue.advance(OverlayPreviewCard::playSeconds - 0.5);
            EXPECT_TRUE(moving());
            queue.advance(0.5);
            EXPECT_FALSE(preview.isLevelLoopRunning()) << "no new level after the play";
            queue.advance(OverlayPreviewCard::settleSeconds);
            EXPECT_TRUE(resting());
        };
        preview.show();
        EXPECT_TRUE(moving());
        restAfterAPlay();
        const std::optional<float> level = preview.coordinator()->previewAudioLevel();
        queue.advance(600);
        EXPECT_EQ(preview.coordinator()->previewAudioLevel(), level);
        EXPECT_TRUE(resting());
        // At rest the card is still drawn whole: most of it is its surface.
        const QImage still = preview.card()->grab().toImage();
        const QRect card = QRectF(preview.card()->cardRect().topLeft() * still.devicePixelRatio(),
            preview.card()->cardRect().size() * still.devicePixelRatio()).toRect();
        ASSERT_FALSE(card.isEmpty());
        int surface = 0;
        for (int y = card.top(); y <= card.bottom(); ++y)
            for (int x = card.left(); x <= card.right(); ++x)
                surface += near(still.pixelColor(x, y), kiv.cardSurface().resolve(false), 12);
        EXPECT_GT(surface, card.width() * card.height() / 2);

        // Turned off and on at rest, the new card rests too.
        preview.setCardEnabled(false);
        preview.setCardEnabled(true);
        QCoreApplication::processEvents();  // the new card is shown on the next turn
        ASSERT_NE(preview.card(), nullptr);
        ASSERT_TRUE(preview.card()->isVisible());
        EXPECT_TRUE(resting());

        // The pointer comes over it: it plays again, and rests again.
        QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
        QCoreApplication::sendEvent(&preview, &enter);
        EXPECT_TRUE(moving());
        restAfterAPlay();

        // Shown again (its page came back): it plays again.
        preview.hide();
        EXPECT_TRUE(resting());
        preview.show();
        EXPECT_TRUE(moving());
        // Hidden mid-play, nothing is left running.
        queue.advance(1);
        preview.hide();
        EXPECT_TRUE(resting());
    }
}

TEST_F(OverlayPreviewCardTest, ListeningCardFollowsThePreviewLevel)
{
    OverlayPreviewCard preview(true, false, kiv, false, defaults, queue);
    preview.setLevelSource([] { return 0.08f; });
    preview.show();
    const double before = preview.card()->listeningLevel();
    queue.runPending();
    EXPECT_GT(preview.card()->listeningLevel(), before);
}

TEST(OverlayPreviewCard, RandomLevelStaysInItsRange)
{
    float low = 1, high = 0;
    for (int i = 0; i < 5000; ++i) {
        const float level = OverlayPreviewCard::randomLevel();
        ASSERT_GE(level, OverlayPreviewCard::levelMin);
        ASSERT_LE(level, OverlayPreviewCard::levelMax);
        low = std::min(low, level);
        high = std::max(high, level);
    }
    // Spread over the range, not stuck at one value.
    EXPECT_LT(low, 0.01f);
    EXPECT_GT(high, 0.07f);
}

}  // namespace
