/*
 * Restores the written form of listed brand names inside free text. A case-insensitive search
 * finds any listed spelling that stands as a whole word and replaces it with the listed form.
 * canonicalBrands is the full list, and correctedBrands drops those that are also ordinary words.
 * tables() builds, once and from correctedBrands, a lowercase-to-spelling map, one regular
 * expression and an optional ASCII prefilter. canonicalize runs the expression, uses canStartAt as
 * a cheap test of each start position, and rewrites the matches from the end of the text back.
 */
#include "text/BrandVocabulary.h"

#include "text/TextKit.h"

#include <QHash>
#include <algorithm>

namespace BrandVocabulary {

const QStringList& canonicalBrands()
{
    // Built once from UTF-16 literals, keeping table order.
    static const QStringList brands = [] {
        // The five web-domain rows are written as the services write their names.
        static const char16_t* const table[] = {
             u"iPhone", u"iPad", u"iPod", u"MacBook", u"iMac", u"iOS", u"macOS", u"AirPods", u"Apple Watch", u"App Store",
             u"iCloud", u"Apple Pay", u"Apple TV", u"YouTube", u"Google Maps", u"Google Cloud", u"Google Pay",
             u"Google Drive", u"Microsoft 365", u"OneDrive", u"SharePoint", u"LinkedIn", u"GitHub", u"AWS", u"WhatsApp",
             u"Uber Eats", u"SpaceX", u"AMD", u"IBM", u"HP", u"HPE", u"ASUS", u"Western Digital", u"TSMC", u"LG",
             u"OnePlus", u"GoPro", u"DJI", u"JBL", u"ServiceNow", u"GitLab", u"MongoDB", u"PostgreSQL", u"MySQL",
             u"HashiCorp", u"monday.com", u"WordPress", u"DigitalOcean", u"PagerDuty", u"New Relic", u"CrowdStrike",
             u"Palo Alto Networks", u"Red Hat", u"OpenAI", u"ChatGPT", u"GPT-4", u"DALL-E", u"Google DeepMind",
             u"Mistral AI", u"Hugging Face", u"Stability AI", u"Character.AI", u"Scale AI", u"xAI", u"TikTok", u"WeChat",
             u"LastPass", u"DocuSign", u"HubSpot", u"eBay", u"AliExpress", u"Amazon.com", u"MercadoLibre", u"IKEA",
             u"Home Depot", u"Lowe's", u"Best Buy", u"Macy's", u"Kohl's", u"Ulta Beauty", u"CVS", u"Whole Foods",
             u"Trader Joe's", u"7-Eleven", u"Dollar General", u"H&M", u"Old Navy", u"Levi's", u"Ralph Lauren",
             u"Tommy Hilfiger", u"Calvin Klein", u"Under Armour", u"New Balance", u"ASICS", u"The North Face",
             u"Coca-Cola", u"PepsiCo", u"Dr Pepper", u"Mountain Dew", u"Red Bull", u"Kraft Heinz", u"General Mills",
             u"Kellogg's", u"Hershey's", u"Häagen-Dazs", u"Ben & Jerry's", u"KitKat", u"Lay's", u"Campbell's",
             u"Costa Coffee", u"Dunkin'", u"Tim Hortons", u"McDonald's", u"Burger King", u"Wendy's", u"KFC", u"Taco Bell",
             u"Pizza Hut", u"Domino's", u"Papa John's", u"Chick-fil-A", u"Five Guys", u"Shake Shack", u"In-N-Out",
             u"Panera Bread", u"Dairy Queen", u"Baskin-Robbins", u"Krispy Kreme", u"Applebee's", u"Olive Garden", u"IHOP",
             u"Denny's", u"Cheesecake Factory", u"Nando's", u"Oral-B", u"L'Oréal", u"Estée Lauder", u"Head & Shoulders",
             u"Johnson & Johnson", u"Procter & Gamble", u"Colgate-Palmolive", u"Kimberly-Clark", u"GMC", u"BMW", u"MINI",
             u"Rolls-Royce", u"Mercedes-Benz", u"Alfa Romeo", u"Land Rover", u"Aston Martin", u"McLaren", u"BYD", u"NIO",
             u"Harley-Davidson", u"Louis Vuitton", u"LVMH", u"Saint Laurent", u"Bottega Veneta", u"Dolce & Gabbana",
             u"Michael Kors", u"Kate Spade", u"Tiffany & Co.", u"Van Cleef & Arpels", u"Patek Philippe",
             u"Audemars Piguet", u"TAG Heuer", u"IWC", u"Ray-Ban", u"Warby Parker", u"Canada Goose", u"Off-White",
             u"JPMorgan Chase", u"Goldman Sachs", u"Morgan Stanley", u"Bank of America", u"Wells Fargo", u"U.S. Bank",
             u"Capital One", u"American Express", u"PayPal", u"Cash App", u"Charles Schwab", u"BlackRock", u"State Street",
             u"Berkshire Hathaway", u"HSBC", u"Standard Chartered", u"NatWest", u"BBVA", u"Deutsche Bank", u"UBS",
             u"Credit Suisse", u"BNP Paribas", u"Société Générale", u"ING", u"UniCredit", u"Intesa Sanpaolo", u"DBS",
             u"OCBC", u"UOB", u"MUFG", u"ICBC", u"AXA", u"MetLife", u"Zurich Insurance", u"Munich Re", u"State Farm",
             u"Delta Air Lines", u"United Airlines", u"American Airlines", u"Southwest Airlines", u"JetBlue",
             u"Alaska Airlines", u"Spirit Airlines", u"Qatar Airways", u"Etihad Airways", u"Singapore Airlines",
             u"Cathay Pacific", u"British Airways", u"Air France", u"KLM", u"easyJet", u"Turkish Airlines", u"ANA",
             u"Japan Airlines", u"Korean Air", u"InterContinental", u"Holiday Inn", u"Four Seasons", u"Ritz-Carlton",
             u"Best Western", u"Booking.com", u"Hotels.com", u"Royal Caribbean", u"AT&T", u"T-Mobile", u"Deutsche Telekom",
             u"BT", u"EE", u"China Mobile", u"Reliance Jio", u"NTT", u"SoftBank", u"KDDI", u"Disney+", u"ESPN", u"ABC",
             u"Warner Bros.", u"HBO", u"HBO Max", u"CNN", u"Paramount+", u"CBS", u"MTV", u"NBC", u"Universal Pictures",
             u"Sony Pictures", u"MGM", u"Amazon Prime Video", u"Apple TV+", u"YouTube TV", u"SoundCloud", u"iHeartRadio",
             u"SiriusXM", u"Associated Press", u"The New York Times", u"The Wall Street Journal", u"The Washington Post",
             u"The Guardian", u"BBC", u"The Economist", u"National Geographic", u"ExxonMobil", u"BP", u"TotalEnergies",
             u"ConocoPhillips", u"Saudi Aramco", u"PetroChina", u"Baker Hughes", u"GE", u"General Electric", u"John Deere",
             u"ABB", u"Schneider Electric", u"Rockwell Automation", u"DuPont", u"BASF", u"Lockheed Martin",
             u"Northrop Grumman", u"RTX", u"General Dynamics", u"BAE Systems", u"NextEra Energy", u"Duke Energy",
             u"Southern Company", u"EDF", u"First Solar", u"AbbVie", u"Bristol Myers Squibb", u"Eli Lilly",
             u"Gilead Sciences", u"GSK", u"AstraZeneca", u"Novo Nordisk", u"Boehringer Ingelheim", u"Boston Scientific",
             u"Becton Dickinson", u"Intuitive Surgical", u"Siemens Healthineers", u"GE HealthCare",
             u"Thermo Fisher Scientific", u"UnitedHealth Group", u"CVS Health", u"Kaiser Permanente", u"McKesson",
             u"Cardinal Health", u"TaylorMade", u"REI", u"Dick's Sporting Goods", u"Foot Locker", u"KitchenAid", u"iRobot",
             u"Instant Pot", u"TCL", u"Herman Miller", u"La-Z-Boy", u"West Elm", u"Crate & Barrel", u"Pottery Barn",
             u"Williams-Sonoma", u"Ashley Furniture", u"Hot Wheels", u"Fisher-Price", u"Play-Doh", u"PlayStation",
             u"Electronic Arts", u"Activision Blizzard", u"Epic Games", u"Riot Games", u"Take-Two Interactive",
             u"Rockstar Games", u"Bandai Namco", u"Square Enix", u"Anheuser-Busch", u"Stella Artois", u"Beck's",
             u"Johnnie Walker", u"Jack Daniel's", u"Jim Beam", u"Grey Goose", u"Moët & Chandon", u"Dom Pérignon",
             u"Captain Morgan", u"Chivas Regal", u"Don Julio", u"Veuve Clicquot", u"Bombay Sapphire", u"Pernod Ricard",
             u"Constellation Brands", u"San Pellegrino", u"Fiji Water", u"Minute Maid", u"Capri Sun", u"Ocean Spray",
             u"Hydro Flask", u"FedEx", u"UPS", u"DHL", u"USPS", u"DoorDash", u"Just Eat", u"Live Nation", u"StubHub",
             u"AMC", u"IMAX", u"SteelSeries", u"MSI", u"SanDisk", u"TP-Link", u"SimpliSafe", u"ADT", u"De'Longhi",
             u"Faber-Castell", u"Post-it", u"Le Creuset", u"OXO", u"Arc'teryx", u"Red Wing", u"Dr. Martens", u"UGG",
             u"Cole Haan", u"Vacheron Constantin", u"Grand Seiko", u"G-Shock", u"Bang & Olufsen", u"Harman Kardon",
             u"Bowers & Wilkins", u"Audio-Technica", u"AKG", u"Native Instruments", u"CB2", u"HomeGoods",
             u"Container Store", u"Urban Outfitters", u"Abercrombie & Fitch", u"American Eagle", u"Forever 21", u"ASOS",
             u"J.Crew", u"Banana Republic", u"Brooks Brothers", u"Hugo Boss", u"Ted Baker", u"Paul Smith", u"Fred Perry",
             u"G-Star", u"Victoria's Secret", u"Alo Yoga", u"Outdoor Voices", u"Rothy's", u"DC Shoes", u"Rip Curl",
             u"American Tourister", u"Peak Design",
        };
        QStringList list;
        for (const char16_t* spelling : table)
            list.append(QString::fromUtf16(spelling));
        return list;
    }();
    return brands;
}

// Entries are lowercase because they are compared against the lowercased spelling. A brand listed
// here is never corrected, since the same letters also occur as an ordinary word.
const QSet<QString>& ambiguousWithOrdinaryWord()
{
    static const QSet<QString> words { QStringLiteral("ups"), QStringLiteral("mini"), QStringLiteral("intercontinental"),
        QStringLiteral("ana"), QStringLiteral("ing"), QStringLiteral("ge"), QStringLiteral("abb") };
    return words;
}

// Any spelling whose lowercase form is in the ambiguous set is left out, so neither the map nor
// the expression can match it.
const QStringList& correctedBrands()
{
    static const QStringList brands = [] {
        QStringList list;
        for (const QString& spelling : canonicalBrands()) {
            if (!ambiguousWithOrdinaryWord().contains(TextKit::toLower(spelling)))
                list.append(spelling);
        }
        return list;
    }();
    return brands;
}

namespace {

struct Tables {
    // If two spellings share a lowercase form, the one inserted later wins.
    QHash<QString, QString> map;  // lowercased spelling -> spelling
    TextKit::Regex regex;
    // Where a match may begin, for plain ASCII text: the lowercased ASCII spellings by their
    // first two characters. Empty when a spelling could match ASCII text through case folding
    // alone, or is too short to have a pair.
    QHash<quint32, QStringList> asciiByFirst;
    // Counted in UTF-16 units, which is the unit canStartAt slices its window in.
    int longest = 0;
};

// Only A to Z are changed, so non-ASCII units compare unchanged.
char16_t asciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

// The first two characters of ASCII text, lowercased.
quint32 pairKey(QStringView text) { return (quint32(asciiLower(text[0].unicode())) << 16) | asciiLower(text[1].unicode()); }

// `text` starts with `lowered` in any letter case; both are ASCII.
bool startsWithAsciiIgnoringCase(QStringView text, const QString& lowered)
{
    // Text shorter than the spelling cannot start with it.
    if (text.size() < lowered.size())
        return false;
    for (qsizetype i = 0; i < lowered.size(); ++i) {
        // The spelling is already lowercase, so only the text side is lowered.
        if (asciiLower(text[i].unicode()) != lowered[i].unicode())
            return false;
    }
    return true;
}

const Tables& tables()
{
    static const Tables built = [] {
        Tables t;
        for (const QString& spelling : correctedBrands())
            t.map.insert(TextKit::toLower(spelling), spelling);
        // Longest first, so that "YouTube TV" wins over "YouTube" and "Apple TV+" over "Apple TV".
        QStringList ordered = correctedBrands();
        // Stable, so spellings of equal grapheme length keep their table order.
        std::stable_sort(ordered.begin(), ordered.end(), [](const QString& a, const QString& b) {
            return TextKit::graphemeCount(a) > TextKit::graphemeCount(b);
        });
        // One alternation, grouped by first letter behind a look-ahead so that the engine tries
        // only the spellings that can start where it stands. Spellings that can match at one
        // position all share that group, where they keep the longest-first order.
        QStringList firstLetters;
        QHash<QString, QStringList> groups;
        for (const QString& spelling : ordered) {
            // The key is the spelling's first code point, lowercased, so "Abc" and "abd" land in
            // the same group "a".
            const QString first = TextKit::toLower(spelling.left(TextKit::utf16Length(TextKit::firstCodePoint(spelling))));
            if (!groups.contains(first))
                firstLetters.append(first);
            // Escaping makes dots, plus signs and other pattern characters in a spelling match
            // literally.
            groups[first].append(TextKit::Regex::escapedPattern(spelling));
        }
        QStringList alternatives;
        for (const QString& first : firstLetters) {
            // Example: a group "a" holding X and Y becomes "(?=a)(?:X|Y)".
            alternatives.append(QStringLiteral("(?=") + TextKit::Regex::escapedPattern(first) + QStringLiteral(")(?:")
                + groups.value(first).join(QLatin1Char('|')) + QLatin1Char(')'));
        }
        // The prefilter stays on only if every spelling that could match ASCII text has an ASCII
        // bucket.
        bool prefilter = true;
        for (const QString& spelling : ordered) {
            t.longest = std::max(t.longest, int(spelling.size()));
            // A one-character spelling has no pair to file it under, so it turns the whole
            // prefilter off.
            if (spelling.size() < 2)
                prefilter = false;
            else if (TextKit::isAscii(spelling))
                t.asciiByFirst[pairKey(spelling)].append(spelling.toLower());
            else if (TextKit::isAscii(TextKit::foldCase(spelling)))
                prefilter = false;
        }
        // With no buckets, canStartAt says yes at every position.
        if (!prefilter)
            t.asciiByFirst.clear();
        // With no spellings the expression stays default-constructed, and canonicalize then
        // returns its input unchanged.
        if (!alternatives.isEmpty()) {
            // A word character or apostrophe on either side blocks a match, so "abc" is not found
            // inside "xabc" or "abc's". The two boundary tests wrap the whole alternation.
            t.regex = TextKit::Regex(QStringLiteral("(?<![\\w'])(?:") + alternatives.join(QLatin1Char('|'))
                    + QStringLiteral(")(?![\\w'])"),
                TextKit::Regex::CaseInsensitive);
        }
        return t;
    }();
    return built;
}

// False only where no spelling can begin: inside a word, or where plain ASCII text starts with no
// spelling in any letter case. Anything else is left to the expression.
bool canStartAt(const Tables& t, const QString& text, bool textIsAscii, int p)
{
    // With no prefilter, or at the end of the text, the decision is left to the expression.
    if (t.asciiByFirst.isEmpty() || p >= text.size())
        return true;
    // Mirrors the expression's look-behind for ASCII neighbours only. A non-ASCII neighbour is
    // left to the expression's own word test.
    if (p > 0) {
        const char16_t before = text.at(p - 1).unicode();
        if (before < 0x80 && (QChar(before).isLetterOrNumber() || before == u'_' || before == u'\''))
            return false;
    }
    // Case folding can stretch a spelling's characters up to three each.
    const QStringView window = QStringView(text).mid(p, 3 * t.longest);
    // The buckets hold only ASCII spellings, so a window with non-ASCII text could still match
    // something they do not cover.
    if (!textIsAscii && !TextKit::isAscii(window))
        return true;
    // With the prefilter on, every spelling able to match ASCII text has at least two characters.
    if (window.size() < 2)
        return false;
    // Example: at "Abcde" the lookup uses the pair "ab".
    const auto bucket = t.asciiByFirst.constFind(pairKey(window));
    if (bucket == t.asciiByFirst.constEnd())
        return false;
    // Checks the full spelling against the window. The boundary after the spelling is still left
    // to the expression.
    return std::any_of(bucket->begin(), bucket->end(),
        [&](const QString& spelling) { return startsWithAsciiIgnoringCase(window, spelling); });
}

}  // namespace

QString canonicalize(const QString& text)
{
    const Tables& t = tables();
    // An unusable expression or empty text returns the input as it is.
    if (!t.regex.isValid() || text.isEmpty())
        return text;
    // Computed once, so canStartAt scans the window only when the text holds some non-ASCII.
    const bool textIsAscii = TextKit::isAscii(text);
    // canStartAt is handed to the matcher as its per-position test.
    const QList<TextKit::Match> found = t.regex.matches(text, [&](int p) { return canStartAt(t, text, textIsAscii, p); });
    // From the last match to the first, so that each replacement leaves the earlier ranges valid.
    QString out = text;
    // Example: with matches at 2 and 10, replacing at 10 first, even with a different length,
    // leaves the range at 2 where it was.
    for (auto it = found.crbegin(); it != found.crend(); ++it) {
        const QString matched = it->captured(text);
        const auto canonical = t.map.constFind(TextKit::toLower(matched));
        // A match with no map entry, or one already written in the listed form, is left as it is.
        if (canonical != t.map.constEnd() && *canonical != matched)
            out.replace(it->start(), it->range().length, *canonical);
    }
    return out;
}

}  // namespace BrandVocabulary
