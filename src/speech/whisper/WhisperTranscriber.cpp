/*
 * Runs Whisper decoding over a whole recording. transcribe computes the log-mel spectrogram, moves
 * a 30 s window across it by a seek position in mel frames, encodes each window and decodes it
 * with decodeWithFallback. decode feeds initialTokens into the window, then samples one token per
 * step after applyLogitFilters, with its timestamp rules, has masked what may not come next. The
 * sampled tokens are cut into timed segments at timestamp pairs and appended to the token history
 * that prompts the next window. The seek then moves to the last closed timestamp or the window's
 * end.
 */
#include "speech/whisper/WhisperTranscriber.h"

#include "modelfiles/BpeTokenizer.h"
#include "speech/whisper/LogMelSpectrogram.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

constexpr float kNegInf = -INFINITY;
constexpr int kTimestampCount = 1501;        // <|0.00|> .. <|30.00|>
constexpr float kTimePrecision = 0.02f;      // seconds per timestamp step
constexpr int kFramesPerTimestamp = 2;       // mel frames (10 ms) per timestamp step
constexpr uint32_t kSamplingSeed = 0x5EED;   // fixed, so a recording always decodes the same way

void checkCancel(const CancelToken& cancel)
{
    if (cancel.isCancelled())
        throw WhisperError("Transcription was cancelled.");
}

// Numerically stable: the maximum is subtracted before exp, and -inf entries add nothing to the
// sum. E.g. logits {0, 0, -inf} give about {-0.693, -0.693, -inf}.
std::vector<float> logSoftmax(const std::vector<float>& logits)
{
    float maximum = kNegInf;
    for (float v : logits)
        maximum = std::max(maximum, v);
    double sum = 0.0;
    for (float v : logits)
        if (v != kNegInf)
            sum += std::exp(double(v) - maximum);
    const float logSum = maximum + float(std::log(sum));
    std::vector<float> out(logits.size());
    for (size_t i = 0; i < logits.size(); ++i)
        out[i] = logits[i] - logSum;
    return out;
}

}  // namespace

WhisperTranscriber::WhisperTranscriber(WhisperNetwork& network, const BpeTokenizer& tokenizer,
                                       const WhisperSpecialTokens& tokens, const LogMelSpectrogram& frontEnd)
    : m_network(network)
    , m_tokenizer(tokenizer)
    , m_tokens(tokens)
    , m_frontEnd(frontEnd)
    , m_rng(kSamplingSeed)
{
}

// High ratios flag repetitive text: 200 UTF-8 bytes that zlib shrinks to 80 give 2.5.
// compressBound sizes the buffer so compress2 has room; a failed or empty compression gives 0,
// like empty text.
float WhisperTranscriber::compressionRatio(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.isEmpty())
        return 0.0f;
    uLongf size = compressBound(uLong(bytes.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(bytes.constData()), uLong(bytes.size()),
                  Z_DEFAULT_COMPRESSION)
            != Z_OK
        || size == 0)
        return 0.0f;
    return float(bytes.size()) / float(size);
}

std::vector<int> WhisperTranscriber::initialTokens(const std::vector<int>& prompt,
                                                   const WhisperDecodingOptions& options, int* sotIndex) const
{
    std::vector<int> tokens;
    if (!prompt.empty()) {
        // Keep only the newest prompt tokens that fit in half the text context.
        const size_t keep = std::min(prompt.size(), size_t(std::max(0, m_network.textContext() / 2 - 1)));
        tokens.push_back(m_tokens.startOfPrev);
        tokens.insert(tokens.end(), prompt.end() - long(keep), prompt.end());
    }
    // Recorded before the start sequence is pushed, so decode can read the no-speech probability
    // from the logits at that row.
    if (sotIndex)
        *sotIndex = int(tokens.size());
    tokens.push_back(m_tokens.startOfTranscript);
    // Only multilingual models take a language and a task token; an empty language means English,
    // and one the tokenizer lacks is an error.
    if (m_tokens.multilingual) {
        const QString language = options.language.isEmpty() ? QStringLiteral("en") : options.language;
        const auto it = m_tokens.languages.find(language);
        if (it == m_tokens.languages.end())
            throw WhisperError(
                QStringLiteral("The language \"%1\" is not supported by this model.").arg(language).toStdString());
        tokens.push_back(it->second);
        // Any task other than "translate" means transcription.
        tokens.push_back(options.task == QLatin1String("translate") ? m_tokens.translate : m_tokens.transcribe);
    }
    if (options.withoutTimestamps)
        tokens.push_back(m_tokens.noTimestamps);
    if (options.prefixTokens && !options.prefixTokens->empty()) {
        const std::vector<int>& prefix = *options.prefixTokens;
        // The forced prefix gets the same cap, keeps its newest tokens, and goes after the start
        // sequence so sampling continues from it.
        const size_t keep = std::min(prefix.size(), size_t(std::max(0, m_network.textContext() / 2 - 1)));
        tokens.insert(tokens.end(), prefix.end() - long(keep), prefix.end());
    }
    return tokens;
}

