#pragma once
// Running an external program (the package manager, for the self-upgrade) and taking its
// standard output.
//
// The program is started with posix_spawnp: it is looked up on the search path, gets the
// argument list as it is (no shell, so nothing in the arguments is interpreted), the
// proxy's working directory, /dev/null as standard input, a default signal mask and
// default signal actions. Its environment is set, not inherited: PATH (the proxy's, or the
// usual system path), LC_ALL=C and DEBIAN_FRONTEND=noninteractive, nothing else - the
// caller matches the output against English texts, whatever locale the proxy runs under,
// and the proxy's NOTIFY_SOCKET is not the child's to use. Its standard output and standard error
// are pipes that the caller's thread drains together (poll), to the end, so a child that writes
// more than a pipe buffer never blocks on us; then the child is reaped. Every descriptor opened
// here is close-on-exec, so a program started from another thread at the same moment inherits none
// of them; the child itself gets only its three standard descriptors (every other one is closed
// before the program runs, also those that a library opened without close-on-exec).
//
// Standard output is kept up to a bound (the rest is read and dropped); standard error is
// not part of the result: its last few kilobytes are logged at debug level when the program
// fails. There is no time limit: the caller's thread waits for the program's end (the
// package manager has time-outs of its own, and killing it half-way through an install
// could leave the package database broken).

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "proxy/system/utils/ret_code.h"

namespace proxy::utils {

// Output kept by ShellExecWithResult; what the program writes beyond it is dropped.
inline constexpr size_t kShellMaxOutput = 1 << 20;

// Runs `path` (searched on PATH) with `args` and waits for its end. Returns its standard
// output and ReturnOk when it exited with status 0. When it cannot be started, exits with
// another status or is ended by a signal: logs "Cmd get output err <error>, path = <path>,
// args = [<args>]" at error level and returns empty output with ReturnError.
std::pair<std::string, RetCode> ShellExecWithResult(const std::string& path,
                                                    const std::vector<std::string>& args,
                                                    size_t maxOutput = kShellMaxOutput);

}  // namespace proxy::utils
