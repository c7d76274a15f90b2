/*
 * Builds the General settings page as one scrolling form of five groups and keeps it in step with
 * the user defaults store. Most controls write their key straight to the store; the store's
 * changed signal then runs overlaySettingChanged, which sets the switches quietly, refreshes which
 * rows are enabled or visible, and rebuilds the two overlay preview cards only when the settings
 * they draw have changed. Launch-at-login state lives in members that setLaunchAtLogin fills from
 * the login item service and refreshLoginRows shows. The groups must be built before any refresh
 * runs, because the refreshes use widgets the groups create.
 */
#include "ui/settings/GeneralSettingsView.h"

#include "app/KeyRouteGuidance.h"
#include "core/MainQueue.h"
#include "core/UserDefaults.h"
#include "platform/DesktopShortcut.h"
#include "platform/FnKeyUsage.h"
#include "platform/KeyEvents.h"
#include "platform/SystemSettings.h"
#include "system/LoginItemService.h"
#include "ui/settings/HotkeyRecorderView.h"
#include "ui/settings/SettingsControls.h"
#include "ui/settings/SettingsForm.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/DictationKeyText.h"
#include "ui/theme/LoadingAnimation.h"
#include "ui/theme/Painting.h"
#include "ui/theme/ThemeManager.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QVBoxLayout>

namespace {
// Keys in the user defaults store, shared by the reads, the writes and the changed handler in the
// constructor.
const QString showInDockKey = QStringLiteral("showInDock");
const QString appearanceKey = QStringLiteral("appearance");
const QString overlayEnabledKey = QStringLiteral("overlayEnabled");
const QString showsIndicatorKey = QStringLiteral("overlayShowsIndicator");
const QString showsModeKey = QStringLiteral("overlayShowsMode");
const QString showsContextKey = QStringLiteral("overlayShowsContext");
const QString loadingAnimationKey = QStringLiteral("overlayLoadingAnimation");

// Spells a bool as text for the preview identity strings, so equal settings always give equal
// strings.
QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Draws one named symbol through Painting::drawSymbol; the widget is fixed at the symbol size plus
// 4, rounded up, so 16 gives 20 by 20.
class SymbolView : public QWidget {
public:
    SymbolView(double size)
        : m_size(size)
    {
        setFixedSize(qCeil(size + 4), qCeil(size + 4));
    }
    // Stores the name and color and schedules a repaint; the name is also set as the dynamic
    // property symbol, so it can be read from outside the paint path.
    void set(const QString& name, const QColor& color)
    {
        m_name = name;
        m_color = color;
        setProperty("symbol", name);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Painting::drawSymbol(p, QRectF(rect()), m_name, m_size, m_color);
    }

private:
    double m_size;
    QString m_name;
    QColor m_color;
};

// A plain-text label drawn on a rounded fill of the primary text color, resolved with 0.12 in dark
// mode and 0.08 in light; the text itself uses the secondary text color.
class Keycap : public QLabel {
public:
    Keycap(const QString& text, const Theme& theme, bool dark)
        : m_fill(theme.textPrimary.resolve(dark, dark ? 0.12 : 0.08))
    {
        // Plain text, so a shortcut name with markup-like characters is shown as typed.
        setTextFormat(Qt::PlainText);
        setText(text);
        setFont(BrandFont::text(12));
        setContentsMargins(8, 4, 8, 4);
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText, theme.textSecondary.resolve(dark));
        setPalette(pal);
        setForegroundRole(QPalette::WindowText);
        // A fixed size policy keeps the cap at its text width instead of stretching across the
        // row.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        {
            // This painter ends with the inner scope before QLabel paints, since a widget takes
            // one active painter at a time; the fill thus lies under the text.
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.fillPath(Painting::continuousRoundedRect(QRectF(rect()), 6), m_fill);
        }
        QLabel::paintEvent(event);
    }

private:
    QColor m_fill;
};
}  // namespace

