/*
 * Builds the card that shows either the running model download with its progress or, when
 * downloads are held back, the reason and a button to carry on. content is a pure function from
 * the cleaner's two load states, the two progresses and the metered flag to a Content value.
 * refresh calls it and copies the result into the widgets, and it runs again whenever the cleaner
 * changes or the metered flag flips. act reads the Action kept from the last refresh to choose the
 * cleaner call for a click, and paintEvent tints the card by whether it is downloading.
 */
#include "ui/onboarding/MeteredDownloadNotice.h"

#include "system/NetworkStatus.h"
#include "ui/onboarding/OnboardingViewParts.h"
#include "ui/onboarding/PreparingScreen.h"
#include "ui/onboarding/SetupProgressBar.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/Painting.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

namespace {
using LS = WarmUpCleaner::LoadState;

// Makes an empty label with the given font and colour, plus an object name; refresh sets its text.
QLabel* textLabel(const QString& name, const QFont& font, const QColor& color)
{
    QLabel* label = OnboardingParts::label(QString(), font, color);
    label->setObjectName(name);
    return label;
}
}  // namespace

// The body text of the held-back card. On a metered network it explains the pause and the two ways
// forward; otherwise it says the download can continue where it stopped.
QString MeteredDownloadNotice::explanation(bool isMetered)
{
    if (isMetered)
        return QStringLiteral(
            "Your system reports this network as metered, so Kiv is holding back about 2.9 GB of on-device models "
            "rather than spending data you may be paying for.\n\nSwitch “metered connection” off in your network "
            "settings ▸ your connection ▸ Details and Kiv carries on by itself — or download anyway. Either way you "
            "can come back to this later; the download resumes where it left off.");
    return QStringLiteral(
        "This connection is no longer restricted, so the download can carry on from where it stopped — nothing is lost.");
}

MeteredDownloadNotice::Content MeteredDownloadNotice::content(LS clean, LS rephrase, std::optional<double> cleanProgress,
    std::optional<double> rephraseProgress, bool isMetered)
{
    Content c;
    // If either model is loading, the card is in its downloading form whatever isMetered says.
    // Every other combination of states gives the paused card.
    c.downloading = clean == LS::loading || rephrase == LS::loading;
    if (c.downloading) {
        // The cleanup model comes first while both load.
        const bool cleanup = clean == LS::loading;
        c.symbol = QStringLiteral("arrow.down.circle");
        c.title = cleanup ? QStringLiteral("Downloading the cleanup model") : QStringLiteral("Downloading the rewriting model");
        // The fraction comes from the same model as the title, so the bar never shows one
        // download's progress under the other's name.
        c.fraction = cleanup ? cleanProgress : rephraseProgress;
        // Example: cleanProgress 0.426 gives trunc(42.6) = 42, so the detail reads "42% · this
        // only happens once". With no progress the detail reads "Starting…" and the fraction stays
        // empty, which gives an indeterminate bar.
        c.detail = c.fraction ? QStringLiteral("%1% · this only happens once")
                                    .arg(static_cast<long long>(std::trunc(*c.fraction * 100)))
                              : QStringLiteral("Starting…");
        return c;
    }
    c.symbol = QStringLiteral("pause.circle.fill");
    // isMetered also chooses the button and the action: metered gives downloadAnyway, otherwise
    // resumeNow. The downloading branch returns with action none and an empty button title.
    c.title = isMetered ? QStringLiteral("Paused on a metered network") : QStringLiteral("Download paused");
    c.detail = explanation(isMetered);
    c.buttonTitle = isMetered ? QStringLiteral("Download anyway") : QStringLiteral("Resume now");
    c.action = isMetered ? Action::downloadAnyway : Action::resumeNow;
    return c;
}

