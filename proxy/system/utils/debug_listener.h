#pragma once
// The diagnostics listener: a small HTTP server on the loopback address that shows the
// process's run-time state (its threads with their names and states, its memory, its
// version) and the pages its owner adds (readiness, liveness, metrics, the daemon's state:
// proxy/manager/status.h). It runs on a task of its own; an added page is a function that
// it calls on that task, which reads the rest of the process through snapshots.
//
// Pages: / (index), /debug/threads, /debug/memory, /debug/version, and the added ones. GET
// and HEAD only; the Host header must name the loopback address (a page of another site
// cannot read it through a rebound DNS name).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace proxy::utils {

struct BuildInfo {
  std::string Version;    // "1.3.6"
  std::string BuildTime;  // Unix seconds as decimal text
};

// An added page: the HTTP status, the content type and the body, made for each request.
struct PageResult {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};
struct ExtraPage {
  std::string Path;         // e.g. "/ready"
  std::string Description;  // one line on the index page
  std::function<PageResult()> Make;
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
  void Start(int64_t port, BuildInfo info, std::vector<ExtraPage> pages = {});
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
void StartDebugListener(int64_t port, BuildInfo info, std::vector<ExtraPage> pages = {});

// Page texts (also served over HTTP).
std::string ThreadsPage();
std::string IndexPage(const std::vector<ExtraPage>& pages);
std::string MemoryPage();
std::string VersionPage(const BuildInfo& info);

}  // namespace proxy::utils
