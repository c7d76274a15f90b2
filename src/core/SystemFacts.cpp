/*
 * Holds the reader in an atomic pointer so that it can be set and read from any thread; with no
 * reader set, current() returns default facts.
 */
#include "core/SystemFacts.h"

#include <atomic>

namespace {
std::atomic<SystemFacts (*)()> g_reader {nullptr};
}  // namespace

SystemFacts SystemFactsSource::current()
{
    SystemFacts (*reader)() = g_reader.load();
    return reader ? reader() : SystemFacts {};
}

void SystemFactsSource::setReader(SystemFacts (*reader)()) { g_reader.store(reader); }
