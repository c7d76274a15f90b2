/*
 * Builds and runs the menu-bar popup: a rounded card holding a header, the status, optional
 * notices and the actions. The whole content is rebuilt whenever the delegate signals a change,
 * permissions change, or the theme or analyzer flag is set. Each build reads the delegate and
 * MenuBarModel into fresh widgets under m_content, and the old content is freed after the current
 * event. Actions that leave the popup emit dismissRequested first. Those that open another window
 * or answer the delegate run through later() and capture only the delegate. m_queue and m_settings
 * fall back to the shared MainQueue and SystemSettings when null.
 */
#include "ui/menubar/MenuBarView.h"
#include "ui/theme/PlainLabel.h"
#include "ui/theme/KeyboardFocus.h"

#include "core/MainQueue.h"
#include "platform/KeyEvents.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "platform/SystemSettings.h"
#include "ui/menubar/MenuBarDelegate.h"
#include "ui/theme/AccessibleText.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/BrandMarks.h"
#include "ui/theme/Painting.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>

namespace {
// The status dot: an 8-by-8 antialiased circle in one colour fixed at construction, so a new
// colour takes a new Dot, as each rebuild creates.
class Dot : public QWidget {
public:
    explicit Dot(const QColor& color)
        : m_color(color)
    {
        setObjectName(QStringLiteral("statusColor"));
        setFixedSize(8, 8);
    }
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_color);
        p.drawEllipse(QRectF(rect()));
    }

private:
    QColor m_color;
};

// Draws a named symbol through Painting::drawSymbol at the given size, centred in a fixed box; the
// name is also stored as the "symbol" property.
class Symbol : public QWidget {
public:
    Symbol(const QString& name, double size, const QColor& color, QSize box)
        : m_name(name)
        , m_size(size)
        , m_color(color)
    {
        setProperty("symbol", name);
        setFixedSize(box);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        Painting::drawSymbol(p, QRectF(rect()), m_name, m_size, m_color);
    }

private:
    QString m_name;
    double m_size;
    QColor m_color;
};

// A one-pixel-high bar filled with a single colour, used as the divider between sections.
class Hairline : public QWidget {
public:
    explicit Hairline(const QColor& color)
        : m_color(color)
    {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), m_color); }

private:
    QColor m_color;
};

// A borderless button whose label is its child widgets; the whole rectangle is the hit area.
class PlainButton : public QAbstractButton {
public:
    // The hover colour fills the button while it is pressed or under the mouse, and rest fills it
    // otherwise. The default rest is transparent, so nothing is painted at rest.
    PlainButton(const Theme& theme, bool dark, const QColor& hover, double radius, const QColor& rest = Qt::transparent)
        : m_theme(theme)
        , m_dark(dark)
        , m_hover(hover)
        , m_rest(rest)
        , m_radius(radius)
    {
        setCursor(Qt::PointingHandCursor);
        KeyboardFocus::makeTabbable(this);
        // WA_Hover, together with the enter and leave handlers below, makes the button repaint as
        // the pointer crosses it, so the hover fill follows the mouse.
        setAttribute(Qt::WA_Hover);
    }
    // Both hints come from the child layout that callers install on the button; with no layout the
    // hint is an invalid QSize.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = m_rest;
        if (isDown() || underMouse())
            fill = m_hover;
        // A fill with zero alpha is skipped outright instead of painting an invisible path.
        if (fill.alpha() > 0)
            p.fillPath(Painting::continuousRoundedRect(QRectF(rect()), m_radius), fill);
        // The focus ring is inset one pixel, with a radius one smaller, so it sits inside the
        // outline of the fill.
        if (hasFocus())
            KeyboardFocus::drawRing(p, Painting::continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), m_radius - 1),
                m_theme, m_dark);
    }
    void enterEvent(QEnterEvent* e) override
    {
        update();
        QAbstractButton::enterEvent(e);
    }
    void leaveEvent(QEvent* e) override
    {
        update();
        QAbstractButton::leaveEvent(e);
    }

