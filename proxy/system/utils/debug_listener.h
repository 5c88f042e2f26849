#pragma once
// The diagnostics listener: a small HTTP server on the loopback address that shows the
// process's run-time state (its threads with their names and states, its memory, its
// version). It runs on a task of its own and shares no data with the rest of the process.
//
// Pages: / (index), /debug/threads, /debug/memory, /debug/version. GET and HEAD only; the
// Host header must name the loopback address (a page of another site cannot read it
// through a rebound DNS name).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace proxy::utils {

struct BuildInfo {
  std::string Version;    // "1.3.6"
  std::string BuildTime;  // Unix seconds as decimal text
};

class DebugListener {
 public:
  DebugListener();
  ~DebugListener();  // stops and joins
  DebugListener(const DebugListener&) = delete;
  DebugListener& operator=(const DebugListener&) = delete;

  // Starts the task that listens on "127.0.0.1:<port>" (port 0: any free port). When it
  // cannot listen, or later stops on an error, the task logs the warning
  // "init pprof failed" and ends. Call once.
  void Start(int64_t port, BuildInfo info);
  // Waits up to `wait` until the task listens or has given up: the port it listens on, or
  // 0 when it could not listen (or is still trying).
  uint16_t WaitListening(std::chrono::milliseconds wait);
  // Closes the listener and joins the task (no warning).
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The daemon's listener: started once, runs for the life of the process; returns at once.
void StartDebugListener(int64_t port, BuildInfo info);

// Page texts (also served over HTTP).
std::string ThreadsPage();
std::string MemoryPage();
std::string VersionPage(const BuildInfo& info);

}  // namespace proxy::utils