// Each service pointer left null falls back to the app-wide shared instance, and an absent
// reduceMotion to the current appearance setting.
GeneralSettingsView::GeneralSettingsView(const Theme& theme, bool dark, GeneralSettingsActions actions,
    GeneralSettingsServices services, QWidget* parent)
    : QWidget(parent)
    , m_theme(theme)
    , m_dark(dark)
    , m_actions(std::move(actions))
    , m_defaults(services.defaults ? *services.defaults : UserDefaults::standard())
    , m_themes(services.themes ? *services.themes : ThemeManager::shared())
    , m_queue(services.queue ? *services.queue : MainQueue::shared())
    , m_systemSettings(services.systemSettings ? *services.systemSettings : SystemSettings::shared())
    , m_fnKeyUsage(services.fnKeyUsage ? *services.fnKeyUsage : FnKeyUsage::shared())
    , m_desktopShortcut(services.desktopShortcut ? *services.desktopShortcut : DesktopShortcut::shared())
    , m_reduceMotion(services.reduceMotion.value_or(Appearance::shared().reduceMotion()))
{
    setObjectName(QStringLiteral("GeneralSettingsView"));
    // Read before the groups are built, because firstGroup seeds the launch switch from it; only
    // the enabled status counts as on here.
    m_launchAtLogin = LoginItemService::status() == LoginItemStatus::enabled;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QVBoxLayout* form = nullptr;
    // scrollingForm sets form through its first argument; the addWidget calls below need it
    // non-null by then.
    outer->addWidget(SettingsForm::scrollingForm(form, m_theme, m_dark));
    form->addWidget(firstGroup());
    form->addWidget(appearanceGroup());
    form->addWidget(overlayGroup());
    form->addWidget(hotkeyGroup());
    form->addWidget(helpGroup());
    form->addStretch(1);

    // These run after all groups exist, as they use the login rows, the overlay rows and the two
    // preview slots; force makes the first call build both previews whatever the stored identities
    // hold.
    refreshLoginRows();
    refreshOverlayRows();
    replacePreviews(true);

    // Another window writing one of these keys (the onboarding, say) shows here at once.
    connect(&m_defaults, &UserDefaults::changed, this, [this](const QString& key) {
        // Only the appearance key and the five overlay keys are followed; other keys, such as
        // showInDock or the device-reading setting, keep what the page showed when built. The
        // overlay switches write only to the store, so their rows and previews update through this
        // handler.
        if (key == appearanceKey)
            m_appearancePicker->setValue(m_defaults.stringValue(appearanceKey).value_or(QStringLiteral("dark")));
        else if (key == overlayEnabledKey || key == showsIndicatorKey || key == showsModeKey || key == showsContextKey
            || key == loadingAnimationKey)
            overlaySettingChanged();
    });
}

// Returns the current card; replacePreviews deletes it later and installs a new one when the
// settings it draws change.
OverlayPreviewCard* GeneralSettingsView::appearancePreview() const { return m_appearancePreview; }

OverlayPreviewCard* GeneralSettingsView::processingPreview() const { return m_processingPreview; }

// ---------------------------------------------------------------------------------------------
// Settings as the rest of the app reads them

bool GeneralSettingsView::boolSetting(const QString& key, bool fallback) const
{
    // A value of another type reads as absent.
    return m_defaults.boolValue(key).value_or(fallback);
}

// The card's switches: absent or of another type counts as on, as the card reads them.
bool GeneralSettingsView::showsIndicator() const
{
    // Unlike boolSetting, a number counts too: 0 reads off and any other number on, while a string
    // or missing value reads on; e.g. 1.0 shows the bars and "no" still shows them.
    const QJsonValue v = m_defaults.value(showsIndicatorKey);
    return v.isBool() ? v.toBool() : v.isDouble() ? v.toDouble() != 0 : true;
}

bool GeneralSettingsView::showsMode() const
{
    // Same reading as showsIndicator, for the mode label's key.
    const QJsonValue v = m_defaults.value(showsModeKey);
    return v.isBool() ? v.toBool() : v.isDouble() ? v.toDouble() != 0 : true;
}

bool GeneralSettingsView::showsContext() const
{
    // Same reading as showsIndicator, for the context key.
    const QJsonValue v = m_defaults.value(showsContextKey);
    return v.isBool() ? v.toBool() : v.isDouble() ? v.toDouble() != 0 : true;
}

// Goes through boolSetting, so, unlike the three card switches, a value of another type gives the
// fallback true.
bool GeneralSettingsView::overlayEnabled() const { return boolSetting(overlayEnabledKey, true); }

QString GeneralSettingsView::loadingAnimation() const
{
    // What the card draws: wave for an absent or unknown value.
    return LoadingAnimations::rawValue(LoadingAnimations::selected(m_defaults));
}

// ---------------------------------------------------------------------------------------------
// Groups

