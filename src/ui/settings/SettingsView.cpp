/*
 * Lays out the settings window's content: a fixed-width sidebar of section rows on the left, and
 * the navigation title over the chosen section's page on the right. Neither half is updated in
 * place; rebuildSidebar and rebuildDetail discard their widgets and build new ones from the
 * current selection, theme and dark flag. A theme change, setDark, select and the open-section
 * notification all lead there. Pages come from the factory that installSettingsSections sets, and
 * an empty widget stands in when there is no factory or it returns null.
 */
#include "ui/settings/SettingsView.h"

#include "core/NotificationCenter.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/KeyboardFocus.h"
#include "ui/theme/Painting.h"
#include "ui/theme/ThemeManager.h"

#include <QAbstractButton>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QApplication>
#include <QPainter>
#include <QVBoxLayout>

namespace SettingsSections {
// Fixes both the sidebar's top-to-bottom order and the order fromRawValue searches in; a new
// section has to be added here as well as to the switches below.
const QList<SettingsSection>& allCases()
{
    static const QList<SettingsSection> all{SettingsSection::general, SettingsSection::transcription,
        SettingsSection::vocabulary, SettingsSection::logs};
    return all;
}

QString rawValue(SettingsSection section)
{
    switch (section) {
    case SettingsSection::general:
        return QStringLiteral("General");
    case SettingsSection::transcription:
        return QStringLiteral("Transcription");
    case SettingsSection::vocabulary:
        return QStringLiteral("Vocabulary");
    case SettingsSection::logs:
        break;
    }
    // Logs leaves the switch through the break and takes this return, and so does any value the
    // switch does not match.
    return QStringLiteral("Logs");
}

// Linear search comparing display names exactly, e.g. "Vocabulary" gives vocabulary, while
// "vocabulary" gives nullopt.
std::optional<SettingsSection> fromRawValue(const QString& raw)
{
    for (SettingsSection s : allCases()) {
        if (rawValue(s) == raw)
            return s;
    }
    return std::nullopt;
}

QString symbol(SettingsSection section)
{
    switch (section) {
    case SettingsSection::general:
        return QStringLiteral("gear");
    case SettingsSection::transcription:
        return QStringLiteral("mic");
    case SettingsSection::vocabulary:
        return QStringLiteral("textformat.abc");
    case SettingsSection::logs:
        break;
    }
    return QStringLiteral("doc.text.magnifyingglass");
}
}  // namespace SettingsSections

