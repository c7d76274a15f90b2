/*
 * Runs Whisper recognition behind the engine interface. Loads are chained through a promise kept
 * in a shared Core, so each load waits for the one before it, and only a successful load replaces
 * the instance that transcribe reads. Recognition takes a snapshot of that instance and builds a
 * prompt from safe vocabulary hints. It doubles very short clips and decodes on the thread pool.
 * It then logs metrics, promotes heard seed words, applies the quality gate and strips non-speech
 * markers. The static text filters judge or clean transcript strings without touching engine
 * state.
 */
#include "speech/WhisperEngine.h"

#include "core/Log.h"
#include "core/Paths.h"
#include "core/Resources.h"
#include "speech/ModelInstaller.h"
#include "speech/ModelSource.h"
#include "speech/TranscriptQuality.h"
#include "text/LocalVocabularyStore.h"
#include "text/TextKit.h"
#include "text/VocabularySeeding.h"

#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <functional>
#include <qcoro/qcorofuture.h>

namespace {

// Clips of 1 to 19,999 samples (under 1.25 s) are doubled around 0.4 s of silence, their repeat is
// removed afterwards and the quality gate is skipped: Whisper does poorly on very short audio.
constexpr qsizetype kShortClipLimit = 20000;
// The silence between the two copies of a short clip: 6,400 samples, which is 0.4 s at 16 kHz.
constexpr qsizetype kSilenceGap = 6400;
// From 32,000 samples (2 s at 16 kHz) the decoder gets a no-speech threshold; shorter audio gets
// none.
constexpr qsizetype kNoSpeechOptionFrom = 32000;
// At most this many accepted hints go into the prompt.
constexpr int kPromptTermLimit = 40;
constexpr double kSeedPromotionThreshold = 1.0;

// Zero samples is not a short clip, so empty audio is neither doubled nor exempted from the
// quality gate.
bool isShortClip(qsizetype n) { return n >= 1 && n < kShortClipLimit; }

QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }

// forLoad chooses between a full load with prewarm, used by the engine, and a creation that only
// fetches files, used by prefetch. Downloads always go to the hub folder, and when modelFolder is
// empty the runtime fetches the variant itself.
WhisperConfiguration configuration(const QString& variant, std::optional<QString> modelFolder, bool forLoad)
{
    WhisperConfiguration c;
    c.modelName = variant;
    c.downloadBase = WhisperEngine::hubFolder();
    c.modelFolder = std::move(modelFolder);
    c.verbose = true;
    c.logLevel = QStringLiteral("info");
    c.prewarm = forLoad;
    c.load = forLoad;
    c.download = true;
    return c;
}

// Decoding is fixed: English, temperature 0 rising by 0.2 on each fallback for up to five
// fallbacks, and a sample length taken from the instance's token context.
WhisperDecodingOptions decodingOptions(qsizetype sampleCount, int maxTokenContext,
                                       std::optional<std::vector<int>> promptTokens)
{
    WhisperDecodingOptions o;
    o.verbose = false;
    o.task = QStringLiteral("transcribe");
    o.language = QStringLiteral("en");
    o.temperature = 0.0f;
    o.temperatureIncrementOnFallback = 0.2f;
    o.temperatureFallbackCount = 5;
    o.sampleLength = maxTokenContext;
    o.topK = 5;
    o.usePrefillPrompt = true;
    o.detectLanguage = std::nullopt;
    o.skipSpecialTokens = false;
    o.withoutTimestamps = false;
    o.wordTimestamps = false;
    o.maxInitialTimestamp = std::nullopt;
    o.maxWindowSeek = std::nullopt;
    o.clipTimestamps = {};
    o.windowClipTime = 1.0f;
    o.promptTokens = std::move(promptTokens);
    o.prefixTokens = std::nullopt;
    o.suppressBlank = false;
    o.suppressTokens = std::nullopt;
    o.compressionRatioThreshold = 2.4f;
    o.logProbThreshold = -0.7f;
    o.firstTokenLogProbThreshold = -1.5f;
    // For example, 48,000 samples (3 s) get 0.6, while 16,000 samples get no no-speech threshold.
    o.noSpeechThreshold = sampleCount >= kNoSpeechOptionFrom ? std::optional<float>(0.6f) : std::nullopt;
    o.concurrentWorkerCount = std::nullopt;
    return o;
}