private:
    Theme m_theme;
    bool m_dark;
    QColor m_hover, m_rest;
    double m_radius;
};

QFont captionFont()
{
    return BrandFont::caption();
}
}  // namespace

// m_openUrl defaults to the desktop's URL opener and m_terminate to quitting the application.
// Every open-URL and quit path in this file calls these members.
MenuBarView::MenuBarView(MenuBarDelegate* delegate, UserDefaults& defaults, QWidget* parent)
    : QWidget(parent)
    , m_delegate(delegate)
    , m_defaults(defaults)
    , m_theme(Theme::theme(ThemeID::kiv))
    , m_openUrl([](const QUrl& url) { return QDesktopServices::openUrl(url); })
    , m_terminate([] { QCoreApplication::quit(); })
    , m_layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("MenuBarView"));
    setFocusPolicy(Qt::StrongFocus);
    // The width is fixed to the content width plus padding on both sides. SetFixedSize then gives
    // the view the height of each new content after a rebuild.
    setFixedWidth(contentWidth + 2 * padding);
    m_layout->setContentsMargins(padding, padding, padding, padding);
    m_layout->setSizeConstraint(QLayout::SetFixedSize);
    // With no delegate, nothing from the application triggers a rebuild; the status shows as
    // unavailable and the actions fall back to defaults.
    if (delegate)
        connect(delegate, &MenuBarDelegate::changed, this, &MenuBarView::rebuild);
    // Trust and authorisation are not observable; the delegate's poll announces changes.
    connect(&NotificationCenter::defaultCenter(), &NotificationCenter::posted, this, [this](const QString& name) {
        // Every other notification name is ignored.
        if (name != NotificationName::permissionsDidChange)
            return;
        ++m_permissionsRevision;
        rebuild();
    });
    // The first build happens here, so the view has content before any signal arrives.
    rebuild();
}

void MenuBarView::setTheme(const Theme& theme, bool dark)
{
    m_theme = theme;
    m_dark = dark;
    rebuild();
}

void MenuBarView::setPlatformAnalyzerAvailable(bool available)
{
    m_analyzerAvailable = available;
    rebuild();
}

// Replaces the whole content widget rather than updating it, so state held only in the old
// widgets, such as keyboard focus or hover, does not carry over.
void MenuBarView::rebuild()
{
    if (m_content) {
        // The old content may be running the click that caused this rebuild: detach it now, free it later.
        m_content->hide();
        m_layout->removeWidget(m_content);
        // Unparenting takes the old content out of this view at once. deleteLater frees it only
        // after the running event returns, so a click slot still executing inside it keeps valid
        // objects.
        m_content->setParent(nullptr);
        m_content->deleteLater();
    }
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("content"));
    m_content->setFixedWidth(contentWidth);
    auto* stack = new QVBoxLayout(m_content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    stack->addWidget(headerSection());
    stack->addWidget(divider());
    stack->addWidget(statusSection());
    stack->addWidget(divider());
    // The notices section and its second divider appear only when noticesSection returns a widget.
    if (QWidget* notices = noticesSection()) {
        stack->addWidget(notices);
        stack->addWidget(divider());
    }
    stack->addWidget(actionsSection());
    m_layout->addWidget(m_content);
    // A child added to a parent that is already visible stays hidden until it is shown, so it is
    // shown here. When the view is hidden, the content appears along with the view later.
    if (isVisible())
        m_content->show();
    update();
}

QWidget* MenuBarView::headerSection()
{
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("headerSection"));
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    // The mark is 30 pixels and vertically centred against the two title lines; the trailing
    // stretch keeps both left-aligned.
    row->addWidget(new KivMark(m_theme, m_dark, 30), 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    titles->addWidget(plainLabel(QStringLiteral("Kiv"), BrandFont::text(17, QFont::DemiBold), m_theme.textPrimary.resolve(m_dark)));
    titles->addWidget(plainLabel(QStringLiteral("Voice Dictation"), BrandFont::caption(), m_theme.textSecondary.resolve(m_dark)));
    row->addLayout(titles);
    row->addStretch(1);
    return w;
}

