/*
 * Holds the preparing screen's fixed texts, each list a function-local static built on the first
 * call. interleaved() merges the moments with the facts from numbers, privacy and story once.
 * exchange() and tip() take the same ever-growing tip index and bring it into range with wrap.
 * Both therefore advance on each advanceTip, each cycling through its own list's length.
 */
#include "app/SetupTips.h"

namespace SetupTips {

const QList<Exchange>& exchanges()
{
    static const QList<Exchange> list{
        {QStringLiteral("How much faster is talking, really?"),
            QStringLiteral("Three to four times. You speak at around 150 words a minute and type at 40 — so most of a "
                           "message is just waiting for your hands to catch up.")},
        {QStringLiteral("Where does my voice go?"),
            QStringLiteral("Nowhere at all. It becomes text right here on your computer, and the audio is gone the "
                           "moment it does.")},
        {QStringLiteral("So what am I waiting for?"),
            QStringLiteral("Your own private copy of everything Kiv needs. Once it is here, it is yours — offline, on a "
                           "plane, forever.")},
        {QStringLiteral("Can I really use this one-handed?"),
            QStringLiteral("That is exactly what it is for. One hand on the Right Ctrl key, a baby asleep in the other "
                           "arm, and the message still gets written.")},
        {QStringLiteral("Will it still sound like me?"),
            QStringLiteral("Yes — it tidies what you said rather than rewriting it. And when you do want it recast, that "
                           "is a mode you pick, never one it applies behind your back.")},
        {QStringLiteral("What if typing hurts?"),
            QStringLiteral("Then this removes the part that hurts. No new technique to learn, nothing to type better — "
                           "you just say it.")},
    };
    return list;
}

const QStringList& numbers()
{
    static const QStringList list{
        QStringLiteral("Most people type around 40 words a minute, and speak around 150 — so dictating runs about three "
                       "to four times faster."),
        QStringLiteral("A 200-word email takes about five minutes to type, and under ninety seconds to say."),
        QStringLiteral("The gap widens the more you write: at 1,000 words a day it is closer to 75 hours a year."),
    };
    return list;
}

const QStringList& privacy()
{
    static const QStringList list{
        QStringLiteral("Everything you dictate is transcribed on this computer. Your voice never reaches a server — ours "
                       "or anyone's."),
        QStringLiteral("This download is the privacy: the models run locally, so nothing has to be uploaded to work."),
        QStringLiteral("Kiv keeps no recordings. The audio exists for as long as it takes to turn into text, then it is "
                       "gone."),
        QStringLiteral("Dictate into a password field and Kiv keeps no transcript at all — not on screen, not in your "
                       "history."),
    };
    return list;
}

const QStringList& story()
{
    static const QStringList list{
        QStringLiteral("Kiv was built one-handed — a baby in one arm, a broken thumb on the other hand. That is not a "
                       "story about the developer; it is why the app works the way it does."),
        QStringLiteral("Built on a tight budget, which is why it runs on your computer instead of someone's servers. The "
                       "cheapest way to build it happened to be the most private one."),
        QStringLiteral("Every awkward moment this app handles was an awkward moment while building it."),
    };
    return list;
}

const QStringList& moments()
{
    static const QStringList list{
        QStringLiteral("One arm holding a sleeping baby, one hand free"),
        QStringLiteral("A wrist in a cast — one hand types at a crawl, one hand talks fine"),
        QStringLiteral("Standing at the counter with a spoon in your other hand"),
        QStringLiteral("Holding a coffee, answering the message you'd otherwise put off"),
        QStringLiteral("RSI, where the pain comes from the volume of typing, not from a key"),
        QStringLiteral("Arthritis in the mornings, when a keyboard is the worst part of the day"),
        QStringLiteral("The reply that needs three paragraphs and you have two minutes"),
        QStringLiteral("When your thinking outruns your fingers and you lose the end of the idea"),
        QStringLiteral("Dyslexia, where spelling is the slow part and never the thinking"),
        QStringLiteral("A long email you've been circling all week"),
        QStringLiteral("Notes straight after a call, before the details go"),
        QStringLiteral("Journalling, which is easier said than composed"),
        QStringLiteral("The end of a long day, when typing feels like more work"),
        QStringLiteral("Standing at a desk, or pacing while you think"),
        QStringLiteral("Writing in a language you speak more fluently than you type"),
        QStringLiteral("Anything where the first draft is the hard bit"),
    };
    return list;
}

const QStringList& interleaved()
{
    // The lambda runs once, on the first call, and its result is kept for every later one.
    static const QStringList list = [] {
        // Three numbers, four privacy lines and three story lines make ten facts, in that order.
        const QStringList facts = numbers() + privacy() + story();
        QStringList result;
        qsizetype nextFact = 0;
        for (qsizetype i = 0; i < moments().size(); ++i) {
            result.append(moments()[i]);
            // After every second moment, one fact follows. With sixteen moments that places eight
            // facts: moment 0, moment 1, fact 0, moment 2, moment 3, fact 1, and so on.
            if ((i + 1) % 2 == 0 && nextFact < facts.size())
                result.append(facts[nextFact++]);
        }
        // Appends what the loop left over. Here that is facts 8 and 9, which brings the list to 26
        // entries. When every fact has already been placed, mid gives an empty list.
        result.append(facts.mid(nextFact));
        return result;
    }();
    return list;
}

const QStringList& stageLabels(int step)
{
    static const QStringList speech{QStringLiteral("Giving Kiv its ears"), QStringLiteral("Getting ready to listen"),
        QStringLiteral("Learning how you say things")};
    static const QStringList cleanup{QStringLiteral("Learning where your commas go"),
        QStringLiteral("Practising punctuation, so you never have to"), QStringLiteral("Getting your full stops right")};
    static const QStringList none;
    // A reference is returned, so the empty static stands ready for any step other than 1 or 2.
    return step == 1 ? speech : step == 2 ? cleanup : none;
}

namespace {
// The index only grows, but an int that wrapped must still pick an entry.
qsizetype wrap(int index, qsizetype count)
{
    // In C++ the remainder keeps the sign of the dividend, so a negative index gives a negative r,
    // which is then shifted up by count. For example, index -1 with count 26 gives r = -1 and then
    // 25. count must be non-zero; every list used here has entries.
    const qsizetype r = static_cast<qsizetype>(index) % count;
    return r < 0 ? r + count : r;
}
}  // namespace

// Six exchanges, so tip index 7 shows exchange 1 while tip(7) shows interleaved entry 7. The two
// lists repeat at different lengths.
const Exchange& exchange(int tipIndex) { return exchanges()[wrap(tipIndex, exchanges().size())]; }

// Wraps over the 26 interleaved entries, so index 26 starts the line again at the first moment.
const QString& tip(int tipIndex) { return interleaved()[wrap(tipIndex, interleaved().size())]; }

}  // namespace SetupTips
