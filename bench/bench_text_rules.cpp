// Cost of the transcript text rules on one 200-word dictation: sanitising a model answer, the
// guard, layout, and the address, query, app-name and brand fixes. One iteration is one
// dictation through every rule; the figure must stay far below a millisecond.
//
// Then every rule over inputs of a million characters built to hurt: one long run of white space,
// repeated unclosed markers, one long word and random text. Every rule must stay linear, so each
// of these takes milliseconds, not minutes.
#include "speech/WhisperEngine.h"
#include "text/AppNames.h"
#include "text/BrandVocabulary.h"
#include "text/CleanGuard.h"
#include "text/SearchQuery.h"
#include "text/SpokenAddress.h"
#include "text/TranscriptCleaner.h"
#include "text/TranscriptLayout.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>
#include <QStringList>

namespace {

// A 200-word note: sentences, an ordinal list, brands, a question and a long topic shift.
QString dictation()
{
    const QStringList sentences {
        QStringLiteral("so i was thinking about the quarterly planning meeting we had with the finance team yesterday."),
        QStringLiteral("first, we need to move the budget review to thursday because the numbers from the sales team are late."),
        QStringLiteral("second, somebody should check whether the new iphone and ipad builds pass the review on the app store."),
        QStringLiteral("then we can share the report on google drive and post a short summary in the slack channel."),
        QStringLiteral("by the way, did anybody hear back from paypal about the integration, or are we still waiting?"),
        QStringLiteral("anyway, the launch plan stays the same, and marketing wants three videos on youtube tv before the event."),
        QStringLiteral("also, please remember that the office is closed on friday, so book a room at the holiday inn near the airport."),
        QStringLiteral("finally, let me know if you need anything else from me before the end of the week, thanks a lot."),
    };
    QString text;
    int words = 0;
    // Takes whole sentences from the eight in turn, cutting only the last one short so the count
    // ends at exactly 200; at 190 words a 17-word sentence gives take = min(17, 10) = 10.
    for (int i = 0; words < 200; ++i) {
        const QString& s = sentences[i % sentences.size()];
        const QStringList parts = s.split(QLatin1Char(' '));
        const int take = std::min<int>(int(parts.size()), 200 - words);
        // A space goes in only between pieces, so the dictation has no leading space.
        text += (text.isEmpty() ? QString() : QStringLiteral(" ")) + parts.mid(0, take).join(QLatin1Char(' '));
        words += take;
    }
    return text;
}

void textRulesPerDictation(benchmark::State& state)
{
    const QString raw = dictation();
    // Wrapping the dictation in a bracketed tag and quotation marks gives the sanitizer an answer
    // carrying a bracket and quotes that the reference text lacks.
    const QString answer = QStringLiteral("[out] \"") + raw + QStringLiteral("\"");
    for (auto _ : state) {
        // The rules run as a chain. The brand-fixed text feeds the address parse, the sanitizer
        // and the guard. The sanitized text feeds the layout, and the laid-out text feeds the
        // query and app-name rules. Results that nothing reads go through DoNotOptimize so the
        // calls stay in the timed loop.
        const QString branded = BrandVocabulary::canonicalize(raw);
        benchmark::DoNotOptimize(SpokenAddress::parse(branded));
        const QString clean = TranscriptCleaner::sanitize(answer, branded);
        benchmark::DoNotOptimize(CleanGuard::rejection(branded, clean));
        const QString laid = TranscriptLayout::apply(clean, Medium::notes, true);
        benchmark::DoNotOptimize(SearchQuery::strip(laid));
        benchmark::DoNotOptimize(AppNames::snap(laid));
    }
    // The label tells this figure apart from the single-rule ones, which each time one rule alone.
    state.SetLabel("one 200-word dictation through every rule");
}
BENCHMARK(textRulesPerDictation)->Unit(benchmark::kMicrosecond);

// Times one rule alone on the same 200-word dictation. The input is built once, outside the timed
// loop, so only the rule is measured.
template <typename Rule>
void single(benchmark::State& state, Rule rule)
{
    const QString raw = dictation();
    for (auto _ : state)
        benchmark::DoNotOptimize(rule(raw));
}

// The dictation serves as both the answer and the reference, as the guard below compares the text
// with itself.
void sanitize(benchmark::State& s) { single(s, [](const QString& t) { return TranscriptCleaner::sanitize(t, t); }); }
void guard(benchmark::State& s) { single(s, [](const QString& t) { return CleanGuard::rejection(t, t); }); }
void layout(benchmark::State& s) { single(s, [](const QString& t) { return TranscriptLayout::apply(t, Medium::notes, true); }); }
void address(benchmark::State& s) { single(s, [](const QString& t) { return SpokenAddress::parse(t); }); }
void query(benchmark::State& s) { single(s, [](const QString& t) { return SearchQuery::strip(t); }); }
void appName(benchmark::State& s) { single(s, [](const QString& t) { return AppNames::snap(t); }); }
void brands(benchmark::State& s) { single(s, [](const QString& t) { return BrandVocabulary::canonicalize(t); }); }
BENCHMARK(sanitize)->Unit(benchmark::kMicrosecond);
BENCHMARK(guard)->Unit(benchmark::kMicrosecond);
BENCHMARK(layout)->Unit(benchmark::kMicrosecond);
BENCHMARK(address)->Unit(benchmark::kMicrosecond);
BENCHMARK(query)->Unit(benchmark::kMicrosecond);
BENCHMARK(appName)->Unit(benchmark::kMicrosecond);
BENCHMARK(brands)->Unit(benchmark::kMicrosecond);

// --- A million characters built to hurt -------------------------------------------------------

constexpr int kLarge = 1'000'000;

QString whitespaceRun() { return QStringLiteral("x") + QString(kLarge, QLatin1Char(' ')) + QStringLiteral("x"); }
// The four-character run repeats 250 000 times, so spaces, tabs and emphasis markers alternate
// across a million characters after a short bracketed prefix.
QString mixedWhitespaceRun() { return QStringLiteral("[a] x") + QStringLiteral(" \t*_").repeated(kLarge / 4) + QStringLiteral("x"); }
QString unclosedBrackets() { return QString(kLarge, QLatin1Char('[')); }
QString unclosedParentheses() { return QString(kLarge, QLatin1Char('(')); }
// Repeated 32 258 times: just under a million characters of markers with one real word in each
// group.
QString repeatedMarkers() { return QStringLiteral("[music] (laughs) *sighs* word ").repeated(kLarge / 31); }
QString longWord() { return QString(kLarge, QLatin1Char('a')); }
QString accentedWords() { return QString::fromUtf8("caf\xC3\xA9 na\xC3\xAFve \xE4\xBD\xA0\xE5\xA5\xBD ").repeated(kLarge / 13); }
QString quotesAndPunctuation() { return QStringLiteral("\"a, \"b. \u201C").repeated(kLarge / 10); }
// The fixed seed 42 gives the same text on every run. Words are appended until the size reaches
// kLarge, so the text may run one word past a million characters. The two-space entry makes runs
// of extra white space.
QString randomText()
{
    const QStringList words {QStringLiteral("the"), QStringLiteral("first,"), QStringLiteral("list:"),
                             QStringLiteral("iphone"), QStringLiteral("at"), QStringLiteral("dot"),
                             QStringLiteral("[x]"), QStringLiteral("(y)"), QStringLiteral("*"),
                             QStringLiteral("\"q.\""), QStringLiteral("three"), QStringLiteral("things"),
                             QStringLiteral("anyway"), QStringLiteral("?"), QStringLiteral("end."), QStringLiteral("  ")};
    QRandomGenerator rng(42);
    QString out;
    while (out.size() < kLarge)
        out += words.at(int(rng.bounded(int(words.size())))) + QLatin1Char(' ');
    return out;
}

using Input = QString (*)();
using Rule = QString (*)(const QString&);

// Sanitizes against a one-word reference. The cost then comes from the input alone, unlike the
// echo rule that follows.
QString sanitizeRule(const QString& t) { return TranscriptCleaner::sanitize(t, QStringLiteral("words")); }
// The answer checked against an input as long as itself: every bracket and quotation is looked up in it.
QString sanitizeEchoRule(const QString& t) { return TranscriptCleaner::sanitize(t, t); }
QString markersRule(const QString& t) { return WhisperEngine::removeNonSpeechMarkers(t); }
QString layoutRule(const QString& t) { return TranscriptLayout::apply(t, Medium::notes, true); }
// Turns the guard's result into a string so it fits the Rule signature: "x" when it tests true,
// empty otherwise.
QString guardRule(const QString& t) { return CleanGuard::rejection(t, t) ? QStringLiteral("x") : QString(); }
// An input with no address gives an empty string.
QString addressRule(const QString& t) { return SpokenAddress::parse(t).value_or(QString()); }
QString queryRule(const QString& t) { return SearchQuery::strip(t); }
QString appNameRule(const QString& t) { return AppNames::snap(t); }
QString brandRule(const QString& t) { return BrandVocabulary::canonicalize(t); }

// The input is generated here, inside the benchmark, so registering all the combinations builds no
// million-character strings until one runs.
void large(benchmark::State& state, Rule rule, Input input)
{
    const QString text = input();
    for (auto _ : state)
        benchmark::DoNotOptimize(rule(text));
    // QString size counts UTF-16 units, each two bytes. The whitespace run's 1 000 002 units count
    // as 2 000 004 bytes per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()) * 2);
}

// Every rule over every large input, registered by name ("large/sanitize/whitespaceRun").
void registerLarge()
{
    // Nine rules and nine inputs below give 81 registered benchmarks.
    const std::pair<const char*, Rule> rules[] = {
        {"sanitize", sanitizeRule}, {"sanitizeEcho", sanitizeEchoRule}, {"markers", markersRule}, {"layout", layoutRule}, {"guard", guardRule},
        {"address", addressRule},   {"query", queryRule},     {"appName", appNameRule}, {"brand", brandRule},
    };
    const std::pair<const char*, Input> inputs[] = {
        {"whitespaceRun", whitespaceRun},     {"mixedWhitespaceRun", mixedWhitespaceRun},
        {"unclosedBrackets", unclosedBrackets}, {"unclosedParentheses", unclosedParentheses},
        {"repeatedMarkers", repeatedMarkers}, {"longWord", longWord},
        {"quotesAndPunctuation", quotesAndPunctuation}, {"accentedWords", accentedWords},
        {"randomText", randomText},
    };
    for (const auto& [ruleName, rule] : rules) {
        for (const auto& [inputName, input] : inputs) {
            // The name follows the form "large/<rule>/<input>", so --benchmark_filter can select
            // one rule or one input across all the others.
            const std::string name = std::string("large/") + ruleName + "/" + inputName;
            benchmark::RegisterBenchmark(name.c_str(), large, rule, input)->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // The large benchmarks are registered before the library parses its flags, so they are
    // filtered and run like the ones declared with BENCHMARK.
    registerLarge();
    benchmark::Initialize(&argc, argv);
    // Leftover arguments the library did not recognise end the run with status 1 instead of being
    // ignored.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