// " A, B": the first 40 prompt-safe hints, or none.
std::optional<QString> promptText(const QStringList& hints)
{
    QStringList safe;
    for (const QString& hint : hints) {
        // The cap counts accepted hints, not hints examined, so rejected hints do not use up any
        // of the 40 slots.
        if (safe.size() == kPromptTermLimit)
            break;
        if (WhisperEngine::isPromptSafe(hint))
            safe.append(hint);
    }
    if (safe.isEmpty())
        return std::nullopt;
    // The leading space comes before the first term: {"Qt", "CMake"} gives " Qt, CMake".
    return QStringLiteral(" ") + safe.join(QStringLiteral(", "));
}

std::vector<float> preparedAudio(const std::vector<float>& samples)
{
    // Long clips and empty input come back as an unchanged copy.
    if (!isShortClip(static_cast<qsizetype>(samples.size())))
        return samples;
    std::vector<float> audio;
    // For example, 8,000 samples become 8,000 + 6,400 + 8,000 = 22,400, all reserved up front.
    audio.reserve(samples.size() * 2 + kSilenceGap);
    audio.insert(audio.end(), samples.begin(), samples.end());
    audio.insert(audio.end(), kSilenceGap, 0.0f);
    audio.insert(audio.end(), samples.begin(), samples.end());
    return audio;
}

// The outcome of creating an instance on the pool, carried as a value so exceptions do not cross
// the thread boundary.
struct Creation {
    std::shared_ptr<WhisperInstance> instance;
    std::optional<QString> error;
};

QCoro::Task<Creation> createInstance(WhisperConfiguration config, CancelToken cancel = CancelToken())
{
    // Holding the shared pointer keeps the runtime alive while the pool job uses it.
    const std::shared_ptr<WhisperRuntime> runtime = WhisperRuntime::sharedPointer();
    // By reference: g++ 12 destroys a temporary in a co_await expression twice, which is harmless
    // only for trivially destructible captures. The frame outlives the wait.
    co_return co_await QtConcurrent::run([&]() -> Creation {
        try {
            // Every exception becomes a message here, so the awaiting coroutine always receives a
            // value rather than a throw.
            return {runtime->create(config, cancel), std::nullopt};
        } catch (const std::exception& error) {
            return {nullptr, describe(error)};
        } catch (...) {
            return {nullptr, QStringLiteral("Unknown error.")};
        }
    });
}

// The outcome of a recognition job: the results, or the error message returned in their place.
struct Recognition {
    std::vector<WhisperResult> results;
    std::optional<QString> error;
};

// Makes sure the files are there, then creates a loaded instance. Throws WhisperError.
QCoro::Task<std::shared_ptr<WhisperInstance>> performLoad(QString variant)
{
    // The hub folder is created first, because the runtime may download into it when the installer
    // gives no folder.
    Paths::ensurePrivateFolder(WhisperEngine::hubFolder());
    std::optional<QString> folder;
    try {
        folder = co_await ModelInstaller::ensureInstalled(variant);
    } catch (...) {
        // Without a folder the engine fetches the variant itself into "hub".
    }
    const Creation created = co_await createInstance(configuration(variant, folder, true));
    // A creation failure becomes a WhisperError that carries the runtime's message.
    if (created.error)
        throw WhisperError(created.error->toStdString());
    co_return created.instance;
}