// The card has a fixed width. The cleaner and the network are held by reference and must outlive
// it. The constructor wires refresh to their signals and calls it once, so the card never shows
// empty.
MeteredDownloadNotice::MeteredDownloadNotice(WarmUpCleaner& cleaner, NetworkStatus& network, const Theme& theme,
    bool dark, bool reduceMotion, QWidget* parent)
    : QWidget(parent)
    , m_cleaner(cleaner)
    , m_network(network)
    , m_theme(theme)
    , m_dark(dark)
{
    setObjectName(QStringLiteral("MeteredDownloadNotice"));
    setFixedWidth(maximumWidth);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(padding, padding, padding, padding);

    const QColor primary = theme.textPrimary.resolve(dark);
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    // The glyph is 2 larger than the headline's pixel size and sits in a box 2 larger again; a 15
    // px headline gives a size-17 glyph in a 19 × 19 box.
    const double symbolSize = BrandFont::headline().pixelSize() + 2;
    const int symbolBox = static_cast<int>(symbolSize + 2);
    m_symbol = new SymbolGlyph(QString(), symbolSize, primary, QSize(symbolBox, symbolBox));
    m_symbol->setObjectName(QStringLiteral("noticeSymbol"));
    header->addWidget(m_symbol, 0, Qt::AlignVCenter);
    m_title = textLabel(QStringLiteral("noticeTitle"), BrandFont::headline(), primary);
    header->addWidget(m_title, 1);
    stack->addLayout(header);

    // The bar gets the accent twice: once as it is and once at 0.18 opacity.
    m_bar = new SetupProgressBar(theme.accent.resolve(dark), theme.accent.resolve(dark, 0.18), reduceMotion);
    m_bar->setObjectName(QStringLiteral("noticeBar"));
    stack->addWidget(m_bar);
    m_detail = textLabel(QStringLiteral("noticeDetail"), BrandFont::caption(), theme.textSecondary.resolve(dark));
    stack->addWidget(m_detail);

    m_buttonRow = new QWidget;
    auto* row = new QHBoxLayout(m_buttonRow);
    row->setContentsMargins(0, 0, 0, 0);
    m_button = new BrandButton(QString(), BrandButtonKind::prominent, false, theme, dark, reduceMotion);
    m_button->setObjectName(QStringLiteral("noticeButton"));
    row->addWidget(m_button, 0, Qt::AlignVCenter);
    row->addStretch(1);
    stack->addWidget(m_buttonRow);
    // Every click goes through act, which uses the Content that the latest refresh stored.
    connect(m_button, &QAbstractButton::clicked, this, &MeteredDownloadNotice::act);

    connect(&cleaner, &WarmUpCleaner::changed, this, &MeteredDownloadNotice::refresh);
    connect(&network, &NetworkStatus::isMeteredChanged, this, &MeteredDownloadNotice::refresh);
    // On this first call m_content is still default. Its empty title forces cardChanged, so the
    // spacing and the detail font get set.
    refresh();
}

void MeteredDownloadNotice::refresh()
{
    const Content next = content(m_cleaner.loadState(), m_cleaner.rephraseLoadState(), m_cleaner.cleanProgress(),
        m_cleaner.rephraseProgress(), m_network.isMetered());
    // Spacing and detail font are reset only on the first call or when the card switches between
    // downloading and held back. Progress ticks within one form skip that work.
    const bool cardChanged = next.downloading != m_content.downloading || m_content.title.isEmpty();
    m_content = next;
    // Swaps the symbol but keeps the glyph's current colour; the name is also stored as the
    // "symbol" dynamic property.
    m_symbol->setSymbol(next.symbol, m_symbol->color());
    m_symbol->setProperty("symbol", next.symbol);
    m_title->setText(next.title);
    m_detail->setText(next.detail);
    m_bar->setVisible(next.downloading);
    m_bar->setFraction(next.fraction);
    // The bar and the button row never show together: the bar shows only while downloading, the
    // button only when held back.
    m_buttonRow->setVisible(!next.downloading);
    m_button->setText(next.buttonTitle);
    if (cardChanged) {
        layout()->setSpacing(next.downloading ? downloadingSpacing : heldBackSpacing);
        m_detail->setFont(next.downloading ? BrandFont::caption() : BrandFont::callout());
    }
    // The card's width is fixed: its wrapped lines get their height here, not from a guess.
    const int inner = maximumWidth - 2 * padding;
    // The detail gets the full inner width, 380 − 2 × 14 = 352. The title shares that width with
    // the glyph and the header's 6 spacing, so it gets 352 − glyph width − 6.
    fitWrappedLabel(m_detail, inner, false);
    fitWrappedLabel(m_title, inner - m_symbol->width() - 6, false);
    // The "card" property names the current form as a string, so it can be read or styled by name.
    setProperty("card", next.downloading ? QStringLiteral("downloading") : QStringLiteral("heldBack"));
    update();
}

// Turns a click into the cleaner call that matches the stored action. downloadAnyway calls
// allowMeteredDownloadsAndRetry, resumeNow calls retryBlockedDownloads, and none does nothing.
void MeteredDownloadNotice::act()
{
    switch (m_content.action) {
    case Action::downloadAnyway:
        m_cleaner.allowMeteredDownloadsAndRetry();
        break;
    case Action::resumeNow:
        m_cleaner.retryBlockedDownloads();
        break;
    case Action::none:
        break;
    }
}

// Paints only the rounded background: accent while downloading, warning when held back, both at
// 0.1 opacity. The child widgets draw everything else.
void MeteredDownloadNotice::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const AdaptiveColor& fill = m_content.downloading ? m_theme.accent : m_theme.warning;
    p.fillPath(Painting::continuousRoundedRect(QRectF(rect()), cornerRadius), fill.resolve(m_dark, fillOpacity));
}