QWidget* MenuBarView::statusSection()
{
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("statusSection"));
    auto* stack = new QVBoxLayout(w);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    // With no delegate, line stays empty, and statusRow shows the unavailable label with a danger
    // dot.
    std::optional<MenuBarModel::StatusLine> line;
    if (m_delegate)
        line = m_delegate->menuBarStatus();
    // Only a line that carries a remedy becomes a clickable button; its tooltip is the shared help
    // text and its accessible name is the status label.
    if (line && line->remedy) {
        auto* button = new PlainButton(m_theme, m_dark, m_theme.accent.resolve(m_dark, 0.1), 6);
        button->setObjectName(QStringLiteral("resolve"));
        button->setToolTip(MenuBarModel::remedyHelp);
        button->setAccessibleName(accessibleText(line->label));
        auto* inner = new QHBoxLayout(button);
        inner->setContentsMargins(rowInset, 3, rowInset, 3);
        inner->addWidget(statusRow(true, line));
        // The remedy is copied out of line by value, so the click lambda holds its own Remedy
        // rather than one tied to this function's local.
        const MenuBarModel::Remedy remedy = *line->remedy;
        connect(button, &QAbstractButton::clicked, this, [this, remedy] { resolve(remedy); });
        stack->addWidget(button);
    } else {
        // A line without a remedy sits in a plain holder with the same insets, so the button form
        // and the plain form line up.
        auto* holder = new QWidget;
        auto* inner = new QHBoxLayout(holder);
        inner->setContentsMargins(rowInset, 3, rowInset, 3);
        inner->addWidget(statusRow(false, line));
        stack->addWidget(holder);
    }

    auto* shortcuts = new QVBoxLayout;
    shortcuts->setSpacing(6);
    shortcuts->setContentsMargins(rowInset, 0, rowInset, 0);
    // The custom hotkey, the key watch and the desktop are read at build time. A change to any of
    // them shows only on the next rebuild.
    const auto rows = MenuBarModel::shortcutRows(m_delegate ? m_delegate->customHotkeyDisplay() : std::nullopt,
        KeyEvents::shared().keyWatch(), KeyRouteGuidance::currentDesktop());
    for (const auto& row : rows)
        shortcuts->addWidget(shortcutRow(row.label, row.keys));
    stack->addLayout(shortcuts);
    return w;
}

// Passing true for actionable gives the label the primary text colour and adds a trailing chevron;
// passing false gives secondary text and no chevron.
QWidget* MenuBarView::statusRow(bool actionable, const std::optional<MenuBarModel::StatusLine>& line)
{
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("statusRow"));
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(new Dot(MenuBarModel::statusColor(line, m_theme, m_dark)), 0, Qt::AlignVCenter);
    const QString text = line ? line->label : MenuBarModel::unavailableLabel();
    auto* label = plainLabel(text, captionFont(),
        actionable ? m_theme.textPrimary.resolve(m_dark) : m_theme.textSecondary.resolve(m_dark));
    label->setObjectName(QStringLiteral("statusLabel"));
    row->addWidget(label);
    if (actionable) {
        auto* chevron = new Symbol(QStringLiteral("chevron.right"), 12, m_theme.textSecondary.resolve(m_dark), QSize(10, 14));
        chevron->setObjectName(QStringLiteral("chevron"));
        row->addWidget(chevron, 0, Qt::AlignVCenter);
    }
    row->addStretch(1);
    return w;
}

QWidget* MenuBarView::shortcutRow(const QString& label, const QString& keys)
{
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("shortcutRow"));
    // The label is also stored as a property on the row widget; the keys go into a KeyBadge pushed
    // to the right edge by the stretch.
    w->setProperty("label", label);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(plainLabel(label, captionFont(), m_theme.textSecondary.resolve(m_dark)), 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(new KeyBadge(m_theme, m_dark, keys, 10), 0, Qt::AlignVCenter);
    return w;
}

