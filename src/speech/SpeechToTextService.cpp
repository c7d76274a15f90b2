/*
 * Turns recorded samples into final text. It uses the platform analyzer when one is available and
 * Whisper otherwise, with the tiny.en Whisper model as fallback. startLoad() publishes a future of
 * the running load, so transcribe() can wait for it; load() moves the state to loading, then to
 * ready or an error, and refreshes the vocabulary maps. transcribe() recognises the audio, applies
 * vocabulary corrections and brand spelling, and returns a parsed spoken address at once.
 * Otherwise it passes longer text through the cleaner, applies the search and launcher rules, and
 * logs timing. State, last raw transcript and confidence are observable and signal only on change.
 */
#include "speech/SpeechToTextService.h"

#include "core/Log.h"
#include "platform/SpeechAnalyzer.h"
#include "speech/AppleAnalyzerEngine.h"
#include "text/AppNames.h"
#include "text/BrandVocabulary.h"
#include "text/LocalVocabularyStore.h"
#include "text/SearchQuery.h"
#include "text/SpokenAddress.h"
#include "text/TextKit.h"
#include "text/VocabularySeeding.h"
#include "vocabulary/TranscriptionModel.h"

#include <QPointer>
#include <chrono>
#include <qcoro/qcorofuture.h>

namespace {

// The same minimum score selects both the replacement pairs and the prompt terms. At most
// kHintLimit prompt terms reach the recogniser.
constexpr double kVocabularyThreshold = 1.0;
constexpr int kHintLimit = 40;
// Loaded when the analyzer cannot load or returns no result.
const QString kFallbackVariant = QStringLiteral("tiny.en");

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Maximal runs of characters that are not white space. Line breaks count as white space, the
// line and paragraph separators U+2028 and U+2029 among them.
int wordCount(const QString& text) { return int(TextKit::split(text, TextKit::isWhiteSpace).size()); }

QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }

// QMap iterates in key order, so the change comparison and the order of corrections do not depend
// on hash order.
QMap<QString, QString> toMap(const QHash<QString, QString>& hash)
{
    QMap<QString, QString> map;
    for (auto it = hash.begin(); it != hash.end(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

TranscriptionEngine* platformAnalyzer()
{
    // A null analyzer makes both load() and transcribe() take the Whisper-only branch.
    return SpeechAnalyzer::shared()->isAvailable() ? &AppleAnalyzerEngine::shared() : nullptr;
}

}  // namespace

QString SpeechToTextService::State::description() const
{
    switch (m_kind) {
    case uninitialized: return QStringLiteral("uninitialized");
    case loading: return QStringLiteral("loading");
    case ready: return QStringLiteral("ready");
    case transcribing: return QStringLiteral("transcribing");
    case error: break;
    }
    return QStringLiteral("error(\"%1\")").arg(m_message);
}

SpeechToTextService::SpeechToTextService(QObject* parent)
    : SpeechToTextService(platformAnalyzer(), nullptr, parent)
{
}

// A null vocabulary makes vocabulary() fall back to the shared store.
SpeechToTextService::SpeechToTextService(TranscriptionEngine* analyzer, LocalVocabularyStore* vocabulary,
                                         QObject* parent)
    : QObject(parent)
    , m_whisperEngine(std::make_unique<WhisperEngine>(vocabulary))
    , m_appleAnalyzerEngine(analyzer)
    , m_vocabulary(vocabulary)
{
}

SpeechToTextService::~SpeechToTextService() = default;

LocalVocabularyStore& SpeechToTextService::vocabulary() const
{
    return m_vocabulary ? *m_vocabulary : LocalVocabularyStore::shared();
}

// The future is published as m_loadTask before the load runs, so a transcribe() arriving meanwhile
// awaits this load. runLoad() finishes the promise whether the load succeeded or failed.
QCoro::Task<> SpeechToTextService::startLoad(QString model)
{
    QPromise<void> promise;
    const QFuture<void> future = promise.future();
    promise.start();
    m_loadTask = future;
    emit loadTaskChanged();
    runLoad(std::move(model), std::move(promise));
    co_await future;
}

QCoro::Task<> SpeechToTextService::runLoad(QString model, QPromise<void> promise)
{
    co_await load(std::move(model));
    promise.finish();
}

QCoro::Task<> SpeechToTextService::load(QString model)
{
    const QPointer<SpeechToTextService> self(this);
    setState(State::loading);

    std::optional<QString> failure;
    // Without the analyzer, the selected Whisper variant is loaded and the model argument goes
    // unused. With the analyzer, the argument is passed to it alone.
    if (!m_appleAnalyzerEngine) {
        try {
            co_await m_whisperEngine->ensureLoaded(TranscriptionModel::selected().whisperVariant());
        } catch (const std::exception& error) {
            failure = describe(error);
        }
    } else {
        try {
            co_await m_appleAnalyzerEngine->ensureLoaded(model);
        } catch (const std::exception& error) {
            failure = describe(error);
        }
        if (!self)
            co_return;
        // The bundled tiny model serves when the analyzer cannot; its own failure is not reported.
        if (failure) {
            bool fallbackLoaded = false;
            try {
                co_await m_whisperEngine->load(kFallbackVariant);
                fallbackLoaded = true;
            } catch (...) {
            }
            // A loaded fallback discards the analyzer's error, so the service becomes ready.
            if (fallbackLoaded)
                failure.reset();
        }
    }
    if (!self)
        co_return;
    if (failure) {
        setState(State::makeError(QStringLiteral("Failed to load model: ") + *failure));
        co_return;
    }
    setState(State::ready);
    // The vocabulary maps are refreshed only after a successful load.
    refreshVocabulary();
}

void SpeechToTextService::refreshVocabulary()
{
    LocalVocabularyStore& store = vocabulary();
    const QMap<QString, QString> hints = toMap(store.confidentHints());
    const QMap<QString, QString> replacements =
        toMap(LocalVocabularyStore::replacements(store.entries(), kVocabularyThreshold));
    if (hints != m_vocabularyHints) {
        m_vocabularyHints = hints;
        emit vocabularyHintsChanged();
    }
    if (replacements != m_vocabularyReplacements) {
        m_vocabularyReplacements = replacements;
        emit vocabularyReplacementsChanged();
    }
}

QString SpeechToTextService::applyVocabularyCorrections(const QString& text) const
{
    // Replacements overwrite hints with the same key. Each key then replaces matches in turn, in
    // key order, as an escaped, case-insensitive whole word. For example, "kiv" → "Kiv" turns
    // "open kiv now" into "open Kiv now". A later key can match text that an earlier one produced.
    QMap<QString, QString> merged = m_vocabularyHints;
    for (auto it = m_vocabularyReplacements.begin(); it != m_vocabularyReplacements.end(); ++it)
        merged.insert(it.key(), it.value());
    QString result = text;
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        const TextKit::Regex wholeWord(
            QStringLiteral("\\b") + TextKit::Regex::escapedPattern(it.key()) + QStringLiteral("\\b"),
            TextKit::Regex::CaseInsensitive);
        if (!wholeWord.isValid())
            continue;
        result = wholeWord.replaceAllLiteral(result, it.value());
    }
    return result;
}

QCoro::Task<std::optional<QString>> SpeechToTextService::transcribe(
    std::vector<float> samples, int sampleRate, std::optional<TranscriptCleaner::Mode> cleanupMode,
    RephraseTone tone, Medium medium, bool allowsStructure, bool isQuery, std::optional<QString> domainHint,
    bool isLauncher, bool isSecure, CancelToken cancel, std::function<void(const QString&)> recognized)
{
    const QPointer<SpeechToTextService> self(this);

    // Waits only when a load is both marked running and published. Once it ends, the state check
    // below decides.
    if (m_state.kind() == State::loading && m_loadTask) {
        Log::line(QStringLiteral("[KIV-STT] engine still loading — waiting"));
        const QFuture<void> pending = *m_loadTask;
        co_await pending;
        if (!self)
            co_return std::nullopt;
    }
    // Any state but ready returns nothing and leaves the state unchanged, including during another
    // transcription.
    if (m_state.kind() != State::ready) {
        Log::line(QStringLiteral("[KIV-STT] not ready state=") + m_state.description());
        co_return std::nullopt;
    }
    setState(State::transcribing);

    const QStringList hints = VocabularySeeding::promptTerms(vocabulary().entries(), kVocabularyThreshold, kHintLimit);
    // Counted before the samples are moved into Whisper, to give the audio length in the timing
    // log.
    const qsizetype sampleCount = qsizetype(samples.size());
    WhisperEngine& whisper = *m_whisperEngine;
    std::optional<STTResult> result;
    STTEngineKind kind = STTEngineKind::whisper;
    double sttSeconds = 0.0;

    if (m_appleAnalyzerEngine) {
        kind = STTEngineKind::appleAnalyzer;
        const Clock::time_point start = Clock::now();
        result = co_await m_appleAnalyzerEngine->transcribe(samples, hints, cancel);
        sttSeconds = secondsSince(start);
        if (!self)
            co_return std::nullopt;
        // Whisper takes over only when the analyzer produced nothing and was not cancelled.
        // tiny.en is loaded first if Whisper has no engine; a failed load still lets recognition
        // run.
        if (!result && !cancel.isCancelled()) {
            Log::line(QStringLiteral("[KIV-STT] appleAnalyzer returned nil — falling back to Whisper"));
            if (!whisper.hasLoadedEngine()) {
                try {
                    co_await whisper.load(kFallbackVariant);
                } catch (...) {
                }
                if (!self)
                    co_return std::nullopt;
            }
            result = co_await whisper.transcribe(std::move(samples), hints, isSecure, cancel);
            if (!self)
                co_return std::nullopt;
        }
    } else {
        if (!whisper.hasLoadedEngine()) {
            const QString variant = TranscriptionModel::selected().whisperVariant();
            Log::line(QStringLiteral("[KIV-STT] Whisper selected but not loaded — loading ") + variant);
            try {
                co_await whisper.load(variant);
            } catch (...) {
                // Recognition is attempted regardless and then yields nothing.
            }
            if (!self)
                co_return std::nullopt;
        }
        const Clock::time_point start = Clock::now();
        result = co_await whisper.transcribe(std::move(samples), hints, isSecure, cancel);
        sttSeconds = secondsSince(start);
        if (!self)
            co_return std::nullopt;
    }

    // A missing or cancelled result returns the service to ready without touching the last
    // transcript or confidence.
    if (!result || cancel.isCancelled()) {
        setState(State::ready);
        co_return std::nullopt;
    }
    // Nothing said into a password field stays here after the round.
    setLastRawTranscript(isSecure ? QString() : result->rawText);
    setLastConfidence(result->confidence);

    const QString corrected = BrandVocabulary::canonicalize(applyVocabularyCorrections(result->text));
    // A spoken address returns as soon as it parses, with corrections applied again. It skips the
    // cleaner, the search and launcher rules and the timing log.
    if (const std::optional<QString> address = SpokenAddress::parse(corrected)) {
        setState(State::ready);
        co_return applyVocabularyCorrections(*address);
    }

    // The fixes that always apply last, also to the text the language model could not help with.
    const auto plainRules = [isQuery, isLauncher](QString text) {
        if (isQuery)
            text = SearchQuery::strip(text);
        if (isLauncher)
            text = AppNames::snap(text);
        return text;
    };
    QString text = corrected;
    std::optional<double> cleanSeconds;
    // The cleaner needs non-empty text and a mode. It then runs for rephrase always, otherwise
    // only past two words, so "yes please" stays uncleaned.
    if (!corrected.isEmpty() && cleanupMode
        && (*cleanupMode == TranscriptCleaner::Mode::rephrase || wordCount(corrected) > 2)) {
        // The callback receives the uncleaned text, with the plain rules applied, before the
        // cleaner is awaited.
        if (recognized)
            recognized(plainRules(corrected));
        // An injected cleaner takes precedence over the shared one.
        TranscriptCleaner& cleaner = m_cleaner ? *m_cleaner : TranscriptCleaner::shared();
        const Clock::time_point start = Clock::now();
        text = co_await cleaner.clean(corrected, *cleanupMode, tone, medium, result->confidence, allowsStructure,
                                      domainHint, cancel);
        cleanSeconds = secondsSince(start);
        if (!self)
            co_return std::nullopt;
    }
    text = plainRules(text);

    // For example, 48000 samples at 16000 Hz are 3.0 s of audio, and 0.6 s of recognition gives
    // 0.20xRT. A zero sample rate or zero length reports 0.
    const double audioSeconds = sampleRate > 0 ? double(sampleCount) / double(sampleRate) : 0.0;
    const double realTimeFactor = audioSeconds > 0.0 ? sttSeconds / audioSeconds : 0.0;
    const QString clean = cleanSeconds ? QString::asprintf("%.2fs", *cleanSeconds) : QStringLiteral("skipped");
    const double total = sttSeconds + cleanSeconds.value_or(0.0);
    QString perf = QString::asprintf("[KIV-PERF] engine=%s audio=%.1fs stt=%.2fs (%.2fxRT) clean=%s total=%.2fs words=%d",
                                     qUtf8Printable(toString(kind)), audioSeconds, sttSeconds, realTimeFactor,
                                     qUtf8Printable(clean), total, wordCount(text));
    // Spoken text enters the log only outside secure fields.
    if (!isSecure)
        perf += QStringLiteral(" out='") + text + QStringLiteral("'");
    Log::line(perf);

    setState(State::ready);
    // Text left empty by the rules is returned as no result, with the state already back to ready.
    if (text.isEmpty())
        co_return std::nullopt;
    co_return text;
}

void SpeechToTextService::setState(const State& state)
{
    // An equal state is stored again but emits nothing.
    if (state == m_state) {
        m_state = state;
        return;
    }
    m_state = state;
    emit stateChanged();
}

void SpeechToTextService::setLastRawTranscript(const QString& text)
{
    if (text == m_lastRawTranscript)
        return;
    m_lastRawTranscript = text;
    emit lastRawTranscriptChanged();
}

void SpeechToTextService::setLastConfidence(float confidence)
{
    if (confidence == m_lastConfidence)
        return;
    m_lastConfidence = confidence;
    emit lastConfidenceChanged();
}