QWidget* GeneralSettingsView::firstGroup()
{
    // Untitled group: version, launch at login with its approval and error lines, and the Dock
    // switch where the desktop has one.
    auto* group = new SettingsGroup(QString(), m_theme, m_dark);
    QLabel* version = SettingsForm::text(versionText(m_actions.versionShort, m_actions.versionBuild), BrandFont::text(13),
        m_theme.textSecondary.resolve(m_dark));
    version->setObjectName(QStringLiteral("version"));
    // Selectable so the version text can be copied.
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    group->addRow(SettingsForm::labelledRow(QStringLiteral("Version"), version, m_theme, m_dark));

    m_launchToggle = new BrandToggleRow(QStringLiteral("Launch at login"), m_theme, m_dark);
    m_launchToggle->toggle()->setObjectName(QStringLiteral("launchAtLogin"));
    // Seeded before the connect below, so setting the starting state cannot reach setLaunchAtLogin
    // and register or unregister anything.
    m_launchToggle->setInitialChecked(m_launchAtLogin);
    connect(m_launchToggle->toggle(), &QAbstractButton::toggled, this, &GeneralSettingsView::setLaunchAtLogin);
    group->addRow(m_launchToggle);

    // The approve button and both notes join the launch row; refreshLoginRows shows the button and
    // approval note only while approval is pending, and the error line only after a failed change.
    auto* approve = new LinkButton(QStringLiteral("Approve in Settings"), m_theme, m_dark);
    approve->setObjectName(QStringLiteral("approveLoginItem"));
    connect(approve, &QAbstractButton::clicked, this, &GeneralSettingsView::openLoginItemsSettings);
    m_approveButton = approve;
    group->addToLastRow(approve, 8);
    QLabel* approveNote = SettingsForm::note(QStringLiteral("Your desktop needs your approval before Kiv can start at login."),
        m_theme.textSecondary.resolve(m_dark));
    approveNote->setObjectName(QStringLiteral("loginItemNeedsApproval"));
    m_approveNote = approveNote;
    group->addToLastRow(approveNote);
    m_errorLabel = SettingsForm::note(QString(), m_theme.warning.resolve(m_dark));
    m_errorLabel->setObjectName(QStringLiteral("loginItemError"));
    group->addToLastRow(m_errorLabel);

    // Only where the desktop keeps icons of programs in a dock.
    if (m_actions.applyDockVisibility) {
        auto* dock = new BrandToggleRow(QStringLiteral("Show in Dock"), m_theme, m_dark);
        dock->toggle()->setObjectName(QStringLiteral("showInDock"));
        dock->setInitialChecked(boolSetting(showInDockKey, false));
        // The store is written first, then the action is given the new state.
        connect(dock->toggle(), &QAbstractButton::toggled, this, [this](bool on) {
            m_defaults.setBool(showInDockKey, on);
            if (m_actions.applyDockVisibility)
                m_actions.applyDockVisibility(on);
        });
        group->addRow(dock);
    }
    return group;
}

