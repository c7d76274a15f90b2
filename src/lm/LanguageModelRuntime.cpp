/*
 * Holds the base factory's default checks and the process-wide shared factory. A function-local
 * mutex guards a function-local shared pointer that starts as the unavailable factory.
 * sharedPointer() copies it under the lock, and setShared() swaps in a new one and hands back the
 * old. canRun() combines the processor-path check with the model's memory need against physical
 * memory.
 */
#include "lm/LanguageModelRuntime.h"

#include "core/SystemFacts.h"

#include <mutex>
#include <utility>

namespace {

std::mutex& factoryMutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<LanguageModelFactory>& current()
{
    // Starting with the unavailable factory keeps the held pointer non-null from the first call.
    static std::shared_ptr<LanguageModelFactory> factory = std::make_shared<UnavailableLanguageModelFactory>();
    return factory;
}

}  // namespace

std::optional<QString> LanguageModelFactory::folderProblem(const QString&) const
{
    return std::nullopt;
}

std::optional<std::optional<QString>> LanguageModelFactory::knownFolderProblem(const QString& folder) const
{
    // The default treats folderProblem() as directly runnable, so its verdict always counts as
    // known.
    return folderProblem(folder);
}

bool LanguageModelFactory::canRun(const LanguageModelConfiguration& configuration) const
{
    if (!hasProcessorPath())
        return false;
    const qint64 need = memoryNeed(configuration);
    const quint64 memory = SystemFactsSource::current().physicalMemory;
    // Without a figure on either side there is nothing to refuse on.
    if (need < 0 || memory == 0)
        return true;
    // need is non-negative here, so the cast keeps its value; e.g. 8 GiB on a 16 GiB machine
    // passes, 20 GiB is refused.
    return static_cast<quint64>(need) <= memory;
}

LanguageModelFactory& LanguageModelFactory::shared() { return *sharedPointer(); }

std::shared_ptr<LanguageModelFactory> LanguageModelFactory::sharedPointer()
{
    std::lock_guard lock(factoryMutex());
    return current();
}

std::shared_ptr<LanguageModelFactory> LanguageModelFactory::setShared(std::shared_ptr<LanguageModelFactory> factory)
{
    std::lock_guard lock(factoryMutex());
    // A null argument installs a fresh unavailable factory, so the pointer never goes null; the
    // previous factory is returned so a caller such as a test can restore it.
    return std::exchange(current(), factory ? std::move(factory) : std::make_shared<UnavailableLanguageModelFactory>());
}

std::shared_ptr<LanguageModelContainer> UnavailableLanguageModelFactory::load(const LanguageModelConfiguration&,
                                                                              const HubClient&, const CancelToken&,
                                                                              const Progress&)
{
    // Thrown before the hub client is touched, so nothing is downloaded.
    throw LanguageModelError(QStringLiteral("The language models cannot run on this computer."));
}

std::shared_ptr<LanguageModelContainer> UnavailableLanguageModelFactory::loadFolder(const QString&,
                                                                                    const LanguageModelConfiguration&,
                                                                                    const Progress&)
{
    throw LanguageModelError(QStringLiteral("The language models cannot run on this computer."));
}