void WhisperTranscriber::applyTimestampRules(const std::vector<int>& sampled, const WhisperDecodingOptions& options,
                                             std::vector<float>& logits) const
{
    const int vocab = int(logits.size());
    const int tsBegin = m_tokens.timestampBegin;
    auto suppressRange = [&](int from, int to) {
        for (int i = std::max(0, from); i < std::min(to, vocab); ++i)
            logits[size_t(i)] = kNegInf;
    };

    // Timestamps come in pairs, except the one directly before the end of text.
    const size_t n = sampled.size();
    const bool lastWasTimestamp = n >= 1 && m_tokens.isTimestamp(sampled[n - 1]);
    // With fewer than two sampled tokens the penultimate counts as a timestamp, so a lone opening
    // timestamp is treated like a pair and forces text next.
    const bool penultimateWasTimestamp = n < 2 || m_tokens.isTimestamp(sampled[n - 2]);
    if (lastWasTimestamp) {
        // Two timestamps in a row closed one segment and opened the next, so text must follow; a
        // timestamp after text closed a segment, so only a timestamp or the end of text may
        // follow.
        if (penultimateWasTimestamp)
            suppressRange(tsBegin, vocab);
        else
            suppressRange(0, m_tokens.endOfText);
    }

    // Timestamps never go backwards; a closing timestamp may repeat the opening one.
    int lastTimestamp = -1;
    for (int t : sampled)
        if (m_tokens.isTimestamp(t))
            lastTimestamp = t;
    if (lastTimestamp >= 0)
        suppressRange(tsBegin, lastWasTimestamp && !penultimateWasTimestamp ? lastTimestamp : lastTimestamp + 1);

    // The first sampled token is a timestamp.
    if (n == 0) {
        suppressRange(0, tsBegin);
        if (options.maxInitialTimestamp) {
            // The first timestamp is capped: 1.0 s gives lround(1.0 / 0.02) = 50, so only <|0.00|>
            // to <|1.00|> stay open.
            const int last = tsBegin + int(std::lround(*options.maxInitialTimestamp / kTimePrecision));
            suppressRange(last + 1, vocab);
        }
    }

    // When the timestamps together are likelier than any single text token, sample a timestamp.
    const std::vector<float> logprobs = logSoftmax(logits);
    float maxText = kNegInf;
    for (int i = 0; i < std::min(tsBegin, vocab); ++i)
        maxText = std::max(maxText, logprobs[size_t(i)]);
    float tsMax = kNegInf;
    for (int i = tsBegin; i < vocab; ++i)
        tsMax = std::max(tsMax, logprobs[size_t(i)]);
    if (tsMax != kNegInf) {
        double sum = 0.0;
        for (int i = tsBegin; i < vocab; ++i)
            if (logprobs[size_t(i)] != kNegInf)
                sum += std::exp(double(logprobs[size_t(i)]) - tsMax);
        // Log-sum-exp of the timestamp log-probabilities is compared with the best single id below
        // timestampBegin, end of text included; if the timestamps win, everything below them is
        // masked. Skipped when every timestamp is already masked.
        const float tsLogprob = tsMax + float(std::log(sum));
        if (tsLogprob > maxText)
            suppressRange(0, tsBegin);
    }
}

void WhisperTranscriber::applyLogitFilters(const std::vector<int>& sampled, const WhisperDecodingOptions& options,
                                           std::vector<float>& logits) const
{
    const int vocab = int(logits.size());
    auto suppress = [&](int id) {
        if (id >= 0 && id < vocab)
            logits[size_t(id)] = kNegInf;
    };
    // Control tokens are never sampled.
    for (int id : {m_tokens.startOfTranscript, m_tokens.startOfPrev, m_tokens.startOfLm, m_tokens.noSpeech,
                   m_tokens.translate, m_tokens.transcribe, m_tokens.noTimestamps})
        suppress(id);
    for (const auto& [name, id] : m_tokens.languages)
        suppress(id);
    // Ids past the 1501 timestamps are never valid output.
    for (int id = m_tokens.timestampBegin + kTimestampCount; id < vocab; ++id)
        suppress(id);
    if (options.suppressTokens)
        for (int id : *options.suppressTokens)
            suppress(id);
    // On the first step only, the encoding of a space and the end of text are masked so a window
    // does not open blank or empty.
    if (options.suppressBlank && sampled.empty()) {
        for (int id : m_tokenizer.encode(QStringLiteral(" ")))
            suppress(id);
        suppress(m_tokens.endOfText);
    }
    // Without timestamps every timestamp id is masked and the timestamp rules are not run.
    if (options.withoutTimestamps) {
        for (int id = m_tokens.timestampBegin; id < vocab; ++id)
            suppress(id);
    } else {
        applyTimestampRules(sampled, options, logits);
    }
}

