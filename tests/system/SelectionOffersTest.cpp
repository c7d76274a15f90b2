// What Kiv offers of a selection it owns, without a display: the targets, the bytes of each
// (made once per ownership, shared by every reader), TIMESTAMP, and which requests are asked of
// this ownership.
#include "platform/linux/SelectionOffers.h"

#include <QMimeData>
#include <gtest/gtest.h>

#include <map>

namespace {

const SelectionOffers::Atoms atoms{1000, 1001, 1002, 1003, 1004, 1005};
constexpr quint32 stringAtom = 31;

// Atoms handed out in order of asking, and every read of Qt's data counted.
struct Fixture {
    std::map<QString, quint32> interned;
    std::map<QString, int> reads;
    SelectionOffers offers{atoms,
        [this](const QString& name) {
            const auto found = interned.find(name);
            return found != interned.end() ? found->second : interned[name] = quint32(2000 + interned.size());
        },
        [this](const QMimeData& source, const QString& format) {
            ++reads[format];
            return source.data(format);
        }};
    quint32 atom(const char* name) { return interned.at(QString::fromLatin1(name)); }
};

}  // namespace

TEST(SelectionOffers, Latin1FromUtf8IsOneBytePerCharacter)
{
    struct Case {
        QByteArray utf8;
        QByteArray latin1;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9 \xc2\xa0!", "caf\xe9 \xa0!"},
        {"\xe2\x82\xac 5", "? 5"},            // beyond Latin-1
        {"a\xf0\x9f\x98\x80z", "a?z"},        // one character, one byte
        {"a\xc3", "a?"},                      // cut short at the end
        {"\xc3(", "?("},                      // a lead without its follower
        {"\xc0\x80", "??"},                   // an overlong form is no character
        {"\x80x", "?x"},                      // a stray follower
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8.toHex().constData());
        EXPECT_EQ(SelectionOffers::latin1FromUtf8(c.utf8), c.latin1);
    }
    // Text all below 0x80 is its own Latin-1: the same bytes, no copy.
    const QByteArray ascii(1 << 16, 'a');
    EXPECT_EQ(SelectionOffers::latin1FromUtf8(ascii).constData(), ascii.constData());
}

// STRING and TEXT share one Latin-1 copy, made once; UTF8_STRING and text/plain are Qt's own
// bytes; Qt's data is read once per format and ownership, however many ask.
TEST(SelectionOffers, TextFormsShareOneCopyMadeOnce)
{
    Fixture f;
    QMimeData source;
    source.setData(QStringLiteral("text/plain"), QByteArray("na\xc3\xafve"));
    f.offers.own(&source);
    const QList<quint32> targets = f.offers.targets();
    const quint32 plain = f.atom("text/plain");
    EXPECT_EQ(targets,
        (QList<quint32>{plain, atoms.utf8String, stringAtom, atoms.text, atoms.targets, atoms.multiple,
            atoms.timestamp, atoms.saveTargets}));

    const auto string = f.offers.answer(stringAtom);
    const auto text = f.offers.answer(atoms.text);
    ASSERT_TRUE(string && text);
    EXPECT_EQ(string->data, QByteArray("na\xefve"));
    EXPECT_EQ(string->type, stringAtom);
    EXPECT_EQ(text->type, atoms.text);
    EXPECT_TRUE(string->isData);
    EXPECT_EQ(string->data.constData(), text->data.constData());
    for (int i = 0; i < 3; ++i) {
        const auto again = f.offers.answer(atoms.text);
        EXPECT_EQ(again->data.constData(), string->data.constData());
    }
    const auto utf8 = f.offers.answer(atoms.utf8String);
    const auto asPlain = f.offers.answer(plain);
    ASSERT_TRUE(utf8 && asPlain);
    EXPECT_EQ(utf8->data.constData(), asPlain->data.constData());
    EXPECT_EQ(utf8->data, QByteArray("na\xc3\xafve"));
    EXPECT_EQ(f.reads, (std::map<QString, int>{{QStringLiteral("text/plain"), 1}}));

    // A new ownership reads anew.
    QMimeData next;
    next.setData(QStringLiteral("text/plain"), QByteArray("next"));
    f.offers.own(&next);
    EXPECT_EQ(f.offers.answer(stringAtom)->data, QByteArray("next"));
    EXPECT_EQ(f.reads.at(QStringLiteral("text/plain")), 2);
}

