#pragma once

// Shared set-up of the speech tests: a fake Whisper runtime, a resources folder that ships the tiny
// model, a model host that refuses connections, and a vocabulary store in a folder of its own.
#include "FakeWhisperRuntime.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "text/VocabularyEntry.h"

#include <QStringList>
#include <QTemporaryDir>
#include <qcoro/qcorotask.h>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class LocalVocabularyStore;

namespace SpeechTestSupport {

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const QByteArray& value);
    ~ScopedEnvironment();

private:
    const char* m_name;
    std::optional<QByteArray> m_previous;
};

class SpeechEnvironment {
public:
    SpeechEnvironment();
    ~SpeechEnvironment();

    FakeWhisperRuntime& runtime() { return *m_runtime; }
    // The resources' copy of tiny.en.
    QString bundledTinyFolder() const;
    // A vocabulary store over a fresh folder holding these entries.
    std::unique_ptr<LocalVocabularyStore> makeStore(const QList<VocabularyEntry>& entries = {});

private:
    QTemporaryDir m_resources;
    QTemporaryDir m_vocabularyRoot;
    int m_stores = 0;
    std::unique_ptr<ScopedEnvironment> m_resourcesVariable;
    std::unique_ptr<ScopedEnvironment> m_modelHost;
    std::shared_ptr<FakeWhisperRuntime> m_runtime;
    std::optional<TestSupport::ScopedShared<WhisperRuntime>> m_installedRuntime;
};

// An entry as the file would hold it.
VocabularyEntry entry(const QString& corrected, double confidence, const QString& source = QStringLiteral("learned"),
                      const std::optional<QString>& misheard = std::nullopt);

std::vector<float> samples(std::size_t count, float value = 0.1f);

QStringList strings(std::initializer_list<const char*> items);

// Waits for a task that may throw and returns the failure's what(), empty when it succeeded.
// (QCoro::waitFor never returns when the task throws.)
QString failureOf(QCoro::Task<> task);
// Waits for a task that should succeed; a failure fails the running test.
void complete(QCoro::Task<> task);

// Runs the event loop until the condition holds (or a generous limit passes).
bool waitUntil(const std::function<bool()>& condition);

}  // namespace SpeechTestSupport