// Feeds initial into a reset window, then samples up to sampleLength tokens, appending each to the
// window so the next logits follow it.
WhisperTranscriber::Attempt WhisperTranscriber::decode(WhisperNetwork::Window& window, const std::vector<int>& initial,
                                                      int sotIndex, float temperature,
                                                      const WhisperDecodingOptions& options, const CancelToken& cancel)
{
    Attempt a;
    a.temperature = temperature;
    const int vocab = m_network.vocabularySize();
    const int room = m_network.textContext() - int(initial.size());
    // Defaults to half the text context and never exceeds the room the initial tokens leave:
    // textContext 448 with 30 initial tokens gives min(224, 418) = 224.
    const int sampleLength = std::min(options.sampleLength > 0 ? options.sampleLength : m_network.textContext() / 2, room);
    if (sampleLength <= 0)
        throw WhisperError("The prompt leaves no room for decoding.");

    checkCancel(cancel);
    // The reset lets each fallback attempt reuse the same encoded audio.
    window.reset();
    std::vector<float> out;
    // Two rows come back: the logits at <|startoftranscript|>, used only for the no-speech
    // probability, and those at the last initial token, which give the first sample.
    window.append(initial, {sotIndex, int(initial.size()) - 1}, out);
    {
        const std::vector<float> atSot(out.begin(), out.begin() + vocab);
        const std::vector<float> lp = logSoftmax(atSot);
        a.noSpeechProb = std::exp(lp[size_t(m_tokens.noSpeech)]);
    }
    std::vector<float> logits(out.begin() + vocab, out.begin() + 2 * vocab);

    double sum = 0.0;
    for (int step = 0; step < sampleLength; ++step) {
        checkCancel(cancel);
        applyLogitFilters(a.tokens, options, logits);
        const std::vector<float> logprobs = logSoftmax(logits);

        int next = m_tokens.endOfText;
        // Greedy: the first highest logit wins; if every logit is masked, next stays the end of
        // text.
        if (temperature <= 0.0f) {
            float best = kNegInf;
            for (int i = 0; i < vocab; ++i)
                if (logits[size_t(i)] > best) {
                    best = logits[size_t(i)];
                    next = i;
                }
        } else {
            std::vector<int> order(static_cast<size_t>(vocab));
            std::iota(order.begin(), order.end(), 0);
            // topK of 0 or less means the whole vocabulary; because candidates are sorted
            // descending, the loop stops at the first masked one.
            const int k = std::clamp(options.topK > 0 ? options.topK : vocab, 1, vocab);
            std::partial_sort(order.begin(), order.begin() + k, order.end(),
                              [&](int x, int y) { return logits[size_t(x)] > logits[size_t(y)]; });
            std::vector<double> weights;
            std::vector<int> candidates;
            for (int i = 0; i < k; ++i) {
                const float v = logits[size_t(order[size_t(i)])];
                if (v == kNegInf)
                    break;
                candidates.push_back(order[size_t(i)]);
                // Subtracting the best logit keeps exp from overflowing; discrete_distribution
                // normalises the weights. E.g. logits 2 and 1 at temperature 0.5 give weights 1
                // and exp(-2) ≈ 0.135.
                weights.push_back(std::exp(double(v - logits[size_t(order[0])]) / temperature));
            }
            if (!candidates.empty()) {
                std::discrete_distribution<int> pick(weights.begin(), weights.end());
                next = candidates[size_t(pick(m_rng))];
            }
        }
        // Taken from the filtered logits before temperature scaling; a masked pick counts 0 so the
        // sum stays finite.
        const float lp = logprobs[size_t(next)] == kNegInf ? 0.0f : logprobs[size_t(next)];
        sum += lp;
        if (step == 0)
            a.firstTokenLogprob = lp;
        // The end of text adds to the sum and the first-token log-probability but is not kept in
        // tokens.
        if (next == m_tokens.endOfText)
            break;
        a.tokens.push_back(next);
        // The logits after the last step are never read, so feeding its token is skipped.
        if (step + 1 < sampleLength)
            window.append({next}, {0}, logits);
    }

    std::vector<int> text;
    for (int t : a.tokens)
        if (m_tokens.isText(t))
            text.push_back(t);
    a.text = m_tokenizer.decode(text);
    a.sumLogprob = float(sum);
    // The divisor adds one for the end of text even when the step limit stopped sampling without
    // it.
    a.avgLogprob = float(sum / double(a.tokens.size() + 1));
    a.compressionRatio = compressionRatio(a.text);
    return a;
}