QWidget* GeneralSettingsView::appearanceGroup()
{
    auto* group = new SettingsGroup(QStringLiteral("Appearance"), m_theme, m_dark);
    auto* swatches = new QWidget;
    swatches->setObjectName(QStringLiteral("themeSwatches"));
    auto* row = new QHBoxLayout(swatches);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(16);
    // One swatch per known theme, marked when it is the selected one; a click selects the theme
    // through the theme manager.
    for (const Theme& theme : ThemeManager::allThemes()) {
        const ThemeID id = theme.id;
        // QPointer becomes null once this view is destroyed, so a click arriving after the section
        // was rebuilt selects nothing instead of touching a deleted view.
        QPointer<GeneralSettingsView> self(this);
        row->addWidget(new ThemeSwatch(theme, m_themes.selected() == id, m_dark, [self, id] {
            // The window may rebuild this section for the new theme; the click is done by then.
            if (self)
                self->m_themes.setSelected(id);
        }));
    }
    row->addStretch(1);
    group->addRow(swatches);

    m_appearancePicker = new SegmentedPicker({{QStringLiteral("Auto"), QStringLiteral("auto")},
                                                 {QStringLiteral("Light"), QStringLiteral("light")},
                                                 {QStringLiteral("Dark"), QStringLiteral("dark")}},
        m_theme, m_dark);
    m_appearancePicker->setObjectName(QStringLiteral("appearance"));
    m_appearancePicker->setFixedWidth(210);
    // An absent value shows as Dark. It is set before the connect, so the starting value writes
    // nothing back to the store.
    m_appearancePicker->setValue(m_defaults.stringValue(appearanceKey).value_or(QStringLiteral("dark")));
    // A user pick stores the value and runs the appearance action.
    connect(m_appearancePicker, &SegmentedPicker::activated, this, &GeneralSettingsView::setAppearance);
    group->addRow(SettingsForm::labelledRow(QStringLiteral("Mode"), m_appearancePicker, m_theme, m_dark));
    group->addToLastRow(SettingsForm::note(QStringLiteral("Sets the accent color across Kiv, including the voice overlay. "
                                                          "\"Auto\" follows your system's light/dark setting."),
                            m_theme.textSecondary.resolve(m_dark)),
        8);

    auto* previewBox = new QWidget;
    auto* previewColumn = new QVBoxLayout(previewBox);
    previewColumn->setContentsMargins(0, 4, 0, 4);
    previewColumn->setSpacing(6);
    previewColumn->addWidget(SettingsForm::note(QStringLiteral("Preview"), m_theme.textSecondary.resolve(m_dark)));
    // Empty slot that replacePreviews fills with the appearance preview card and later swaps.
    m_appearancePreviewSlot = new QVBoxLayout;
    m_appearancePreviewSlot->setContentsMargins(0, 0, 0, 0);
    previewColumn->addLayout(m_appearancePreviewSlot);
    group->addRow(previewBox);
    return group;
}

QWidget* GeneralSettingsView::overlayGroup()
{
    auto* group = new SettingsGroup(QStringLiteral("Overlay"), m_theme, m_dark);
    m_overlayToggle = new BrandToggleRow(QStringLiteral("Show overlay while dictating"), m_theme, m_dark);
    m_overlayToggle->toggle()->setObjectName(QStringLiteral("overlayEnabled"));
    // Seeded before the connect. The switch writes only the store; the part switches and loader
    // row follow through the changed handler.
    m_overlayToggle->setInitialChecked(overlayEnabled());
    connect(m_overlayToggle->toggle(), &QAbstractButton::toggled, this,
        [this](bool on) { m_defaults.setBool(overlayEnabledKey, on); });
    group->addRow(m_overlayToggle);
    group->addToLastRow(SettingsForm::note(QStringLiteral("The floating card that appears while you speak. Turn off to "
                                                          "dictate with no on-screen card (text is still inserted)."),
        m_theme.textSecondary.resolve(m_dark)));

    // Title, object name, key and current value of each card part. The order indicator, mode,
    // context must match the values array in overlaySettingChanged, which sets m_partToggles by
    // position.
    const struct {
        const char* title;
        const char* name;
        const QString& key;
        bool value;
    } parts[] = {
        {"Sound bars", "showsIndicator", showsIndicatorKey, showsIndicator()},
        {"Dictation mode", "showsMode", showsModeKey, showsMode()},
        {"Context", "showsContext", showsContextKey, showsContext()},
    };
    for (const auto& part : parts) {
        auto* toggle = new BrandToggleRow(QString::fromUtf8(part.title), m_theme, m_dark);
        toggle->toggle()->setObjectName(QString::fromLatin1(part.name));
        toggle->setInitialChecked(part.value);
        // Copied from the file-scope key, so the lambda holds its own key string.
        const QString key = part.key;
        connect(toggle->toggle(), &QAbstractButton::toggled, this, [this, key](bool on) { m_defaults.setBool(key, on); });
        group->addRow(toggle);
        m_partToggles.append(toggle);
    }

    m_loaderPicker = new ThemedComboBox(m_theme, m_dark, BrandFont::text(13));
    m_loaderPicker->setObjectName(QStringLiteral("loadingAnimation"));
    m_loaderPicker->setAccessibleName(QStringLiteral("While processing"));
    // Each item's data is the animation's raw value, the same string the store holds and findData
    // looks up.
    for (LoadingAnimation a : LoadingAnimations::allCases())
        m_loaderPicker->addItem(LoadingAnimations::label(a), LoadingAnimations::rawValue(a));
    m_loaderPicker->setCurrentIndex(m_loaderPicker->findData(loadingAnimation()));
    // activated fires only on a user choice, not on setCurrentIndex, so the programmatic updates
    // in overlaySettingChanged write nothing back.
    connect(m_loaderPicker, &QComboBox::activated, this, [this](int index) {
        m_defaults.setString(loadingAnimationKey, m_loaderPicker->itemData(index).toString());
    });
    m_loaderRow = SettingsForm::labelledRow(QStringLiteral("While processing"), m_loaderPicker, m_theme, m_dark);
    group->addRow(m_loaderRow);

    // Shown by refreshOverlayRows only when the overlay is on and all three parts are off.
    m_allOffNote = SettingsForm::note(QStringLiteral("With everything above switched off the card is at its smallest, so "
                                                     "the animation is scaled down to fit inside it. Pick “Card only” to "
                                                     "let the border do the work instead."),
        m_theme.textSecondary.resolve(m_dark));
    m_allOffNote->setObjectName(QStringLiteral("allOffNote"));
    group->addToLastRow(m_allOffNote, 8);
    group->addToLastRow(SettingsForm::note(QStringLiteral("The animation shown while your speech is turned into text. "
                                                          "Whichever you pick is the only thing on the card at that moment — "
                                                          "the sound bars and the mode step aside."),
        m_theme.textSecondary.resolve(m_dark)));

    auto* previewBox = new QWidget;
    // The processing slot is the box's own layout; replacePreviews adds the card here.
    m_processingPreviewSlot = new QVBoxLayout(previewBox);
    m_processingPreviewSlot->setContentsMargins(0, 0, 0, 0);
    group->addRow(previewBox);
    group->addToLastRow(SettingsForm::note(QStringLiteral("Choose what the card shows — turn everything off for no card at "
                                                          "all while dictating. Context is where you're writing: the kind of "
                                                          "app when Kiv recognises it (Email, Notes), otherwise the app's "
                                                          "name. The mode is named only when you've armed a rewrite, since "
                                                          "plain transcription needs no label. Warnings (a quiet or "
                                                          "low-quality mic) always appear regardless."),
        m_theme.textSecondary.resolve(m_dark)));
    return group;
}

