#pragma once

class QLockFile;

namespace LockFileOwner {

// Whether a lock that `lock` could not take is held by nobody: its file names no owner (empty or
// garbled, so QLockFile can never call it stale) and no process holds the file's native lock,
// which every live QLockFile owner does. A lock whose owner is named is left to QLockFile's own
// rule (stale when that process is gone).
bool isUnowned(const QLockFile& lock);

}  // namespace LockFileOwner
