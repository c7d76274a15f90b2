/*
 * Runs one cleanup or rewrite of a dictation on the main thread. clean() waits a bounded time for
 * the mode's model, builds the prompt and takes a one-at-a-time gate. generate() then runs the
 * model on the thread pool, and clean() checks and lays out the answer. Every path past
 * beginGeneration calls endGeneration; without that, later calls would wait forever.
 * cancelGeneration reaches calls in two ways: through the epoch each call read on entry, and
 * through the CancelFlag of the generation running now.
 */
#include "text/TranscriptCleaner.h"

#include "core/Lifetime.h"
#include "core/Log.h"
#include "text/CleanGuard.h"
#include "text/TextKit.h"
#include "text/TranscriptLayout.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

using namespace std::chrono_literals;

namespace {

// Nothing a reader could see: white space, control and format characters only.
bool isBlank(const QString& text)
{
    // An empty string counts as blank, since all_of over no code points is true.
    const QList<char32_t> points = TextKit::codePoints(text);
    return std::all_of(points.cbegin(), points.cend(), [](char32_t c) {
        const QChar::Category category = QChar::category(c);
        return TextKit::isWhiteSpace(c) || category == QChar::Other_Control || category == QChar::Other_Format;
    });
}

}  // namespace

// Suspends the caller at the end of the gate's queue.
struct TranscriptCleaner::GateAwaiter {
    TranscriptCleaner* cleaner;
    bool await_ready() const noexcept { return false; }
    // Always suspends; endGeneration resumes waiters from the front, in the order they arrived.
    void await_suspend(std::coroutine_handle<> waiter) { cleaner->m_generationWaiters.push_back(waiter); }
    void await_resume() const noexcept {}
};

// Example: A holds the gate and B waits. A releases the gate and queues B's wake-up, but C calls
// in between, finds the gate free and takes it. B then wakes, finds it busy and queues again at
// the back.
QCoro::Task<> TranscriptCleaner::beginGeneration()
{
    // A woken caller looks again: one that arrived meanwhile may have taken the gate first.
    while (m_generationBusy)
        co_await guarded(this, GateAwaiter{this});
    m_generationBusy = true;
}

void TranscriptCleaner::endGeneration()
{
    m_generationBusy = false;
    if (m_generationWaiters.empty())
        return;
    // Each release wakes at most one waiter.
    const std::coroutine_handle<> next = m_generationWaiters.front();
    m_generationWaiters.pop_front();
    // Later, from the event loop: never inside the releasing caller.
    QMetaObject::invokeMethod(this, [next] { next.resume(); }, Qt::QueuedConnection);
}

void TranscriptCleaner::cancelGeneration()
{
    // Calls that read the older epoch give up at their next check.
    m_generationEpoch += 1;
    if (m_currentCancelFlag)
        m_currentCancelFlag->set();
}

QCoro::Task<TranscriptCleaner::Generated> TranscriptCleaner::generate(std::shared_ptr<LanguageModelContainer> container,
                                                                     QList<ChatMessage> messages,
                                                                     GenerateParameters parameters,
                                                                     std::shared_ptr<CancelFlag> flag,
                                                                     CancelToken cancel)
{
    // The lambda borrows the coroutine's parameters by reference; the frame stays suspended, and
    // so alive, until the pool task ends.
    co_return co_await QtConcurrent::run([&]() -> Generated {
        Generated generated;
        try {
            container->perform([&](LanguageModelContext& context) {
                const LanguageModelInput input = context.prepare(messages);
                const GenerateResult result = context.generate(input, parameters, [&](int) {
                    // Read after each token: this call's flag or the caller's token stops the
                    // answer where it is.
                    return flag->read() || cancel.isCancelled() ? TokenDisposition::stop : TokenDisposition::more;
                });
                generated.output = result.output;
            });
        } catch (const std::exception& e) {
            generated.error = QString::fromUtf8(e.what());
        } catch (...) {
            generated.error = QStringLiteral("Unknown error.");
        }
        return generated;
    });
}

