/*
 * Builds the last onboarding page, where the user chooses whether the app starts at login and
 * keeps itself up to date, and reads what happens next. The constructor stacks a header, an
 * invitation line, two switch rows made by addSwitch, an approval hint with a button that opens
 * the desktop's login items, an error line, and a closing note that a stretch pushes to the
 * bottom. Flipping a switch hands the new value to the view. sync later copies the view's values
 * back into the switches and decides whether the approval hint and the error line show. LoginStep
 * sits in an anonymous namespace, so makeLoginStep is the only way to reach the page from outside
 * this file.
 */
#include "app/KeyRouteGuidance.h"
#include "platform/KeyEvents.h"
#include "system/LoginItemService.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/onboarding/OnboardingViewParts.h"
#include "ui/theme/DictationKeyText.h"
#include "ui/onboarding/OnboardingViewSteps.h"
#include "ui/settings/SettingsControls.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/KeyboardFocus.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Reads the login item state for the approval hint. An exception from the query is swallowed and
// reported as notRegistered, so sync never throws while it redraws. What the hint does in that
// case is up to LoginRules::showsApprovalHint.
LoginItemStatus currentStatus()
{
    try {
        return LoginItemService::status();
    } catch (const std::exception&) {
        return LoginItemStatus::notRegistered;
    }
}

class LoginStep : public OnboardingPage {
public:
    explicit LoginStep(OnboardingView& view)
        : OnboardingPage(view)
    {
        setObjectName(QStringLiteral("loginStep"));
        const Theme& theme = view.theme();
        const bool dark = view.isDark();
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(18);
        // The step number "07" is fixed text here; it is not derived from the page's place in the
        // flow.
        column->addWidget(OnboardingParts::editorialHeader(theme, dark, QStringLiteral("07"),
                                                           QStringLiteral("Ready when you are"), std::nullopt));
        // The invitation is computed once, from the key watch and the dictation key's name. A
        // later change of the key does not reach this label unless the page is built again.
        auto* invitation = OnboardingParts::label(
            KeyRouteGuidance::anyAppInvitation(KeyEvents::shared().keyWatch(), DictationKeyText::current().keyName()),
            BrandFont::text(12), OnboardingParts::secondary(theme, dark));
        invitation->setObjectName(QStringLiteral("loginInvitation"));
        column->addWidget(invitation);

        m_launchAtLogin = addSwitch(column, QStringLiteral("launchAtLogin"), QStringLiteral("Start Kiv when I log in"),
                                    QStringLiteral("You can change this any time in Settings ▸ General."));
        // The lambda captures the view by reference, so the view must outlive this page. The page
        // is the connection's context, so the connection ends when the page is destroyed.
        connect(m_launchAtLogin, &QAbstractButton::toggled, this, [&view](bool on) { view.changeLaunchAtLogin(on); });
        m_autoUpdate = addSwitch(column, QStringLiteral("autoUpdate"), QStringLiteral("Keep Kiv up to date automatically"),
                                 QStringLiteral("Downloads and installs new versions in the background. You can change "
                                                "this any time in Settings ▸ General."));
        connect(m_autoUpdate, &QAbstractButton::toggled, this, [&view](bool on) { view.changeAutoUpdate(on); });
        // A distribution package is updated by its package manager: no updater, no switch for one.
        m_autoUpdate->parentWidget()->setVisible(static_cast<bool>(view.services().setAutomaticUpdates));

        // The hint is not hidden here; each sync sets its visibility from the current login item
        // status.
        m_approval = new QWidget;
        m_approval->setObjectName(QStringLiteral("approvalHint"));
        auto* approvalRow = new QHBoxLayout(m_approval);
        approvalRow->setContentsMargins(0, 0, 0, 0);
        approvalRow->setSpacing(10);
        approvalRow->addWidget(new SymbolGlyph(QStringLiteral("exclamationmark.circle"), 18,
                                               theme.warning.resolve(dark), QSize(20, 20)), 0, Qt::AlignTop);
        auto* approvalText = new QVBoxLayout;
        approvalText->setSpacing(4);
        approvalText->addWidget(OnboardingParts::label(
            QStringLiteral("Your desktop needs your approval before Kiv can start at login."), BrandFont::callout(),
            OnboardingParts::secondary(theme, dark)));
        auto* openItems = new QPushButton(QStringLiteral("Open Login Items"));
        openItems->setObjectName(QStringLiteral("openLoginItems"));
        openItems->setFlat(true);
        openItems->setCursor(Qt::PointingHandCursor);
        openItems->setFont(BrandFont::callout());
        KeyboardFocus::makeTabbable(openItems);
        openItems->setStyleSheet(QStringLiteral("QPushButton { background: transparent; padding: 0 2px; "
                                                "color: %1; text-align: left; }")
                                     .arg(theme.accent.resolve(dark).name(QColor::HexArgb))
            + KeyboardFocus::ringStyle(QStringLiteral("QPushButton"), theme, dark));
        // Goes through the view's services, so the user can approve the start at login in the
        // desktop's own settings.
        connect(openItems, &QAbstractButton::clicked, this, [&view] { view.services().openLoginItems(); });
        approvalText->addWidget(openItems, 0, Qt::AlignLeft);
        approvalRow->addLayout(approvalText, 1);
        column->addWidget(m_approval);

        // Created with empty text; sync fills it from the view's login item error and hides it
        // when there is none.
        m_error = OnboardingParts::label(QString(), BrandFont::callout(), theme.warning.resolve(dark));
        m_error->setObjectName(QStringLiteral("loginItemError"));
        column->addWidget(m_error);

        // The stretch takes all spare height, so the closing note sits at the bottom however tall
        // the column gets.
        column->addStretch(1);
        auto* note = new QWidget;
        note->setObjectName(QStringLiteral("closingNote"));
        auto* noteRow = new QHBoxLayout(note);
        noteRow->setContentsMargins(0, 0, 0, 0);
        noteRow->setSpacing(10);
        noteRow->addWidget(new SymbolGlyph(QStringLiteral("menubar.arrow.up.rectangle"), 18, theme.accent.resolve(dark),
                                           QSize(20, 20)), 0, Qt::AlignTop);
        // The closing wording depends on whether a tray is available; LoginRules picks the text.
        QLabel* closing = OnboardingParts::label(LoginRules::closingNote(view.services().hasTray()),
            BrandFont::callout(), OnboardingParts::secondary(theme, dark));
        closing->setObjectName(QStringLiteral("closingText"));
        noteRow->addWidget(closing, 1);
        column->addWidget(note);
    }

