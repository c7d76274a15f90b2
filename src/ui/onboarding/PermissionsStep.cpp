/*
 * Builds the onboarding page that shows each permission Kiv asks for and whether it is settled.
 * Each PermissionRow holds an icon, a title and a reason, a check mark for a settled permission,
 * and an action column with a button and, on most rows, an "Open Settings" link. The constructor
 * creates the accessibility, microphone and notifications rows and one keyboard row, connects
 * their buttons to PermissionsService, SystemSettings or the view's services, and then starts
 * pageTask, which refreshes the states, asks for the microphone if that is still open, and loads
 * the speech model. sync() reads the service and the view's typing route again and rewrites each
 * row's mark, texts and button.
 */
#include "app/KeyRouteGuidance.h"
#include "core/Lifetime.h"
#include "platform/KeyEvents.h"
#include "platform/DesktopShortcut.h"
#include "platform/Notifications.h"
#include "platform/SystemSettings.h"
#include "system/PermissionsService.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/onboarding/OnboardingViewParts.h"
#include "ui/onboarding/OnboardingViewSteps.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/DictationKeyText.h"
#include "ui/theme/KeyboardFocus.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtConcurrent>
#include <qcoro/qcorofuture.h>

namespace {

// The request and re-read run to the end even after the page has gone, not after the service.
QCoro::Task<> requestNotifications(PermissionsService* perms)
{
    // The authorization request runs on a worker thread through QtConcurrent::run. The state is
    // then read again and stored in perms, and sync later reads it back through
    // perms->notifications().
    Notifications* center = &Notifications::shared();
    auto ask = [center] { center->requestAuthorization(); };
    co_await guarded(perms, QtConcurrent::run(ask));
    const PermissionState state = co_await guarded(perms, PermissionsService::notificationState());
    perms->setNotifications(state);
}

// The constructor uses this text, and sync switches back to it whenever the notification state is
// not denied.
QString notificationsWhyText()
{
    return QStringLiteral("Lets Kiv notify you when a timer finishes or a task completes. Not required to use Kiv.");
}

// No server at all, or one that shows notifications but not their buttons.
QString noNotificationServerText(bool serverShowsNoButtons)
{
    // sync passes Notifications::shared().hasServer() here: true chooses the no-buttons text and
    // false chooses the no-notifications text.
    return serverShowsNoButtons
        ? QStringLiteral("This desktop's notifications show no buttons, so Kiv asks its questions in its own window "
                         "instead. Not required to use Kiv.")
        : QStringLiteral("This desktop shows no notifications, so Kiv asks its questions in its own window instead. "
                         "Not required to use Kiv.");
}

// Shown while the page is: the states, the microphone question when still open, the speech model.
QCoro::Task<> pageTask(QPointer<QWidget> page, PermissionsService* perms, std::function<void()> loadSpeechModel)
{
    // The refresh comes first so that the microphone check reads current state. After each await,
    // a null QPointer means the page is gone, and then neither the microphone request nor the
    // model load happens.
    co_await perms->refresh();
    if (!page)
        co_return;
    // Only an undecided microphone prompts the user. A grant or denial already made skips straight
    // to loading the model.
    if (perms->microphone() == PermissionState::notDetermined) {
        co_await perms->requestMicrophone();
        if (!page)
            co_return;
    }
    // The services may leave this std::function empty, and calling an empty one would throw, so it
    // is checked first.
    if (loadSpeechModel)
        loadSpeechModel();
}

// This desktop lets no app type into another (GNOME without the portals for it).
const QString typingImpossibleText = QStringLiteral(
    "This desktop lets no app type into other apps, so Kiv can't paste what you say. Each dictation waits on "
    "Kiv's card instead: press Copy there, then paste it yourself.");
// The user declined the desktop's dialog that lets Kiv type into other apps.
const QString typingRefusedText = QStringLiteral(
    "You didn't allow Kiv to type into other apps, so it can't paste what you say until you do. Press Allow, then "
    "choose Allow in your desktop's dialog.");
// The desktop's way to type was there but its session did not start (its portal answered with an
// error, or too late at login). Allow tries again; meanwhile dictations wait on the card.
const QString typingFailedText = QStringLiteral(
    "Your desktop's session that lets Kiv type into other apps failed to start, so Kiv can't paste what you say "
    "for now. Each dictation waits on Kiv's card instead: press Copy there, then paste it yourself. Press Allow "
    "to try again.");

// The session had started and was closed since: the user stopped it from the desktop's indicator,
// or the desktop ended it. Allow starts it again.
const QString typingClosedText = QStringLiteral(
    "Your desktop's session that lets Kiv type into other apps was closed, so Kiv can't paste what you say for now. "
    "Press Allow to start it again; until then, each dictation waits on Kiv's card: press Copy there, then paste it "
    "yourself.");

// Each route where typing into other apps is not working gets a fixed text. Only the open route
// falls through to the guidance text, which depends on the key watch and on whether the desktop
// assigned the dictation key.
QString accessibilityWhyText(OnboardingGates::TypingRoute typing)
{
    switch (typing) {
    case OnboardingGates::TypingRoute::none:
        return typingImpossibleText;
    case OnboardingGates::TypingRoute::refused:
        return typingRefusedText;
    case OnboardingGates::TypingRoute::failed:
        return typingFailedText;
    case OnboardingGates::TypingRoute::closed:
        return typingClosedText;
    case OnboardingGates::TypingRoute::open:
        break;
    }
    return KeyRouteGuidance::accessibilityWhy(KeyEvents::shared().keyWatch(), DictationKeyText::current().desktopAssigned);
}

// Optional only while typing is open: a consent still to give holds the row.
QString accessibilityTitle(OnboardingGates::TypingRoute typing)
{
    // For example, with the refused route the title is plain "Accessibility", even where the key
    // watch would make the permission optional.
    return typing == OnboardingGates::TypingRoute::open && KeyRouteGuidance::accessibilityOptional(KeyEvents::shared().keyWatch())
        ? QStringLiteral("Accessibility (optional)")
        : QStringLiteral("Accessibility");
}

// A single permission's row. The labels are named "rowTitle" and "rowWhy" so that the page can
// find them with findChild and change their text later without keeping pointers to them.
class PermissionRow : public QWidget {
public:
    PermissionRow(const Theme& theme, bool dark, const QString& name, const QString& icon, const QString& title,
                  const QString& why, const QString& buttonTitle, bool withSettingsLink)
    {
        setObjectName(name);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(18);
        // The icon and the action column are aligned to the top, so they stay level with the title
        // when the reason wraps onto several lines.
        row->addWidget(new SymbolGlyph(icon, 34, theme.accent.resolve(dark), QSize(54, 40)), 0, Qt::AlignTop);
        auto* text = new QVBoxLayout;
        text->setSpacing(3);
        auto* titleLabel = OnboardingParts::label(title, BrandFont::headline(), theme.textPrimary.resolve(dark));
        titleLabel->setObjectName(QStringLiteral("rowTitle"));
        text->addWidget(titleLabel);
        auto* whyLabel = OnboardingParts::label(why, BrandFont::text(12), OnboardingParts::secondary(theme, dark));
        whyLabel->setObjectName(QStringLiteral("rowWhy"));
        text->addWidget(whyLabel);
        row->addLayout(text, 1);

        m_granted = new SymbolGlyph(QStringLiteral("checkmark.circle.fill"), 24, theme.success.resolve(dark), QSize(28, 28));
        m_granted->setObjectName(QStringLiteral("grantedMark"));
        row->addWidget(m_granted, 0, Qt::AlignTop);

        // The button and the link share one container, so setGranted can hide or show both with a
        // single call.
        m_actions = new QWidget;
        auto* actions = new QVBoxLayout(m_actions);
        actions->setContentsMargins(0, 0, 0, 0);
        actions->setSpacing(4);
        m_button = new BrandButton(buttonTitle, BrandButtonKind::soft, false, theme, dark);
        // The object name is taken from the initial title: "Grant" gives grantButton, and anything
        // else, such as "Open", gives openButton. It is set only once, so the accessibility button
        // keeps grantButton after sync renames it to "Allow".
        m_button->setObjectName(buttonTitle == QLatin1String("Grant") ? QStringLiteral("grantButton")
                                                                      : QStringLiteral("openButton"));
        m_button->setCursor(Qt::PointingHandCursor);
        actions->addWidget(m_button, 0, Qt::AlignRight);
        // Without a link m_link stays nullptr and link() returns null. Only the three rows built
        // with a link have link() dereferenced.
        if (withSettingsLink) {
            m_link = new QPushButton(QStringLiteral("Open Settings"));
            m_link->setObjectName(QStringLiteral("openSettingsButton"));
            m_link->setFlat(true);
            KeyboardFocus::makeTabbable(m_link);
            m_link->setCursor(Qt::PointingHandCursor);
            m_link->setFont(BrandFont::caption());
            // The link gets a transparent background, secondary text in ARGB hex, and the shared
            // focus-ring style appended so that keyboard focus is visible.
            m_link->setStyleSheet(
                QStringLiteral("QPushButton { background: transparent; padding: 0 2px; color: %1; }")
                    .arg(theme.textSecondary.resolve(dark).name(QColor::HexArgb))
                + KeyboardFocus::ringStyle(QStringLiteral("QPushButton"), theme, dark));
            actions->addWidget(m_link, 0, Qt::AlignRight);
        }
        row->addWidget(m_actions, 0, Qt::AlignTop);
    }

