/*
 * Holds the process-wide speech analyzer behind a mutex, because it is used off the main thread.
 * shared() hands out a shared_ptr copy, so a caller's analyzer stays alive even if setShared
 * replaces it meanwhile. The null analyzer throws SpeechAnalyzerError from each operation that
 * cannot report absence through its return value.
 */
#include "platform/SpeechAnalyzer.h"

#include <mutex>
#include <utility>

namespace {

std::mutex& analyzerMutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<SpeechAnalyzer>& current()
{
    static std::shared_ptr<SpeechAnalyzer> instance = std::make_shared<NullSpeechAnalyzer>();
    return instance;
}

// Being noreturn lets the null methods that return a unique_ptr end in this call with no return
// statement.
[[noreturn]] void unavailable()
{
    throw SpeechAnalyzerError("The speech analyzer is not available on this system.");
}

}  // namespace

std::shared_ptr<SpeechAnalyzer> SpeechAnalyzer::shared()
{
    std::lock_guard lock(analyzerMutex());
    return current();
}

std::shared_ptr<SpeechAnalyzer> SpeechAnalyzer::setShared(std::shared_ptr<SpeechAnalyzer> implementation)
{
    std::lock_guard lock(analyzerMutex());
    return std::exchange(current(), implementation ? std::move(implementation) : std::make_shared<NullSpeechAnalyzer>());
}

void NullSpeechAnalyzer::reserve(const QString&) { unavailable(); }

std::unique_ptr<SpeechAssetInstallation> NullSpeechAnalyzer::assetInstallationRequest(const QString&)
{
    unavailable();
}

std::unique_ptr<SpeechTranscription> NullSpeechAnalyzer::makeTranscription(const QString&) { unavailable(); }