// Builds a keycap in this view's theme and mode, used for the Cycle mode row.
QWidget* GeneralSettingsView::keycap(const QString& text) { return new Keycap(text, m_theme, m_dark); }

QWidget* GeneralSettingsView::hotkeyGroup()
{
    auto* group = new SettingsGroup(QStringLiteral("Hotkey"), m_theme, m_dark);
    const DictationKeyText key = DictationKeyText::of(m_desktopShortcut);
    // No key reaches Kiv: only what works is shown, the toggle command and how to bind it.
    const bool commandOnly = KeyEvents::shared().keyWatch() == KeyWatch::none;
    // The shortcut text is read once here; only the keycap text follows later desktop shortcut
    // changes.
    auto* dictate = new Keycap(commandOnly ? QStringLiteral("your kiv --toggle shortcut") : key.holdKeycap(), m_theme, m_dark);
    dictate->setObjectName(QStringLiteral("dictateKeycap"));
    m_dictateKeycap = dictate;
    group->addRow(SettingsForm::labelledRow(QStringLiteral("Dictate"), dictate, m_theme, m_dark));
    // The desktop may assign or change its shortcut while the section is open.
    if (!commandOnly) {
        // Updates only the keycap text; the notes and rows chosen from desktopAssigned stay as
        // first built.
        connect(&m_desktopShortcut, &DesktopShortcut::changed, this, [this] {
            m_dictateKeycap->setText(DictationKeyText::of(m_desktopShortcut).holdKeycap());
        });
    }
    // Three layouts: the toggle command alone, a desktop-assigned shortcut with its note, or Right
    // Ctrl with the Cycle mode row, the hotkey recorder and the instructions.
    if (commandOnly) {
        // No Right Ctrl, no Shift taps, no custom hotkey: none of them would reach Kiv.
    } else if (key.desktopAssigned) {
        // Only the shortcut reaches Kiv: no Shift taps while it is held, no chord of Kiv's own.
        group->addToLastRow(SettingsForm::note(key.settingsNote(), m_theme.textSecondary.resolve(m_dark)), 8);
    } else {
        group->addRow(SettingsForm::labelledRow(
            QStringLiteral("Cycle mode"), keycap(QStringLiteral("hold Right Ctrl, tap Shift")), m_theme, m_dark));
        group->addRow(new HotkeyRecorderView(m_theme, m_dark));
        group->addToLastRow(SettingsForm::note(QStringLiteral("Hold the Right Ctrl key to dictate. While holding, tap Shift to "
                                                              "cycle the mode (Shift again for the next); in Compose, say what "
                                                              "you want to get across and Kiv writes the message in that tone. "
                                                              "Optionally set a custom global hotkey (with a modifier, e.g. "
                                                              "Alt+Super+Space) to hold-to-talk as well. Requires Accessibility "
                                                              "permission."),
                                m_theme.textSecondary.resolve(m_dark)),
            8);
    }

    // Row with the usage symbol, a hint chosen from the same three cases and, where supported, a
    // button to the keyboard settings page.
    auto* fnRow = new QWidget;
    auto* fnLayout = new QHBoxLayout(fnRow);
    fnLayout->setContentsMargins(0, 0, 0, 0);
    fnLayout->setSpacing(6);
    auto* symbol = new SymbolView(16);
    symbol->setObjectName(QStringLiteral("fnUsageSymbol"));
    // The symbol is built and stored even when it is hidden, because refreshFnUsage casts and sets
    // m_fnSymbol on every show.
    m_fnSymbol = symbol;
    fnLayout->addWidget(symbol);
    // Whether other apps use Right Ctrl says nothing where Kiv cannot see it anyway.
    symbol->setVisible(!commandOnly);
    const QString fnText = commandOnly       ? QStringLiteral("Bind the kiv --toggle shortcut")
        : key.desktopAssigned ? QStringLiteral("Change the dictation shortcut")
                              : QStringLiteral("Keep Right Ctrl free for dictation");
    fnLayout->addWidget(SettingsForm::text(fnText, BrandFont::text(13), m_theme.textPrimary.resolve(m_dark)));
    fnLayout->addStretch(1);
    // Only where this desktop has a keyboard page to open.
    if (m_systemSettings.canOpen(SettingsPane::keyboard)) {
        auto* open = new SettingsPushButton(QStringLiteral("Open Keyboard Settings"), m_theme, m_dark);
        open->setObjectName(QStringLiteral("openKeyboardSettings"));
        connect(open, &QAbstractButton::clicked, this, &GeneralSettingsView::openKeyboardSettings);
        fnLayout->addWidget(open);
    }
    group->addRow(fnRow);
    // The key's note goes here only in the Right Ctrl layout; the desktop-assigned layout already
    // put it under the Dictate row.
    if (!key.desktopAssigned && !commandOnly)
        group->addToLastRow(SettingsForm::note(key.settingsNote(), m_theme.textSecondary.resolve(m_dark)));
    // Added last, after the keyboard row.
    addKeyRouteRows(*group);
    return group;
}

