/*
 * Implements the scripted Whisper runtime. One Script, shared with every instance and tokenizer
 * created, holds queued answers, create failures, hold flags and records of what was asked, all
 * under one mutex. create() records the configuration, waits while creates are held, then throws a
 * queued failure or returns an instance. Each transcribe() on an instance records its input, waits
 * while recognitions are held, and takes the next queued answer in order. Cancelling ends either
 * wait and turns into a WhisperError.
 */
#include "FakeWhisperRuntime.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

struct FakeWhisperRuntime::Script {
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Each create consumes one message, so two failNextCreate calls fail the next two creates.
    std::deque<QString> createFailures;
    bool createsHeld = false;
    // Results and failures share one queue in the order queued; a QString entry makes that
    // recognition throw.
    std::deque<std::variant<std::vector<WhisperResult>, QString>> answers;
    bool recognitionsHeld = false;
    bool providesTokenizer = true;
    QList<WhisperConfiguration> configurations;
    QList<Recognition> recognitions;
    QStringList encodedTexts;

    // Waits while held is true, polling the token (a token has no way to wake us).
    void waitWhileHeld(std::unique_lock<std::mutex>& lock, const bool& held, const CancelToken& cancel)
    {
        // Rechecks at most every 5 ms, so a cancelled caller leaves within about that long.
        // releaseCreates and releaseRecognitions wake it sooner through notify_all, and held is
        // read by reference so the cleared flag is seen.
        while (held && !cancel.isCancelled())
            changed.wait_for(lock, std::chrono::milliseconds(5));
    }
};

namespace {

class FakeTokenizer : public WhisperTokenizer {
public:
    explicit FakeTokenizer(std::shared_ptr<FakeWhisperRuntime::Script> script)
        : m_script(std::move(script))
    {
    }
    std::vector<int> encode(const QString& text) const override
    {
        std::lock_guard lock(m_script->mutex);
        m_script->encodedTexts.append(text);
        std::vector<int> tokens;
        // One token per UTF-16 code unit, its numeric value, e.g. "A" encodes to 65.
        for (QChar c : text)
            tokens.push_back(c.unicode());
        return tokens;
    }

private:
    std::shared_ptr<FakeWhisperRuntime::Script> m_script;
};

class FakeInstance : public WhisperInstance {
public:
    FakeInstance(std::shared_ptr<FakeWhisperRuntime::Script> script, WhisperConfiguration configuration,
                 bool withTokenizer)
        : m_script(script)
        , m_configuration(std::move(configuration))
    {
        if (withTokenizer)
            m_tokenizer = std::make_unique<FakeTokenizer>(script);
    }
    const WhisperTokenizer* tokenizer() const override { return m_tokenizer.get(); }
    // Fixed at 224 whatever the configuration.
    int maxTokenContext() const override { return 224; }

    std::vector<WhisperResult> transcribe(const std::vector<float>& samples, const WhisperDecodingOptions& options,
                                          const CancelToken& cancel) override
    {
        std::unique_lock lock(m_script->mutex);
        // Recorded before waiting, so the test also sees recognitions that are held or cancelled.
        m_script->recognitions.append({m_configuration.modelName, m_configuration.modelFolder, samples, options});
        m_script->waitWhileHeld(lock, m_script->recognitionsHeld, cancel);
        if (cancel.isCancelled())
            throw WhisperError("Recognition was cancelled.");
        // With nothing queued, recognition returns an empty list instead of failing.
        if (m_script->answers.empty())
            return {};
        auto answer = std::move(m_script->answers.front());
        m_script->answers.pop_front();
        if (const QString* failure = std::get_if<QString>(&answer))
            throw WhisperError(failure->toStdString());
        return std::get<std::vector<WhisperResult>>(std::move(answer));
    }

private:
    std::shared_ptr<FakeWhisperRuntime::Script> m_script;
    WhisperConfiguration m_configuration;
    std::unique_ptr<FakeTokenizer> m_tokenizer;
};

}  // namespace

