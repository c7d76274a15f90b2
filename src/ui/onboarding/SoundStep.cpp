/*
 * Builds the onboarding sound page: one SoundRow per soundRows entry, in that order, each a
 * clickable card with a radio mark, a title, a description and, except for "none", a speaker
 * glyph. Clicking a row stores the theme's raw value under the soundTheme key, points the sound
 * service at the selected theme and plays the completion cue as a preview. The click then calls
 * sync. sync reads the stored value back and marks the row whose raw value equals it, so the marks
 * follow storage rather than the click. makeSoundStep syncs once before handing the page out.
 */
#include "ui/onboarding/SoundStep.h"

#include "core/UserDefaults.h"
#include "system/SoundService.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/onboarding/OnboardingViewParts.h"
#include "ui/onboarding/OnboardingViewSteps.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/KeyboardFocus.h"
#include "ui/theme/Painting.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

QList<SoundRowInfo> soundRows()
{
    return {
        {SoundTheme::bubble, QStringLiteral("Bubble"), QStringLiteral("Kiv's signature soft pops.")},
        {SoundTheme::beep, QStringLiteral("Beep"), QStringLiteral("Clean, gentle tones.")},
        {SoundTheme::warm, QStringLiteral("Warm"), QStringLiteral("Soft, deep and rounded.")},
        {SoundTheme::none, QStringLiteral("None"), QStringLiteral("No feedback sounds.")},
    };
}

namespace {

// Both storedSoundTheme and choose use this one key, so reads and writes agree.
const QString soundThemeKey = QStringLiteral("soundTheme");

// The stored choice as it is; an absent key is "bubble", an unknown text selects no row.
QString storedSoundTheme()
{
    const auto stored = UserDefaults::standard().stringForKey(soundThemeKey);
    return stored.value_or(QStringLiteral("bubble"));
}

class SoundRow : public QAbstractButton {
public:
    SoundRow(const Theme& theme, bool dark, const SoundRowInfo& info)
        : m_theme(theme)
        , m_dark(dark)
        , m_raw(info.theme.rawValue())
    {
        setObjectName(QStringLiteral("soundRow"));
        // The raw value and, in setSelected, the selection are also exposed as dynamic properties,
        // readable through QObject::property.
        setProperty("rawValue", m_raw);
        setText(info.title);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(info.title);
        KeyboardFocus::makeTabbable(this);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(12);
        // Kept so setSelected can swap the mark between the empty and filled circle and recolour
        // it.
        m_mark = new SymbolGlyph(QStringLiteral("circle"), 18, OnboardingParts::secondary(theme, dark), QSize(20, 20));
        row->addWidget(m_mark);
        auto* text = new QVBoxLayout;
        text->setSpacing(2);
        text->addWidget(OnboardingParts::label(info.title, BrandFont::text(13, QFont::Medium), theme.textPrimary.resolve(dark)));
        text->addWidget(OnboardingParts::label(info.description, BrandFont::caption(), OnboardingParts::secondary(theme, dark)));
        // The stretch gives the text column the spare width, which pushes the speaker glyph to the
        // right edge.
        row->addLayout(text, 1);
        if (info.theme != SoundTheme::none)
            row->addWidget(new SymbolGlyph(QStringLiteral("speaker.wave.2.fill"), 16, OnboardingParts::secondary(theme, dark),
                                           QSize(18, 18)));
    }

    QString rawValue() const { return m_raw; }
    bool isSelected() const { return m_selected; }

    void setSelected(bool selected)
    {
        m_selected = selected;
        setProperty("selected", selected);
        m_mark->setSymbol(selected ? QStringLiteral("largecircle.fill.circle") : QStringLiteral("circle"),
                          selected ? m_theme.accent.resolve(m_dark) : OnboardingParts::secondary(m_theme, m_dark));
        update();
    }