    BrandButton* button() const { return m_button; }
    QPushButton* link() const { return m_link; }

    // grantable false: nothing the user does here changes it, so no button offers to.
    void setGranted(bool granted, bool grantable = true)
    {
        // A granted row shows the check and hides the actions. A row that is neither granted nor
        // grantable shows neither, so the row keeps only its text.
        m_granted->setVisible(granted);
        m_actions->setVisible(!granted && grantable);
    }

private:
    SymbolGlyph* m_granted;
    QWidget* m_actions;
    BrandButton* m_button;
    QPushButton* m_link = nullptr;
};

class PermissionsStep : public OnboardingPage {
public:
    explicit PermissionsStep(OnboardingView& view)
        : OnboardingPage(view)
    {
        setObjectName(QStringLiteral("permissionsStep"));
        const Theme& theme = view.theme();
        const bool dark = view.isDark();
        // The page does not own this service pointer. The button lambdas and pageTask capture it
        // by value.
        PermissionsService* perms = view.services().perms;
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(18);
        column->addWidget(OnboardingParts::editorialHeader(theme, dark, QStringLiteral("01"), QStringLiteral("Permissions"),
                                                           QStringLiteral("Kiv needs a few permissions to work. Here's why:")));

        // The title and reason come from the typing route at construction. sync computes both
        // again on every call because the route can change while the page is shown.
        m_accessibility = new PermissionRow(theme, dark, QStringLiteral("accessibilityRow"), QStringLiteral("accessibility"),
            accessibilityTitle(view.typingRoute()), accessibilityWhyText(view.typingRoute()), QStringLiteral("Grant"), true);
        // The click does not change the row itself; the result appears when sync next reads
        // perms->accessibility().
        connect(m_accessibility->button(), &QAbstractButton::clicked, this, [] { PermissionsService::requestAccessibility(); });
        connect(m_accessibility->link(), &QAbstractButton::clicked, this,
                [] { SystemSettings::shared().open(SettingsPane::accessibility); });
        column->addWidget(m_accessibility);

        m_microphone = new PermissionRow(theme, dark, QStringLiteral("microphoneRow"), QStringLiteral("mic.fill"),
            QStringLiteral("Microphone"),
            QStringLiteral("Captures your voice for on-device transcription. Audio stays on this computer for dictation."),
            QStringLiteral("Grant"), true);
        // The request is not awaited here. The row changes only when sync next reads
        // perms->microphone().
        connect(m_microphone->button(), &QAbstractButton::clicked, this, [perms] { perms->requestMicrophone(); });
        connect(m_microphone->link(), &QAbstractButton::clicked, this,
                [] { SystemSettings::shared().open(SettingsPane::microphone); });
        column->addWidget(m_microphone);

        m_notifications = new PermissionRow(theme, dark, QStringLiteral("notificationsRow"), QStringLiteral("bell.badge.fill"),
            QStringLiteral("Notifications (optional)"), notificationsWhyText(), QStringLiteral("Grant"), true);
        // The click lambda captures only the service pointer, so nothing here ties the request to
        // the page.
        connect(m_notifications->button(), &QAbstractButton::clicked, this, [perms] { requestNotifications(perms); });
        connect(m_notifications->link(), &QAbstractButton::clicked, this,
                [] { SystemSettings::shared().open(SettingsPane::notifications); });
        column->addWidget(m_notifications);

        // Where the desktop lets Kiv see no key (Wayland), the row says what to do instead.
        const KeyWatch watch = KeyEvents::shared().keyWatch();
        // With a route, the row's reason is the route body, followed by the input-devices note on
        // a line of its own when that note is not empty.
        const std::optional<KeyRouteGuidance::Text> route = KeyRouteGuidance::forRoute(
            watch, KeyRouteGuidance::currentDesktop());
        if (route) {
            // This value is fixed for the page's life: the route row counts as settled only when
            // keys are watched through input devices. sync uses it in place of the view's
            // fnFreed().
            m_keyRouteGranted = watch == KeyWatch::inputDevices;
            m_fnKey = new PermissionRow(theme, dark, QStringLiteral("keyRouteRow"), QStringLiteral("keyboard"), route->title,
                route->inputDevices.isEmpty() ? route->body : route->body + QLatin1Char('\n') + route->inputDevices,
                QStringLiteral("Open"), false);
        } else {
            // In this branch the row's title and reason are retitled whenever DesktopShortcut
            // reports a change, found by the label names PermissionRow gave them.
            const DictationKeyText key = DictationKeyText::current();
            m_fnKey = new PermissionRow(theme, dark, QStringLiteral("fnKeyRow"), QStringLiteral("globe"),
                key.onboardingTitle(), key.onboardingDetail(), QStringLiteral("Open"), false);
            // The desktop's dialog may assign the shortcut while this page is open.
            connect(&DesktopShortcut::shared(), &DesktopShortcut::changed, this, [this] {
                const DictationKeyText now = DictationKeyText::current();
                if (auto* title = m_fnKey->findChild<QLabel*>(QStringLiteral("rowTitle")))
                    title->setText(now.onboardingTitle());
                if (auto* why = m_fnKey->findChild<QLabel*>(QStringLiteral("rowWhy")))
                    why->setText(now.onboardingDetail());
            });
        }
        // The keyboard row has no link, so its button is the control that gets checked against
        // hasSettingsPage. The other three rows check only their links, and these visibilities are
        // set only here.
        connect(m_fnKey->button(), &QAbstractButton::clicked, this, [&view] { view.services().openKeyboardSettings(); });
        // A desktop without the settings page gets no button that opens nothing.
        const auto& hasPage = view.services().hasSettingsPage;
        m_fnKey->button()->setVisible(hasPage(SettingsPane::keyboard));
        m_accessibility->link()->setVisible(hasPage(SettingsPane::accessibility));
        m_microphone->link()->setVisible(hasPage(SettingsPane::microphone));
        m_notifications->link()->setVisible(hasPage(SettingsPane::notifications));
        column->addWidget(m_fnKey);

        column->addStretch(1);
        auto* footnote = OnboardingParts::label(
            QStringLiteral("You can grant or change these anytime in your desktop's settings."), BrandFont::caption(),
            OnboardingParts::secondary(theme, dark));
        footnote->setObjectName(QStringLiteral("permissionsFootnote"));
        column->addWidget(footnote);

        // The task starts last, once every row exists. Passing a QPointer lets it see that the
        // page was destroyed between awaits.
        pageTask(QPointer<QWidget>(this), perms, view.services().loadSpeechModel);
    }