// A Wayland desktop that lets Kiv see no key, or whose keyboards Kiv reads because the user said so.
void GeneralSettingsView::addKeyRouteRows(SettingsGroup& group)
{
    // Device reading is read with a fallback of off.
    const KeyWatch watch = KeyEvents::shared().keyWatch();
    const bool readingDevices = boolSetting(QLatin1String(KeyEvents::inputDevicesSetting), false);
    const std::optional<KeyRouteGuidance::Text> route =
        KeyRouteGuidance::forRoute(watch, KeyRouteGuidance::currentDesktop());
    // Nothing is added unless the desktop has route guidance or device reading is already on; in
    // the latter case the switch still appears without guidance, so it can be turned back off.
    if (!route && !readingDevices)
        return;
    if (route) {
        QLabel* title = SettingsForm::text(route->title, BrandFont::text(13), m_theme.textPrimary.resolve(m_dark));
        title->setObjectName(QStringLiteral("keyRouteTitle"));
        group.addRow(title);
        QLabel* body = SettingsForm::note(route->body, m_theme.textSecondary.resolve(m_dark));
        body->setObjectName(QStringLiteral("keyRouteBody"));
        group.addToLastRow(body);
    }
    auto* devices = new BrandToggleRow(QStringLiteral("Read the keyboard devices"), m_theme, m_dark);
    devices->toggle()->setObjectName(QStringLiteral("readInputDevices"));
    devices->setInitialChecked(readingDevices);
    // Writes only the store; the constructor's changed handler does not follow this key, so the
    // switch keeps its own state.
    connect(devices->toggle(), &QAbstractButton::toggled, this,
        [this](bool on) { m_defaults.setBool(QLatin1String(KeyEvents::inputDevicesSetting), on); });
    group.addRow(devices);
    group.addToLastRow(SettingsForm::note(KeyRouteGuidance::inputDevicesNote, m_theme.textSecondary.resolve(m_dark)));
}

