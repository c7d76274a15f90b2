#pragma once

#include "platform/Pasteboard.h"

#include <QPointer>
#include <memory>

class QClipboard;

// The X11 CLIPBOARD selection through QClipboard. Reading another owner's formats is a round trip
// per format, which Qt bounds with its own time-out, so an owner that vanishes reads as fewer
// formats or none.
class QtPasteboard : public Pasteboard {
public:
    QtPasteboard();

    QList<PasteboardItem> items() override;
    void clearContents() override;
    void writeItems(const QList<PasteboardItem>& items) override;
    void setString(const QString& text) override;
    bool holdsOurContents() override;
    bool contentsTaken() override;

    // Formats the selection protocol itself offers; they are no data of the item.
    static bool isProtocolFormat(const QString& format);

private:
    QPointer<QClipboard> m_clipboard;
    bool m_wroteLast = false;
    std::shared_ptr<bool> m_taken = std::make_shared<bool>(false);
};