// A filled accent button showing the globe, a title and a wrapped body line; the whole card is the
// click target.
QWidget* MenuBarView::languageNotice()
{
    auto* button = new PlainButton(m_theme, m_dark, m_theme.accent.resolve(m_dark, 0.16), 8, m_theme.accent.resolve(m_dark, 0.1));
    button->setObjectName(QStringLiteral("languageNotice"));
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    row->addWidget(new Symbol(QStringLiteral("globe"), 14, m_theme.accent.resolve(m_dark), QSize(16, 16)), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(plainLabel(QStringLiteral("Dictate in 10 languages"), BrandFont::text(12, QFont::Medium),
        m_theme.textPrimary.resolve(m_dark)));
    auto* body = plainLabel(QStringLiteral("Spanish, French, German, Japanese and more — pick yours in Settings ▸ Transcription."),
        captionFont(), m_theme.textSecondary.resolve(m_dark));
    body->setWordWrap(true);
    texts->addWidget(body);
    row->addLayout(texts, 1);
    connect(button, &QAbstractButton::clicked, this, [this] {
        // The notice is marked as seen in the defaults before settings open, so actionsSection
        // leaves it out on every later build.
        m_defaults.setBool(MenuBarModel::languageNoticeSeenKey, true);
        openSettingsWindow();
    });
    return button;
}

// Returns null when there is no delegate or nothing is held, and rebuild then adds neither the
// section nor its divider. Otherwise it builds up to three boxes, in this order: the vocabulary
// suggestion, the held question and the notification hint.
QWidget* MenuBarView::noticesSection()
{
    if (!m_delegate)
        return nullptr;
    const auto suggestion = m_delegate->heldVocabularySuggestion();
    const auto question = m_delegate->heldQuestion();
    const bool hint = m_delegate->showsNotificationHint();
    if (!suggestion && !question && !hint)
        return nullptr;
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("noticesSection"));
    auto* stack = new QVBoxLayout(w);
    stack->setContentsMargins(rowInset, 0, rowInset, 0);
    stack->setSpacing(8);
    auto wrapped = [](const QString& text, const QFont& font, const QColor& color) {
        QLabel* label = plainLabel(text, font, color);
        label->setWordWrap(true);
        return label;
    };
    // The button's own text is set for its accessible name and value, but PlainButton never paints
    // it; the child label draws the visible text in the accent colour.
    auto textButton = [this](const QString& text, const QString& name) {
        auto* button = new PlainButton(m_theme, m_dark, m_theme.accent.resolve(m_dark, 0.16), 6, m_theme.accent.resolve(m_dark, 0.1));
        button->setObjectName(name);
        button->setText(text);
        button->setAccessibleName(accessibleText(text));
        auto* row = new QHBoxLayout(button);
        row->setContentsMargins(8, 3, 8, 3);
        row->addWidget(plainLabel(text, BrandFont::text(12, QFont::Medium), m_theme.accent.resolve(m_dark)));
        return button;
    };
    if (suggestion) {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("vocabularySuggestion"));
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        // suggestion->first is the original spelling and suggestion->second the corrected one, so
        // both lines name the corrected spelling.
        column->addWidget(wrapped(QStringLiteral("Add “") + suggestion->second + QStringLiteral("” to your vocabulary?"),
            BrandFont::text(12, QFont::Medium), m_theme.textPrimary.resolve(m_dark)));
        column->addWidget(wrapped(QStringLiteral("You changed “") + suggestion->first + QStringLiteral("” to “")
                + suggestion->second + QStringLiteral("”. Kiv can prefer it next time."),
            captionFont(), m_theme.textSecondary.resolve(m_dark)));
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(6);
        QAbstractButton* add = textButton(QStringLiteral("Add to Vocabulary"), QStringLiteral("addSuggestion"));
        QAbstractButton* skip = textButton(QStringLiteral("Not Now"), QStringLiteral("skipSuggestion"));
        // Answered on a later turn: the answer rebuilds this content, the button's own included.
        connect(add, &QAbstractButton::clicked, this, [this] {
            // Only the delegate is captured; the queued work never touches the view or the content
            // that the answer's rebuild replaces.
            later([delegate = m_delegate] {
                if (delegate)
                    delegate->answerVocabularySuggestion(true);
            });
        });
        connect(skip, &QAbstractButton::clicked, this, [this] {
            later([delegate = m_delegate] {
                if (delegate)
                    delegate->answerVocabularySuggestion(false);
            });
        });
        buttons->addWidget(add);
        buttons->addWidget(skip);
        buttons->addStretch(1);
        column->addLayout(buttons);
        stack->addWidget(box);
    }
    if (question) {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("heldQuestion"));
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        // Title and body both wrap, because a question's text comes from the delegate and may be
        // of any length.
        column->addWidget(wrapped(question->title, BrandFont::text(12, QFont::Medium), m_theme.textPrimary.resolve(m_dark)));
        column->addWidget(wrapped(question->body, captionFont(), m_theme.textSecondary.resolve(m_dark)));
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(6);
        auto answerWith = [this](QAbstractButton* button, const QString& action) {
            // Answered on a later turn: the answer rebuilds this content, the button's own included.
            connect(button, &QAbstractButton::clicked, this, [this, action] {
                later([delegate = m_delegate, action] {
                    if (delegate)
                        delegate->answerHeldQuestion(action);
                });
            });
        };
        // Each action becomes a button named "answer." plus its identifier, and clicking it passes
        // that identifier to the delegate.
        for (const auto& [identifier, title] : question->actions) {
            QAbstractButton* button = textButton(title, QStringLiteral("answer.") + identifier);
            answerWith(button, identifier);
            buttons->addWidget(button);
        }
        // A question with two answers of its own needs no third.
        if (question->actions.size() < 2) {
            // The skip button answers with an empty action, which the delegate contract reads as
            // not now.
            QAbstractButton* skip = textButton(QStringLiteral("Not Now"), QStringLiteral("skipQuestion"));
            answerWith(skip, QString());
            buttons->addWidget(skip);
        }
        buttons->addStretch(1);
        column->addLayout(buttons);
        stack->addWidget(box);
    }
    if (hint) {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("notificationHint"));
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(new Symbol(QStringLiteral("bell.slash"), 14, m_theme.textSecondary.resolve(m_dark), QSize(16, 16)), 0,
            Qt::AlignTop);
        // The wording depends on the delegate: a server that shows notifications without buttons,
        // or no notification server at all.
        row->addWidget(wrapped(MenuBarModel::notificationHint(m_delegate->notificationServerShowsNoButtons()),
                           captionFont(), m_theme.textSecondary.resolve(m_dark)),
            1);
        // OK dismisses the hint on a later turn, in the same way the other answers are sent.
        QAbstractButton* dismiss = textButton(QStringLiteral("OK"), QStringLiteral("dismissNotificationHint"));
        connect(dismiss, &QAbstractButton::clicked, this, [this] {
            later([delegate = m_delegate] {
                if (delegate)
                    delegate->dismissNotificationHint();
            });
        });
        row->addWidget(dismiss, 0, Qt::AlignTop);
        stack->addWidget(box);
    }
    return w;
}

