/*
 * Builds the onboarding page that explains context-aware writing: a header, a short paragraph and
 * a three-column grid of chips, one chip per kind of app. contextTags supplies the tags in display
 * order, each paired with the symbol that TextMode::icon gives it, and the page turns each pair
 * into a chip.
 */
#include "ui/onboarding/ModesStep.h"

#include "app/TextMode.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/onboarding/OnboardingViewParts.h"
#include "ui/onboarding/OnboardingViewSteps.h"
#include "ui/theme/BrandFont.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

// Builds a new list on every call from the static tag list. The list order is the order of the
// chips, filled row by row.
QList<QPair<QString, QString>> contextTags()
{
    static const QStringList tags{
        QStringLiteral("Email"), QStringLiteral("Message"), QStringLiteral("Social"), QStringLiteral("Chat"),
        QStringLiteral("Docs"), QStringLiteral("Notes"), QStringLiteral("Spreadsheet"), QStringLiteral("Slides"),
        QStringLiteral("Design"), QStringLiteral("Tasks"), QStringLiteral("Video"), QStringLiteral("Music"),
        QStringLiteral("Search"), QStringLiteral("Shopping"), QStringLiteral("Finance"), QStringLiteral("Browser"),
    };
    QList<QPair<QString, QString>> out;
    for (const QString& tag : tags)
        out.append({tag, TextMode::icon(tag)});
    return out;
}

namespace {

QWidget* contextChip(const Theme& theme, bool dark, const QString& icon, const QString& label)
{
    auto* chip = new RoundedBox(8, theme.surfaceMuted().resolve(dark), Qt::transparent, 0);
    chip->setObjectName(QStringLiteral("contextChip"));
    // The tag is also stored as the chip's "tag" property, so a chip can be found by its tag.
    chip->setProperty("tag", label);
    auto* row = new QHBoxLayout(chip);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(6);
    row->addWidget(new SymbolGlyph(icon, 12, theme.accent.resolve(dark), QSize(16, 16)));
    row->addWidget(OnboardingParts::label(label, BrandFont::callout(), theme.textPrimary.resolve(dark), false), 1);
    return chip;
}

class ModesStep : public OnboardingPage {
public:
    explicit ModesStep(OnboardingView& view)
        : OnboardingPage(view)
    {
        setObjectName(QStringLiteral("modesStep"));
        const Theme& theme = view.theme();
        const bool dark = view.isDark();
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(18);
        column->addWidget(OnboardingParts::editorialHeader(theme, dark, QStringLiteral("05"),
                                                           QStringLiteral("Kiv reads the room"), std::nullopt));
        column->addWidget(OnboardingParts::label(
            QStringLiteral("Kiv notices which app you're dictating into — an email, a chat, a search box — and tailors "
                           "how it writes to match, showing you the context so you always know what it sees. No setup "
                           "needed."),
            BrandFont::text(12), OnboardingParts::secondary(theme, dark)));
        auto* grid = new QGridLayout;
        grid->setObjectName(QStringLiteral("contextGrid"));
        grid->setVerticalSpacing(8);
        grid->setHorizontalSpacing(8);
        const auto tags = contextTags();
        for (int i = 0; i < tags.size(); ++i)
            grid->addWidget(contextChip(theme, dark, tags[i].second, tags[i].first), i / 3, i % 3);
        // Equal stretch keeps the three columns the same width, whatever the label lengths.
        for (int c = 0; c < 3; ++c)
            grid->setColumnStretch(c, 1);
        column->addLayout(grid);
        column->addStretch(1);
    }
};

}  // namespace

// The page's only entry point from outside this file, because ModesStep sits in an anonymous
// namespace.
OnboardingPage* makeModesStep(OnboardingView& view) { return new ModesStep(view); }
