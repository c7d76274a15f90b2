// libFuzzer target: random text through every transcript text rule. The first byte picks how the
// rest is decoded (UTF-8, or raw UTF-16 units so that lone surrogates occur) and the medium; a
// zero byte splits the rest into a model answer and a dictation.
#include "text/AppNames.h"
#include "text/BrandVocabulary.h"
#include "text/CleanGuard.h"
#include "text/SearchQuery.h"
#include "text/SpokenAddress.h"
#include "text/TextKit.h"
#include "text/TranscriptCleaner.h"
#include "text/TranscriptLayout.h"

#include "BrandReference.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

QString decode(const uint8_t* data, size_t size, bool utf16)
{
    if (!utf16)
        return QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    QString text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text.append(QChar(char16_t(data[i] | (data[i + 1] << 8))));
    return text;
}

void check(bool condition)
{
    if (!condition)
        abort();
}

// Letters and digits that carry content. Layout may add bullets and drop empty list items and
// the "and"/"or" that leads an item (with the punctuation glued to it), but no other letter or
// digit; so every run of letters and digits counts, except a run that is "and" or "or".
qsizetype contentLetters(const QString& text)
{
    qsizetype count = 0;
    QString run;
    auto endRun = [&] {
        if (run.compare(QLatin1String("and"), Qt::CaseInsensitive) != 0
            && run.compare(QLatin1String("or"), Qt::CaseInsensitive) != 0)
            count += run.size();
        run.clear();
    };
    for (const char32_t c : TextKit::codePoints(text)) {
        if (TextKit::isLetter(c) || TextKit::isNumeric(c))
            run += QString::fromUcs4(&c, 1);
        else
            endRun();
    }
    endRun();
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    const bool utf16 = mode & 1;
    const Medium medium = Medium(Medium::Value((mode >> 1) % 7));
    const bool allowsStructure = !(mode & 0x10);
    ++data;
    --size;
    size_t split = 0;
    while (split < size && data[split] != 0)
        ++split;
    const QString output = decode(data, split, utf16);
    const QString input = split < size ? decode(data + split + 1, size - split - 1, utf16) : output;

    const QString clean = TranscriptCleaner::sanitize(output, input);
    check(clean == TextKit::trimWhitespaceAndNewlines(clean));
    ModelArtifacts::stripPlaceholders(output, input);
    ModelArtifacts::stripEscapes(output, input);
    ModelArtifacts::moveQuotedTerminalPunctuation(output, input);

    if (const auto rejection = CleanGuard::rejection(input, output))
        check(!rejection->description().isEmpty());
    CleanGuard::capitalizedNonInitialWords(output);
    CleanGuard::isShortAcronym(output);
    CleanGuard::leadingPerson(output);
    CleanGuard::interrogatives(output);
    CleanGuard::normalizedWords(output);
    CleanGuard::segmentedContentWords(output);

    const QString laid = TranscriptLayout::apply(output, medium, allowsStructure);
    check(contentLetters(laid) >= contentLetters(output));

    static const TextKit::Regex address(QStringLiteral("^[a-z0-9._%+-]+@[a-z0-9-]+(\\.[a-z0-9-]+)+$"));
    if (const auto parsed = SpokenAddress::parse(output))
        check(address.contains(*parsed));

    check(TextKit::trimWhitespaceAndNewlines(output).startsWith(SearchQuery::strip(output)));

    AppNames::nearMiss(AppNames::normalize(output));
    AppNames::snap(output);

    const QString branded = BrandVocabulary::canonicalize(output);
    check(TextKit::toLower(branded) == TextKit::toLower(output));
    // The scan that skips hopeless positions must agree with trying every position.
    check(branded == referenceCanonicalize(output));

    TextKit::graphemeCount(output);
    TextKit::wordTokens(output);
    TextKit::sentences(output);
    TextKit::toTitle(output);
    return 0;
}
