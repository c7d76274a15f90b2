#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>
#include <utility>

// One item of the clipboard: the data of every format it offers, in the owner's order.
struct PasteboardItem {
    QList<std::pair<QString, QByteArray>> formats;

    void setData(const QString& format, const QByteArray& data);
    // The data of the format; a null array when the item does not offer it.
    QByteArray data(const QString& format) const;
    bool hasFormat(const QString& format) const;

    friend bool operator==(const PasteboardItem&, const PasteboardItem&) = default;
};

// The desktop's general clipboard, as the paste of a dictation uses it. Main thread only.
class Pasteboard {
public:
    static constexpr const char* plainTextType = "text/plain";
    // Clipboard managers leave an item alone when it carries this format with the marker below.
    static constexpr const char* concealedType = "x-kde-passwordManagerHint";
    static constexpr const char* concealedMarker = "secret";

    virtual ~Pasteboard() = default;

    // Why a copy of the clipboard is not all of it. A format its owner refuses is no shortfall:
    // there is nothing of it to put back.
    enum class Shortfall {
        none,
        ownerStalled,  // asked, the owner went silent part-way, or sent nothing within the whole wait
        tooLarge,      // the formats together are more than a copy may hold in memory
        tooSlow,       // the owner was still sending (or Kiv taking what it sent) when the wait ran out
    };

    // A copy of every item with the data of each format it offers; a format its owner refuses is
    // left out. Empty when the clipboard is empty or its owner does not answer.
    virtual QList<PasteboardItem> items() = 0;
    // What the last items() could not copy: anything but none means it lacks formats, so putting
    // it back would not be the user's clipboard.
    virtual Shortfall lastItemsShortfall() const { return Shortfall::none; }
    // Why, in words for the log.
    static QString describe(Shortfall shortfall);
    virtual void clearContents() = 0;
    // Both writes replace what the clipboard holds, with no moment without an owner in between.
    virtual void writeItems(const QList<PasteboardItem>& items) = 0;
    // False when the text could not reach the clipboard (its route is lost or there is none).
    virtual bool setString(const QString& text) = 0;
    // setString, done once the clipboard has answered, the main thread going on meanwhile: whether
    // the text reached the clipboard. Where the write's result is known at once, setString's.
    virtual QCoro::Task<bool> setStringAnswered(const QString& text);
    // Whether what we wrote last is what other applications paste now. On X11 taking the
    // selection is a request to the server; pasting before it holds would paste the old contents.
    virtual bool holdsOurContents() = 0;
    // Whether a write of ours has not been answered yet: until it has, it may still make what we
    // wrote the clipboard's contents, over whoever holds the clipboard now.
    virtual bool writePending() { return false; }
    // Whether another application has read what we wrote last. A target that is pasting waits for
    // our answer, so nothing may ask it anything synchronously before then.
    virtual bool contentsTaken() = 0;
    // Who read what we wrote last, as far as the clipboard can tell. A clipboard manager reads
    // every new copy: only a read by the client of the window that has the focus is a paste there.
    enum class Reader {
        none,     // nobody
        focused,  // the client of the focused window, perhaps others besides
        others,   // only clients other than the focused window's (a clipboard manager)
        unknown,  // someone; the clipboard cannot tell whom
    };
    virtual Reader contentsReader() { return contentsTaken() ? Reader::unknown : Reader::none; }
    // The paste keys go out now: reads of what we wrote before this were no paste (a clipboard
    // manager reads every new copy as soon as it is set), so contentsTaken and contentsReader
    // count from here.
    virtual void readsStartNow() {}
    // Whether a paste can go through this clipboard at all: false where the session has none, or
    // the route to it was lost for good.
    virtual bool canPaste() { return true; }
    // Kiv is ending: the user's contents that a restore put back (writeItems), or that the user
    // copied from the card (keepAfterExit), stay on the clipboard for others to paste until
    // another application takes it, as they would with the application the user copied them
    // from. A dictation (setString) or an item marked concealed is not handed on by Kiv; on X11
    // a running clipboard manager still takes it over, since Qt hands that manager whatever Kiv
    // owns at the end. Called once, after the last paste has given the clipboard back.
    virtual void handOnAtExit() {}
    // What we wrote last is the user's own copy (the card's Copy): handOnAtExit hands it on as it
    // does restored contents, unless it is marked concealed. The next write decides afresh.
    virtual void keepAfterExit() {}

    // Whether what writeItems() wrote is contents worth keeping after Kiv has ended.
    static bool outlivesKiv(const PasteboardItem& item) { return !item.hasFormat(QString::fromLatin1(concealedType)); }

    // The implementation chosen at start-up; a null one until then.
    static Pasteboard& shared();
    static std::shared_ptr<Pasteboard> setShared(std::shared_ptr<Pasteboard> implementation);
};

// Where the session has no clipboard: holds nothing, keeps nothing; says why once. Nothing
// written here reaches anyone, so no paste through it counts as delivered.
class NullPasteboard : public Pasteboard {
public:
    explicit NullPasteboard(QString reason = QStringLiteral("no window-system backend"));
    bool canPaste() override { return false; }
    QList<PasteboardItem> items() override;
    void clearContents() override;
    void writeItems(const QList<PasteboardItem>&) override;
    bool setString(const QString&) override;
    bool holdsOurContents() override { return false; }
    bool contentsTaken() override { return false; }

private:
    void explain();
    QString m_reason;
    bool m_logged = false;
};
