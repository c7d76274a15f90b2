/*
 * Builds and answers what an owned X11 selection offers, from a QMimeData held in this process.
 * own() resets everything for a new ownership. build() lists one Offer per target, lazily.
 * bytesOf() reads each MIME type's bytes once through the Read callback and derives the Latin-1
 * and moz-url forms once. answer() turns a target into the type, format and bytes to write.
 */
#include "platform/linux/SelectionOffers.h"

#include <QMimeData>

#include <utility>

namespace {
constexpr quint32 atomAtom = 4;     // XA_ATOM
constexpr quint32 integerAtom = 19; // XA_INTEGER
constexpr quint32 stringAtom = 31;  // XA_STRING
constexpr quint32 currentTime = 0;

// The length of the UTF-8 sequence starting with `lead`, 0 for a byte that starts none.
int sequenceLength(quint8 lead)
{
    // Leads 0x80 to 0xc1 are continuation bytes or overlong starts, and leads from 0xf5 up would
    // pass U+10FFFF, so they start no sequence.
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        return 2;
    if (lead >= 0xe0 && lead <= 0xef)
        return 3;
    if (lead >= 0xf0 && lead <= 0xf4)
        return 4;
    return 0;
}

}  // namespace

QByteArray SelectionOffers::latin1FromUtf8(const QByteArray& utf8)
{
    const auto* bytes = reinterpret_cast<const quint8*>(utf8.constData());
    qsizetype high = 0;
    // This counts the bytes with the top bit set; a count of none means pure ASCII, which is
    // already Latin-1.
    for (qsizetype i = 0; i < utf8.size(); ++i)
        high += bytes[i] >> 7;
    if (high == 0)
        return utf8;
    // Counted first, so the one copy is made at its size.
    qsizetype length = 0;
    const auto character = [](const quint8* at, qsizetype left, int& used) -> char {
        const quint8 lead = at[0];
        const int need = sequenceLength(lead);
        // A sequence is whole only if all its bytes fit in what is left and each byte after the
        // lead is a continuation byte. Otherwise the lead alone becomes '?' and the next byte is
        // read afresh.
        bool whole = need > 0 && need <= left;
        for (int k = 1; whole && k < need; ++k)
            whole = (at[k] & 0xc0) == 0x80;
        if (!whole) {
            used = 1;
            return '?';
        }
        used = need;
        if (need == 1)
            return char(lead);
        // Two bytes reach U+07FF; Latin-1 ends at U+00FF (a lead of 0xc2 or 0xc3).
        if (need == 2 && lead <= 0xc3)
            return char(((lead & 0x1f) << 6) | (at[1] & 0x3f));
        // Three- and four-byte sequences, and two-byte ones led above 0xc3, each give a single
        // '?'. For example, 0xc3 0xa9 gives 0xe9 above, but 0xc4 0x80 gives '?'.
        return '?';
    };
    // The first pass only counts output characters, one for each whole sequence or stray byte.
    for (qsizetype i = 0; i < utf8.size(); ++length) {
        int used = 0;
        character(bytes + i, utf8.size() - i, used);
        i += used;
    }
    QByteArray latin1(length, Qt::Uninitialized);
    char* out = latin1.data();
    for (qsizetype i = 0; i < utf8.size();) {
        int used = 0;
        *out++ = character(bytes + i, utf8.size() - i, used);
        i += used;
    }
    return latin1;
}

SelectionOffers::SelectionOffers(Atoms atoms, Intern intern, Read read)
    : m_atoms(atoms)
    , m_intern(std::move(intern))
    , m_read(std::move(read))
{
}

void SelectionOffers::own(const QMimeData* source)
{
    m_source = source;
    m_time = 0;
    // Clearing m_built and the cached bytes makes the next targets() or answer() build again from
    // the new source.
    m_built = false;
    m_offers.clear();
    m_bytes.clear();
    m_latin1.reset();
    m_mozUrl.reset();
}

