#pragma once

#include "platform/Pasteboard.h"

#include <QStringList>

#include <functional>

// A clipboard in memory that records what was done to it. The test decides when written contents
// become the ones other applications paste (ownsAfterWrites).
class FakePasteboard : public Pasteboard {
public:
    QList<PasteboardItem> items() override
    {
        ++snapshots;
        if (onSnapshot)
            onSnapshot();
        if (shortfall == Shortfall::none || contents.isEmpty())
            return contents;
        // What a copy cut short holds: the formats before the one it could not read.
        PasteboardItem part;
        part.formats = contents.first().formats.mid(0, 1);
        return {part};
    }
    Shortfall lastItemsShortfall() const override { return shortfall; }
    void clearContents() override
    {
        operations << QStringLiteral("clear");
        contents.clear();
        m_pendingOwnership = false;
    }
    void writeItems(const QList<PasteboardItem>& items) override
    {
        operations << QStringLiteral("write");
        contents = items;
        m_checksSinceWrite = 0;
        m_pendingOwnership = true;
    }
    bool setString(const QString& text) override
    {
        if (failingWrites > 0) {
            --failingWrites;
            operations << QStringLiteral("setString failed");
            return false;
        }
        operations << QStringLiteral("setString");
        PasteboardItem item;
        item.setData(QString::fromLatin1(plainTextType), text.toUtf8());
        contents = {item};
        m_checksSinceWrite = 0;
        m_pendingOwnership = true;
        return true;
    }
    bool holdsOurContents() override
    {
        ++ownershipChecks;
        if (!m_pendingOwnership)
            return false;
        return ++m_checksSinceWrite > ownsAfterChecks;
    }

    bool contentsTaken() override { return taken; }
    bool canPaste() override { return pastes; }

    // Another application copies text: the clipboard holds it, and what we wrote is gone.
    void otherAppCopies(const QString& text)
    {
        PasteboardItem item;
        item.setData(QString::fromLatin1(plainTextType), text.toUtf8());
        contents = {item};
        m_pendingOwnership = false;
    }

    QString text() const
    {
        return contents.isEmpty() ? QString() : QString::fromUtf8(contents.first().data(QString::fromLatin1(plainTextType)));
    }

    QList<PasteboardItem> contents;
    QStringList operations;
    int snapshots = 0;
    int ownershipChecks = 0;
    int ownsAfterChecks = 0;  // how many ownership checks answer false after a write
    bool taken = true;        // whether the target has read what was written
    Shortfall shortfall = Shortfall::none;  // what items() cannot copy: it gives the rest
    bool pastes = true;       // what canPaste() answers
    int failingWrites = 0;    // how many setString calls from now on cannot reach the clipboard
    std::function<void()> onSnapshot;  // runs while the snapshot is read (the focus may move then)

private:
    int m_checksSinceWrite = 0;
    bool m_pendingOwnership = false;
};
