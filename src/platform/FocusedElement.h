#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

// What an element is, in the few kinds the dictation rules tell apart.
enum class ElementRole {
    textField,  // single-line entry (a password entry is one too, with isSecure)
    textArea,   // multi-line text, document text
    comboBox,
    button,
    menu,
    menuItem,
    menuBar,
    menuBarItem,
    radioButton,
    checkBox,
    popUpButton,
    image,
    slider,
    other,        // a kind we cannot tell: it may take text
    takesNoText,  // known to take no text, though none of the kinds above (a pane, list or label)
};

// One element of another application, held as a handle. Every read asks the application and may
// block until it answers or the messaging time-out ends the wait; none means the read failed.
// Offsets and lengths count UTF-16 units, whatever the accessibility bus counts in.
class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;

    virtual std::optional<ElementRole> role() = 0;
    // A password field.
    virtual bool isSecure() = 0;
    virtual std::optional<QString> placeholder() = 0;
    virtual std::optional<QString> description() = 0;
    virtual std::optional<QString> title() = 0;
    // The whole text of the element.
    virtual std::optional<QString> value() = 0;
    // Whether the value can be set (typed into); none when the check itself failed.
    virtual std::optional<bool> isValueSettable() = 0;
    // Start of the selection (an insertion point is an empty selection).
    virtual std::optional<qint64> selectionStart() = 0;
    virtual std::optional<QString> stringForRange(qint64 location, qint64 length) = 0;

    // Another handle to the same element of the same application.
    virtual bool isSameElement(const AccessibleElement& other) const = 0;
};

// Result codes of a focus query, logged as numbers.
enum class FocusResult {
    success = 0,
    noValue = 1,       // nothing has the focus
    cannotComplete = 2, // the bus or the application did not answer
    notTrusted = 3,
};

struct FocusQuery {
    std::shared_ptr<AccessibleElement> element;  // set only on success
    FocusResult result = FocusResult::noValue;
};

// The system's accessibility facility: which element has the keyboard focus, whether we may ask at
// all ("trusted"), and how long a read waits for a slow application.
class FocusedElement {
public:
    virtual ~FocusedElement() = default;

    virtual bool isTrusted() = 0;
    // Asks the desktop to turn accessibility on; the answer shows in a later isTrusted().
    virtual void requestTrust() = 0;
    virtual FocusQuery focusedElement() = 0;
    // Reads give up on an application after this many milliseconds; 0 restores the default.
    virtual void setMessagingTimeout(int milliseconds) = 0;

    // The implementation chosen at start-up; a null one until then.
    static FocusedElement& shared();
    static std::shared_ptr<FocusedElement> setShared(std::shared_ptr<FocusedElement> implementation);
};

// Used where the session has no accessibility bus: never trusted, never a focus; says why once.
class NullFocusedElement : public FocusedElement {
public:
    explicit NullFocusedElement(QString reason = QStringLiteral("no accessibility bus"));
    bool isTrusted() override;
    void requestTrust() override;
    FocusQuery focusedElement() override;
    void setMessagingTimeout(int) override {}

private:
    void explain();
    QString m_reason;
    bool m_logged = false;
};