TEST(SelectionOffers, OffersWhatQtHoldsAndNothingElse)
{
    Fixture f;
    QMimeData source;
    source.setData(QStringLiteral("image/png"), QByteArray("png bytes"));
    source.setData(QStringLiteral("text/uri-list"), QByteArray("file:///a\r\nfile:///b\r\n"));
    f.offers.own(&source);
    const QList<quint32> targets = f.offers.targets();
    EXPECT_EQ(targets,
        (QList<quint32>{f.atom("image/png"), f.atom("text/uri-list"), f.atom("text/x-moz-url"),
            f.atom("text/plain"), atoms.targets, atoms.multiple, atoms.timestamp, atoms.saveTargets}));
    EXPECT_EQ(f.offers.answer(f.atom("image/png"))->data, QByteArray("png bytes"));
    EXPECT_EQ(f.offers.answer(f.atom("text/plain"))->data, QByteArray("file:///a\r\nfile:///b\r\n"));
    // The first line, in UTF-16.
    const QString moz = QStringLiteral("file:///a\r\n");
    EXPECT_EQ(f.offers.answer(f.atom("text/x-moz-url"))->data,
        QByteArray(reinterpret_cast<const char*>(moz.utf16()), moz.size() * 2));
    EXPECT_FALSE(f.offers.answer(stringAtom));  // no text of its own
    EXPECT_FALSE(f.offers.answer(4242));
    const auto list = f.offers.answer(atoms.targets);
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->isData);
    EXPECT_EQ(list->format, 32);
    EXPECT_EQ(list->data, QByteArray(reinterpret_cast<const char*>(targets.constData()), targets.size() * 4));

    // Nothing owned, nothing answered.
    f.offers.own(nullptr);
    EXPECT_FALSE(f.offers.owns());
    EXPECT_FALSE(f.offers.answer(atoms.targets));
    EXPECT_FALSE(f.offers.answer(f.atom("image/png")));
}

// A request made before our ownership began was made of an earlier owner; the time is the
// server's, unknown from a new ownership until its notice.
TEST(SelectionOffers, JudgesRequestsByTheTimeOfThisOwnership)
{
    Fixture f;
    QMimeData source;
    source.setData(QStringLiteral("text/plain"), QByteArray("x"));
    f.offers.own(&source);
    EXPECT_FALSE(f.offers.answer(atoms.timestamp)) << "no time known yet";
    EXPECT_TRUE(f.offers.asksThisOwnership(5));
    f.offers.setTime(100);
    struct Case {
        quint32 requestTime;
        bool ours;
    };
    const Case cases[] = {{0, true}, {99, false}, {100, true}, {101, true}, {1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestTime);
        EXPECT_EQ(f.offers.asksThisOwnership(c.requestTime), c.ours);
    }
    const auto timestamp = f.offers.answer(atoms.timestamp);
    ASSERT_TRUE(timestamp);
    EXPECT_EQ(timestamp->type, 19u);
    EXPECT_EQ(timestamp->format, 32);
    EXPECT_FALSE(timestamp->isData);
    const quint32 time = 100;
    EXPECT_EQ(timestamp->data, QByteArray(reinterpret_cast<const char*>(&time), 4));

    // Taken again: the previous ownership's time judges nothing of the new one.
    f.offers.own(&source);
    EXPECT_EQ(f.offers.time(), 0u);
    EXPECT_TRUE(f.offers.asksThisOwnership(50));
    EXPECT_FALSE(f.offers.answer(atoms.timestamp));
}