    // The row's size comes from its layout: 12-point margins around the glyphs and the two text
    // lines.
    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect());
        // Selected rows get the soft accent fill and the accent border; others get the muted
        // surface and the plain border.
        const QColor fill = m_selected ? m_theme.accentSoft.resolve(m_dark, 0.4) : m_theme.surfaceMuted().resolve(m_dark);
        const QColor border = m_selected ? m_theme.accent.resolve(m_dark) : m_theme.border().resolve(m_dark);
        p.fillPath(Painting::continuousRoundedRect(r, 10), fill);
        // Insetting by half a pixel puts the 1-point stroke fully inside the rect; radius 9.5
        // keeps it parallel to the 10-point fill.
        p.strokePath(Painting::continuousRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 9.5), QPen(border, 1));
        // Inside the border, so it shows on the selected row's accent border too.
        if (hasFocus())
            KeyboardFocus::drawRing(p, Painting::continuousRoundedRect(r.adjusted(3, 3, -3, -3), 7), m_theme, m_dark);
    }

private:
    Theme m_theme;
    bool m_dark;
    QString m_raw;
    bool m_selected = false;
    SymbolGlyph* m_mark;
};

class SoundStep : public OnboardingPage {
public:
    explicit SoundStep(OnboardingView& view)
        : OnboardingPage(view)
    {
        setObjectName(QStringLiteral("soundStep"));
        const Theme& theme = view.theme();
        const bool dark = view.isDark();
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(18);
        column->addWidget(OnboardingParts::editorialHeader(
            theme, dark, QStringLiteral("04"), QStringLiteral("Pick your sound"),
            QStringLiteral("Kiv plays a gentle cue when it starts listening and when your text is ready. Choose the set "
                           "that suits you — tap one to hear it.")));
        auto* rows = new QVBoxLayout;
        rows->setSpacing(10);
        for (const SoundRowInfo& info : soundRows()) {
            auto* row = new SoundRow(theme, dark, info);
            // The theme is captured by value, so each row's click chooses its own theme.
            connect(row, &QAbstractButton::clicked, this, [this, t = info.theme] { choose(t); });
            rows->addWidget(row);
            // Kept so sync can compare each row with the stored choice.
            m_rows << row;
        }
        column->addLayout(rows);
        // The stretch pushes the Settings hint to the bottom of the page.
        column->addStretch(1);
        column->addWidget(OnboardingParts::label(QStringLiteral("You can change this anytime in Settings → Transcription."),
                                                 BrandFont::caption(), OnboardingParts::secondary(theme, dark)));
    }

    void sync() override
    {
        const QString stored = storedSoundTheme();
        // Only rows whose state differs are touched. A stored value that matches no row leaves
        // every row unselected.
        for (SoundRow* row : m_rows)
            if (row->isSelected() != (row->rawValue() == stored))
                row->setSelected(row->rawValue() == stored);
    }

private:
    void choose(SoundTheme theme)
    {
        // The choice is stored before the service is updated, and the service is given
        // SoundTheme::selected() rather than the clicked value.
        UserDefaults::standard().setString(soundThemeKey, theme.rawValue());
        SoundService& sounds = *m_view.services().sounds;
        sounds.setTheme(SoundTheme::selected());
        // Existing players are cleared before the completion player is requested for the preview.
        sounds.clearPlayers();
        // When no player is returned, the click stores the choice and plays nothing.
        if (SoundPlayer* player = sounds.player(SoundCue::completion)) {
            // Rewinding lets repeated clicks replay the cue from the start.
            player->setCurrentTime(0);
            player->play();
        }
        // The selection marks are re-derived from storage, not set from the click.
        sync();
    }

    QList<SoundRow*> m_rows;
};

}  // namespace

OnboardingPage* makeSoundStep(OnboardingView& view)
{
    auto* page = new SoundStep(view);
    // Syncing here means the stored choice is marked before the page is first shown.
    page->sync();
    return page;
}
