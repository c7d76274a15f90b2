#pragma once

#include <sys/types.h>
#include <vector>

// Our own program started again for a task that must outlive this process (keeping the clipboard,
// finishing a transfer): whatever has become of the file it was started from, in a session of its
// own (the end of Kiv's terminal or process group is not its end), with default signal handling,
// standard error on /dev/null and no other descriptor of ours (the single-instance socket, the
// display connections).
namespace OwnProgram {
// Runs `kiv <option>` with `input` and `output` as its standard input and output (-1: /dev/null)
// and `passed` as its descriptors 3, 4 and on, in that order. Its process id, or -1 when it could
// not be started. The caller keeps and closes its own descriptors.
pid_t start(const char* option, int input, int output, const std::vector<int>& passed = {});
}  // namespace OwnProgram