WhisperTranscriber::Attempt WhisperTranscriber::decodeWithFallback(WhisperNetwork::Window& window,
                                                                  const std::vector<int>& initial, int sotIndex,
                                                                  const WhisperDecodingOptions& options,
                                                                  const CancelToken& cancel)
{
    // The ladder starts at options.temperature and grows only when the increment is positive: 0.0
    // with increment 0.2 and count 5 gives 0.0, 0.2, 0.4, 0.6, 0.8 and 1.0.
    std::vector<float> temperatures{options.temperature};
    if (options.temperatureIncrementOnFallback > 0.0f)
        for (int i = 1; i <= options.temperatureFallbackCount; ++i)
            temperatures.push_back(options.temperature + float(i) * options.temperatureIncrementOnFallback);

    Attempt a;
    for (float t : temperatures) {
        a = decode(window, initial, sotIndex, t, options, cancel);
        bool fallback = false;
        // Any failed threshold asks for the next temperature; unset thresholds are not checked,
        // and the first-token check skips attempts that sampled nothing.
        if (options.compressionRatioThreshold && a.compressionRatio > *options.compressionRatioThreshold)
            fallback = true;
        if (options.logProbThreshold && a.avgLogprob < *options.logProbThreshold)
            fallback = true;
        if (options.firstTokenLogProbThreshold && !a.tokens.empty()
            && a.firstTokenLogprob < *options.firstTokenLogProbThreshold)
            fallback = true;
        // A silent window is not worth another try.
        if (options.noSpeechThreshold && a.noSpeechProb > *options.noSpeechThreshold && options.logProbThreshold
            && a.avgLogprob < *options.logProbThreshold)
            fallback = false;
        // The silence override above wins over every other check: such an attempt is kept, and
        // transcribe then skips the window.
        if (!fallback)
            break;
    }
    // When every temperature fails, the last attempt is returned.
    return a;
}

