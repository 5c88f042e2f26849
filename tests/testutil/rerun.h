#pragma once
// Runs tests of this very test binary again in a child process inside fresh namespaces
// (`unshare`), for tests that need their own network (fixed ports, interfaces) or mounts.
// The child gets `marker`=1 in its environment, so its tests know they are inside; the
// tests it runs are usually DISABLED_ ones, which the parent's own run leaves out.

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

namespace testutil {

inline std::string SelfExe() {
  std::array<char, 4096> buf{};
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

struct RerunResult {
  int status = -1;     // the child's exit status, -1 if it did not exit normally
  std::string output;  // its standard output and error
};

// `unshareArgs`: the namespaces, e.g. "--net" or "--net --mount"; `filter`: a GoogleTest
// filter; `loopbackUp`: bring the new namespace's loopback up before the tests run.
inline RerunResult RerunInNamespaces(const std::string& marker, const std::string& unshareArgs,
                                     const std::string& filter, bool loopbackUp = false) {
  const std::string self =
      "\"" + SelfExe() + "\" --gtest_also_run_disabled_tests --gtest_filter=" + filter;
  std::string cmd = marker + "=1 unshare " + unshareArgs + " --fork --kill-child ";
  cmd += loopbackUp ? "sh -c 'ip link set lo up && exec " + self + "'" : self;
  cmd += " 2>&1";
  RerunResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 512> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = pclose(p);
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace testutil