bool SelectionOffers::asksThisOwnership(quint32 requestTime) const
{
    // A request stamped CurrentTime, or made while our start is unknown, is accepted; otherwise
    // one stamped before our ownership began is refused.
    return requestTime == currentTime || m_time == 0 || requestTime >= m_time;
}

void SelectionOffers::build()
{
    if (m_built || !m_source)
        return;
    // The targets Qt offers for the same data, with the text forms made from the text.
    const auto offer = [this](quint32 target, const QString& source, Offer::Made made, quint8 format = 8) {
        // A format interned to atom 0 is skipped, and the first offer of a target wins. So when
        // both text/plain and text/uri-list are held, whichever comes first in formats() supplies
        // the text/plain target.
        if (target == 0)
            return;
        for (const Offer& other : std::as_const(m_offers))
            if (other.target == target)
                return;
        m_offers.append({target, source, made, format});
    };
    const QStringList formats = m_source->formats();
    for (const QString& format : formats) {
        // Qt's own image stand-in has no bytes of its own.
        if (format == QLatin1String("application/x-qt-image"))
            continue;
        // application/x-color goes out in 16-bit format; every other target is 8-bit.
        offer(m_intern(format), format, Offer::Made::asIs, format == QLatin1String("application/x-color") ? 16 : 8);
        if (format == QLatin1String("text/plain")) {
            offer(m_atoms.utf8String, format, Offer::Made::asIs);
            offer(stringAtom, format, Offer::Made::latin1);
            offer(m_atoms.text, format, Offer::Made::latin1);
        } else if (format == QLatin1String("text/uri-list")) {
            offer(m_intern(QStringLiteral("text/x-moz-url")), format, Offer::Made::mozUrl);
            offer(m_intern(QStringLiteral("text/plain")), format, Offer::Made::asIs);
        }
    }
    m_built = true;
}

QList<quint32> SelectionOffers::targets()
{
    build();
    QList<quint32> targets;
    targets.reserve(m_offers.size() + 4);
    for (const Offer& offer : std::as_const(m_offers))
        targets << offer.target;
    targets << m_atoms.targets << m_atoms.multiple << m_atoms.timestamp << m_atoms.saveTargets;
    return targets;
}

const QByteArray& SelectionOffers::bytesOf(const Offer& offer)
{
    auto asIs = m_bytes.find(offer.source);
    // Each MIME type is read at most once per ownership, whichever target asks for it.
    if (asIs == m_bytes.end())
        asIs = m_bytes.insert(offer.source, m_read(*m_source, offer.source));
    switch (offer.made) {
    case Offer::Made::asIs:
        return *asIs;
    case Offer::Made::latin1:
        // One copy for STRING and TEXT alike.
        if (!m_latin1)
            m_latin1 = latin1FromUtf8(*asIs);
        return *m_latin1;
    case Offer::Made::mozUrl:
        if (!m_mozUrl) {
            // Only the first line of the URI list is taken, with a newline added, and it is stored
            // as UTF-16 code units.
            const QString first = QString::fromLatin1(asIs->split('\n').constFirst()) + QLatin1Char('\n');
            m_mozUrl = QByteArray(reinterpret_cast<const char*>(first.utf16()), first.size() * 2);
        }
        return *m_mozUrl;
    }
    return *asIs;
}

std::optional<SelectionOffers::Answer> SelectionOffers::answer(quint32 target)
{
    if (!m_source)
        return std::nullopt;
    if (target == m_atoms.targets) {
        const QList<quint32> list = targets();
        // The atom list goes out as 32-bit items, four bytes per atom.
        return Answer{atomAtom, 32, QByteArray(reinterpret_cast<const char*>(list.constData()), list.size() * 4), false};
    }
    if (target == m_atoms.timestamp) {
        if (m_time == 0)
            return std::nullopt;
        return Answer{integerAtom, 32, QByteArray(reinterpret_cast<const char*>(&m_time), 4), false};
    }
    build();
    for (const Offer& offer : std::as_const(m_offers))
        if (offer.target == target)
            return Answer{offer.target, offer.format, bytesOf(offer), true};
    return std::nullopt;
}
