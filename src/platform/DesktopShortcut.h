#pragma once

#include <QObject>
#include <QString>
#include <memory>

// The dictation key where the desktop, not Kiv, decides which key it is (a shortcuts portal): the
// trigger the desktop assigned, in its own words. Main thread.
class DesktopShortcut : public QObject {
    Q_OBJECT
public:
    // Whether the desktop assigns the dictation key; false where Kiv watches the key itself.
    virtual bool isDesktopAssigned() const = 0;
    // The trigger as the desktop describes it ("Ctrl+Alt+D"); empty while none is assigned.
    virtual QString triggerDescription() const = 0;

    // The implementation chosen at start-up; a null one until then.
    static DesktopShortcut& shared();
    static std::shared_ptr<DesktopShortcut> setShared(std::shared_ptr<DesktopShortcut> implementation);

signals:
    void changed();
};

// Sessions where Kiv watches the dictation key itself.
class NullDesktopShortcut : public DesktopShortcut {
    Q_OBJECT
public:
    bool isDesktopAssigned() const override { return false; }
    QString triggerDescription() const override { return {}; }
};