// Waits for the load before it (its failure is not ours), then loads and settles the promise.
QCoro::Task<> runChainedLoad(std::optional<QFuture<void>> previous, QString variant, QPromise<void> promise,
                             std::function<void(std::shared_ptr<WhisperInstance>)> onLoaded)
{
    // Waiting here serialises loads: each one starts only after the load requested before it has
    // settled.
    if (previous) {
        try {
            co_await *previous;
        } catch (...) {
        }
    }
    try {
        // onLoaded runs only on success, so a failed load leaves the earlier instance in place.
        onLoaded(co_await performLoad(variant));
    } catch (...) {
        // The failure is recorded on the promise's future; the caller that started this coroutine
        // does not await it.
        promise.setException(std::current_exception());
    }
    // Reached on both paths, so the future always completes and later chained loads are never left
    // waiting.
    promise.finish();
}

}  // namespace

// State shared by the engine and any load still running: the store used for seed promotion, the
// current instance, and the latest load's future that the next load chains behind.
struct WhisperEngine::Core {
    LocalVocabularyStore* vocabulary = nullptr;
    std::shared_ptr<WhisperInstance> loadedEngine;
    std::optional<QFuture<void>> loadTask;
};

WhisperEngine::WhisperEngine(LocalVocabularyStore* vocabulary)
    : m_core(std::make_shared<Core>())
{
    m_core->vocabulary = vocabulary;
}

WhisperEngine::~WhisperEngine() = default;

std::optional<QString> WhisperEngine::bundledModelFolder(const QString& variant)
{
    const QString resources = Resources::folder();
    if (resources.isEmpty())
        return std::nullopt;
    // Variant V gives <resources>/Models/openai_whisper-V. Only the folder's existence is checked,
    // not its contents.
    const QString folder = resources + QStringLiteral("/Models/openai_whisper-") + variant;
    if (!QFileInfo::exists(folder))
        return std::nullopt;
    return folder;
}

QString WhisperEngine::hubFolder()
{
    // path() drops the last component, so hub is a sibling of the install directory: /a/models
    // gives /a/hub.
    return QFileInfo(ModelSource::installDirectory()).path() + QStringLiteral("/hub");
}

QCoro::Task<> WhisperEngine::load(QString variant)
{
    const std::shared_ptr<Core> core = m_core;
    // Read before it is replaced, so this load chains behind the one started just before it.
    const std::optional<QFuture<void>> previous = core->loadTask;
    QPromise<void> promise;
    const QFuture<void> future = promise.future();
    // The future is started and stored before the chained load runs, so a load requested right
    // after this one already finds it to wait for.
    promise.start();
    core->loadTask = future;
    // The chained load holds the core, not the engine, so it may outlive an engine torn down early.
    runChainedLoad(previous, variant, std::move(promise),
                   [core](std::shared_ptr<WhisperInstance> instance) { core->loadedEngine = std::move(instance); });
    // Returns only after this load, and every load requested before it, has settled.
    co_await future;
}

QCoro::Task<> WhisperEngine::ensureLoaded(QString model) { co_await load(std::move(model)); }

bool WhisperEngine::hasLoadedEngine() const { return m_core->loadedEngine != nullptr; }

QCoro::Task<std::optional<STTResult>> WhisperEngine::transcribe(std::vector<float> samples, QStringList hints,
                                                                CancelToken cancel)
{
    // Calls through the engine interface count as non-secure, so their text may promote vocabulary
    // seeds.
    co_return co_await transcribe(std::move(samples), std::move(hints), false, std::move(cancel));
}