    // Can run any number of times: it copies the view's launch-at-login and auto-update values
    // into the switches, then refreshes the approval hint and the error line. m_shown separates
    // the first run from every later one.
    void sync() override
    {
        // The handler's own updates of the switches do not run it again; the first shows at once.
        for (auto [toggle, on] : {std::pair{m_launchAtLogin, m_view.launchAtLogin()}, {m_autoUpdate, m_view.autoUpdate()}}) {
            toggle->setCheckedQuietly(on);
            if (!m_shown)
                toggle->jumpTo(on);
        }
        m_shown = true;
        // Read at every redraw: the user may approve in the desktop's settings meanwhile.
        m_approval->setVisible(LoginRules::showsApprovalHint(currentStatus()));
        // Only an absent error hides the line; an error that is present but an empty string still
        // leaves it visible.
        const auto error = m_view.loginItemError();
        m_error->setText(error.value_or(QString()));
        m_error->setVisible(error.has_value());
    }

private:
    // Builds one row, with the title over the detail on the left and a BrandToggle on the right,
    // adds it to column and returns the toggle. The row is named name + "Row" and the toggle is
    // named name. The title doubles as the toggle's accessible name, and callers reach the row
    // through the toggle's parentWidget().
    BrandToggle* addSwitch(QVBoxLayout* column, const QString& name, const QString& title, const QString& detail)
    {
        const Theme& theme = m_view.theme();
        const bool dark = m_view.isDark();
        // The switch at the trailing edge, as in every other switch row.
        auto* rowWidget = new QWidget;
        rowWidget->setObjectName(name + QStringLiteral("Row"));
        auto* row = new QHBoxLayout(rowWidget);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(BrandToggleStyle::minimumSpacer);
        auto* text = new QVBoxLayout;
        text->setSpacing(2);
        text->addWidget(OnboardingParts::label(title, BrandFont::callout(), theme.textPrimary.resolve(dark)));
        text->addWidget(OnboardingParts::label(detail, BrandFont::caption(), OnboardingParts::secondary(theme, dark)));
        // The text column gets stretch 1, so it takes the spare width and the toggle keeps its own
        // size at the trailing edge.
        row->addLayout(text, 1);
        auto* box = new BrandToggle(theme, dark);
        box->setObjectName(name);
        box->setAccessibleName(title);
        box->setCursor(Qt::PointingHandCursor);
        row->addWidget(box, 0, Qt::AlignVCenter);
        column->addWidget(rowWidget);
        return box;
    }

    BrandToggle* m_launchAtLogin;
    BrandToggle* m_autoUpdate;
    // False until the first sync finishes. It chooses between jumping the switches straight to
    // their state and letting them change normally.
    bool m_shown = false;
    // Both widgets are created in the constructor, so sync can use them without checking for null.
    QWidget* m_approval;
    QLabel* m_error;
};

}  // namespace

// The page's only entry point from outside this file.
OnboardingPage* makeLoginStep(OnboardingView& view) { return new LoginStep(view); }
