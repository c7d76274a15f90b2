/*
 * Lays out the navigation row and redraws it from a gate state. The constructor puts Back, a
 * caption and the primary button in one row and forwards their clicks as backClicked and
 * primaryClicked. sync asks OnboardingGates whether Back shows, what the caption and primary title
 * are, and whether the primary button is enabled, so the footer itself holds no step logic.
 */
#include "ui/onboarding/OnboardingFooter.h"

#include "ui/onboarding/OnboardingViewParts.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/KeyboardFocus.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

OnboardingFooter::OnboardingFooter(const Theme& theme, bool dark, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("footer"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);

    m_back = new QPushButton(QStringLiteral("Back"), this);
    m_back->setObjectName(QStringLiteral("backButton"));
    m_back->setFlat(true);
    KeyboardFocus::makeTabbable(m_back);
    m_back->setCursor(Qt::PointingHandCursor);
    m_back->setFont(BrandFont::headline());
    m_back->setStyleSheet(QStringLiteral("QPushButton { background: transparent; padding: 3px 4px; color: %1; }")
                              .arg(theme.textSecondary.resolve(dark).name(QColor::HexArgb))
        + KeyboardFocus::ringStyle(QStringLiteral("QPushButton"), theme, dark));
    connect(m_back, &QPushButton::clicked, this, &OnboardingFooter::backClicked);
    row->addWidget(m_back);
    // The stretch sits between Back and the caption, so the caption and the primary button stay at
    // the trailing edge even when Back is hidden.
    row->addStretch(1);

    // A long caption wraps beside the button rather than being cut.
    m_caption = OnboardingParts::label(QString(), BrandFont::caption(), OnboardingParts::secondary(theme, dark), true, this);
    m_caption->setObjectName(QStringLiteral("footerCaption"));
    m_caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Against the stretch's 1, factor 4 gives the caption four fifths of the spare width to wrap
    // in.
    row->addWidget(m_caption, 4);

    m_primary = new BrandButton(QStringLiteral("Continue"), BrandButtonKind::prominent, false, theme, dark, false, this);
    m_primary->setObjectName(QStringLiteral("primaryButton"));
    m_primary->setCursor(Qt::PointingHandCursor);
    connect(m_primary, &QAbstractButton::clicked, this, &OnboardingFooter::primaryClicked);
    row->addWidget(m_primary);
}

// Can run on every state change; each control is set from OnboardingGates, and the caption is
// hidden when the gates give none.
void OnboardingFooter::sync(const OnboardingGates::State& state)
{
    m_back->setVisible(OnboardingGates::showsBack(state.step));
    const auto caption = OnboardingGates::caption(state);
    m_caption->setText(caption.value_or(QString()));
    m_caption->setVisible(caption.has_value());
    const QString title = OnboardingGates::primaryTitle(state.step);
    // Text, accessible name and geometry change only when the title differs, so repeated syncs on
    // one page do not lay the row out again. updateGeometry lets the row resize for a longer or
    // shorter title.
    if (m_primary->text() != title) {
        m_primary->setText(title);
        m_primary->setAccessibleName(title);  // a screen reader says Done on the last page too
        m_primary->updateGeometry();
    }
    m_primary->setEnabled(OnboardingGates::primaryEnabled(state));
}