QCoro::Task<std::optional<STTResult>> WhisperEngine::transcribe(std::vector<float> samples, QStringList hints,
                                                                bool isSecure, CancelToken cancel)
{
    const std::shared_ptr<Core> core = m_core;
    // Read once: a load that finishes meanwhile does not affect this recognition.
    const std::shared_ptr<WhisperInstance> engine = core->loadedEngine;
    if (!engine) {
        Log::line(QStringLiteral("[KIV-STT] not ready"));
        co_return std::nullopt;
    }
    // The original count, not the doubled one, decides the no-speech option, the short-clip
    // handling and the log lines.
    const qsizetype n = static_cast<qsizetype>(samples.size());
    // If the instance has no tokenizer, the prompt is silently dropped inside the job.
    const std::optional<QString> prompt = promptText(hints);

    // The job captures locals by reference; the coroutine frame keeps them alive until it resumes.
    const Recognition recognition = co_await QtConcurrent::run(
        [&]() -> Recognition {
            try {
                std::optional<std::vector<int>> promptTokens;
                if (prompt && engine->tokenizer())
                    promptTokens = engine->tokenizer()->encode(*prompt);
                const WhisperDecodingOptions options = decodingOptions(n, engine->maxTokenContext(), promptTokens);
                return {engine->transcribe(preparedAudio(samples), options, cancel), std::nullopt};
            } catch (const std::exception& error) {
                return {{}, describe(error)};
            } catch (...) {
                return {{}, QStringLiteral("Unknown error.")};
            }
        });

    // Checked after the job returns, so a cancel that arrives late still discards a finished
    // result.
    if (cancel.isCancelled()) {
        Log::line(QStringLiteral("[KIV-STT] recognition cancelled"));
        co_return std::nullopt;
    }
    if (recognition.error) {
        Log::line(QStringLiteral("Transcription failed: ") + *recognition.error);
        co_return std::nullopt;
    }
    if (recognition.results.empty()) {
        Log::line(QStringLiteral("[KIV-STT] no result (samples=%1)").arg(n));
        co_return std::nullopt;
    }

    // Only the first result is used; any further results are ignored.
    const WhisperResult& first = recognition.results.front();
    float logProbSum = 0.0f;
    float noSpeechSum = 0.0f;
    float maxCompression = 0.0f;
    for (std::size_t i = 0; i < first.segments.size(); ++i) {
        const WhisperSegment& segment = first.segments[i];
        logProbSum += segment.avgLogprob;
        noSpeechSum += segment.noSpeechProb;
        // The maximum is seeded from the first segment. With no segments it stays 0, and the means
        // below are forced to 0 so nothing is divided by zero.
        maxCompression = i == 0 ? segment.compressionRatio : std::max(maxCompression, segment.compressionRatio);
    }
    const float count = static_cast<float>(first.segments.size());
    const float meanLogProb = first.segments.empty() ? 0.0f : logProbSum / count;
    const float meanNoSpeech = first.segments.empty() ? 0.0f : noSpeechSum / count;
    // For short clips the doubled speech collapses back to one copy: "Hello there. Hello there."
    // becomes "Hello there".
    const QString text = isShortClip(n) ? firstOfRepeated(first.text) : first.text;

    Log::line(QStringLiteral("[KIV-STT] metrics avgLogprob=") + Log::floatNumber(meanLogProb)
              + QStringLiteral(" avgNoSpeech=") + Log::floatNumber(meanNoSpeech) + QStringLiteral(" maxCompression=")
              + Log::floatNumber(maxCompression));

    // Words the user's vocabulary only knew as seeds become confident once they are heard.
    if (!isSecure) {
        LocalVocabularyStore& store = core->vocabulary ? *core->vocabulary : LocalVocabularyStore::shared();
        // Promotion runs before the quality gate, so a result that is rejected afterwards can
        // still promote seeds.
        const QStringList terms = VocabularySeeding::seedsToPromote(text, store.entries(), kSeedPromotionThreshold);
        for (const QString& term : terms)
            store.promote(term);
    }

    // Short clips bypass the gate entirely; longer ones must pass TranscriptQuality's thresholds.
    if (!isShortClip(n) && !TranscriptQuality::isAcceptable(first.segments)) {
        Log::line(QStringLiteral("[KIV-STT] rejected by quality gate"));
        co_return std::nullopt;
    }
    // A result that is only markers, such as "[Music]", ends up empty and is dropped.
    const QString cleaned = removeNonSpeechMarkers(TextKit::trimWhitespaceAndNewlines(text));
    if (cleaned.isEmpty()) {
        Log::line(QStringLiteral("[KIV-STT] empty after stripping markers"));
        co_return std::nullopt;
    }
    // Carries the stripped text, the text before stripping (after short-clip collapsing), and the
    // mean log-probability.
    co_return STTResult{cleaned, text, meanLogProb};
}