QWidget* MenuBarView::actionsSection()
{
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("actionsSection"));
    auto* stack = new QVBoxLayout(w);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    // A key that is missing from the defaults reads as not seen, so the notice shows until it is
    // clicked once.
    const bool seen = m_defaults.boolValue(MenuBarModel::languageNoticeSeenKey).value_or(false);
    if (MenuBarModel::languageNoticeVisible(m_analyzerAvailable, seen)) {
        stack->addWidget(languageNotice());
        stack->addSpacing(6);
    }
    // With no delegate, the row offers Start Listening, and its click only dismisses the popup.
    const auto dictation = MenuBarModel::dictationRow(m_delegate && m_delegate->isDictating());
    auto* toggle = menuRow(dictation.title, dictation.symbol);
    toggle->setObjectName(QStringLiteral("toggleDictation"));
    // menuRow returns a plain QWidget pointer, so the cast gives connect the QAbstractButton type
    // that declares clicked.
    connect(static_cast<QAbstractButton*>(toggle), &QAbstractButton::clicked, this, &MenuBarView::toggleDictation);
    stack->addWidget(toggle);

    auto* settings = menuRow(QStringLiteral("Settings..."), QStringLiteral("gear"), QStringLiteral("Ctrl+,"));
    settings->setObjectName(QStringLiteral("openSettingsWindow"));
    connect(static_cast<QAbstractButton*>(settings), &QAbstractButton::clicked, this, &MenuBarView::openSettingsWindow);
    stack->addWidget(settings);

    // The updates row exists only when the delegate reports an updater; whether a check can run
    // now is asked only on click.
    if (m_delegate && m_delegate->hasUpdater()) {
        auto* updates = menuRow(QStringLiteral("Check for Updates..."), QStringLiteral("arrow.down.circle"));
        updates->setObjectName(QStringLiteral("checkForUpdates"));
        connect(static_cast<QAbstractButton*>(updates), &QAbstractButton::clicked, this, &MenuBarView::checkForUpdates);
        stack->addWidget(updates);
    }

    // With no delegate, the caption reads "Version — (—)".
    const QString version = m_delegate ? MenuBarModel::versionCaption(m_delegate->versionShort(), m_delegate->versionBuild())
                                       : MenuBarModel::versionCaption({}, {});
    auto* caption = plainLabel(version, captionFont(), m_theme.textSecondary.resolve(m_dark));
    caption->setObjectName(QStringLiteral("version"));
    caption->setContentsMargins(rowInset, 4, rowInset, 4);
    stack->addWidget(caption);
    stack->addSpacing(4);
    stack->addWidget(divider());
    stack->addSpacing(4);

    auto* quit = menuRow(QStringLiteral("Quit Kiv"), QStringLiteral("power"), QStringLiteral("Ctrl+Q"));
    quit->setObjectName(QStringLiteral("quit"));
    // Quit calls m_terminate directly, without emitting dismissRequested first.
    connect(static_cast<QAbstractButton*>(quit), &QAbstractButton::clicked, this, [this] { m_terminate(); });
    stack->addWidget(quit);
    return w;
}

