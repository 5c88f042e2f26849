#pragma once
// The single-instance check: a pid file that names the running instance, read, checked and
// rewritten under an advisory lock so that two instances starting together cannot both
// pass.

#include <string>

#include "lib/utils/error.h"

namespace mqlib::utils {

// Opens (creating it, 0666 less the umask) and locks the pid file, and refuses when it
// names a live process; otherwise writes this process's ID into it. The lock is released
// and the file closed before it returns. Empty error: this process may run.
Error CreatePidAndCheck(const std::string& pidFile);

// A whole-file write lock on an open file, without waiting; the system error when another
// process holds a conflicting lock.
Error fileLock(int fd);
// Removes that lock.
Error fileUnlock(int fd);

}  // namespace mqlib::utils