QCoro::Task<bool> WhisperEngine::prefetch(TranscriptionModel model, CancelToken cancel)
{
    const QString variant = model.whisperVariant();
    bool installed = false;
    try {
        co_await ModelInstaller::ensureInstalled(variant, cancel);
        installed = true;
    } catch (...) {
    }
    if (installed)
        co_return true;
    // A cancel during the installer step stops here rather than starting the engine's own
    // download.
    if (cancel.isCancelled())
        co_return false;
    Paths::ensurePrivateFolder(hubFolder());
    // The selection's token reaches the engine's own download, so that cancelling stops it.
    const Creation created = co_await createInstance(configuration(variant, std::nullopt, false), cancel);
    if (!created.error)
        co_return true;
    Log::line(QStringLiteral("SpeechToTextService: prefetch failed for ") + variant + QStringLiteral(" — ")
              + *created.error);
    co_return false;
}

// --- Text filters --------------------------------------------------------------------------------

bool WhisperEngine::isPromptSafe(const QString& term)
{
    // Length is counted in graphemes after trimming, so 2 to 40 pass. After that only ASCII
    // letters, space, apostrophe, hyphen and period are allowed: "O'Neil" passes, while "C++" and
    // "café" fail.
    const QString trimmed = TextKit::trimWhitespaceAndNewlines(term);
    const int length = TextKit::graphemeCount(trimmed);
    if (length < 2 || length > 40)
        return false;
    const QList<char32_t> scalars = TextKit::codePoints(trimmed);
    return std::all_of(scalars.begin(), scalars.end(), [](char32_t c) {
        return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || c == U' ' || c == U'\'' || c == U'-'
               || c == U'.';
    });
}

QString WhisperEngine::firstOfRepeated(const QString& text)
{
    const QString whole = TextKit::trimWhitespaceAndNewlines(text);
    if (whole.isEmpty())
        return whole;

    QStringList sentences;
    // The sentence test comes first: split on . ! and ?, drop empty pieces, then compare the first
    // two case-insensitively.
    for (const QString& piece : TextKit::split(whole, [](char32_t c) { return c == U'.' || c == U'!' || c == U'?'; })) {
        const QString trimmed = TextKit::trimmed(piece, TextKit::isSpaceOrTab);
        if (!trimmed.isEmpty())
            sentences.append(trimmed);
    }
    // Only the first two sentences are compared, so "Hi. Hi. Hi." gives "Hi".
    if (sentences.size() >= 2 && TextKit::toLower(sentences[0]) == TextKit::toLower(sentences[1]))
        return sentences[0];

    // The word test needs an even word count and halves that match ignoring case and edge
    // punctuation. For example, "open mail, open mail" splits into halves "open mail," and "open
    // mail", which compare equal, so "open mail," is returned.
    const QStringList words = whole.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() >= 2 && words.size() % 2 == 0) {
        const qsizetype half = words.size() / 2;
        const QString firstHalf = words.mid(0, half).join(QLatin1Char(' '));
        const QString secondHalf = words.mid(half).join(QLatin1Char(' '));
        const auto comparable = [](const QString& s) { return TextKit::trimmed(TextKit::toLower(s), TextKit::isPunctuation); };
        if (comparable(firstHalf) == comparable(secondHalf))
            return firstHalf;
    }
    // An odd count or differing halves return the trimmed text unchanged.
    return whole;
}

