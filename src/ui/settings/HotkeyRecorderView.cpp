/*
 * A settings row that shows the saved activation hotkey, records a new one, and removes it. A
 * single button starts and stops recording. While recording, an application-wide event filter
 * swallows shortcut overrides and key presses. handleKeyDown turns the first non-modifier key
 * pressed with a hotkey modifier into an ActivationHotkey, saves it and stops. A posted
 * registration-failure notification raises a flag that is shown as a caption until the next
 * recording or removal. Every state change ends in refresh, which derives all three controls from
 * m_hotkey, m_isRecording and m_registrationFailed.
 */
#include "ui/settings/HotkeyRecorderView.h"
#include "ui/theme/PlainLabel.h"

#include "core/NotificationCenter.h"
#include "ui/settings/QtKeyMap.h"
#include "ui/settings/SettingsControls.h"
#include "ui/theme/BrandFont.h"
#include "vocabulary/KeyCodes.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

QString HotkeyRecorderView::failureText()
{
    return QStringLiteral("That shortcut couldn't be registered — it may be reserved by your desktop or already used by "
                          "another app. Try a different combination, or remove it to use Right Ctrl only.");
}

// The row starts from ActivationHotkey::current(), so an existing hotkey shows at once and the
// remove button appears for it.
HotkeyRecorderView::HotkeyRecorderView(const Theme& theme, bool dark, QWidget* parent)
    : QWidget(parent)
    , m_theme(theme)
    , m_dark(dark)
    , m_hotkey(ActivationHotkey::current())
{
    setObjectName(QStringLiteral("HotkeyRecorderView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(plainLabel(QStringLiteral("Custom hotkey"), BrandFont::text(13), theme.textPrimary.resolve(dark)));
    row->addStretch(1);
    auto* remove = new SymbolButton(QStringLiteral("xmark.circle.fill"), theme.danger.resolve(dark), 17);
    remove->setObjectName(QStringLiteral("removeButton"));
    remove->setToolTip(QStringLiteral("Remove custom hotkey"));
    remove->setAccessibleName(QStringLiteral("Remove custom hotkey"));
    connect(remove, &QAbstractButton::clicked, this, &HotkeyRecorderView::removeHotkey);
    m_removeButton = remove;
    row->addWidget(remove);
    auto* record = new SettingsPushButton(QString(), theme, dark);
    record->setObjectName(QStringLiteral("recordButton"));
    record->setMinimumWidth(150);
    // One button serves both ways; while recording its title is the cancel prompt from
    // buttonLabel.
    connect(record, &QAbstractButton::clicked, this, [this] {
        if (m_isRecording)
            stopRecording();
        else
            startRecording();
    });
    m_recordButton = record;
    row->addWidget(record);
    column->addLayout(row);

    m_failure = plainLabel(failureText(), BrandFont::caption(), theme.danger.resolve(dark));
    m_failure->setObjectName(QStringLiteral("registrationFailed"));
    m_failure->setWordWrap(true);
    column->addWidget(m_failure);

    // Bound to this view: a failure posted after it is gone reaches nothing.
    connect(&NotificationCenter::defaultCenter(), &NotificationCenter::posted, this, [this](const QString& name) {
        if (name != NotificationName::activationHotkeyRegistrationFailed)
            return;
        m_registrationFailed = true;
        refresh();
    });
    // refresh dereferences all three widgets, so it can only run once they exist; it also hides
    // the failure caption until a failure is posted.
    refresh();
}

// Detaches the application-wide filter before the view goes away.
HotkeyRecorderView::~HotkeyRecorderView() { stopRecording(); }

// The title takes the first case that holds: the recording prompt, then "Click to record" when
// nothing is saved, else the saved hotkey's display string.
QString HotkeyRecorderView::buttonLabel() const
{
    if (m_isRecording)
        return QStringLiteral("Press keys… (Esc to cancel)");
    if (!m_hotkey)
        return QStringLiteral("Click to record");
    return m_hotkey->displayString();
}

void HotkeyRecorderView::startRecording()
{
    // An earlier failure is cleared, so a new attempt starts without the warning;
    // m_monitorInstalled keeps the filter from being installed twice.
    m_isRecording = true;
    m_registrationFailed = false;
    if (!m_monitorInstalled && qApp) {
        qApp->installEventFilter(this);
        m_monitorInstalled = true;
    }
    refresh();
}

void HotkeyRecorderView::stopRecording()
{
    // The filter is removed even when m_isRecording is already false; refresh runs only when the
    // state really changes.
    if (m_monitorInstalled && qApp)
        qApp->removeEventFilter(this);
    m_monitorInstalled = false;
    if (!m_isRecording)
        return;
    m_isRecording = false;
    refresh();
}

void HotkeyRecorderView::removeHotkey()
{
    // Clears the stored hotkey as well as the shown one, together with any pending failure.
    ActivationHotkey::clear();
    m_hotkey.reset();
    m_registrationFailed = false;
    refresh();
}

bool HotkeyRecorderView::eventFilter(QObject* watched, QEvent* event)
{
    // Outside recording, every event passes through untouched.
    if (!m_isRecording)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Taken here, so no shortcut of any window fires while recording.
        event->accept();
        return true;
    case QEvent::KeyPress:
        handleKeyDown(static_cast<const QKeyEvent&>(*event));
        // Every key-down is consumed: nothing pressed while recording reaches a control.
        return true;
    default:
        return QWidget::eventFilter(watched, event);
    }
}

// For example, Ctrl+Shift+K: K is not a modifier, the masked modifiers are non-zero and K maps to
// a known virtual key, so the hotkey is saved and recording ends. Esc always cancels instead of
// being recorded.
void HotkeyRecorderView::handleKeyDown(const QKeyEvent& event)
{
    const int key = event.key();
    if (key == Qt::Key_Escape) {
        stopRecording();
        return;
    }
    // A modifier pressed on its own is not a combination yet.
    if (QtKeyMap::isModifierKey(key))
        return;
    // Only bits inside ModifierFlag::hotkeyMask count, so a press whose only modifiers fall
    // outside the mask is ignored like a bare key.
    const quint64 modifiers = QtKeyMap::modifierFlags(event.modifiers()) & ModifierFlag::hotkeyMask;
    // A key without a modifier is never accepted.
    if (modifiers == 0)
        return;
    // The keypad flag goes into choosing the virtual key, not into the hotkey's modifiers.
    const quint16 code = QtKeyMap::virtualKey(key, event.modifiers().testFlag(Qt::KeypadModifier));
    // A key our keyboard layer cannot name could never be registered.
    if (code == VirtualKey::unknown)
        return;
    // A key-down event is built only so that ActivationHotkey::label can produce the hotkey's
    // display text.
    KeyEvent down;
    down.type = KeyEvent::Type::keyDown;
    down.keyCode = code;
    down.modifierFlags = modifiers;
    down.charactersIgnoringModifiers = QtKeyMap::charactersIgnoringModifiers(key);
    down.characters = event.text();
    const ActivationHotkey hotkey{code, modifiers, ActivationHotkey::label(down)};
    // Saved before stopRecording, so the refresh it triggers already shows the new hotkey and its
    // remove button.
    ActivationHotkey::save(hotkey);
    m_hotkey = hotkey;
    stopRecording();
}

// Hiding ends recording, so keys typed elsewhere are not swallowed while the row is out of sight.
void HotkeyRecorderView::hideEvent(QHideEvent* event)
{
    stopRecording();
    QWidget::hideEvent(event);
}

void HotkeyRecorderView::refresh()
{
    m_recordButton->setTitle(buttonLabel());
    // The remove button is hidden while recording and whenever no hotkey is saved.
    m_removeButton->setVisible(m_hotkey && !m_isRecording);
    m_failure->setVisible(m_registrationFailed);
}