// A full-width row button with a symbol, a title and an optional shortcut caption on the right.
// The caption is display only; Ctrl+, and Ctrl+Q are handled in keyPressEvent.
QWidget* MenuBarView::menuRow(const QString& title, const QString& symbol, const QString& shortcut)
{
    auto* button = new PlainButton(m_theme, m_dark, m_theme.accent.resolve(m_dark, 0.14), 6);
    button->setText(title);
    button->setProperty("symbol", symbol);
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(rowInset, 4, rowInset, 4);
    row->setSpacing(8);
    row->addWidget(new Symbol(symbol, 16, m_theme.textSecondary.resolve(m_dark), QSize(18, 18)), 0, Qt::AlignVCenter);
    row->addWidget(plainLabel(title, BrandFont::text(13), m_theme.textPrimary.resolve(m_dark)), 0, Qt::AlignVCenter);
    row->addStretch(1);
    if (!shortcut.isEmpty())
        row->addWidget(plainLabel(shortcut, captionFont(), m_theme.textSecondary.resolve(m_dark)), 0, Qt::AlignVCenter);
    return button;
}

QWidget* MenuBarView::divider()
{
    // Each call makes a new Hairline, so every divider belongs to exactly one section layout.
    return new Hairline(m_theme.border().resolve(m_dark));
}