QWidget* GeneralSettingsView::helpGroup()
{
    auto* group = new SettingsGroup(QStringLiteral("Help"), m_theme, m_dark);
    auto* replay = new SettingsPushButton(QStringLiteral("Replay welcome & permissions guide"), m_theme, m_dark);
    replay->setObjectName(QStringLiteral("replayOnboarding"));
    replay->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Does nothing when no onboarding action was supplied.
    connect(replay, &QAbstractButton::clicked, this, [this] {
        if (m_actions.showOnboarding)
            m_actions.showOnboarding();
    });
    // The trailing stretch keeps the fixed-size button at the row's left instead of letting the
    // layout place it.
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(replay);
    layout->addStretch(1);
    group->addRow(holder);
    return group;
}

// ---------------------------------------------------------------------------------------------
// Behaviour

QString GeneralSettingsView::versionText(const QString& shortVersion, const QString& build)
{
    // Either empty part becomes an em dash: "2.0" with an empty build gives "2.0 (—)".
    const QString dash = QStringLiteral("—");
    return QStringLiteral("%1 (%2)").arg(shortVersion.isEmpty() ? dash : shortVersion, build.isEmpty() ? dash : build);
}

QString GeneralSettingsView::appearancePreviewIdentity(bool indicator, bool mode, bool context)
{
    // Identity of the appearance preview: the three part flags, e.g. "true,false,true". The loader
    // is not part of it, so changing the loader keeps the appearance card.
    return flag(indicator) + QLatin1Char(',') + flag(mode) + QLatin1Char(',') + flag(context);
}

QString GeneralSettingsView::processingPreviewIdentity(const QString& loader, bool indicator, bool mode, bool context)
{
    // Identity of the processing preview: the loader value, a bar, then the three flags run
    // together; indicator off with mode and context on gives the loader followed by
    // "|falsetruetrue".
    return loader + QLatin1Char('|') + flag(indicator) + flag(mode) + flag(context);
}

void GeneralSettingsView::setLaunchAtLogin(bool wanted)
{
    // Cleared first, so a successful change hides an earlier error.
    m_loginItemError.reset();
    try {
        // A failure is caught as LoginItemError and kept as text for the error line.
        LoginItemService::setEnabled(wanted);
    } catch (const LoginItemError& error) {
        m_loginItemError = QStringLiteral("Couldn't change this: ") + error.localizedDescription();
    }
    // The status is read back whether or not the call threw, so the switch shows what the service
    // actually holds.
    const LoginItemStatus status = LoginItemService::status();
    m_loginItemNeedsApproval = status == LoginItemStatus::requiresApproval;
    // Pending approval counts as on, so the switch stays on while the approve button asks for
    // approval; a failed attempt to enable that leaves the status disabled turns the switch back
    // off.
    m_launchAtLogin = status == LoginItemStatus::enabled || m_loginItemNeedsApproval;
    // Our own correction of the switch: it must not register or unregister again.
    m_launchToggle->toggle()->setCheckedQuietly(m_launchAtLogin);
    refreshLoginRows();
}

void GeneralSettingsView::refreshLoginRows()
{
    // The approval button and note show together, and the error text and its visibility come from
    // the same optional, so no error means no blank line.
    m_approveButton->setVisible(m_loginItemNeedsApproval);
    m_approveNote->setVisible(m_loginItemNeedsApproval);
    m_errorLabel->setText(m_loginItemError.value_or(QString()));
    m_errorLabel->setVisible(m_loginItemError.has_value());
}

void GeneralSettingsView::setAppearance(const QString& value)
{
    // The value is stored first and the action then runs with no argument, so it has to take the
    // new mode from the store.
    m_defaults.setString(appearanceKey, value);
    if (m_actions.applyAppearance)
        m_actions.applyAppearance();
}

