/*
 * Builds the shared fixture for the speech tests. SpeechEnvironment copies the tiny checkpoint
 * fixture into a temporary resources folder, points the resources variable at that folder and the
 * model host at a closed port, and installs a fake Whisper runtime. Its destructor undoes each
 * step through ScopedEnvironment and the optional scoped install. makeStore writes entries as
 * compact JSON into a numbered folder and opens a store on it. The free helpers build entries,
 * sample buffers and string lists, and wait on coroutines or conditions by driving the Qt event
 * loop.
 */
#include "SpeechTestSupport.h"

#include "text/LocalVocabularyStore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace SpeechTestSupport {

// The old value is remembered only when the variable exists, so the destructor can tell an unset
// variable from one set to an empty value.
ScopedEnvironment::ScopedEnvironment(const char* name, const QByteArray& value)
    : m_name(name)
{
    if (qEnvironmentVariableIsSet(name))
        m_previous = qgetenv(name);
    qputenv(name, value);
}

// Puts the old value back, or removes the variable when none existed at construction.
ScopedEnvironment::~ScopedEnvironment()
{
    if (m_previous)
        qputenv(m_name, *m_previous);
    else
        qunsetenv(m_name);
}

SpeechEnvironment::SpeechEnvironment()
    : m_runtime(std::make_shared<FakeWhisperRuntime>())
{
    // Defaults are reset before anything reads them, so settings written by an earlier test do not
    // carry into this one.
    TestSupport::resetDefaults();
    const QString tiny = bundledTinyFolder();
    QDir().mkpath(tiny);
    // The synthetic checkpoint: only a folder that loads counts as installed.
    for (const char* name : {"config.json", "model.safetensors", "tokenizer.json"})
        QFile::copy(QStringLiteral(KIV_TESTS_DIR "/whisper/fixtures/tiny-en-f16/") + QLatin1String(name),
                    tiny + QLatin1Char('/') + QLatin1String(name));
    // Members are destroyed in reverse declaration order, so both variables are restored before
    // the temporary folders they point at are removed.
    m_resourcesVariable = std::make_unique<ScopedEnvironment>("KIV_RESOURCES_DIR", m_resources.path().toUtf8());
    // Nothing listens on port 1: every model download fails at once.
    m_modelHost = std::make_unique<ScopedEnvironment>("KIV_MODEL_HOST", QByteArray("http://127.0.0.1:1/models"));
    // Emplacing the scoped holder installs the fake; resetting the optional in the destructor
    // uninstalls it before anything else is torn down.
    m_installedRuntime.emplace(m_runtime);
}

SpeechEnvironment::~SpeechEnvironment()
{
    // The install is undone first, then held creates and recognitions are let go, so coroutines
    // parked on them can finish before the pool is drained.
    m_installedRuntime.reset();
    m_runtime->releaseCreates();
    m_runtime->releaseRecognitions();
    // Work that is still running on the pool must not outlive the fixture's folders.
    QThreadPool::globalInstance()->waitForDone();
    // Delivers events that finished pool work queued, while the fixture still exists.
    QCoreApplication::processEvents();
}

QString SpeechEnvironment::bundledTinyFolder() const
{
    return m_resources.path() + QStringLiteral("/Models/openai_whisper-tiny.en");
}

std::unique_ptr<LocalVocabularyStore> SpeechEnvironment::makeStore(const QList<VocabularyEntry>& entries)
{
    // The pre-incremented counter gives each call its own folder: the first store lands in store1,
    // the second in store2.
    const QString folder = m_vocabularyRoot.path() + QStringLiteral("/store%1").arg(++m_stores);
    QDir().mkpath(folder);
    QJsonArray array;
    for (const VocabularyEntry& e : entries)
        array.append(e.toJson());
    QFile file(folder + QStringLiteral("/vocabulary.json"));
    file.open(QIODevice::WriteOnly);
    file.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
    file.close();
    return std::make_unique<LocalVocabularyStore>(folder);
}

VocabularyEntry entry(const QString& corrected, double confidence, const QString& source,
                      const std::optional<QString>& misheard)
{
    static int next = 0;
    VocabularyEntry e;
    // One counter is shared by all calls and zero-padded to twelve digits, so the third entry made
    // in the process ends in 000000000003.
    e.id = QStringLiteral("00000000-0000-0000-0000-%1").arg(++next, 12, 10, QLatin1Char('0'));
    e.original = corrected;
    e.corrected = corrected;
    e.misheard = misheard;
    // A context is written only with a misheard form; misheard "cooper netties" gives "instead of
    // cooper netties".
    if (misheard)
        e.context = QStringLiteral("instead of ") + *misheard;
    e.confidence = confidence;
    e.createdAt = 700000000.0;
    e.updatedAt = 700000000.0;
    e.source = source;
    return e;
}

std::vector<float> samples(std::size_t count, float value) { return std::vector<float>(count, value); }

QStringList strings(std::initializer_list<const char*> items)
{
    QStringList out;
    for (const char* item : items)
        out.append(QString::fromLatin1(item));
    return out;
}

namespace {
// Turns a thrown exception into its message so that waitFor receives a task that returns normally;
// an empty result means the task completed.
QCoro::Task<QString> failureText(QCoro::Task<> task)
{
    QString failure;
    try {
        co_await task;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = QStringLiteral("unknown failure");
    }
    co_return failure;
}
}  // namespace

QString failureOf(QCoro::Task<> task) { return QCoro::waitFor(failureText(std::move(task))); }

void complete(QCoro::Task<> task)
{
    const QString failure = failureOf(std::move(task));
    if (!failure.isEmpty())
        ADD_FAILURE() << "unexpected failure: " << failure.toStdString();
}

bool waitUntil(const std::function<bool()>& condition)
{
    // The condition gets up to 30000 ms; each round processes events for at most 10 ms and then
    // sleeps 1 ms, so queued signals and pool results can arrive between checks.
    QDeadlineTimer limit(30000);
    while (!condition()) {
        if (limit.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace SpeechTestSupport