QCoro::Task<QString> TranscriptCleaner::clean(QString text, Mode mode, RephraseTone tone, Medium medium,
                                              float confidence, bool allowsStructure,
                                              std::optional<QString> domainHint, CancelToken cancel)
{
    // An empty or all-white-space dictation comes back untrimmed, as given.
    const QString trimmed = TextKit::trimWhitespaceAndNewlines(text);
    if (trimmed.isEmpty())
        co_return text;
    const bool rephrasing = mode == Mode::rephrase;
    // The mode's own configuration decides; with no model for it, the text comes back before any
    // load starts.
    if (!factory()->canRun(rephrasing ? rephraseConfig() : cleanConfig()))
        co_return text;

    const int epoch = m_generationEpoch;

    // Wait for the model, a bounded time: a dictation never waits for a whole download.
    ModelSlot& slot = rephrasing ? m_rephrase : m_clean;
    // Each poll is a 250 ms sleep. That allows at most 30 s for the rewriting model, 15 s for the
    // cleanup model, and none when the model is already there. A model still loading after the
    // last poll leaves the raw text.
    int polls = 0;
    if (rephrasing) {
        if (!slot.container) {
            preloadRephrase();
            polls = 120;
        }
    } else {
        if (slot.state == LoadState::idle || slot.state == LoadState::failed
            || slot.state == LoadState::blockedByMeteredNetwork)
            preload();
        if (slot.state != LoadState::ready)
            polls = 60;
    }
    for (int poll = 0; poll < polls && slot.state == LoadState::loading; ++poll)
        if (!co_await guarded(this, sleep(250ms, cancel)))
            break;

    if (rephrasing) {
        if (m_generationEpoch != epoch)
            co_return text;
        if (!slot.container) {
            Log::line(QString::fromUtf8("[KIV-CLEAN] rephrase model not ready — returning raw text"));
            co_return text;
        }
    } else if (slot.state != LoadState::ready || !slot.container) {
        Log::line(QStringLiteral("[KIV-CLEAN] clean model not ready (state=") + stateName(slot.state)
                  + QString::fromUtf8(") — returning raw whisper text"));
        co_return text;
    }
    const std::shared_ptr<LanguageModelContainer> container = slot.container;

    GenerateParameters parameters;
    parameters.maxTokens = tokenCap(mode, medium, TextKit::graphemeCount(trimmed));
    parameters.temperature = rephrasing ? tone.temperature() : 0.0f;

    // Cleanup starts from cleanPromptStart, which for default settings matches the prompt start
    // that runLoad reads ahead.
    QList<ChatMessage> messages =
        rephrasing ? QList<ChatMessage>{{ChatMessage::Role::system,
                                         systemText(mode, tone, medium, confidence, allowsStructure, domainHint)}}
                   : cleanPromptStart(medium, confidence, domainHint);
    messages.append({ChatMessage::Role::user, trimmed});

    // A fresh flag per call, so a cancel aimed at an earlier call never stops this one.
    const auto flag = std::make_shared<CancelFlag>();
    co_await guarded(this, beginGeneration());
    // Checked again after the gate, since the wait for a turn can be long.
    if (m_generationEpoch != epoch || cancel.isCancelled()) {
        endGeneration();
        co_return text;
    }
    m_currentCancelFlag = flag;

    Generated generated = co_await guarded(this, generate(container, messages, parameters, flag, cancel));
    if (generated.error) {
        endGeneration();
        Log::line(QString::fromUtf8("[KIV-CLEAN] generation failed — ") + *generated.error);
        co_return text;
    }
    // Cut short by the caller: a half answer is no cleanup.
    if (cancel.isCancelled()) {
        endGeneration();
        co_return text;
    }
    QString answer = sanitize(generated.output, trimmed);
    if (isBlank(answer))
        answer.clear();

    // Rewriting is retried once, at temperature 0.5, when the answer is empty or equals the
    // dictation ignoring case ("call me" back as "Call me"). The second answer stands, whatever it
    // is.
    if (rephrasing && !flag->read() && !cancel.isCancelled()
        && (answer.isEmpty() || TextKit::toLower(answer) == TextKit::toLower(trimmed))) {
        parameters.temperature = 0.5f;
        generated = co_await guarded(this, generate(container, messages, parameters, flag, cancel));
        if (generated.error) {
            endGeneration();
            Log::line(QString::fromUtf8("[KIV-CLEAN] generation failed — ") + *generated.error);
            co_return text;
        }
        answer = sanitize(generated.output, trimmed);
        if (isBlank(answer))
            answer.clear();
    }

    // When the dictation has a question mark and the rewrite has none, the raw text is returned.
    if (rephrasing && !answer.isEmpty() && trimmed.contains(QLatin1Char('?'))
        && !answer.contains(QLatin1Char('?'))) {
        Log::line(QString::fromUtf8("[KIV-CLEAN] rejected questionDropped — using raw"));
        endGeneration();
        co_return text;
    }
    if (!rephrasing && !answer.isEmpty()) {
        if (const std::optional<CleanGuard::Rejection> rejection = CleanGuard::rejection(trimmed, answer)) {
            Log::line(QStringLiteral("[KIV-CLEAN] rejected ") + rejection->description()
                      + QString::fromUtf8(" — using raw"));
            endGeneration();
            co_return text;
        }
        answer = TranscriptLayout::apply(answer, medium, allowsStructure);
    }
    endGeneration();
    // An empty answer falls back to the original, untrimmed text.
    co_return answer.isEmpty() ? text : answer;
}