void GeneralSettingsView::overlaySettingChanged()
{
    // Quiet setters change the switches without emitting toggled, so these updates write nothing
    // back to the store.
    m_overlayToggle->toggle()->setCheckedQuietly(overlayEnabled());
    const bool values[] = {showsIndicator(), showsMode(), showsContext()};
    // values follows the order of parts in overlayGroup, which is the order of m_partToggles.
    for (int i = 0; i < m_partToggles.size(); ++i)
        m_partToggles[i]->toggle()->setCheckedQuietly(values[i]);
    const int loader = m_loaderPicker->findData(loadingAnimation());
    // Set only when it differs, so an unchanged selection is left untouched.
    if (loader != m_loaderPicker->currentIndex())
        m_loaderPicker->setCurrentIndex(loader);
    // Rows first, then the previews, which are rebuilt only where their identity changed.
    refreshOverlayRows();
    replacePreviews(false);
}

void GeneralSettingsView::refreshOverlayRows()
{
    // With the overlay off, the part switches and the loader row are greyed out. The all-off note
    // shows only when the overlay is on and bars, mode and context are all off.
    const bool enabled = overlayEnabled();
    for (BrandToggleRow* toggle : m_partToggles)
        toggle->setEnabled(enabled);
    m_loaderRow->setEnabled(enabled);
    m_allOffNote->setVisible(enabled && !showsIndicator() && !showsMode() && !showsContext());
}

void GeneralSettingsView::replacePreviews(bool force)
{
    const bool enabled = overlayEnabled();
    const QString appearance = appearancePreviewIdentity(showsIndicator(), showsMode(), showsContext());
    const QString processing = processingPreviewIdentity(loadingAnimation(), showsIndicator(), showsMode(), showsContext());
    // Hides the old card at once so both cards never show together, schedules its deletion on the
    // event loop, then adds a fresh card to the slot and stores it in the same QPointer.
    const auto replace = [this](QVBoxLayout* slot, QPointer<OverlayPreviewCard>& preview, bool transcribing, bool on) {
        if (preview) {
            preview->hide();
            preview->deleteLater();
        }
        auto* fresh = new OverlayPreviewCard(on, transcribing, m_theme, m_dark, m_defaults, m_queue);
        fresh->setReduceMotion(m_reduceMotion);
        fresh->setObjectName(transcribing ? QStringLiteral("processingPreview") : QStringLiteral("appearancePreview"));
        slot->addWidget(fresh);
        preview = fresh;
    };
    // A preview is rebuilt when forced, when its identity string changed, or when it no longer
    // exists; otherwise only its enabled state changes. Overlay enabled is in neither identity, so
    // switching the overlay on or off never rebuilds a card.
    if (force || appearance != m_appearanceIdentity || !m_appearancePreview)
        replace(m_appearancePreviewSlot, m_appearancePreview, false, enabled);
    else
        m_appearancePreview->setCardEnabled(enabled);
    if (force || processing != m_processingIdentity || !m_processingPreview)
        replace(m_processingPreviewSlot, m_processingPreview, true, enabled);
    else
        m_processingPreview->setCardEnabled(enabled);
    // Stored after both decisions, so the next call compares against what is now shown.
    m_appearanceIdentity = appearance;
    m_processingIdentity = processing;
}

void GeneralSettingsView::showEvent(QShowEvent* event)
{
    // Runs on every show, since what m_fnKeyUsage reports can change while the page is hidden.
    QWidget::showEvent(event);
    refreshFnUsage();
}

void GeneralSettingsView::refreshFnUsage()
{
    // The cast holds because hotkeyGroup always stores a SymbolView in m_fnSymbol.
    m_fnUsageType = m_fnKeyUsage.usageType();
    static_cast<SymbolView*>(m_fnSymbol)->set(fnUsageSymbol(), fnUsageColor());
}

QString GeneralSettingsView::fnUsageSymbol() const
{
    // Usage type 0 gives the checkmark; any other value gives the keyboard symbol.
    return m_fnUsageType == 0 ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("keyboard");
}

QColor GeneralSettingsView::fnUsageColor() const
{
    // Same split as fnUsageSymbol: the success color for type 0, the secondary text color
    // otherwise.
    return m_fnUsageType == 0 ? m_theme.success.resolve(m_dark) : m_theme.textSecondary.resolve(m_dark);
}

// Reached only from the button, which hotkeyGroup adds only where the keyboard pane can be opened.
void GeneralSettingsView::openKeyboardSettings() { m_systemSettings.open(SettingsPane::keyboard); }

// Reached from the approve button, which is visible only while the login item awaits approval.
void GeneralSettingsView::openLoginItemsSettings() { m_systemSettings.open(SettingsPane::loginItems); }
