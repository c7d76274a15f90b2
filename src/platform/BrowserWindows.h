#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

// What a browser's focused window shows: its document address and its title, each none when
// the browser does not expose it.
struct BrowserWindow {
    std::optional<QString> document;
    std::optional<QString> title;

    friend bool operator==(const BrowserWindow&, const BrowserWindow&) = default;
};

// Reads the focused window of another process through the accessibility bus. A reader gives up
// on a process that does not answer within half a second: it runs at the start of a dictation.
class BrowserWindows {
public:
    virtual ~BrowserWindows() = default;

    // None when the process has no focused window or cannot be asked.
    virtual std::optional<BrowserWindow> focusedWindow(qint64 processIdentifier) = 0;

    // The implementation chosen at start-up; a null one until then.
    static BrowserWindows& shared();
    static std::shared_ptr<BrowserWindows> setShared(std::shared_ptr<BrowserWindows> implementation);
};

// Used where the session has no accessibility bus: always none, says why once.
class NullBrowserWindows : public BrowserWindows {
public:
    explicit NullBrowserWindows(QString reason = QStringLiteral("no accessibility bus"));
    std::optional<BrowserWindow> focusedWindow(qint64 processIdentifier) override;

private:
    QString m_reason;
    bool m_logged = false;
};