// Work goes to m_queue when it is set, and otherwise to the shared MainQueue. Callers rely on it
// running on a later turn, after the click that queued it has returned.
void MenuBarView::later(std::function<void()> work)
{
    (m_queue ? *m_queue : MainQueue::shared()).schedule(0, std::move(work));
}

void MenuBarView::toggleDictation()
{
    // Unlike the window-opening actions, the toggle runs at once, right after the dismiss signal.
    emit dismissRequested();
    if (m_delegate)
        m_delegate->toggleMenuDictation();
}

void MenuBarView::openSettingsWindow()
{
    emit dismissRequested();
    // The settings window opens once this window has closed.
    later([delegate = m_delegate] {
        if (delegate)
            delegate->showSettings();
    });
}

void MenuBarView::checkForUpdates()
{
    emit dismissRequested();
    // canCheckForUpdates is asked when the queued work runs, not when the row was built.
    later([delegate = m_delegate] {
        if (delegate && delegate->canCheckForUpdates())
            delegate->checkForUpdates();
    });
}

void MenuBarView::openUrl(const QUrl& url)
{
    emit dismissRequested();
    // When the opener reports failure, Kiv's settings window opens instead, and openSettingsWindow
    // emits dismissRequested a second time.
    if (!m_openUrl(url))
        openSettingsWindow();
}

void MenuBarView::resolve(const MenuBarModel::Remedy& remedy)
{
    using A = MenuBarModel::Resolution::Action;
    const MenuBarModel::Resolution r = MenuBarModel::resolve(remedy);
    // The accessibility prompt and the microphone request go out before any window action below,
    // even when no pane can then be opened.
    if (r.promptAccessibility && m_delegate)
        m_delegate->promptAccessibility();
    if (r.requestMicrophone && m_delegate)
        m_delegate->requestMicrophoneAccess();
    switch (r.action) {
    case A::openKivSettings:
        // A section opens the settings window at that page on a later turn. Without one, the page
        // last chosen opens through openSettingsWindow.
        if (r.section) {
            emit dismissRequested();
            later([delegate = m_delegate, section = *r.section] {
                if (delegate)
                    delegate->showSettingsAt(section);
            });
            return;
        }
        openSettingsWindow();
        return;
    case A::openUrl:
        // The URL is parsed again from the text that MenuBarModel::resolve already checked for
        // being absolute.
        openUrl(QUrl(r.url));
        return;
    case A::askOnly:
        // askOnly only closes the popup; the prompt already sent is the whole effect.
        emit dismissRequested();
        return;
    case A::openSettingsPane: {
        emit dismissRequested();
        // m_settings, when set, is used in place of the shared SystemSettings.
        SystemSettings& settings = m_settings ? *m_settings : SystemSettings::shared();
        const SettingsPane pane = r.pane == MenuBarModel::Resolution::Pane::accessibility ? SettingsPane::accessibility
                                                                                          : SettingsPane::microphone;
        // A desktop without such a page gets Kiv's own settings instead.
        if (!settings.open(pane))
            openSettingsWindow();
        return;
    }
    }
}

void MenuBarView::keyPressEvent(QKeyEvent* event)
{
    // The modifiers must equal Ctrl exactly, so Ctrl+Shift+, or Ctrl+Shift+Q falls through to the
    // base handler.
    if (event->modifiers() == Qt::ControlModifier && event->key() == Qt::Key_Comma) {
        openSettingsWindow();
        return;
    }
    if (event->modifiers() == Qt::ControlModifier && event->key() == Qt::Key_Q) {
        m_terminate();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MenuBarView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The shape is inset by half a pixel so the one-pixel border stroke lies inside the widget and
    // is not clipped at its edges.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = Painting::continuousRoundedRect(r, cornerRadius);
    // The fill and border colours are read from m_theme on every paint, so the update after
    // setTheme's rebuild picks up the new colours.
    p.fillPath(shape, m_theme.cardSurface().resolve(m_dark));
    p.setPen(QPen(m_theme.border().resolve(m_dark), 1));
    p.drawPath(shape);
}