namespace {
// One sidebar entry, painted by hand; the whole row is a button whose click asks the view to
// select its section. Rows are rebuilt rather than updated whenever the selection or theme
// changes, so their selected state, theme and dark flag stay fixed for their life.
class SidebarRow : public QAbstractButton {
public:
    SidebarRow(SettingsSection section, bool selected, const Theme& theme, bool dark)
        : m_section(section)
        , m_selected(selected)
        , m_theme(theme)
        , m_dark(dark)
    {
        setObjectName(QStringLiteral("sidebarRow"));
        setText(SettingsSections::rawValue(section));
        setCheckable(false);
        setProperty("selected", selected);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(30);
        setAttribute(Qt::WA_Hover);
        // A click selects without taking the keyboard; Tab reaches the rows.
        setFocusPolicy(Qt::TabFocus);
        KeyboardFocus::pressOnReturn(this);
    }
    SettingsSection section() const { return m_section; }
    // The ring shows where the keyboard brought the focus, not where a window's activation or a
    // click left it.
    bool showsRing() const { return hasFocus() && m_keyboardFocus; }

protected:
    void focusInEvent(QFocusEvent* event) override
    {
        // Only Tab and Backtab count as keyboard focus; a click, window activation or the view's
        // own setFocus with OtherFocusReason leaves the ring off.
        m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
        QAbstractButton::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override
    {
        m_keyboardFocus = false;
        QAbstractButton::focusOutEvent(event);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0, 1, 0, -1);
        // A selected row gets an accent fill and a hovered one a fainter text-colour fill; the
        // selection wins when both apply.
        if (m_selected)
            p.fillPath(Painting::continuousRoundedRect(box, 8), m_theme.accent.resolve(m_dark, 0.16));
        else if (underMouse())
            p.fillPath(Painting::continuousRoundedRect(box, 8), m_theme.textPrimary.resolve(m_dark, 0.06));
        const QColor fg = m_selected ? m_theme.accent.resolve(m_dark) : m_theme.textPrimary.resolve(m_dark);
        // The symbol sits in an 18-pixel column from x 8, and the label starts at x 34, giving up
        // 34 + 8 = 42 pixels of the width so it keeps an 8-pixel right margin.
        Painting::drawSymbol(p, QRectF(8, 0, 18, height()), SettingsSections::symbol(m_section), 16, fg);
        p.setFont(BrandFont::text(13, m_selected ? QFont::Medium : QFont::Normal));
        p.setPen(fg);
        p.drawText(QRectF(34, 0, width() - 42, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
        if (showsRing())
            KeyboardFocus::drawRing(p, Painting::continuousRoundedRect(box.adjusted(1, 1, -1, -1), 7), m_theme, m_dark);
    }
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    SettingsSection m_section;
    bool m_selected;
    Theme m_theme;
    bool m_dark;
    bool m_keyboardFocus = false;
};
}  // namespace

// The split is built once; afterwards only the sidebar rows and the page below the title are
// replaced. Both are filled at the end of the constructor, after the signals are connected.
SettingsView::SettingsView(ThemeManager& themes, bool dark, QWidget* parent)
    : QWidget(parent)
    , m_themes(themes)
    , m_dark(dark)
    , m_sidebar(new QWidget(this))
    , m_sidebarLayout(new QVBoxLayout(m_sidebar))
    , m_detailLayout(new QVBoxLayout)
    , m_title(new QLabel)
{
    setObjectName(QStringLiteral("SettingsView"));
    auto* split = new QHBoxLayout(this);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);
    m_sidebar->setObjectName(QStringLiteral("sidebar"));
    m_sidebar->setFixedWidth(sidebarWidth);
    m_sidebarLayout->setContentsMargins(6, 14, 6, 14);
    m_sidebarLayout->setSpacing(2);
    split->addWidget(m_sidebar);
    m_detailLayout->setContentsMargins(24, 18, 24, 18);
    m_detailLayout->setSpacing(14);
    m_title->setObjectName(QStringLiteral("navigationTitle"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(BrandFont::text(20, QFont::DemiBold));
    m_detailLayout->addWidget(m_title);
    split->addLayout(m_detailLayout, 1);

    // A theme switch rebuilds both halves, since every row and page took its colours when it was
    // built.
    connect(&m_themes, &ThemeManager::selectedChanged, this, [this] {
        rebuildSidebar();
        rebuildDetail();
    });
    connect(&NotificationCenter::defaultCenter(), &NotificationCenter::posted, this,
        [this](const QString& name, const QVariant& object) {
            // Only a section object switches; no object or any other type changes nothing.
            if (name != NotificationName::settingsOpenSection || object.metaType() != QMetaType::fromType<SettingsSection>())
                return;
            // Goes through select, so the highlight and the page change just as if the row had
            // been clicked.
            select(object.value<SettingsSection>());
        });
    rebuildSidebar();
    rebuildDetail();
}

Theme SettingsView::theme() const
{
    return Theme::theme(m_themes.selected());
}

void SettingsView::setDetailFactory(DetailFactory factory)
{
    m_factory = std::move(factory);
    rebuildDetail();
}

void SettingsView::setDark(bool dark)
{
    m_dark = dark;
    rebuildSidebar();
    rebuildDetail();
}

// Compares shown sections rather than raw selections: selecting general while nothing was chosen,
// or clicking the row already shown, only rebuilds the sidebar and keeps the page with any edits
// in it.
void SettingsView::select(std::optional<SettingsSection> section)
{
    const bool pageChanges = section.value_or(SettingsSection::general) != shownSection();
    m_selection = section;
    rebuildSidebar();
    if (pageChanges)
        rebuildDetail();
}

void SettingsView::rebuildSidebar()
{
    // The keyboard stays in the sidebar, on the row now selected, not on whatever row follows
    // the one that goes away.
    QWidget* focused = QApplication::focusWidget();
    // Only focus inside the sidebar is carried over to the new rows; focus elsewhere, such as in
    // the page, is left alone.
    const bool hadFocus = focused && m_sidebar->isAncestorOf(focused);
    auto* focusedRow = hadFocus ? dynamic_cast<SidebarRow*>(focused) : nullptr;
    // A row that showed the ring hands TabFocusReason to its replacement, so the new row shows the
    // ring too; otherwise focus moves quietly.
    const Qt::FocusReason reason = focusedRow && focusedRow->showsRing() ? Qt::TabFocusReason : Qt::OtherFocusReason;
    while (QLayoutItem* item = m_sidebarLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // The row may be running the click that got here.
            w->hide();
            // Unparenting takes the row out of the sidebar at once, so the findChildren search
            // below meets only new rows; deleteLater frees it after the running event.
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    for (SettingsSection s : SettingsSections::allCases()) {
        auto* row = new SidebarRow(s, m_selection == s, theme(), m_dark);
        connect(row, &QAbstractButton::clicked, this, [this, s] { select(s); });
        m_sidebarLayout->addWidget(row);
        // A widget added to an already visible parent stays hidden until shown; before the view
        // first appears, showing the parent shows the rows.
        if (m_sidebar->isVisible())
            row->show();
    }
    m_sidebarLayout->addStretch(1);
    // Lay the new rows out now, so the next paint never shows them unplaced.
    m_sidebarLayout->activate();
    // Focus goes to the row of the shown section, which is General while nothing is selected.
    if (hadFocus) {
        const SettingsSection shown = shownSection();
        for (auto* row : m_sidebar->findChildren<SidebarRow*>())
            if (row->parent() == m_sidebar && row->section() == shown)
                row->setFocus(reason);
    }
    update();
}

void SettingsView::rebuildDetail()
{
    const SettingsSection shown = shownSection();
    m_title->setText(SettingsSections::rawValue(shown));
    QPalette pal = m_title->palette();
    // The title is recoloured on each rebuild, because its palette otherwise keeps the colour of
    // the theme in use when it was set.
    pal.setColor(QPalette::WindowText, theme().textPrimary.resolve(m_dark));
    m_title->setPalette(pal);
    m_title->setForegroundRole(QPalette::WindowText);
    // The old page is hidden and unparented before deleteLater, so it neither paints nor takes
    // room while the new page is added.
    if (m_detail) {
        m_detail->hide();
        m_detailLayout->removeWidget(m_detail);
        m_detail->setParent(nullptr);
        m_detail->deleteLater();
        m_detail = nullptr;
    }
    m_detail = m_factory ? m_factory(shown) : nullptr;
    // Keeps m_detail non-null after every rebuild: an empty widget stands for a missing factory or
    // a null page.
    if (!m_detail)
        m_detail = new QWidget;
    m_detail->setObjectName(QStringLiteral("detail"));
    m_detail->setProperty("section", SettingsSections::rawValue(shown));
    m_detailLayout->addWidget(m_detail, 1);
    // As with the sidebar rows, a page added to a view already on screen must be shown explicitly.
    if (isVisible())
        m_detail->show();
}

// Paints three bands: the card surface over the whole view, the muted sidebar over the first
// sidebarWidth (200) pixels, and a 1-pixel border at x 200.
void SettingsView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const Theme t = theme();
    p.fillRect(rect(), t.cardSurface().resolve(m_dark));
    p.fillRect(QRect(0, 0, sidebarWidth, height()), t.surfaceMuted().resolve(m_dark));
    p.fillRect(QRect(sidebarWidth, 0, 1, height()), t.border().resolve(m_dark));
}

// A top-level window of fixed size 880 by 600 whose only content is the view, with no margins.
SettingsWindow::SettingsWindow(ThemeManager& themes, bool dark, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_view(new SettingsView(themes, dark, this))
{
    setObjectName(QStringLiteral("SettingsWindow"));
    setWindowTitle(QStringLiteral("Kiv Settings"));
    setFixedSize(contentSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
}
