#pragma once
// The diagnostics listener: a small HTTP server on the loopback address that shows the
// process's run-time state (its threads with their names and states, its memory, its
// version) and the pages its owner adds (readiness, liveness, metrics, the daemon's state:
// proxy/manager/status.h). It is an asynchronous server on an I/O context (the daemon's
// own, lib/utils/io.h, or a test's), all of it on one strand; an added page is a function
// that it calls there, which reads the rest of the process through snapshots and never
// waits.
//
// Pages: / (index), /debug/threads, /debug/memory, /debug/version, and the added ones. GET
// and HEAD only; the Host header must name the loopback address (a page of another site
// cannot read it through a rebound DNS name). One request per connection. A request's head
// must arrive within 2 s of the connection; at most 16 connections are served at once, and
// a new one beyond them closes the oldest that is still waiting for its head (so idle
// connections of another local user cannot keep the pages from the box's own checks).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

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
  // Serves on the daemon's I/O context.
  DebugListener();
  // Serves on `ioc`, which must outlive the listener.
  explicit DebugListener(boost::asio::io_context& ioc);
  ~DebugListener();  // stops
  DebugListener(const DebugListener&) = delete;
  DebugListener& operator=(const DebugListener&) = delete;

  // Listens on "127.0.0.1:<port>" (port 0: any free port) and serves from then on. When it
  // cannot listen, or later stops on an error, it logs the warning "init pprof failed" and
  // serves no more. Call once.
  void Start(int64_t port, BuildInfo info, std::vector<ExtraPage> pages = {});
  // Waits up to `wait` until it listens or has given up: the port it listens on, or 0 when
  // it could not listen.
  uint16_t WaitListening(std::chrono::milliseconds wait);
  // Closes the listener and every connection (no warning); returns once they are closed
  // (at once when the I/O context no longer runs).
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The daemon's listener: started once, runs for the life of the process; returns at once.
void StartDebugListener(int64_t port, BuildInfo info, std::vector<ExtraPage> pages = {});

// Page texts (also served over HTTP).
std::string ThreadsPage();
std::string IndexPage(const std::vector<ExtraPage>& pages);
std::string MemoryPage();
std::string VersionPage(const BuildInfo& info);

}  // namespace proxy::utils
