#pragma once
// Bounded waits for tests: a condition re-checked until it holds or a time limit passes,
// and a read of a descriptor to its end within a time limit. Tests wait on these, never on
// a fixed sleep.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace testutil {

// Far above what any step of a test needs.
inline constexpr std::chrono::seconds kWaitLimit{10};

// Re-checks `holds()` until it is true; false when it still is not after `limit`. Between
// checks `pause(step)` waits: by default a sleep, while a test whose doubles signal a
// condition variable passes a wait on it, so that a signal ends the pause early.
template <typename Holds, typename Pause>
bool WaitUntil(Holds&& holds, std::chrono::steady_clock::duration limit, Pause&& pause) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pause(std::chrono::milliseconds(5));
  }
  return true;
}
template <typename Holds>
bool WaitUntil(Holds&& holds, std::chrono::steady_clock::duration limit = kWaitLimit) {
  return WaitUntil(holds, limit,
                   [](std::chrono::milliseconds step) { std::this_thread::sleep_for(step); });
}

// Reads `fd` until its end; "<timeout>" is appended when it has not ended within `limit`.
inline std::string ReadToEnd(int fd, std::chrono::milliseconds limit = kWaitLimit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out + "<timeout>";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The next line of `fd` (without its '\n'), reading into `buf` (what was read past the
// line stays there for the next call); none when no whole line came within `limit` or the
// descriptor ended first.
inline std::optional<std::string> ReadLine(int fd, std::string& buf,
                                           std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[4096];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return std::nullopt;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace testutil
