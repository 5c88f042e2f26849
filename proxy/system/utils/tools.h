#pragma once
// Running an external program (the package manager, for the self-upgrade) and taking its
// standard output.
//
// The program is started with posix_spawnp: it is looked up on the search path, gets the
// argument list as it is (no shell, so nothing in the arguments is interpreted), the
// proxy's working directory, /dev/null as standard input, a default signal mask and
// default signal actions. Its environment is the proxy's, changed only where it must be:
// LC_ALL=C (the caller matches the output against English texts, whatever locale the proxy
// runs under), DEBIAN_FRONTEND=noninteractive, NOTIFY_SOCKET removed (the proxy's, not the
// child's to use), and the usual system path when the proxy has none; everything else
// (http_proxy, https_proxy, no_proxy, APT_CONFIG, ...) reaches it as it is, so the package
// manager works behind the proxy the operator set up for it. Its standard output and
// standard error are pipes that the caller's thread drains together (poll), to the end, so a
// child that writes more than a pipe buffer never blocks on us; then the child is reaped.
// Every descriptor opened here is close-on-exec, so a program started from another thread
// at the same moment inherits none of them; the child itself gets only its three standard
// descriptors (every other one is closed before the program runs, also those that a library
// opened without close-on-exec).
//
// Standard output is kept up to a bound (the rest is read and dropped); standard error is
// not part of the result: its last few kilobytes are logged at debug level when the program
// fails (as one line, see OutputForLog). There is no time limit: the caller's thread waits for the
// program's end (the package manager has time-outs of its own, and killing it half-way through an
// install could leave the package database broken).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/system/utils/ret_code.h"

namespace proxy::utils {

// Output kept by ShellExecWithResult; what the program writes beyond it is dropped.
inline constexpr size_t kShellMaxOutput = 1 << 20;

// A program's output as a log line shows it: one line (line breaks and other control bytes
// escaped as \xNN, a final line break dropped), cut to kLoggedOutput bytes with a note of
// how many were cut. A package manager writes hundreds of lines: each log entry stays one entry
// with its time stamp and level.
inline constexpr size_t kLoggedOutput = 4096;
std::string OutputForLog(std::string_view out);

// Runs `path` (searched on PATH) with `args` and waits for its end. Returns its standard
// output and ReturnOk when it exited with status 0. When it cannot be started, exits with
// another status or is ended by a signal: logs "Cmd get output err <error>, path = <path>,
// args = [<args>]" at error level and returns empty output with ReturnError.
std::pair<std::string, RetCode> ShellExecWithResult(const std::string& path,
                                                    const std::vector<std::string>& args,
                                                    size_t maxOutput = kShellMaxOutput);

}  // namespace proxy::utils
