#pragma once

#include "platform/Pasteboard.h"

#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

// A clipboard in memory that records what was done to it. The test decides when written contents
// become the ones other applications paste (ownsAfterChecks), or, with answersLate, when the
// clipboard answers a write (answerWrite).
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
        keptAfterExit = false;
        // Clearing takes nothing from another application that owns the clipboard.
        if (!answersLate || m_pendingOwnership)
            contents.clear();
        m_pendingOwnership = false;
    }
    void writeItems(const QList<PasteboardItem>& items) override
    {
        operations << QStringLiteral("write");
        keptAfterExit = false;
        if (writeLate(items))
            return;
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
        keptAfterExit = false;
        PasteboardItem item;
        item.setData(QString::fromLatin1(plainTextType), text.toUtf8());
        if (writeLate({item}))
            return true;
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

    bool writePending() override { return m_unanswered.has_value(); }
    // The clipboard answers the write on its way: what it wrote is the clipboard's now, unless
    // another application copied meanwhile, whose copy then stays what others paste.
    void answerWrite()
    {
        const auto written = std::exchange(m_unanswered, std::nullopt);
        if (!written || std::exchange(m_copiedMeanwhile, false))
            return;
        contents = *written;
        m_pendingOwnership = true;
        m_checksSinceWrite = ownsAfterChecks;
    }

    void keepAfterExit() override { keptAfterExit = true; }
    bool contentsTaken() override { return taken; }
    Reader contentsReader() override { return taken ? reader : Reader::none; }
    void readsStartNow() override
    {
        if (readBeforeKeysOnly)
            taken = false;
    }
    bool canPaste() override { return pastes; }

    // Another application copies text: the clipboard holds it, and what we wrote is gone.
    void otherAppCopies(const QString& text)
    {
        PasteboardItem item;
        item.setData(QString::fromLatin1(plainTextType), text.toUtf8());
        contents = {item};
        m_pendingOwnership = false;
        m_copiedMeanwhile = m_unanswered.has_value();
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
    Reader reader = Reader::focused;  // who read it, when taken
    bool readBeforeKeysOnly = false;  // the only read came before the paste keys (a clipboard manager's)
    Shortfall shortfall = Shortfall::none;  // what items() cannot copy: it gives the rest
    bool pastes = true;       // what canPaste() answers
    int failingWrites = 0;    // how many setString calls from now on cannot reach the clipboard
    std::function<void()> onSnapshot;  // runs while the snapshot is read (the focus may move then)
    bool answersLate = false;  // writes wait for answerWrite(); others paste the old contents meanwhile
    bool keptAfterExit = false;  // what was written last is to be handed on when Kiv ends

private:
    bool writeLate(const QList<PasteboardItem>& items)
    {
        if (!answersLate)
            return false;
        m_unanswered = items;
        m_copiedMeanwhile = false;
        m_pendingOwnership = false;
        return true;
    }

    int m_checksSinceWrite = 0;
    bool m_pendingOwnership = false;
    std::optional<QList<PasteboardItem>> m_unanswered;  // written, not answered yet
    bool m_copiedMeanwhile = false;
};