    void sync() override
    {
        const PermissionsService* perms = m_view.services().perms;
        // The consent may be declined or given, and the session fail or come back, while the page shows.
        using OnboardingGates::TypingRoute;
        const TypingRoute typing = m_view.typingRoute();
        // A row counts as granted only when the service reports accessibility and the route is
        // open. With the none route, grantable is false, so the row shows neither a check nor a
        // button. For example, accessibility granted with a refused route leaves the button
        // visible.
        m_accessibility->setGranted(perms->accessibility() && typing == TypingRoute::open, typing != TypingRoute::none);
        if (auto* title = m_accessibility->findChild<QLabel*>(QStringLiteral("rowTitle")))
            title->setText(accessibilityTitle(typing));
        if (auto* why = m_accessibility->findChild<QLabel*>(QStringLiteral("rowWhy")))
            why->setText(accessibilityWhyText(typing));
        // The refused, failed and closed routes can be asked again, so the button reads "Allow".
        // The open route reads "Grant"; under none the button is hidden anyway.
        const bool askable = typing == TypingRoute::refused || typing == TypingRoute::failed || typing == TypingRoute::closed;
        // A screen reader says what the button shows.
        const QString action = askable ? QStringLiteral("Allow") : QStringLiteral("Grant");
        m_accessibility->button()->setText(action);
        m_accessibility->button()->setAccessibleName(action);
        m_microphone->setGranted(perms->microphone() == PermissionState::granted);
        m_notifications->setGranted(perms->notifications() == PermissionState::granted);
        // Denied here means no notification server that shows Kiv's questions: asking again does nothing.
        const bool noServer = perms->notifications() == PermissionState::denied;
        // With noServer, setGranted(false) first shows the action column and then only the button
        // is hidden, so the settings link can remain.
        m_notifications->button()->setVisible(!noServer);
        if (auto* why = m_notifications->findChild<QLabel*>(QStringLiteral("rowWhy")))
            why->setText(noServer ? noNotificationServerText(Notifications::shared().hasServer()) : notificationsWhyText());
        // The row counts as settled either by the fixed key-route value or, on the dictation-key
        // row, by the view's fnFreed() read on each sync.
        m_fnKey->setGranted(m_keyRouteGranted ? *m_keyRouteGranted : m_view.fnFreed());
    }

private:
    PermissionRow* m_accessibility;
    PermissionRow* m_microphone;
    PermissionRow* m_notifications;
    PermissionRow* m_fnKey;
    // Set where the key route's row stands in for the Right Ctrl one: whether it is settled.
    std::optional<bool> m_keyRouteGranted;
};

}  // namespace

OnboardingPage* makePermissionsStep(OnboardingView& view) { return new PermissionsStep(view); }