FakeWhisperRuntime::FakeWhisperRuntime()
    : m_script(std::make_shared<Script>())
{
}

FakeWhisperRuntime::~FakeWhisperRuntime()
{
    // Nothing may stay blocked on a runtime that is gone.
    releaseCreates();
    releaseRecognitions();
}

void FakeWhisperRuntime::failNextCreate(const QString& message)
{
    std::lock_guard lock(m_script->mutex);
    m_script->createFailures.push_back(message);
}

void FakeWhisperRuntime::holdCreates()
{
    std::lock_guard lock(m_script->mutex);
    m_script->createsHeld = true;
}

void FakeWhisperRuntime::releaseCreates()
{
    {
        std::lock_guard lock(m_script->mutex);
        m_script->createsHeld = false;
    }
    m_script->changed.notify_all();
}

void FakeWhisperRuntime::queueResults(std::vector<WhisperResult> results)
{
    std::lock_guard lock(m_script->mutex);
    m_script->answers.emplace_back(std::move(results));
}

void FakeWhisperRuntime::queueFailure(const QString& message)
{
    std::lock_guard lock(m_script->mutex);
    m_script->answers.emplace_back(message);
}

void FakeWhisperRuntime::holdRecognitions()
{
    std::lock_guard lock(m_script->mutex);
    m_script->recognitionsHeld = true;
}

void FakeWhisperRuntime::releaseRecognitions()
{
    {
        std::lock_guard lock(m_script->mutex);
        m_script->recognitionsHeld = false;
    }
    m_script->changed.notify_all();
}

void FakeWhisperRuntime::setProvidesTokenizer(bool provides)
{
    std::lock_guard lock(m_script->mutex);
    m_script->providesTokenizer = provides;
}

QList<WhisperConfiguration> FakeWhisperRuntime::configurations() const
{
    std::lock_guard lock(m_script->mutex);
    return m_script->configurations;
}

QList<FakeWhisperRuntime::Recognition> FakeWhisperRuntime::recognitions() const
{
    std::lock_guard lock(m_script->mutex);
    return m_script->recognitions;
}

QStringList FakeWhisperRuntime::encodedTexts() const
{
    std::lock_guard lock(m_script->mutex);
    return m_script->encodedTexts;
}

std::shared_ptr<WhisperInstance> FakeWhisperRuntime::create(const WhisperConfiguration& configuration,
                                                            const CancelToken& cancel)
{
    std::unique_lock lock(m_script->mutex);
    m_script->configurations.append(configuration);
    // Recorded before the hold, so a held create is already visible to the test.
    m_script->waitWhileHeld(lock, m_script->createsHeld, cancel);
    if (cancel.isCancelled())
        throw WhisperError("Loading was cancelled.");
    // Thrown only after the hold and cancel check, so a cancelled create leaves the queued failure
    // for the next one.
    if (!m_script->createFailures.empty()) {
        const QString message = m_script->createFailures.front();
        m_script->createFailures.pop_front();
        throw WhisperError(message.toStdString());
    }
    // A configuration with load false is still recorded and can still fail, but yields no
    // instance.
    if (!configuration.load)
        return nullptr;
    // The tokenizer flag is read here, so changing it later affects only instances created
    // afterwards.
    return std::make_shared<FakeInstance>(m_script, configuration, m_script->providesTokenizer);
}

WhisperSegment FakeWhisperRuntime::segment(float avgLogprob, float compressionRatio, float noSpeechProb)
{
    WhisperSegment s;
    s.avgLogprob = avgLogprob;
    s.compressionRatio = compressionRatio;
    s.noSpeechProb = noSpeechProb;
    return s;
}

WhisperResult FakeWhisperRuntime::result(const QString& text, std::vector<WhisperSegment> segments)
{
    WhisperResult r;
    r.text = text;
    r.segments = std::move(segments);
    // The language is always "en"; a test needing another sets it on the returned result.
    r.language = QStringLiteral("en");
    return r;
}
