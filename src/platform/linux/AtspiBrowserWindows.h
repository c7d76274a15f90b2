#pragma once

#include "platform/BrowserWindows.h"

#include <QByteArray>
#include <memory>

class AtspiFocusedElement;
struct _XDisplay;

// A browser's focused window on Linux: the address comes from the web document that holds the
// focused element (its "DocURL" attribute, or "URI" where a browser names it so), the title from
// _NET_WM_NAME of the active window. Both only when they belong to the asked process.
class AtspiBrowserWindows : public BrowserWindows {
public:
    // An empty display name means $DISPLAY.
    explicit AtspiBrowserWindows(std::shared_ptr<AtspiFocusedElement> focus, const QByteArray& displayName = {});
    ~AtspiBrowserWindows() override;
    AtspiBrowserWindows(const AtspiBrowserWindows&) = delete;
    AtspiBrowserWindows& operator=(const AtspiBrowserWindows&) = delete;

    std::optional<BrowserWindow> focusedWindow(qint64 processIdentifier) override;

    // How long the reads wait for the browser.
    static constexpr int timeoutMilliseconds = 500;

private:
    std::optional<QString> documentAddress(qint64 processIdentifier);
    std::optional<QString> activeWindowTitle(qint64 processIdentifier);

    std::shared_ptr<AtspiFocusedElement> m_focus;
    _XDisplay* m_display = nullptr;
};
