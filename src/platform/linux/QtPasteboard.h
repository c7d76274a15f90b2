#pragma once

#include "platform/Pasteboard.h"
#include "platform/linux/X11SelectionReader.h"

#include <QPointer>
#include <QSet>
#include <memory>

class QClipboard;

// The X11 CLIPBOARD selection through QClipboard. Another owner's formats are read on a
// connection of our own within the read limits (Qt would wait five seconds for each format a hung
// owner does not answer); our own contents are read in place.
class QtPasteboard : public Pasteboard {
public:
    explicit QtPasteboard(X11SelectionReader::Limits limits = {});
    ~QtPasteboard() override;

    QList<PasteboardItem> items() override;
    Shortfall lastItemsShortfall() const override { return m_shortfall; }
    void clearContents() override;
    void writeItems(const QList<PasteboardItem>& items) override;
    bool setString(const QString& text) override;
    bool holdsOurContents() override;
    bool contentsTaken() override;
    Reader contentsReader() override;
    void readsStartNow() override { *m_reads = {}; }
    bool canPaste() override { return !m_copyOnly; }
    // The desktop's clipboard manager takes our contents over where one runs (Qt hands them on
    // when the application object goes); elsewhere a keeper process serves them on.
    void handOnAtExit() override;
    void keepAfterExit() override { m_handOn = m_wroteLast; }
    // For the card's Copy only: where no paste route reaches other applications' clipboard.
    void setCopyOnly(bool copyOnly) { m_copyOnly = copyOnly; }

    // Formats the selection protocol itself offers; they are no data of the item.
    static bool isProtocolFormat(const QString& format);

private:
    QPointer<QClipboard> m_clipboard;
    std::unique_ptr<X11SelectionReader> m_reader;
    Shortfall m_shortfall = Shortfall::none;
    bool m_wroteLast = false;
    bool m_handOn = false;  // what we wrote last is the user's: put back by a restore, or copied
    bool m_copyOnly = false;
    int m_readWatch = 0;

public:
    // Who asked for the data of what we wrote last: the clients of those reads' requestor
    // windows (a window's bits outside the server's resource mask).
    struct Reads {
        bool taken = false;
        QSet<quint32> clients;
    };

private:
    std::shared_ptr<Reads> m_reads = std::make_shared<Reads>();
};
