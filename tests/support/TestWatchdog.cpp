/*
 * A gtest listener whose own thread aborts the binary when a single test outlasts the limit.
 * OnTestStart records the test's name and deadline and arms the watch, OnTestEnd disarms it, and
 * both wake the thread through one condition variable under one mutex. The destructor sets m_quit,
 * wakes the thread and joins it. On expiry the thread prints the test's name, then each thread of
 * this process and each direct child with its kernel wait channel, all read from /proc, and then
 * aborts.
 */
#include "TestWatchdog.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    std::string s = text.str();
    // Trailing newlines and NULs are dropped, so comm, wchan and cmdline read as bare values.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\0'))
        s.pop_back();
    return s;
}

std::string commandLine(const std::string& proc)
{
    std::string line = readFile(proc + "/cmdline");
    for (char& c : line)
        if (c == '\0')
            c = ' ';
    // cmdline separates arguments with NULs; they become spaces, and the line is cut to 200
    // characters.
    return line.substr(0, 200);
}

// Each thread of this process: where in the kernel it waits.
void dumpThreads()
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return;
    while (dirent* entry = readdir(tasks)) {
        // Skips . and ..; every other entry is a thread id.
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::fprintf(stderr, "[ WATCHDOG ]   thread %s (%s) waits in %s\n", entry->d_name,
            readFile(task + "/comm").c_str(), readFile(task + "/wchan").c_str());
    }
    closedir(tasks);
}

// The processes this one started and that still run: a helper or the program under test may be
// what the test waits for.
void dumpChildren()
{
    DIR* proc = opendir("/proc");
    if (!proc)
        return;
    const std::string self = std::to_string(getpid());
    while (dirent* entry = readdir(proc)) {
        // Only the numeric entries of /proc are processes.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        // pid (comm) state ppid ...: the comm may hold spaces, so read after its closing bracket.
        const std::string stat = readFile(dir + "/stat");
        // rfind takes the last bracket, so a bracket inside the command name does not cut the
        // parse short.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, parent;
        rest >> state >> parent;
        // Lists only direct children, not their own children.
        if (parent != self)
            continue;
        std::fprintf(stderr, "[ WATCHDOG ]   child %s, state %s, waits in %s: %s\n", entry->d_name, state.c_str(),
            readFile(dir + "/wchan").c_str(), commandLine(dir).c_str());
    }
    closedir(proc);
}

}  // namespace

TestWatchdog::TestWatchdog(std::chrono::seconds limit)
    : m_limit(limit)
    , m_thread([this] { watch(); })
{
}

TestWatchdog::~TestWatchdog()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

std::chrono::seconds TestWatchdog::limitFromEnvironment(std::chrono::seconds fallback)
{
    const char* value = std::getenv("KIV_TEST_WATCHDOG_SECONDS");
    if (!value || !*value)
        return fallback;
    char* end = nullptr;
    const long seconds = std::strtol(value, &end, 10);
    // Only a whole non-negative decimal is taken: "90" gives 90 s and "0" gives 0, while "90s" or
    // "-1" falls back.
    return (end && *end == '\0' && seconds >= 0) ? std::chrono::seconds(seconds) : fallback;
}

void TestWatchdog::OnTestStart(const ::testing::TestInfo& test)
{
    {
        std::lock_guard lock(m_mutex);
        m_test = std::string(test.test_suite_name()) + "." + test.name();
        // Each test gets the full limit from its own start.
        m_deadline = std::chrono::steady_clock::now() + m_limit;
        m_armed = true;
    }
    m_changed.notify_all();
}

void TestWatchdog::OnTestEnd(const ::testing::TestInfo&)
{
    {
        std::lock_guard lock(m_mutex);
        m_armed = false;
    }
    m_changed.notify_all();
}

void TestWatchdog::watch()
{
    std::unique_lock lock(m_mutex);
    while (!m_quit) {
        // Between tests the thread sleeps until a start or the destructor wakes it. The loop
        // checks again after any wake.
        if (!m_armed) {
            m_changed.wait(lock);
            continue;
        }
        // Checked after each wake. OnTestEnd disarms under the same mutex, so a test that ends
        // just before its deadline is not aborted, and a new start moves the deadline on.
        if (std::chrono::steady_clock::now() >= m_deadline)
            bite(m_test);
        // Waking at the deadline leads back to the check above. bite never returns, so the loop
        // ends there.
        m_changed.wait_until(lock, m_deadline);
    }
}

void TestWatchdog::bite(const std::string& name)
{
    // stdout is flushed first, so the test output so far comes before the report on stderr.
    std::fflush(stdout);
    std::fprintf(stderr, "\n[ WATCHDOG ] %s did not finish within %lld s\n", name.c_str(),
        static_cast<long long>(m_limit.count()));
    dumpThreads();
    dumpChildren();
    std::fprintf(stderr, "[ WATCHDOG ] aborting the test binary\n");
    std::fflush(stderr);
    std::abort();
}