WhisperResult WhisperTranscriber::transcribe(const std::vector<float>& samples, const WhisperDecodingOptions& options,
                                             const CancelToken& cancel)
{
    checkCancel(cancel);
    const int mels = m_network.melCount();
    // encode expects a [melCount x 3000] layout, so both sides must agree on the bin count.
    if (mels != m_frontEnd.melCount())
        throw WhisperError("The front end and the model disagree on the number of mel bins.");
    int frames = 0;
    const std::vector<float> mel = m_frontEnd.compute(samples, &frames);
    // frames counts one window more than contentFrames, the part the seek loop walks.
    const int contentFrames = frames - LogMelSpectrogram::kWindowFrames;
    constexpr int windowFrames = LogMelSpectrogram::kWindowFrames;

    WhisperResult result;
    // The reported language is the requested one, or English.
    result.language = options.language.isEmpty() ? QStringLiteral("en") : options.language;
    // allTokens starts with the caller's prompt and grows by each window's segment tokens;
    // promptResetSince marks where the next window's prompt begins.
    std::vector<int> allTokens = options.promptTokens.value_or(std::vector<int>{});
    size_t promptResetSince = 0;
    std::vector<float> windowMel(size_t(mels) * windowFrames);

    int seek = 0;
    while (seek < contentFrames) {
        checkCancel(cancel);
        // Seek frames times kHop samples per frame over kSampleRate gives seconds.
        const float timeOffset = float(seek) * LogMelSpectrogram::kHop / LogMelSpectrogram::kSampleRate;
        const int segmentSize = std::min(windowFrames, contentFrames - seek);
        // Zeroed for every window so a short last window is padded after its segmentSize frames;
        // mel is row-major [mels x frames], windowMel [mels x windowFrames].
        std::fill(windowMel.begin(), windowMel.end(), 0.0f);
        for (int m = 0; m < mels; ++m)
            std::copy_n(mel.begin() + long(m) * frames + seek, segmentSize, windowMel.begin() + long(m) * windowFrames);
        const std::unique_ptr<WhisperNetwork::Window> window = m_network.encode(windowMel);

        const std::vector<int> prompt(allTokens.begin() + long(promptResetSince), allTokens.end());
        int sotIndex = 0;
        const std::vector<int> initial = initialTokens(prompt, options, &sotIndex);
        const Attempt a = decodeWithFallback(*window, initial, sotIndex, options, cancel);

        // Skipped as silence when the no-speech probability exceeds its threshold, unless the
        // average log-probability beats logProbThreshold; a skipped window advances its full
        // length and adds nothing to the prompt.
        if (options.noSpeechThreshold) {
            bool silent = a.noSpeechProb > *options.noSpeechThreshold;
            if (options.logProbThreshold && a.avgLogprob > *options.logProbThreshold)
                silent = false;
            if (silent) {
                seek += segmentSize;
                continue;
            }
        }

        const std::vector<int>& tokens = a.tokens;
        std::vector<WhisperSegment> windowSegments;
        auto addSegment = [&](float start, float end, std::vector<int> sliced) {
            WhisperSegment s;
            s.start = start;
            s.end = end;
            std::vector<int> text;
            for (int t : sliced)
                if (m_tokens.isText(t))
                    text.push_back(t);
            s.text = m_tokenizer.decode(text);
            s.tokens = std::move(sliced);
            s.temperature = a.temperature;
            s.avgLogprob = a.avgLogprob;
            s.compressionRatio = a.compressionRatio;
            s.noSpeechProb = a.noSpeechProb;
            windowSegments.push_back(std::move(s));
        };
        // Steps of 0.02 s from <|0.00|>: timestampBegin + 150 is 3.00 s into the window.
        auto position = [&](int token) { return token - m_tokens.timestampBegin; };

        const size_t n = tokens.size();
        const bool singleTimestampEnding =
            n >= 2 && !m_tokens.isTimestamp(tokens[n - 2]) && m_tokens.isTimestamp(tokens[n - 1]);
        // Each index where two timestamps meet starts a new segment. E.g. [<|0.00|>, a, <|2.00|>,
        // <|2.00|>, b, <|4.00|>] cuts at 3; the single ending adds 6, giving 0.00–2.00 and
        // 2.00–4.00 s after timeOffset, and the whole window is consumed.
        std::vector<size_t> slices;
        for (size_t i = 1; i < n; ++i)
            if (m_tokens.isTimestamp(tokens[i - 1]) && m_tokens.isTimestamp(tokens[i]))
                slices.push_back(i);

        int advance = segmentSize;
        if (!slices.empty()) {
            if (singleTimestampEnding)
                slices.push_back(n);
            size_t last = 0;
            for (size_t cut : slices) {
                if (cut <= last)
                    continue;
                const float start = timeOffset + float(position(tokens[last])) * kTimePrecision;
                const float end = timeOffset + float(position(tokens[cut - 1])) * kTimePrecision;
                addSegment(start, end, std::vector<int>(tokens.begin() + long(last), tokens.begin() + long(cut)));
                last = cut;
            }
            // When the tokens end in a pair, the seek stops at the last closing timestamp instead:
            // <|4.00|> is position 200, so 400 frames; tokens after the last cut join no segment.
            if (!singleTimestampEnding && last > 0)
                advance = position(tokens[last - 1]) * kFramesPerTimestamp;
        } else {
            // Without pairs the window is one segment, ending at its last timestamp if one other
            // than <|0.00|> was sampled, else at the window's length.
            float duration = float(segmentSize) * LogMelSpectrogram::kHop / LogMelSpectrogram::kSampleRate;
            int lastTimestamp = -1;
            for (int t : tokens)
                if (m_tokens.isTimestamp(t))
                    lastTimestamp = t;
            if (lastTimestamp >= 0 && lastTimestamp != m_tokens.timestampBegin)
                duration = float(position(lastTimestamp)) * kTimePrecision;
            addSegment(timeOffset, timeOffset + duration, tokens);
        }
        // A window that ends on a timestamp at its very start would be decoded again forever.
        seek += advance > 0 ? advance : segmentSize;

        // Every segment's tokens join the prompt history, but only segments with nonzero length
        // and visible text reach the result.
        for (WhisperSegment& s : windowSegments) {
            allTokens.insert(allTokens.end(), s.tokens.begin(), s.tokens.end());
            if (s.start == s.end || s.text.trimmed().isEmpty())
                continue;
            result.text += s.text;
            result.segments.push_back(std::move(s));
        }
        // Text sampled at a high temperature is a poor prompt for the next window.
        if (a.temperature > 0.5f)
            promptResetSince = allTokens.size();
    }
    return result;
}