namespace {

// The four note characters serve alike as openers and as closers.
bool isMusicNote(char32_t c) { return c == U'\u266A' || c == U'\u266B' || c == U'\U0001F3B5' || c == U'\U0001F3B6'; }

// Brackets, asterisks, underscores and white space are trimmed from both ends of the final text.
bool isMarkerEdge(char32_t c)
{
    return c == U'[' || c == U']' || c == U'(' || c == U')' || c == U'{' || c == U'}' || c == U'*' || c == U'_'
        || TextKit::isWhiteSpace(c);
}

// Replaces each span from an opening code point through the next closing one by a space, left to
// right, as the expression "open[^close]*close" would. Written out because the engine retries such
// an expression from every opener that has no closer after it, which is quadratic.
QString replaceSpans(const QString& text, bool (*isOpen)(char32_t), bool (*isClose)(char32_t))
{
    QString out;
    qsizetype copied = 0;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const char32_t c = TextKit::codePointAt(text, int(i));
        const qsizetype width = TextKit::utf16Length(c);
        if (!isOpen(c)) {
            i += width;
            continue;
        }
        qsizetype j = i + width;
        while (j < n) {
            const char32_t d = TextKit::codePointAt(text, int(j));
            if (isClose(d))
                break;
            j += TextKit::utf16Length(d);
        }
        if (j >= n)
            break;  // no closer after this opener, so none after any later one either
        // The text since the last copy point is copied up to the opener, then the whole span
        // becomes one space: "a [x] b [c" gives "a   b [c".
        out += QStringView(text).mid(copied, i - copied);
        out += QLatin1Char(' ');
        i = j + TextKit::utf16Length(TextKit::codePointAt(text, int(j)));
        copied = i;
    }
    // Nothing was replaced, so the input is returned as it is.
    if (copied == 0)
        return text;
    out += QStringView(text).mid(copied);
    return out;
}

}  // namespace

QString WhisperEngine::removeNonSpeechMarkers(const QString& text)
{
    static const TextKit::Regex whiteSpaceRuns(QStringLiteral("\\s+"));
    QString result = text;
    // The passes run in order (brackets, parentheses, asterisk pairs, note pairs), and each one
    // works on the previous pass's output.
    result = replaceSpans(result, [](char32_t c) { return c == U'['; }, [](char32_t c) { return c == U']'; });
    result = replaceSpans(result, [](char32_t c) { return c == U'('; }, [](char32_t c) { return c == U')'; });
    result = replaceSpans(result, [](char32_t c) { return c == U'*'; }, [](char32_t c) { return c == U'*'; });
    result = replaceSpans(result, &isMusicNote, &isMusicNote);
    // A note left without a partner.
    QString unpaired;
    unpaired.reserve(result.size());
    for (qsizetype i = 0; i < result.size();) {
        const char32_t c = TextKit::codePointAt(result, int(i));
        const qsizetype width = TextKit::utf16Length(c);
        if (isMusicNote(c))
            unpaired += QLatin1Char(' ');
        else
            unpaired += QStringView(result).mid(i, width);
        i += width;
    }
    result = unpaired;
    result = whiteSpaceRuns.replaceAllLiteral(result, QStringLiteral(" "));
    // For example, "(laughs) hello *sighs*" becomes " hello *sighs*", then " hello  ", then "
    // hello " after collapsing, and "hello" after edge trimming.
    result = TextKit::trimmed(result, &isMarkerEdge);
    return TextKit::trimWhitespaceAndNewlines(result);
}

bool WhisperEngine::isLikelySilenceHallucination(const QString& text, float rawPeak)
{
    static const QSet<QString> silenceHallucinations = {
        QStringLiteral("thank you"),
        QStringLiteral("thank you very much"),
        QStringLiteral("thank you so much"),
        QStringLiteral("thanks for watching"),
        QStringLiteral("thank you for watching"),
        QStringLiteral("thanks for watching everyone"),
        QStringLiteral("please subscribe"),
        QStringLiteral("see you next time"),
        QStringLiteral("see you in the next video"),
        QStringLiteral("you"),
        QStringLiteral("bye"),
        QStringLiteral("bye bye"),
        QStringLiteral("okay"),
    };
    // The lower-cased text is split at every non-alphanumeric character and rejoined with single
    // spaces before the set lookup.
    const QStringList words =
        TextKit::split(TextKit::toLower(text), [](char32_t c) { return !TextKit::isAlphanumeric(c); });
    // Both conditions must hold: a listed phrase and a raw peak under 0.05. The same phrase from
    // louder audio, say a peak of 0.2, is kept.
    return silenceHallucinations.contains(words.join(QLatin1Char(' '))) && rawPeak < 0.05f;
}
