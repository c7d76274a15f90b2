/*
 * Starts this program's executable again through /proc/self/exe with posix_spawn, setting the
 * child's standard streams, extra descriptors, session and signal state. Every descriptor given is
 * first duplicated above the target range, the spawn's file actions put the copies in place, and
 * the parent closes its copies once the spawn returns.
 */
#include "platform/linux/OwnProgram.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace OwnProgram {

pid_t start(const char* option, int input, int output, const std::vector<int>& passed)
{
    // Each descriptor is put in its place from a copy above every place: none is overwritten
    // before it is copied.
    const int firstFree = STDERR_FILENO + 1 + int(passed.size());
    std::vector<int> copies;
    const auto copy = [&](int fd) {
        const int above = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, firstFree);
        if (above >= 0)
            copies.push_back(above);
        return above;
    };
    const auto closeCopies = [&] {
        for (int fd : copies)
            ::close(fd);
    };
    const int in = copy(input);
    const int out = output < 0 ? -1 : copy(output);
    std::vector<int> sources;
    for (int fd : passed)
        sources.push_back(copy(fd));
    // Any failed copy aborts before spawning, and the copies made so far are closed.
    if (in < 0 || (output >= 0 && out < 0) || std::find(sources.cbegin(), sources.cend(), -1) != sources.cend()) {
        closeCopies();
        return -1;
    }
    char program[] = "kiv";
    char* const arguments[] = {program, const_cast<char*>(option), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    for (size_t i = 0; i < sources.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, sources[i], STDERR_FILENO + 1 + int(i));
    // Closes everything from the first free number up in the child, including the copies and any
    // inherited descriptor without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, firstFree);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&defaults, signal);
    // An empty mask and default handling for these signals, so signals blocked or ignored here are
    // not inherited.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    closeCopies();
    return spawned == 0 ? pid : -1;
}

}  // namespace OwnProgram
