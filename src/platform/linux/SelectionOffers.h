#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QMimeData;

// What this application offers of one X11 selection it owns, made from what Qt holds in this
// process: the targets, each target's bytes (made once per ownership and shared by every reader
// and piece), TIMESTAMP, and which requests were asked of this ownership. No X in here: the
// server's plumbing writes what this answers.
class SelectionOffers {
public:
    // The protocol's own atoms.
    struct Atoms {
        quint32 targets = 0;
        quint32 multiple = 0;
        quint32 timestamp = 0;
        quint32 saveTargets = 0;
        quint32 text = 0;
        quint32 utf8String = 0;
    };
    // The atom of a format's name.
    using Intern = std::function<quint32(const QString&)>;
    // A format's bytes, read for ourselves.
    using Read = std::function<QByteArray(const QMimeData&, const QString&)>;

    SelectionOffers(Atoms atoms, Intern intern, Read read);

    // A new ownership of `source` (none: we own nothing); its time is unknown until told.
    void own(const QMimeData* source);
    bool owns() const { return !m_source.isNull(); }
    // When the ownership began, as the server said it; 0 while unknown.
    void setTime(quint32 time) { m_time = time; }
    quint32 time() const { return m_time; }
    // Whether a request made at `requestTime` was made of this ownership (an earlier one is
    // refused); while the time is unknown, every request is.
    bool asksThisOwnership(quint32 requestTime) const;

    struct Answer {
        quint32 type = 0;
        quint8 format = 8;
        QByteArray data;
        bool isData = false;  // a format's bytes, not the protocol's list or time
    };
    // What to write for `target`; nothing when we offer no such target (or no time is known for
    // TIMESTAMP).
    std::optional<Answer> answer(quint32 target);
    // Targets offered, in the order a TARGETS answer lists them (protocol targets last).
    QList<quint32> targets();

    // The selection protocol's STRING is Latin-1: UTF-8 read a character at a time, one byte per
    // character, '?' for one beyond Latin-1 or a broken sequence. Text without a byte above 0x7f
    // is its own Latin-1 and shares the bytes.
    static QByteArray latin1FromUtf8(const QByteArray& utf8);

private:
    struct Offer {
        quint32 target = 0;
        QString source;  // the MIME type it is made from
        enum class Made { asIs, latin1, mozUrl } made = Made::asIs;
        quint8 format = 8;
    };
    void build();
    const QByteArray& bytesOf(const Offer& offer);

    Atoms m_atoms;
    Intern m_intern;
    Read m_read;
    QPointer<const QMimeData> m_source;
    quint32 m_time = 0;
    bool m_built = false;
    QList<Offer> m_offers;
    // Made once per ownership: per MIME type as Qt holds it, and the Latin-1 and moz-url forms.
    QHash<QString, QByteArray> m_bytes;
    std::optional<QByteArray> m_latin1;
    std::optional<QByteArray> m_mozUrl;
};
